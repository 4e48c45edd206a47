// The real program on GNOME Shell 43 (Wayland, headless, mutter): the hub
// window, too big for the screen, opens maximized and fills the work area;
// a launch of the installed desktop entry as the shell makes it (the same
// GLib launcher as "New Window", Files and the app grid) restores the
// minimized hub window and focuses it, as does a second start with the
// token the shell gives a program it launches; without a token the shell
// refuses the focus, but the window is marked as demanding attention and
// the shell shows its "is ready" notice.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { GnomeShell } from './compositors.mjs';
import { App, freePort, program, until } from './program.mjs';

const kEntryName = 'com.sabrook.desktop.desktop';

// The entry as `cmake --install` writes it, its Exec a script that records
// what the launch handed over (the activation token, the startup id) and
// then runs the program in the test's environment (env.sh).
function launcher() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sabrook-launch-'));
  const script = path.join(dir, 'sabrook');
  const said = path.join(dir, 'launched');
  fs.writeFileSync(script, `#!/bin/sh
printf 'XDG_ACTIVATION_TOKEN=%s\nDESKTOP_STARTUP_ID=%s\n' "\${XDG_ACTIVATION_TOKEN-}" "\${DESKTOP_STARTUP_ID-}" >'${said}.part'
mv '${said}.part' '${said}'
. '${dir}/env.sh'
exec '${program}'
`, { mode: 0o755 });
  const entry = fs.readFileSync(process.env.SABROOK_ENTRY_TEMPLATE, 'utf8').replace('@SABROOK_EXEC@', script);
  const quote = (v) => `'${String(v).replaceAll("'", "'\\''")}'`;
  return {
    dir,
    entry,
    // The environment the launched program runs in, but what the launch
    // hands over.
    prepare(env) {
      fs.rmSync(said, { force: true });
      fs.writeFileSync(path.join(dir, 'env.sh'), Object.entries(env)
        .filter(([k]) => k !== 'XDG_ACTIVATION_TOKEN' && k !== 'DESKTOP_STARTUP_ID' && /^[A-Za-z_][A-Za-z0-9_]*$/.test(k))
        .map(([k, v]) => `export ${k}=${quote(v)}\n`).join(''));
    },
    launched: () => (fs.existsSync(said) ? fs.readFileSync(said, 'utf8') : undefined),
  };
}

describe('on GNOME Shell', () => {
  let shell;
  let hub;
  let app;
  let hubWindow;
  let entry;
  before(async () => {
    entry = launcher();
    shell = new GnomeShell('gnome');
    await shell.start({ applications: { [kEntryName]: entry.entry } });
    hub = http.createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<!doctype html><title>hub</title>hub');
    });
    const port = await freePort();
    await new Promise((resolve) => hub.listen(port, '127.0.0.1', resolve));
    hub.url = `http://127.0.0.1:${port}`;
    app = new App({
      settings: { hub_url: `http://127.0.0.1:${port}`, relay: { enabled: false, guid: null } },
      // What a program in a GNOME session has: the shell's display and the
      // session's desktop name.
      env: { WAYLAND_DISPLAY: shell.display, QT_QPA_PLATFORM: 'wayland', DISPLAY: '', XDG_CURRENT_DESKTOP: 'GNOME' },
    });
    await app.start();
    hubWindow = () => shell.windows(app.child.pid).find((w) => w.title === 'Sabrook');
    await until(() => hubWindow(), 'the hub window');
  });
  after(async () => {
    await app?.stop();
    hub?.close();
    await shell?.stop();
    if (entry) fs.rmSync(entry.dir, { recursive: true, force: true });
  });

  const minimize = async () => {
    shell.eval(`global.get_window_actors().map(a => a.meta_window)
      .filter(w => w.get_pid() === ${app.child.pid} && w.get_title() === 'Sabrook').forEach(w => w.minimize())`);
    await until(() => {
      const w = hubWindow();
      return w.minimized && !w.focused;
    }, 'the hub window minimized');
    // A mark left from an earlier case would pass for a new one.
    shell.eval(`global.get_window_actors().map(a => a.meta_window)
      .filter(w => w.get_pid() === ${app.child.pid}).forEach(w => w.unset_demands_attention())`);
    shell.eval('Main.messageTray.getSources().forEach(s => s.destroy())');
  };
  const whenWindow = (check, what) =>
    until(() => check(hubWindow()), what).catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(shell.windows(app.child.pid))}\n${app.stderr}`);
    });

  // The hub window does not fit the 1280×800 screen with the top bar, so it
  // opens maximized: then it fills the work area, also once it has the
  // focus and its page drew (mutter's configure for the focus once carried
  // the size the window had before it was maximized).
  test('the hub window opened maximized fills the work area', async () => {
    const fills = (w) => w.maximized && JSON.stringify(w.frame) === JSON.stringify(w.workArea);
    await whenWindow((w) => w.focused && fills(w), 'the hub window maximized, focused, filling the work area');
    const page = await app.page((url) => url.startsWith(hub.url), 'the hub page');
    try {
      await until(() => page.eval("document.readyState === 'complete'"), 'the hub page loaded');
      await page.eval('new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))');
    } finally {
      page.close();
    }
    const w = hubWindow();
    assert.ok(w.maximized, JSON.stringify(w));
    assert.deepEqual(w.frame, w.workArea);
  });

  test('a launch of the desktop entry as the shell makes it restores the minimized window and focuses it', async () => {
    await minimize();
    entry.prepare(app.env(await freePort()));
    // The shell's own launch of the app, stamped with the time of the click
    // (GLib's launcher with the shell's launch context, as "New Window" and
    // the app grid use it): it hands a token only to an entry that asks.
    shell.eval(`imports.gi.Shell.AppSystem.get_default().lookup_app('${kEntryName}')
      .launch(global.display.get_current_time_roundtrip(), -1, imports.gi.Shell.AppLaunchGpu.APP_PREF)`);
    const launched = await until(() => entry.launched(), 'the launch');
    // GLib 2.74 hands the token over as DESKTOP_STARTUP_ID, later ones as
    // XDG_ACTIVATION_TOKEN too.
    assert.match(launched, /^(XDG_ACTIVATION_TOKEN|DESKTOP_STARTUP_ID)=\S+$/m, `no token: ${launched}`);
    await whenWindow((w) => !w.minimized && w.focused, 'the hub window restored and focused');
  });

  test("a second start with a launcher's token restores the minimized window and focuses it", async () => {
    await minimize();
    // The token GNOME Shell hands a program it launches from the dash or the
    // app grid: a startup sequence stamped with the click's time.
    app.extraEnv.XDG_ACTIVATION_TOKEN = shell.eval(`global.create_app_launch_context(
        global.display.get_current_time_roundtrip(), -1)
      .get_startup_notify_id(imports.gi.Gio.AppInfo.create_from_commandline('sabrook', 'Sabrook', 0), [])`);
    try {
      const second = await app.startAgain();
      assert.equal(second.code, 0, second.err);
    } finally {
      delete app.extraEnv.XDG_ACTIVATION_TOKEN;
    }
    await whenWindow((w) => !w.minimized && w.focused, 'the hub window restored and focused');
  });

  test('a second start without a token has GNOME tell the user the window is ready', async () => {
    // GNOME restores a window only with a token of user input; the program's
    // own token has none, so the shell marks the window as demanding
    // attention and shows its notice, whose click brings the window.
    await minimize();
    const second = await app.startAgain();
    assert.equal(second.code, 0, second.err);
    await whenWindow((w) => w.urgent, 'the hub window demanding attention');
    const notices = () => shell.eval(`Main.messageTray.getSources()
      .flatMap(s => s.notifications.map(n => n.bannerBodyText))`);
    await until(() => notices().some((t) => /^“Sabrook” is ready$/.test(t)), "GNOME's notice").catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(notices())}`);
    });
  });
});
