// Real Wayland compositors for the window tests, headless and software
// rendered: sway (tiling, with IPC that tells each window's workspace, focus
// and urgency) and weston (stacking, with its desktop-shell panel). Each gets
// a throw-away home and runtime folder. sway refuses to run as root, so a
// root test runs both as another user, who owns that folder; the program
// (root) still reaches their sockets by full path.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { until } from './program.mjs';

const kOtherUser = 4242;

class Compositor {
  constructor(name) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), `sabrook-${name}-`));
    fs.chmodSync(this.dir, 0o755);
    this.runtime = path.join(this.dir, 'run');
    fs.mkdirSync(this.runtime, { mode: 0o700 });
    this.log = path.join(this.dir, `${name}.log`);
    this.asRoot = process.getuid() === 0;
  }

  write(name, text) {
    const file = path.join(this.dir, name);
    fs.writeFileSync(file, text);
    return file;
  }

  start(command, args, extraEnv) {
    if (this.asRoot) execFileSync('chown', ['-R', `${kOtherUser}:${kOtherUser}`, this.dir]);
    const env = { PATH: process.env.PATH, HOME: this.dir, XDG_RUNTIME_DIR: this.runtime, ...extraEnv };
    const out = fs.openSync(this.log, 'a');
    const [file, argv] = this.asRoot
      ? ['setpriv', [`--reuid=${kOtherUser}`, `--regid=${kOtherUser}`, '--clear-groups', command, ...args]]
      : [command, args];
    this.child = spawn(file, argv, { env, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
  }

  logText() {
    try {
      return fs.readFileSync(this.log, 'utf8');
    } catch {
      return '';
    }
  }

  async stop() {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
      const late = setTimeout(() => this.child.kill('SIGKILL'), 10000);
      await this.exited;
      clearTimeout(late);
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

export class Sway extends Compositor {
  // config: lines added to the configuration.
  async start(config = []) {
    const file = this.write('config', [
      'output HEADLESS-1 resolution 1280x800 position 0 0 scale 1',
      'xwayland disable',
      ...config,
    ].join('\n') + '\n');
    super.start('sway', ['-c', file], {
      WLR_BACKENDS: 'headless',
      WLR_LIBINPUT_NO_DEVICES: '1',
      WLR_RENDERER: 'pixman',
      WLR_HEADLESS_OUTPUTS: '1',
    });
    this.socket = await until(() => {
      if (this.child.exitCode !== null) throw new Error('sway ended: ' + this.logText());
      const ipc = fs.readdirSync(this.runtime).find((f) => f.startsWith('sway-ipc.'));
      const wayland = fs.readdirSync(this.runtime).find((f) => /^wayland-\d+$/.test(f));
      return ipc && wayland && { ipc: path.join(this.runtime, ipc), wayland: path.join(this.runtime, wayland) };
    }, 'sway to start');
    await until(() => this.msg('-t', 'get_outputs').includes('HEADLESS-1'), 'sway to answer');
    this.display = this.socket.wayland;
  }

  msg(...args) {
    return execFileSync('swaymsg', ['-s', this.socket.ipc, ...args], { encoding: 'utf8', timeout: 30000 });
  }

  // Every window of process `pid`: workspace, title, app id, focus,
  // urgency, floating, and its rectangles (the content, and the title bar
  // relative to the container).
  windows(pid) {
    const out = [];
    const walk = (node, workspace, floating) => {
      if (node.type === 'workspace') workspace = node.name;
      if (node.pid === pid)
        out.push({
          workspace,
          floating,
          title: node.name,
          appId: node.app_id,
          focused: node.focused,
          urgent: node.urgent,
          rect: node.rect,
          deco: node.deco_rect,
        });
      for (const child of node.nodes ?? []) walk(child, workspace, floating);
      for (const child of node.floating_nodes ?? []) walk(child, workspace, true);
    };
    walk(JSON.parse(this.msg('-t', 'get_tree', '-r')), null, false);
    return out;
  }
}

export class Weston extends Compositor {
  // A stacking desktop with its panel (32 px) along the top.
  async start() {
    const ini = this.write('weston.ini', '[core]\nshell=desktop-shell.so\n[shell]\npanel-position=top\n');
    super.start('weston', ['--backend=headless-backend.so', '--use-pixman', '--width=1280', '--height=800',
      '--socket=wayland-test', `--config=${ini}`, '--debug'], {});
    this.display = path.join(this.runtime, 'wayland-test');
    // Ready once its panel is in the scene.
    await until(() => {
      if (this.child.exitCode !== null) throw new Error('weston ended: ' + this.logText());
      return fs.existsSync(this.display) && /panel for output/.test(this.scene());
    }, 'weston and its panel');
  }

  // The scene graph as weston's debug stream prints it.
  scene() {
    return execFileSync('weston-debug', ['scene-graph'], {
      encoding: 'utf8',
      timeout: 30000,
      env: { ...process.env, XDG_RUNTIME_DIR: this.runtime, WAYLAND_DISPLAY: 'wayland-test' },
    });
  }

  // The rectangles of the views titled exactly `title` and of the panel.
  views() {
    const out = [];
    for (const m of this.scene().matchAll(/View \d+ \(([^\n]*)\):\n\s*position: \((-?\d+), (-?\d+)\) -> \((-?\d+), (-?\d+)\)/g)) {
      const [, what, left, top, right, bottom] = m;
      const title = (what.match(/top-level window '(.*)' of /) ?? [])[1];
      out.push({ what, title, left: +left, top: +top, right: +right, bottom: +bottom });
    }
    return out;
  }
}
