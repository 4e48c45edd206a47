// The real program's windows in QtWebEngine: the settings page and its
// command channel, and the hub window keeping to the hub's origin, with a
// hub on 127.0.0.1 and "foreign" pages on 127.0.0.2.
import assert from 'node:assert/strict';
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
    await until(() => page.eval("document.readyState === 'complete'"), 'the page to load');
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
        <iframe id="frame" src="about:blank"></iframe>`),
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

  // Runs an action, then a link that certainly goes out; once that one is
  // recorded, everything the action sent out is recorded too.
  let marks = 0;
  async function outgoing(action) {
    const start = app.openedLinks().length;
    await action();
    const mark = `mailto:mark${++marks}@example.com`;
    await page.eval(`(() => { const a = document.createElement('a'); a.href = ${JSON.stringify(mark)}; document.body.appendChild(a); a.click(); return true; })()`, { gesture: true });
    await until(() => app.openedLinks().some((l) => l === `1 ${mark}`), `the mark ${mark}`);
    return app.openedLinks().slice(start).filter((l) => l !== `1 ${mark}`);
  }

  test('the hub page has no command channel and cannot load the embedded page', async () => {
    assert.equal(await page.eval('typeof qt'), 'undefined');
    assert.equal(await page.eval('typeof invoke'), 'undefined');
    const fetched = await page.eval("fetch('sabrook://localhost/index.html').then(() => 'loaded', () => 'refused')");
    assert.equal(fetched, 'refused');
  });

  test('links leave for the browser; the window stays on the hub', async () => {
    const f = foreign.origin;
    const cases = [
      { what: 'foreign link', run: "document.getElementById('foreign').click()", out: [`1 ${f}/link`] },
      { what: 'mailto link', run: "document.getElementById('mail').click()", out: ['1 mailto:someone@example.com'] },
      { what: 'file link', run: "document.getElementById('file').click()", out: [] },
      { what: 'scripted navigation', run: `location.href = ${JSON.stringify(f + '/script')}`, out: [`1 ${f}/script`] },
      { what: 'redirect from the hub', run: "document.getElementById('redirect').click()", out: [`1 ${f}/redirected`] },
      { what: 'foreign subframe', run: `document.getElementById('frame').src = ${JSON.stringify(f + '/frame')}`, out: [] },
      { what: 'new window to a foreign page', run: "document.getElementById('blank_foreign').click()", out: [`1 ${f}/blank`] },
      { what: 'window.open of a foreign page', run: `window.open(${JSON.stringify(f + '/open')})`, out: [`1 ${f}/open`] },
      { what: 'tel link', run: "location.href = 'tel:+123'", out: [] },
    ];
    for (const c of cases) {
      const out = await outgoing(() => page.eval(`(() => { ${c.run}; return true; })()`, { gesture: true }));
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
      await popup.eval("document.getElementById('foreign').click(); true", { gesture: true });
      await until(() => app.openedLinks().length > start, 'the popup link to go out');
      assert.deepEqual(app.openedLinks().slice(start), [`1 ${foreign.origin}/link?from=popup`]);
      assert.equal(await popup.eval('location.href'), hub.origin + '/popup');
      assert.equal(await popup.eval('typeof qt'), 'undefined');
    } finally {
      popup.close();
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
