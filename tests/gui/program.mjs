// The real sabrook program for page and window tests: a home of its own, its
// web views driven from outside through the DevTools protocol that
// QtWebEngine opens with QTWEBENGINE_REMOTE_DEBUGGING, and a fake xdg-open
// on PATH that records each argument list it gets.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const program = process.env.SABROOK_PROGRAM;

export async function freePort(host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, host, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Waits for `check` to give a truthy value; generous limits, no fixed sleeps.
export async function until(check, what, ms = 60000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// One DevTools-protocol connection to one page.
export class Page {
  static async open(target) {
    const ws = new WebSocket(target.webSocketDebuggerUrl);
    await new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = () => reject(new Error('cannot reach ' + target.webSocketDebuggerUrl));
    });
    return new Page(ws);
  }

  constructor(ws) {
    this.ws = ws;
    this.next = 1;
    this.pending = new Map();
    ws.onmessage = (event) => {
      const message = JSON.parse(event.data);
      const call = this.pending.get(message.id);
      if (!call) return;
      this.pending.delete(message.id);
      if (message.error) call.reject(new Error(JSON.stringify(message.error)));
      else call.resolve(message.result);
    };
  }

  send(method, params = {}) {
    const id = this.next++;
    this.ws.send(JSON.stringify({ id, method, params }));
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }

  // Evaluates an expression (promises awaited) and returns its value.
  async eval(expression, { gesture = false } = {}) {
    const r = await this.send('Runtime.evaluate', {
      expression,
      awaitPromise: true,
      returnByValue: true,
      userGesture: gesture,
    });
    if (r.exceptionDetails) throw new Error('page threw: ' + JSON.stringify(r.exceptionDetails));
    return r.result.value;
  }

  // Clicks the middle of the element `selector` with the left mouse button
  // as the user would: the browser reports the presses as trusted input.
  async click(selector) {
    const at = await this.eval(`(() => {
      const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
      return [r.left + r.width / 2, r.top + r.height / 2];
    })()`);
    const event = { x: at[0], y: at[1], button: 'left', clickCount: 1 };
    await this.send('Input.dispatchMouseEvent', { type: 'mousePressed', ...event });
    await this.send('Input.dispatchMouseEvent', { type: 'mouseReleased', ...event });
  }

  close() {
    this.ws.close();
  }
}

export class App {
  // settings: the settings.json object; env: extra variables.
  constructor({ settings, env = {} } = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sabrook-gui-'));
    this.home = path.join(this.dir, 'home');
    this.data = path.join(this.dir, 'data');
    this.runtime = path.join(this.dir, 'run');
    this.bin = path.join(this.dir, 'bin');
    this.opened = path.join(this.dir, 'xdg-open.log');
    for (const d of [this.home, this.data, this.bin]) fs.mkdirSync(d, { recursive: true });
    fs.mkdirSync(this.runtime, { mode: 0o700 });
    fs.mkdirSync(path.join(this.data, 'com.sabrook.desktop'), { mode: 0o700 });
    if (settings)
      fs.writeFileSync(
        path.join(this.data, 'com.sabrook.desktop', 'settings.json'),
        JSON.stringify(settings),
      );
    // One line per call: the argument count, then each argument.
    fs.writeFileSync(
      path.join(this.bin, 'xdg-open'),
      `#!/bin/sh\nprintf '%s' "$#" >>'${this.opened}'\nfor a; do printf ' %s' "$a" >>'${this.opened}'; done\necho >>'${this.opened}'\n`,
      { mode: 0o755 },
    );
    this.extraEnv = env;
    this.stderr = '';
  }

  env(debugPort) {
    const env = {
      ...process.env,
      HOME: this.home,
      XDG_DATA_HOME: this.data,
      XDG_RUNTIME_DIR: this.runtime,
      PATH: `${this.bin}:${process.env.PATH}`,
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu --disable-background-networking',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
      ...this.extraEnv,
    };
    // A Wayland test names its compositor and platform in `env`.
    const wayland = env.WAYLAND_DISPLAY && env.QT_QPA_PLATFORM?.startsWith('wayland');
    if (!wayland && (!process.env.DISPLAY || process.env.QT_QPA_PLATFORM === 'offscreen')) {
      env.QT_QPA_PLATFORM = 'offscreen';
      delete env.DISPLAY;
    }
    if (process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
    return env;
  }

  async start() {
    this.debugPort = await freePort();
    this.child = spawn(program, [], { env: this.env(this.debugPort), stdio: ['ignore', 'ignore', 'pipe'] });
    this.child.stderr.on('data', (d) => (this.stderr += d));
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
  }

  // Runs the program again with the same environment (a second start).
  async startAgain() {
    const child = spawn(program, [], { env: this.env(await freePort()), stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    const code = await new Promise((resolve) => child.on('exit', resolve));
    return { code, err };
  }

  async targets() {
    const r = await fetch(`http://127.0.0.1:${this.debugPort}/json/list`);
    return (await r.json()).filter((t) => t.type === 'page');
  }

  // Waits for a page whose URL passes `match`, and connects to it.
  async page(match, what) {
    const target = await until(async () => (await this.targets()).find((t) => match(t.url)), what);
    return Page.open(target);
  }

  // The argument lists xdg-open was called with, one text per call.
  openedLinks() {
    return fs.existsSync(this.opened) ? fs.readFileSync(this.opened, 'utf8').split('\n').filter(Boolean) : [];
  }

  // The program's web renderer processes (QtWebEngineProcess children whose
  // command line carries --type=renderer), at any depth below it.
  renderers() {
    const rows = execFileSync('ps', ['-e', '-o', 'pid=,ppid=,args='], { encoding: 'utf8' })
      .split('\n').map((l) => l.trim().match(/^(\d+)\s+(\d+)\s+(.*)$/)).filter(Boolean)
      .map((m) => ({ pid: Number(m[1]), ppid: Number(m[2]), args: m[3] }));
    const mine = new Set([this.child.pid]);
    for (let grew = true; grew;) {
      grew = false;
      for (const r of rows) {
        if (mine.has(r.pid) || !mine.has(r.ppid)) continue;
        mine.add(r.pid);
        grew = true;
      }
    }
    return rows.filter((r) => mine.has(r.pid) && r.pid !== this.child.pid && r.args.includes('--type=renderer'))
      .map((r) => r.pid);
  }

  // Kills every renderer of the program at once (kill -9), as a crash would
  // end them; returns how many there were.
  killRenderers() {
    const pids = this.renderers();
    for (const pid of pids) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // Gone already.
      }
    }
    return pids.length;
  }

  // The program's stderr lines that match `pattern`.
  lines(pattern) {
    return this.stderr.split('\n').filter((l) => pattern.test(l));
  }

  async stop() {
    if (this.child && this.child.exitCode === null) {
      this.child.kill('SIGKILL');
      await this.exited;
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
