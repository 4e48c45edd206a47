// A real tus 1.0.0 server for tests and benchmarks: @tus/server with the file
// store, on 127.0.0.1 and a free port, which it prints as its first line.
//
//   node tus_server.mjs --dir FOLDER [--token T] [--max-size N] [--path /files]
//                       [--fail RULES] [--stall RULE] [--log FILE]
//
// --token      every request must carry "Authorization: Bearer T" (else 401)
// --fail       comma-separated METHOD:N[-M]:STATUS; the Nth (to Mth) request of
//              that method ("*": any) is answered with STATUS after its body
//              was read, before the tus server sees it
// --stall      METHOD:N:MS; the Nth request of that method waits MS ms before
//              the tus server reads it (a client can be killed meanwhile)
// --log        one JSON line per answered request: t (ms), method, url, n,
//              offset (request Upload-Offset), length (Content-Length), status
//              (null when the client went away unanswered)
import {FileStore} from '@tus/file-store';
import {Server} from '@tus/server';
import fs from 'node:fs';
import http from 'node:http';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) {
    args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
}
if (!args.dir) {
    console.error('tus_server: --dir is required');
    process.exit(2);
}

const parseRules = (text) => (text || '').split(',').filter(Boolean).map((r) => {
    const [method, range, value] = r.split(':');
    const [from, to] = range.split('-').map(Number);
    return {method, from, to: to || from, value: Number(value)};
});
const failRules = parseRules(args.fail);
const stallRules = parseRules(args.stall);
const counts = {};
const started = performance.now();

const log = (entry) => {
    if (args.log) fs.appendFileSync(args.log, JSON.stringify(entry) + '\n');
};
const matches = (rules, method, n) =>
    rules.find((r) => (r.method === '*' || r.method === method) && n >= r.from && n <= r.to);

const tus = new Server({
    path: args.path || '/files',
    datastore: new FileStore({directory: args.dir}),
    maxSize: args['max-size'] ? Number(args['max-size']) : undefined,
    async onIncomingRequest(req) {
        if (args.token && req.headers.get('authorization') !== `Bearer ${args.token}`) {
            throw {status_code: 401, body: 'bad token\n'};
        }
    },
});

const server = http.createServer((req, res) => {
    const method = req.method;
    counts[method] = (counts[method] || 0) + 1;
    const n = counts[method];
    const entry = {
        method,
        url: req.url,
        n,
        offset: req.headers['upload-offset'] ?? null,
        length: req.headers['content-length'] ?? null,
    };
    // Logged as the answer starts, so a client never sees an answer whose line
    // is not in the log yet; a request that gets no answer is logged at close.
    let logged = false;
    const finish = (status) => {
        if (logged) return;
        logged = true;
        log({t: performance.now() - started, ...entry, status});
    };
    const writeHead = res.writeHead;
    res.writeHead = function(status, ...rest) {
        finish(status);
        return writeHead.call(this, status, ...rest);
    };
    res.on('close', () => finish(res.headersSent ? res.statusCode : null));
    const failure = matches(failRules, method, n);
    if (failure) {
        req.on('end', () => {
            res.writeHead(failure.value, {'Tus-Resumable': '1.0.0', 'Content-Type': 'text/plain'});
            res.end(`injected ${failure.value}\n`);
        });
        req.resume();
        return;
    }
    const stall = matches(stallRules, method, n);
    if (stall) {
        log({t: performance.now() - started, ...entry, event: 'stall'});
        setTimeout(() => tus.handle(req, res), stall.value);
        return;
    }
    tus.handle(req, res);
});
server.keepAliveTimeout = 60000;
server.requestTimeout = 0;
server.listen({host: '127.0.0.1', port: 0}, () => {
    process.stdout.write(`${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
