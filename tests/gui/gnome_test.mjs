// The real program on GNOME Shell 43 (Wayland, headless, mutter): a second
// start with the token the shell gives a program it launches restores the
// minimized hub window and focuses it; without a token the shell refuses
// the focus, but the window is marked as demanding attention and the shell
// shows its "is ready" notice.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { GnomeShell } from './compositors.mjs';
import { App, freePort, until } from './program.mjs';

describe('on GNOME Shell', () => {
  let shell;
  let hub;
  let app;
  let hubWindow;
  before(async () => {
    shell = new GnomeShell('gnome');
    await shell.start();
    hub = http.createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<!doctype html><title>hub</title>hub');
    });
    const port = await freePort();
    await new Promise((resolve) => hub.listen(port, '127.0.0.1', resolve));
    app = new App({
      settings: { hub_url: `http://127.0.0.1:${port}`, relay: { enabled: false, guid: null } },
      env: { WAYLAND_DISPLAY: shell.display, QT_QPA_PLATFORM: 'wayland', DISPLAY: '' },
    });
    await app.start();
    hubWindow = () => shell.windows(app.child.pid).find((w) => w.title === 'Sabrook');
    await until(() => hubWindow(), 'the hub window');
  });
  after(async () => {
    await app?.stop();
    hub?.close();
    await shell?.stop();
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
