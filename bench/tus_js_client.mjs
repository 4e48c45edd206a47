// The reference client for the upload benchmark: tus-js-client under node,
// 8 MiB chunks read from a file stream.
//   node bench/tus_js_client.mjs CREATION_URL FILE TOKEN
// Prints "SECONDS UPLOAD_URL" on success.
import fs from 'node:fs';
import { Upload } from 'tus-js-client';

const [creation, file, token] = process.argv.slice(2);
const size = fs.statSync(file).size;
const started = process.hrtime.bigint();
const upload = new Upload(fs.createReadStream(file), {
  endpoint: creation,
  chunkSize: 8 * 1024 * 1024,
  uploadSize: size,
  headers: { Authorization: `Bearer ${token}` },
  metadata: { version_id: 'bench' },
  retryDelays: null,
  storeFingerprintForResuming: false,
  onError(error) {
    console.error(`tus-js-client failed: ${error}`);
    process.exit(1);
  },
  onSuccess() {
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    console.log(`${seconds.toFixed(6)} ${upload.url}`);
  },
});
upload.start();
