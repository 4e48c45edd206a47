// Window benchmark: the real program beside the least QtWebEngine program
// that shows the same settings page (minimal_webview), in the same run.
//   - launch to the settings page fully rendered: the hub address field
//     filled from the first get_settings answer;
//   - idle memory (proportional set size) of the program and all of its web
//     processes, one window open, after the page has settled;
//   - one upload refresh with 10,000 uploads in the queue: list_uploads
//     through the channel and back (command and transport), and the page's
//     own refreshes (drawing included) watched for tasks over 50 ms.
// Run: node --experimental-websocket bench/windows_bench.mjs [rounds]
// (after scripts/build default; as root it turns the web sandbox off).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { App, Page, freePort, until } from '../tests/gui/program.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const rounds = Number(process.argv[2] || 3);
process.env.SABROOK_PROGRAM ||= path.join(root, 'build/sabrook');
const minimal = path.join(root, 'build/bench/minimal_webview');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Proportional set size of a process and all its descendants, in MiB.
function pssTree(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {}
  }
  let total = 0;
  let count = 0;
  const walk = (p) => {
    try {
      const rollup = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      total += Number(/^Pss:\s+(\d+) kB/m.exec(rollup)[1]);
      count += 1;
    } catch {}
    for (const c of children.get(p) || []) walk(c);
  };
  walk(pid);
  return { mib: total / 1024, processes: count };
}

const rendered = "document.getElementById('hub_url') && document.getElementById('hub_url').value !== ''";

// Polls the first page target until `expression` holds; returns the time of
// the first poll that saw it.
async function timeUntil(debugPort, start, expression) {
  let page;
  for (;;) {
    try {
      if (!page) {
        const list = await (await fetch(`http://127.0.0.1:${debugPort}/json/list`)).json();
        const target = list.find((t) => t.type === 'page' && t.url.startsWith('sabrook://'));
        if (target) page = await Page.open(target);
      }
      if (page && (await page.eval(`!!(${expression})`))) return { ms: performance.now() - start, page };
    } catch {}
    await sleep(5);
    if (performance.now() - start > 60000) throw new Error('the page never rendered');
  }
}

function envFor(app, debugPort) {
  return app.env(debugPort);
}

async function runProgram(queue) {
  const dead = await freePort();
  const app = new App({ settings: { hub_url: `http://127.0.0.1:${dead}`, relay: { enabled: false, guid: null } } });
  if (queue) fs.writeFileSync(path.join(app.data, 'com.sabrook.desktop', 'uploads.json'), queue);
  const debugPort = await freePort();
  const start = performance.now();
  const child = spawn(process.env.SABROOK_PROGRAM, [], { env: envFor(app, debugPort), stdio: 'ignore' });
  const { ms, page } = await timeUntil(debugPort, start, rendered);
  return { app, child, page, ms };
}

async function runMinimal() {
  const app = new App();
  const debugPort = await freePort();
  const start = performance.now();
  const child = spawn(minimal, [path.join(root, 'ui'), path.join(root, 'catalog/en.json')], {
    env: envFor(app, debugPort),
    stdio: 'ignore',
  });
  const { ms, page } = await timeUntil(debugPort, start, rendered);
  return { app, child, page, ms };
}

async function end(run) {
  run.page.close();
  run.child.kill('SIGKILL');
  await new Promise((r) => run.child.on('exit', r));
  fs.rmSync(run.app.dir, { recursive: true, force: true });
}

function queueOf(n) {
  const uploads = [];
  for (let i = 0; i < n; i++)
    uploads.push({
      upload_id: `u${i}`,
      project_id: 'p1',
      title: `Cut ${i}`,
      path: `/media/footage/cut-${i}.mov`,
      bytes_total: 104857600,
      bytes_sent: i % 3 === 0 ? 104857600 : 0,
      version_id: `v${i}`,
      creation_url: 'https://hub.example/files/',
      tus_url: null,
      still_id: null,
      state: i % 3 === 0 ? 'done' : 'failed',
      error: i % 3 === 0 ? null : 'hub unreachable',
    });
  return JSON.stringify({ uploads }, null, 2);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const launch = { program: [], minimal: [] };
const memory = { program: [], minimal: [] };
for (let r = 0; r < rounds; r++) {
  for (const which of ['program', 'minimal']) {
    const run = which === 'program' ? await runProgram() : await runMinimal();
    launch[which].push(run.ms);
    await sleep(5000);
    memory[which].push(pssTree(run.child.pid));
    await end(run);
  }
}

// 10,000 uploads: the command and its transport, timed from the page, and
// the page's own 2 s refreshes watched for long tasks over 10 s.
const big = await runProgram(queueOf(10000));
await until(() => big.page.eval("document.querySelectorAll('#uploads > *').length >= 10000"), 'the rows', 120000);
const trips = [];
for (let i = 0; i < 10; i++)
  trips.push(await big.page.eval("(async () => { const t = performance.now(); const rows = await invoke('list_uploads', {}); if (rows.length !== 10000) throw new Error('rows'); return performance.now() - t; })()"));
const longTasks = await big.page.eval(`new Promise((resolve) => {
  const seen = [];
  new PerformanceObserver((list) => { for (const e of list.getEntries()) seen.push(e.duration); }).observe({ type: 'longtask' });
  setTimeout(() => resolve(seen), 10000);
})`);
await end(big);

const f = (x) => x.toFixed(0);
console.log(`rounds: ${rounds}`);
console.log(`launch to settings page rendered (ms, each round): program ${launch.program.map(f).join(' / ')}; minimal ${launch.minimal.map(f).join(' / ')}`);
console.log(`launch median: program ${f(median(launch.program))} ms, minimal ${f(median(launch.minimal))} ms`);
console.log(`idle PSS (MiB, processes): program ${memory.program.map((m) => `${m.mib.toFixed(1)} (${m.processes})`).join(' / ')}; minimal ${memory.minimal.map((m) => `${m.mib.toFixed(1)} (${m.processes})`).join(' / ')}`);
console.log(`list_uploads round trip with 10,000 uploads (ms): median ${median(trips).toFixed(1)}, worst ${Math.max(...trips).toFixed(1)}`);
console.log(`page tasks over 50 ms during 10 s of 2 s refreshes: ${longTasks.length ? longTasks.map((d) => d.toFixed(0)).join(', ') : 'none'}`);
