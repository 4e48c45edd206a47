// The real program's windows in QtWebEngine: the settings page and its
// command channel, and the hub window keeping to the hub's origin, with a
// hub on 127.0.0.1 and "foreign" pages on 127.0.0.2.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { App, freePort, until } from './program.mjs';

// A small HTTP server that records the paths it was asked for.
async function serve(host, routes) {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(req.url);
    const route = routes[req.url.split('?')[0]];
    if (!route) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not here');
      return;
    }
    route(req, res);
  });
  const port = await freePort(host);
  await new Promise((resolve) => server.listen(port, host, resolve));
  return { port, seen, origin: `http://${host}:${port}`, close: () => server.close() };
}

const html = (body) => (req, res) => {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end(`<!doctype html><meta charset="utf-8"><title>hub</title>${body}`);
};

// Finished uploads whose list is long enough to cross the channel in several
// pieces; the titles' emoji (surrogate pairs) fall on every kind of cut.
const uploads = Array.from({ length: 2500 }, (_, i) => ({
  upload_id: `u${i}`,
  project_id: 'p1',
  title: `${'x'.repeat(i % 2)}Cut ${i} \u{1F3AC}\u{1F3AC}\u{1F3AC}`,
  path: `/media/footage/cut-${i}.mov`,
  bytes_total: 100,
  bytes_sent: 100,
  version_id: `v${i}`,
  creation_url: 'https://hub.example/files/',
  tus_url: null,
  still_id: null,
  state: 'done',
  error: null,
}));

describe('settings window', () => {
  let app;
  let page;
  before(async () => {
    // A hub that cannot be reached: the settings window opens instead.
    const dead = await freePort();
    app = new App({ settings: { hub_url: `http://127.0.0.1:${dead}`, relay: { enabled: false, guid: null } } });
    fs.writeFileSync(path.join(app.data, 'com.sabrook.desktop', 'uploads.json'), JSON.stringify({ uploads }));
    await app.start();
    page = await app.page((u) => u.startsWith('sabrook://localhost/'), 'the settings page');
    // A page's target names the address it is loading while it still shows
    // the empty document it starts with, whose readyState is complete too.
    await until(() => page.eval("document.readyState === 'complete' && location.href.startsWith('sabrook://localhost/')"), 'the page to load');
  });
  after(async () => {
    page?.close();
    await app.stop();
  });

  test('the hub probe failed with one line', async () => {
    await until(() => app.stderr.includes(' is not reachable'), 'the probe line');
    assert.equal(app.stderr.match(/^hub http:\/\/127\.0\.0\.1:\d+ is not reachable$/gm)?.length, 1);
  });

  test('invoke round trip keeps types and answers as the page expects', async () => {
    const settings = await page.eval("invoke('get_settings', {})");
    assert.match(settings.hub_url, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.equal(typeof settings.has_token, 'boolean');
    // A number stays a number on the way, so the command sees the wrong type.
    const wrongType = await page.eval("invoke('save_settings', {hubUrl: 5}).then(() => 'saved', (e) => e)");
    assert.equal(typeof wrongType, 'string');
    assert.match(wrongType, /hubUrl/);
  });

  test('a long answer comes whole, in pieces', async () => {
    const got = await page.eval("invoke('list_uploads', {}).then((rows) => [JSON.stringify(rows).length, rows.map((r) => r.title)])");
    assert.ok(got[0] > 2 * 128 * 1024, `the list is ${got[0]} characters, not three pieces or more`);
    assert.deepEqual(got[1], uploads.map((u) => u.title));
  });

  test('the access texts', async () => {
    const cases = [
      { what: 'framework command', name: 'plugin:window|close', text: 'Command plugin:window|close not allowed by ACL' },
      { what: 'framework group without command', name: 'plugin:window', text: 'Command plugin:window not allowed by ACL' },
      { what: 'unknown own command', name: 'no_such_command', text: 'Command no_such_command not found' },
      { what: 'wrong letter case', name: 'Get_settings', text: 'Command Get_settings not found' },
    ];
    for (const c of cases) {
      const got = await page.eval(`invoke(${JSON.stringify(c.name)}, {}).then(() => 'served', (e) => e)`);
      assert.equal(got, c.text, c.what);
    }
  });

  test('the page policy blocks an inline script, and the console says so', async () => {
    const ran = await page.eval(`(() => {
      const s = document.createElement('script');
      s.textContent = 'window.inlineRan = true';
      document.body.appendChild(s);
      return window.inlineRan === true;
    })()`);
    assert.equal(ran, false);
    await until(() => app.stderr.includes('Refused to execute inline script'), 'the console line');
  });

  test('navigation stays on the embedded page and opens no window', async () => {
    const foreign = await serve('127.0.0.2', { '/away': html('away') });
    try {
      const before = (await app.targets()).length;
      await page.eval(`location.href = ${JSON.stringify(foreign.origin + '/away')}`, { gesture: true });
      await page.eval(`window.open(${JSON.stringify(foreign.origin + '/away')}); true`, { gesture: true });
      await page.eval("window.open('sabrook://localhost/index.html'); true", { gesture: true });
      // The page still answers commands, so it is the same document.
      assert.equal(typeof (await page.eval("invoke('get_settings', {})")).hub_url, 'string');
      assert.ok((await page.eval('location.href')).startsWith('sabrook://localhost/'));
      assert.equal((await app.targets()).length, before);
      assert.deepEqual(foreign.seen, []);
      assert.deepEqual(app.openedLinks(), []);
    } finally {
      foreign.close();
    }
  });

  test('an answer reaches only the document that asked for it, even when a reload starts the ids again', async () => {
    // A hub that holds every /api/v1/me until the test answers it.
    const held = [];
    const slow = await serve('127.0.0.1', { '/api/v1/me': (req, res) => held.push(res) });
    const me = (name) => JSON.stringify({ user: { display_name: name }, needs_you_count: 1 });
    const ask = `invoke('test_connection', { hubUrl: ${JSON.stringify(slow.origin)}, token: 'x' })`;
    // Records the id of each call the document sends and every message it
    // receives over the channel.
    const watch = `(() => {
      const t = qt.webChannelTransport;
      window.__sent = [];
      window.__seen = [];
      const send = t.send;
      t.send = function (m) {
        const o = JSON.parse(m);
        if (Array.isArray(o.args)) {
          const at = o.args.findIndex((a) => typeof a === 'number');
          if (at >= 0) window.__sent.push({ id: o.args[at], name: o.args[at + 1] });
        }
        return send.call(t, m);
      };
      const on = t.onmessage;
      t.onmessage = function (m) {
        window.__seen.push(String(m.data));
        return on.call(t, m);
      };
      return true;
    })()`;
    const settledStart = () => page.eval("document.readyState === 'complete' && document.getElementById('status').className === 'status bad'");
    try {
      await until(settledStart, 'the page to start');
      await page.eval(watch);
      // The old document's call gets a high id.
      await page.eval(`(() => { for (let i = 0; i < 300; i++) invoke('get_settings', {}); ${ask}; return true; })()`);
      await until(() => held.length === 1, 'the old call to reach the hub');
      const old = await until(async () => (await page.eval('window.__sent')).find((c) => c.name === 'test_connection'), 'the old id');

      await page.eval('location.reload(); true');
      await until(async () => (await page.eval('window.__sent')) === undefined && (await settledStart()), 'the new document to start');
      await page.eval(watch);
      // The new document's own call takes the same id: ids start at 1 again.
      const sent = await page.eval(`(async () => {
        await invoke('get_settings', {});
        const last = Math.max(...window.__sent.map((c) => c.id));
        if (last >= ${old.id}) return 'already at ' + last;
        for (let id = last + 1; id < ${old.id}; id++) invoke('get_settings', {});
        window.__new = 'pending';
        ${ask}.then((m) => { window.__new = m.user.display_name; }, (e) => { window.__new = 'failed: ' + e; });
        return 'sent';
      })()`);
      assert.equal(sent, 'sent');
      await until(() => held.length === 2, 'the new call to reach the hub');
      const now = await until(async () => (await page.eval('window.__sent')).find((c) => c.name === 'test_connection'), 'the new id');
      assert.equal(now.id, old.id, 'the two calls share an id');

      held[0].writeHead(200, { 'content-type': 'application/json' });
      held[0].end(me('Alice'));
      // The old call's answer (Alice, or its time-out on a very slow run)
      // is the first answer with that id to reach the new document.
      await until(() => page.eval(`window.__seen.some((m) => {
        const o = JSON.parse(m);
        return o.type === 1 && Array.isArray(o.args) && o.args.find((a) => typeof a === 'number') === ${old.id};
      })`), 'the old answer to reach the new document');
      // The old answer must not settle the new call. On a very slow run the
      // new call may have met its own 15 s time-out by now: that is its own
      // answer, not the old document's.
      const before = await page.eval('window.__new');
      assert.ok(before === 'pending' || before.startsWith('failed: '), before);
      if (before === 'pending') {
        held[1].writeHead(200, { 'content-type': 'application/json' });
        held[1].end(me('Bob'));
        await until(() => page.eval("window.__new !== 'pending'"), 'the new answer');
        const after = await page.eval('window.__new');
        assert.ok(after === 'Bob' || after.startsWith('failed: '), after);
      }
    } finally {
      for (const res of held) if (!res.writableEnded) res.end();
      slow.close();
    }
  });

  // Last: it replaces the page this group talks to.
  test('a settings page whose renderer dies is loaded again', async () => {
    await page.eval('window.__before = 1; true');
    assert.ok(app.killRenderers() > 0, 'a renderer to kill');
    await until(() => app.lines(/^settings window: page renderer ended \(\w+, code -?\d+\); loading the page again$/).length === 1,
      'the line that says so');
    page.close();
    page = await until(async () => {
      const p = await app.page((u) => u.startsWith('sabrook://localhost/'), 'the settings page');
      try {
        if (await p.eval("document.readyState === 'complete' && window.__before === undefined && typeof invoke === 'function'")) return p;
      } catch {
        // Still loading.
      }
      p.close();
      return null;
    }, 'the page to come back');
    assert.equal(typeof (await page.eval("invoke('get_settings', {})")).hub_url, 'string');
  });
});

describe('hub window', () => {
  let app;
  let hub;
  let foreign;
  let page;
  before(async () => {
    foreign = await serve('127.0.0.2', {
      '/link': html('link'),
      '/frame': html('frame'),
      '/script': html('script'),
      '/redirected': html('redirected'),
      '/blank': html('blank'),
      '/open': html('open'),
    });
    const f = foreign.origin;
    hub = await serve('127.0.0.1', {
      '/': html(`
        <a id="foreign" href="${f}/link">foreign</a>
        <a id="mail" href="mailto:someone@example.com">mail</a>
        <a id="file" href="file:///etc/hostname">file</a>
        <a id="redirect" href="/redirect">redirect</a>
        <a id="blank_hub" target="_blank" href="/popup">popup</a>
        <a id="blank_foreign" target="_blank" href="${f}/blank">foreign popup</a>
        <button id="scripted">scripted</button>
        <button id="tel">tel</button>
        <button id="burst">burst</button>
        <iframe id="frame" src="about:blank"></iframe>
        <script>
          const go = (to) => () => { location.href = to; };
          document.getElementById('scripted').onclick = go(${JSON.stringify(f + '/script')});
          document.getElementById('tel').onclick = go('tel:+123');
          document.getElementById('burst').onclick = () => {
            for (let i = 0; i < 100; i++) location.href = ${JSON.stringify(f + '/script?n=')} + i;
          };
        </script>`),
      '/redirect': (req, res) => {
        res.writeHead(302, { location: `${f}/redirected` });
        res.end();
      },
      '/popup': html(`<a id="foreign" href="${f}/link?from=popup">foreign</a>`),
      '/inside': html('inside'),
    });
    app = new App({ settings: { hub_url: hub.origin, relay: { enabled: false, guid: null } } });
    await app.start();
    page = await app.page((u) => u.startsWith(hub.origin), 'the hub page');
    await until(() => page.eval("document.readyState === 'complete' && !!document.getElementById('frame')"), 'the hub page to load');
  });
  after(async () => {
    page?.close();
    await app.stop();
    hub.close();
    foreign.close();
  });

  // Runs an action, then a link that certainly goes out (a new window of a
  // foreign page on a user gesture, which is handed on at once); returns
  // what the action sent out once the mark and at least `expected` links of
  // the action are recorded. The program hands a page's navigations to the
  // browser only after a quiet second, so each action waits a little longer
  // than that after the one before (the program's own gap can only be
  // longer than this wait, never shorter).
  let marks = 0;
  async function outgoing(action, expected = 0) {
    await new Promise((resolve) => setTimeout(resolve, 1100));
    const start = app.openedLinks().length;
    await action();
    const mark = `1 ${foreign.origin}/mark${++marks}`;
    await page.eval(`(() => { window.open(${JSON.stringify(mark.slice(2))}); return true; })()`, { gesture: true });
    const sent = () => app.openedLinks().slice(start).filter((l) => l !== mark);
    await until(() => app.openedLinks().includes(mark) && sent().length >= expected, `the mark ${mark}`);
    return sent();
  }

  test('the hub page has no command channel and cannot load the embedded page', async () => {
    assert.equal(await page.eval('typeof qt'), 'undefined');
    assert.equal(await page.eval('typeof invoke'), 'undefined');
    const fetched = await page.eval("fetch('sabrook://localhost/index.html').then(() => 'loaded', () => 'refused')");
    assert.equal(fetched, 'refused');
  });

  test('links leave for the browser; the window stays on the hub', async () => {
    const f = foreign.origin;
    // Links and navigations of the top page leave on a click of the user's
    // (a trusted press); new windows on a gesture.
    const cases = [
      { what: 'foreign link', click: '#foreign', out: [`1 ${f}/link`] },
      { what: 'mailto link', click: '#mail', out: ['1 mailto:someone@example.com'] },
      { what: 'file link', click: '#file', out: [] },
      { what: 'scripted navigation on a click', click: '#scripted', out: [`1 ${f}/script`] },
      { what: 'redirect from the hub', click: '#redirect', out: [`1 ${f}/redirected`] },
      { what: 'foreign subframe', run: `document.getElementById('frame').src = ${JSON.stringify(f + '/frame')}`, out: [] },
      { what: 'new window to a foreign page', click: '#blank_foreign', out: [`1 ${f}/blank`] },
      { what: 'window.open of a foreign page', run: `window.open(${JSON.stringify(f + '/open')})`, out: [`1 ${f}/open`] },
      { what: 'tel link', click: '#tel', out: [] },
      { what: 'scripted navigation without a user action', run: `location.href = ${JSON.stringify(f + '/script')}`, out: [`1 ${f}/script`] },
    ];
    for (const c of cases) {
      const act = () => (c.click ? page.click(c.click) : page.eval(`(() => { ${c.run}; return true; })()`, { gesture: true }));
      const out = await outgoing(act, c.out.length);
      assert.deepEqual(out, c.out, c.what);
      assert.equal(await page.eval('location.href'), hub.origin + '/', c.what);
    }
    // Nothing foreign was ever loaded in the window.
    assert.deepEqual(foreign.seen, []);
  });

  test('hub pages stay in the window', async () => {
    const out = await outgoing(async () => {
      await page.eval("location.href = '/inside'; true", { gesture: true });
      await until(async () => (await page.eval('location.href')) === hub.origin + '/inside', 'the hub page');
      await page.eval('history.back(); true');
      await until(async () => (await page.eval('location.href')) === hub.origin + '/', 'back on the hub');
      await until(() => page.eval("!!document.getElementById('frame')"), 'the hub page to load');
    });
    assert.deepEqual(out, []);
  });

  test('a burst of scripted navigations starts the browser once', async () => {
    const burst = `(() => {
      for (let i = 0; i < 100; i++) location.href = ${JSON.stringify(foreign.origin + '/script?n=')} + i;
      return true;
    })()`;
    for (const act of [() => page.eval(burst), () => page.click('#burst')]) {
      const out = await outgoing(act, 1);
      // One, unless a loaded machine held the burst back for a second in
      // the middle; never the hundred a flood would start.
      assert.ok(out.length <= 3, out.join(', '));
      assert.ok(out[0].startsWith(`1 ${foreign.origin}/script?n=`), out[0]);
    }
    assert.equal(await page.eval('location.href'), hub.origin + '/');
    assert.deepEqual(foreign.seen.filter((u) => u.startsWith('/script')), []);
  });

  test('window.open without a user gesture does nothing', async () => {
    const before = (await app.targets()).length;
    const out = await outgoing(() =>
      page.eval(`(() => { window.open('/popup'); window.open(${JSON.stringify(foreign.origin + '/open')}); return true; })()`),
    );
    assert.deepEqual(out, []);
    assert.equal((await app.targets()).length, before);
  });

  test('a popup on the hub origin keeps both policies', async () => {
    await page.eval("document.getElementById('blank_hub').click(); true", { gesture: true });
    const popup = await app.page((u) => u === hub.origin + '/popup', 'the popup');
    try {
      await until(() => popup.eval("!!document.getElementById('foreign')"), 'the popup to load');
      const start = app.openedLinks().length;
      await popup.click('#foreign');
      await until(() => app.openedLinks().length > start, 'the popup link to go out');
      assert.deepEqual(app.openedLinks().slice(start), [`1 ${foreign.origin}/link?from=popup`]);
      assert.equal(await popup.eval('location.href'), hub.origin + '/popup');
      assert.equal(await popup.eval('typeof qt'), 'undefined');
    } finally {
      popup.close();
    }
  });
});

describe('a hub page whose renderer dies', () => {
  test('is loaded again at once; when it dies again at once, a second start loads it', async () => {
    const hub = await serve('127.0.0.1', { '/': html('hub'), '/inside': html('inside') });
    const app = new App({ settings: { hub_url: hub.origin, relay: { enabled: false, guid: null } } });
    const inside = hub.origin + '/inside';
    // Connects to the hub page once it shows a fresh document at `url`.
    const fresh = (url) => until(async () => {
      const p = await app.page((u) => u === url, 'the hub page');
      try {
        if (await p.eval(`document.readyState === 'complete' && location.href === ${JSON.stringify(url)} && window.__before === undefined`)) return p;
      } catch {
        // Still loading, or no renderer.
      }
      p.close();
      return null;
    }, `a fresh page at ${url}`);
    const reloaded = /^main window: page renderer ended \(\w+, code -?\d+\); loading the page again$/;
    const leftAlone = /^main window: page renderer ended \(\w+, code -?\d+\); not loading it again by itself: it also ended less than 60 s after the last reload$/;
    try {
      await app.start();
      let page = await fresh(hub.origin + '/');
      await page.eval("location.href = '/inside'; true", { gesture: true });
      page.close();
      page = await fresh(inside);
      await page.eval('window.__before = 1; true');
      const asked = hub.seen.filter((u) => u === '/inside').length;

      // The page's renderer dies: the window loads the page it showed.
      assert.ok(app.killRenderers() > 0, 'a renderer to kill');
      await until(() => app.lines(reloaded).length === 1, 'the reload line');
      page.close();
      page = await fresh(inside);
      assert.equal(hub.seen.filter((u) => u === '/inside').length, asked + 1, 'the hub was asked again');
      await page.eval('window.__before = 1; true');
      page.close();

      // It dies again at once: no loop. A second start loads it again.
      assert.ok(app.killRenderers() > 0, 'a renderer to kill');
      await until(() => app.lines(leftAlone).length === 1, 'the line that leaves it');
      const second = await app.startAgain();
      assert.equal(second.code, 0);
      page = await fresh(inside);
      page.close();
      assert.equal(app.lines(reloaded).length, 1, 'one automatic reload');
      assert.equal(hub.seen.filter((u) => u === '/inside').length, asked + 2);
    } finally {
      await app.stop();
      hub.close();
    }
  });
});

describe('second start', () => {
  test('asks the running program to open its hub window, and ends with 0', async () => {
    // The hub is down at the first start, so only the settings window opens.
    const port = await freePort();
    const app = new App({ settings: { hub_url: `http://127.0.0.1:${port}`, relay: { enabled: false, guid: null } } });
    let hub;
    try {
      await app.start();
      await app.page((u) => u.startsWith('sabrook://localhost/'), 'the settings page');
      hub = http.createServer(html('hub')).listen(port, '127.0.0.1');
      const second = await app.startAgain();
      assert.equal(second.code, 0);
      assert.equal(second.err, '');
      const page = await app.page((u) => u.startsWith(`http://127.0.0.1:${port}/`), 'the hub window');
      page.close();
      assert.equal(app.child.exitCode, null, 'the first program still runs');
    } finally {
      hub?.close();
      await app.stop();
    }
  });
});

// Under a real window manager (openbox): windows minimized and closed the
// way a user does it come back on a second start.
describe('under a window manager', { skip: process.env.SABROOK_WM !== 'openbox' && 'no window manager' }, () => {
  const x = (...args) => execFileSync(args[0], args.slice(1), { encoding: 'utf8' });
  // The program's visible top-level window titled `title`.
  const windowOf = (app, title) => until(() => {
    try {
      const ids = x('xdotool', 'search', '--onlyvisible', '--pid', String(app.child.pid), '--name', `^${title}$`)
        .split('\n').filter(Boolean);
      return ids.length === 1 ? ids[0] : null;
    } catch {
      return null; // none yet
    }
  }, `the window ${title}`);
  // "Normal", "Iconic" or "Withdrawn" (a window the manager no longer shows).
  const wmState = (id) => {
    const m = x('xprop', '-id', id, 'WM_STATE').match(/window state: (\w+)/);
    return m ? m[1] : 'Withdrawn';
  };
  const minimize = async (id) => {
    x('xdotool', 'windowminimize', id);
    await until(() => wmState(id) === 'Iconic', 'the window to be minimized');
  };
  // Alt+F4, which openbox turns into a close request to the active window.
  const closeByManager = (id) => {
    x('xdotool', 'windowactivate', '--sync', id);
    x('xdotool', 'key', 'alt+F4');
  };

  test('the hub window comes back from minimized and from closed, with its page untouched', async () => {
    // The browser's request for the hub page waits until the test has found
    // the page: its target already names the hub address while the window
    // still shows the empty document it starts with, and a mark set there
    // would be lost when the hub page arrives, not by anything the window
    // does. (The program's own reachability check is answered at once.)
    let release;
    const found = new Promise((resolve) => (release = resolve));
    const hub = await serve('127.0.0.1', {
      '/': (req, res) => {
        if (!/QtWebEngine/.test(req.headers['user-agent'] ?? '')) return html('hub')(req, res);
        found.then(() => html('hub')(req, res));
      },
    });
    const app = new App({ settings: { hub_url: hub.origin, relay: { enabled: false, guid: null } } });
    try {
      await app.start();
      const address = hub.origin + '/';
      const page = await app.page((u) => u === address, 'the hub page');
      release();
      await until(() => page.eval(`document.readyState === 'complete' && location.href === ${JSON.stringify(address)}`), 'the hub page to load');
      assert.equal(await page.eval('window.__kept = 1; location.href'), address, 'the mark is on the hub page');
      const id = await windowOf(app, 'Sabrook');
      await until(() => wmState(id) === 'Normal', 'the window to show');

      await minimize(id);
      assert.equal((await app.startAgain()).code, 0);
      await until(() => wmState(id) === 'Normal', 'the window to be restored');

      closeByManager(id);
      await until(() => wmState(id) === 'Withdrawn', 'the window to be hidden');
      assert.equal(await page.eval('window.__kept'), 1, 'hiding keeps the page');
      assert.equal((await app.startAgain()).code, 0);
      await until(() => wmState(id) === 'Normal', 'the window to show again');
      assert.equal(await page.eval('window.__kept'), 1, 'the same page');
      page.close();
    } finally {
      await app.stop();
      hub.close();
    }
  });

  // A launcher's startup id names the time of the user's click: the window
  // is activated with that time (window managers that prevent focus
  // stealing weigh it), so it comes back from minimized.
  test("a second start's startup id activates the window with its launch time", async () => {
    const hub = await serve('127.0.0.1', { '/': html('hub') });
    const app = new App({ settings: { hub_url: hub.origin, relay: { enabled: false, guid: null } } });
    try {
      await app.start();
      const id = await windowOf(app, 'Sabrook');
      await until(() => wmState(id) === 'Normal', 'the window to show');
      await minimize(id);
      app.extraEnv.DESKTOP_STARTUP_ID = 'launcher-42-host-sabrook-0_TIME4000000';
      assert.equal((await app.startAgain()).code, 0);
      await until(() => wmState(id) === 'Normal', 'the window to be restored');
      assert.match(x('xprop', '-id', id, '_NET_WM_USER_TIME'), /= 4000000$/m);
    } finally {
      await app.stop();
      hub.close();
    }
  });

  test('the settings window comes back from minimized; closed, it is made anew', async () => {
    const dead = await freePort();
    const app = new App({ settings: { hub_url: `http://127.0.0.1:${dead}`, relay: { enabled: false, guid: null } } });
    const title = 'Sabrook settings';
    try {
      await app.start();
      let page = await app.page((u) => u.startsWith('sabrook://localhost/'), 'the settings page');
      await until(() => page.eval("document.readyState === 'complete' && location.href.startsWith('sabrook://localhost/')"), 'the page to load');
      await page.eval('window.__kept = 1; true');
      const id = await windowOf(app, title);
      await until(() => wmState(id) === 'Normal', 'the window to show');

      // The hub still does not answer, so a second start shows the settings.
      await minimize(id);
      assert.equal((await app.startAgain()).code, 0);
      await until(() => wmState(id) === 'Normal', 'the window to be restored');
      assert.equal(await page.eval('window.__kept'), 1, 'the same page');
      page.close();

      closeByManager(id);
      await until(async () => (await app.targets()).every((t) => !t.url.startsWith('sabrook://')), 'the page to go');
      assert.equal((await app.startAgain()).code, 0);
      page = await app.page((u) => u.startsWith('sabrook://localhost/'), 'a new settings page');
      await until(() => page.eval("document.readyState === 'complete' && location.href.startsWith('sabrook://localhost/')"), 'the page to load');
      assert.equal(await page.eval('window.__kept'), undefined, 'a new page');
      const again = await windowOf(app, title);
      await until(() => wmState(again) === 'Normal', 'the new window to show');
      page.close();
    } finally {
      await app.stop();
    }
  });
});
