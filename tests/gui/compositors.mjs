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

// GNOME Shell (mutter) headless with a virtual monitor, in the test's own
// session bus; its system bus is a private one where python-dbusmock plays
// logind and upower, which the shell needs. It runs as the test's user: the
// session bus takes no other. A small extension of its own puts the shell in
// unsafe mode, so that org.gnome.Shell.Eval reads (and moves) windows.
export class GnomeShell extends Compositor {
  // applications: desktop entries the shell finds among its own, by file name.
  async start({ applications = {} } = {}) {
    this.asRoot = false;
    const entries = path.join(this.dir, 'data', 'applications');
    fs.mkdirSync(entries, { recursive: true });
    for (const [name, text] of Object.entries(applications)) fs.writeFileSync(path.join(entries, name), text);
    const services = path.join(this.dir, 'no-services');
    fs.mkdirSync(services);
    const busConf = this.write('system-bus.conf', fs.readFileSync(
      new URL('../support/session-bus.conf', import.meta.url), 'utf8')
      .replace('<type>session</type>', '<type>system</type>')
      .replace('<servicedir>services</servicedir>', `<servicedir>${services}</servicedir>`));
    const systemBus = `unix:path=${path.join(this.dir, 'system_bus')}`;
    const out = fs.openSync(this.log, 'a');
    this.helpers = [spawn('dbus-daemon', ['--nofork', `--config-file=${busConf}`, `--address=${systemBus}`],
      { stdio: ['ignore', out, out] })];
    const systemEnv = { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: systemBus };
    await until(() => fs.existsSync(path.join(this.dir, 'system_bus')), 'the private system bus');
    for (const template of ['logind', 'upower'])
      this.helpers.push(spawn('/usr/bin/python3', ['-m', 'dbusmock', '--system', '--template', template],
        { env: systemEnv, stdio: ['ignore', out, out] }));
    fs.closeSync(out);
    for (const name of ['org.freedesktop.login1', 'org.freedesktop.UPower'])
      execFileSync('gdbus', ['wait', '--system', '--timeout', '60', name], { env: systemEnv, timeout: 90000 });

    const uuid = 'sabrook-test@sabrook.test';
    const extension = path.join(this.dir, 'data', 'gnome-shell', 'extensions', uuid);
    fs.mkdirSync(extension, { recursive: true });
    fs.writeFileSync(path.join(extension, 'metadata.json'),
      JSON.stringify({ uuid, name: 'tests', description: 'tests', 'shell-version': ['43'] }));
    fs.writeFileSync(path.join(extension, 'extension.js'),
      'function init() {}\nfunction enable() { global.context.unsafe_mode = true; }\nfunction disable() {}\n');
    const settings = path.join(this.dir, 'config', 'glib-2.0', 'settings');
    fs.mkdirSync(settings, { recursive: true });
    fs.writeFileSync(path.join(settings, 'keyfile'),
      `[org/gnome/shell]\nenabled-extensions=['${uuid}']\nwelcome-dialog-last-shown-version='999'\n`);

    super.start('gnome-shell', ['--wayland', '--headless', '--no-x11', '--virtual-monitor', '1280x800'], {
      DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
      DBUS_SYSTEM_BUS_ADDRESS: systemBus,
      XDG_SESSION_TYPE: 'wayland',
      XDG_CURRENT_DESKTOP: 'GNOME',
      XDG_CONFIG_HOME: path.join(this.dir, 'config'),
      XDG_DATA_HOME: path.join(this.dir, 'data'),
      XDG_CACHE_HOME: path.join(this.dir, 'cache'),
      GSETTINGS_BACKEND: 'keyfile',
    });
    this.display = path.join(this.runtime, 'wayland-0');
    execFileSync('gdbus', ['wait', '--session', '--timeout', '90', 'org.gnome.Shell'], { timeout: 120000 });
    await until(() => {
      if (this.child.exitCode !== null) throw new Error('gnome-shell ended: ' + this.logText());
      return fs.existsSync(this.display) && this.eval('Main.layoutManager._startingUp') === false;
    }, 'GNOME Shell to start', 90000);
    this.eval('Main.overview.hide()');
  }

  // The value of a JavaScript expression in the shell.
  eval(code) {
    const out = execFileSync('gdbus', ['call', '--session', '--dest', 'org.gnome.Shell', '--object-path',
      '/org/gnome/Shell', '--method', 'org.gnome.Shell.Eval', code],
    { encoding: 'utf8', timeout: 30000, stdio: ['ignore', 'pipe', 'pipe'] });
    const m = out.match(/^\((true|false), '(.*)'\)\s*$/s);
    if (!m || m[1] !== 'true') throw new Error(`Eval ${code}: ${out}`);
    return m[2] === '' ? undefined : JSON.parse(m[2]);
  }

  // Every window of process `pid`: title, minimized, focused, urgent,
  // maximized (both ways), its frame and the work area of its monitor.
  windows(pid) {
    const rect = (r) => `({ x: ${r}.x, y: ${r}.y, width: ${r}.width, height: ${r}.height })`;
    return this.eval(`global.get_window_actors().map(a => a.meta_window)
      .filter(w => w.get_pid() === ${pid})
      .map(w => ({ title: w.get_title(), minimized: w.minimized, focused: w.has_focus(),
                   urgent: w.urgent || w.demands_attention,
                   maximized: w.get_maximized() === imports.gi.Meta.MaximizeFlags.BOTH,
                   frame: ${rect('w.get_frame_rect()')},
                   workArea: ${rect('w.get_work_area_current_monitor()')} }))`);
  }

  async stop() {
    await super.stop();
    for (const helper of this.helpers ?? []) {
      if (helper.exitCode !== null || helper.signalCode !== null) continue;
      const gone = new Promise((resolve) => helper.on('exit', resolve));
      helper.kill('SIGTERM');
      await gone;
    }
  }
}
