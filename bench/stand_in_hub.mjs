// The hub for the upload benchmark's whole-program mode: answers what the
// program asks of a hub while it runs (the signed-in user, presence, a small
// page for the hub window) and creates versions whose upload slot is the
// tus server's creation address of the moment, read from a file the
// benchmark rewrites whenever it starts a fresh tus server. Prints its port.
//
//   node bench/stand_in_hub.mjs TOKEN CREATION_FILE
import fs from 'node:fs';
import http from 'node:http';

const [token, creationFile] = process.argv.slice(2);
let versions = 0;

const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
        const send = (status, body, type = 'application/json') => {
            res.writeHead(status, {'Content-Type': type, 'Content-Length': Buffer.byteLength(body)});
            res.end(body);
        };
        const path = req.url.split('?')[0];
        if (req.method === 'GET' && path === '/') {
            send(200, '<!doctype html><title>Hub</title><p>Hub', 'text/html');
            return;
        }
        if (req.headers.authorization !== `Bearer ${token}`) {
            send(401, JSON.stringify({error: {message: 'bad token'}}));
            return;
        }
        if (path === '/api/v1/me') {
            send(200, JSON.stringify({user: {display_name: 'Bench'}, needs_you_count: 0}));
        } else if (path === '/api/v1/presence') {
            res.writeHead(204);
            res.end();
        } else if (req.method === 'POST' && /^\/api\/v1\/projects\/[^/]+\/versions$/.test(path)) {
            const creation = fs.readFileSync(creationFile, 'utf8').trim();
            send(201, JSON.stringify({version: {id: ++versions}, upload: {url: creation}}));
        } else {
            send(404, JSON.stringify({error: {message: 'not here'}}));
        }
    });
});
server.keepAliveTimeout = 120000;
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
