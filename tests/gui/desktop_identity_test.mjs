// The real program's windows as an X11 desktop tells whose they are: the
// window class that the desktop entry's StartupWMClass names (how a task bar
// or dock finds the entry's name and icon), the icon in every installed size
// (_NET_WM_ICON, from which a task switcher at 2x picks), and a start whose
// standard error carries none of Qt's own notes (QtWebEngine's dump of its
// GL set-up).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import { describe, test } from 'node:test';

import { App, freePort, until } from './program.mjs';

const x = (...args) => execFileSync(args[0], args.slice(1), { encoding: 'utf8', maxBuffer: 64 << 20 });

// The program's one mapped window titled exactly `title`.
async function windowOf(app, title) {
  return until(() => {
    try {
      const ids = x('xdotool', 'search', '--onlyvisible', '--pid', String(app.child.pid), '--name', `^${title}$`)
        .split('\n').filter(Boolean);
      return ids.length === 1 ? ids[0] : null;
    } catch {
      return null;
    }
  }, `the window "${title}"`);
}

const wmClass = (id) => (x('xprop', '-id', id, 'WM_CLASS').match(/= (.*)$/m) ?? [])[1];
const iconSizes = (id) => [...x('xprop', '-len', '100000000', '-id', id, '_NET_WM_ICON').matchAll(/Icon \((\d+) x (\d+)\)/g)]
  .map((m) => `${m[1]}x${m[2]}`).sort((a, b) => parseInt(a) - parseInt(b));

const allSizes = ['16x16', '32x32', '48x48', '64x64', '128x128', '256x256'];

describe('on an X server', { skip: !process.env.DISPLAY && 'no X display' }, () => {
  test('the settings window: the entry\'s class, every icon size, no notes of Qt\'s', async () => {
    const dead = await freePort();
    const app = new App({ settings: { hub_url: `http://127.0.0.1:${dead}`, relay: { enabled: false, guid: null } } });
    try {
      await app.start();
      const id = await windowOf(app, 'Sabrook settings');
      assert.equal(wmClass(id), '"sabrook", "com.sabrook.desktop"');
      assert.deepEqual(iconSizes(id), allSizes);
      // The page has loaded, so the web engine has started (and said what
      // it says at its start).
      await app.page((u) => u.startsWith('sabrook://'), 'the settings page');
      assert.deepEqual(app.lines(/^qt\.webenginecontext/), []);
      assert.deepEqual(app.lines(/GL Type|\\n\\n/), []);
    } finally {
      await app.stop();
    }
  });

  test('the hub window: the entry\'s class and every icon size', async () => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<!doctype html><meta charset="utf-8"><title>hub</title>');
    });
    const port = await freePort();
    await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
    const app = new App({ settings: { hub_url: `http://127.0.0.1:${port}`, relay: { enabled: false, guid: null } } });
    try {
      await app.start();
      const id = await windowOf(app, 'Sabrook');
      assert.equal(wmClass(id), '"sabrook", "com.sabrook.desktop"');
      assert.deepEqual(iconSizes(id), allSizes);
    } finally {
      await app.stop();
      server.close();
    }
  });
});
