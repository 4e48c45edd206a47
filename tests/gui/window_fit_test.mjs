// The program's windows on a laptop-sized screen (1280x800) with a panel
// along its bottom edge (trayer, which reserves its strip with
// _NET_WM_STRUT), under openbox: each window, frame included, lies wholly in
// the work area the window manager reports, has the size it asks for where
// that fits, and carries exactly its own title.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { App, freePort, until } from './program.mjs';

const x = (...args) => execFileSync(args[0], args.slice(1), { encoding: 'utf8' });
const numbers = (text) => (text.match(/-?\d+/g) ?? []).map(Number);

// The work area of the first desktop: x, y, width, height.
const workArea = () => {
  const [left, top, width, height] = numbers(x('xprop', '-root', '_NET_WORKAREA').split('=')[1] ?? '');
  return { left, top, right: left + width, bottom: top + height };
};

// The program's one visible window titled exactly `title`, as the window
// manager shows it: its title, and its rectangle with the frame.
async function windowOf(app, title) {
  const id = await until(() => {
    try {
      const ids = x('xdotool', 'search', '--onlyvisible', '--pid', String(app.child.pid), '--name', '^Sabrook')
        .split('\n').filter(Boolean)
        .filter((w) => (x('xprop', '-id', w, '_NET_WM_NAME').match(/= "(.*)"$/m) ?? [])[1] === title)
        // Framed: the window manager has said what it draws around it (the
        // status-bar icon, docked in the panel, has no frame).
        .filter((w) => /= \d/.test(x('xprop', '-id', w, '_NET_FRAME_EXTENTS')));
      return ids.length === 1 ? ids[0] : null;
    } catch {
      return null;
    }
  }, `the window "${title}"`);
  // Asked again until two looks agree: the program may still move it into place.
  const look = () => {
    const info = x('xwininfo', '-id', id);
    const get = (name) => Number(info.match(new RegExp(`${name}:\\s+(-?\\d+)`))[1]);
    const [l, r, t, b] = numbers(x('xprop', '-id', id, '_NET_FRAME_EXTENTS').split('=')[1]);
    const inner = { x: get('Absolute upper-left X'), y: get('Absolute upper-left Y'), width: get('Width'), height: get('Height') };
    return { inner, frame: { left: inner.x - l, top: inner.y - t, right: inner.x + inner.width + r, bottom: inner.y + inner.height + b } };
  };
  let seen = JSON.stringify(look());
  return until(async () => {
    await new Promise((r) => setTimeout(r, 500));
    const now = JSON.stringify(look());
    if (now === seen) return JSON.parse(now);
    seen = now;
    return null;
  }, `the window "${title}" to settle`);
}

const within = (frame, area) =>
  frame.left >= area.left && frame.top >= area.top && frame.right <= area.right && frame.bottom <= area.bottom;

describe('on a 1280x800 screen with a panel', { skip: process.env.SABROOK_WM !== 'openbox' && 'no window manager' }, () => {
  let panel;
  let area;
  before(async () => {
    panel = spawn('trayer', ['--edge', 'bottom', '--SetDockType', 'true', '--SetPartialStrut', 'true',
      '--widthtype', 'percent', '--width', '100', '--height', '40'], { stdio: 'ignore' });
    await until(() => workArea().bottom === 760 && workArea(), 'the panel to reserve its strip');
    area = workArea();
  });
  after(() => panel?.kill());

  test('the settings window has its own size and title, inside the work area', async () => {
    const dead = await freePort();
    const app = new App({ settings: { hub_url: `http://127.0.0.1:${dead}`, relay: { enabled: false, guid: null } } });
    try {
      await app.start();
      const w = await windowOf(app, 'Sabrook settings');
      assert.deepEqual([w.inner.width, w.inner.height], [560, 720], 'it fits, so it keeps its size');
      assert.ok(within(w.frame, area), `${JSON.stringify(w.frame)} lies in ${JSON.stringify(area)}`);
    } finally {
      await app.stop();
    }
  });

  test('the hub window is shrunk to the work area and lies inside it', async () => {
    const hub = http.createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<!doctype html><title>hub</title>hub');
    });
    const port = await freePort();
    await new Promise((resolve) => hub.listen(port, '127.0.0.1', resolve));
    const app = new App({ settings: { hub_url: `http://127.0.0.1:${port}`, relay: { enabled: false, guid: null } } });
    try {
      await app.start();
      const w = await windowOf(app, 'Sabrook');
      assert.ok(within(w.frame, area), `${JSON.stringify(w.frame)} lies in ${JSON.stringify(area)}`);
      assert.equal(w.inner.width, 1280 - (w.frame.right - w.frame.left - w.inner.width), 'as wide as the screen allows');
      assert.equal(w.frame.bottom - w.frame.top, 760, 'as tall as the work area');
    } finally {
      await app.stop();
      hub.close();
    }
  });
});
