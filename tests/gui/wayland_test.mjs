// The real program on real Wayland compositors (Qt's wayland platform).
// On sway: a second start and the status-bar item's "Open Sabrook" bring the
// hub window, open on another workspace, to the user (sway marks it urgent:
// its default answer to an activation on a workspace not shown), with the
// launcher's token and without one; a host's Activate or ContextMenu opens
// no window; the floating hub window lies wholly on the output. On weston
// with its panel the whole hub window lies on the screen and off the panel.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { Sway, Weston } from './compositors.mjs';
import { App, freePort, until } from './program.mjs';
import { activationToken } from '../support/wayland_token.mjs';

const which = process.env.SABROOK_COMPOSITOR;

async function startHub() {
  const hub = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>hub</title>hub');
  });
  const port = await freePort();
  await new Promise((resolve) => hub.listen(port, '127.0.0.1', resolve));
  return { hub, url: `http://127.0.0.1:${port}` };
}

function waylandApp(display, hubUrl) {
  return new App({
    settings: { hub_url: hubUrl, relay: { enabled: false, guid: null } },
    env: { WAYLAND_DISPLAY: display, QT_QPA_PLATFORM: 'wayland', DISPLAY: '' },
  });
}

// A call on the program's status-notifier item or its menu, as a host makes it.
function itemCall(app, objectPath, method, ...args) {
  return execFileSync('gdbus', ['call', '--session', '--dest', `org.kde.StatusNotifierItem-${app.child.pid}-1`,
    '--object-path', objectPath, '--method', method, '--', ...args], { encoding: 'utf8', timeout: 30000 });
}

describe('on sway', { skip: which !== 'sway' && 'SABROOK_COMPOSITOR is not sway' }, () => {
  let sway;
  let hub;
  let app;
  let hubWindow;
  before(async () => {
    sway = new Sway('sway');
    // The hub window floats, as on a stacking desktop.
    await sway.start(['for_window [title="^Sabrook$"] floating enable']);
    hub = await startHub();
    app = waylandApp(sway.display, hub.url);
    await app.start();
    hubWindow = () => sway.windows(app.child.pid).find((w) => w.title === 'Sabrook');
    await until(() => hubWindow(), 'the hub window');
  });
  after(async () => {
    await app?.stop();
    hub?.hub.close();
    await sway?.stop();
  });

  // The hub window on workspace 2 while the user looks at workspace 1.
  const putAway = async () => {
    sway.msg(`[pid=${app.child.pid} title="^Sabrook$"]`, 'move', 'container', 'to', 'workspace', '2');
    sway.msg(`[pid=${app.child.pid} title="^Sabrook$"]`, 'urgent', 'disable');
    sway.msg('workspace', '1');
    await until(() => {
      const w = hubWindow();
      return w.workspace === '2' && !w.urgent && !w.focused;
    }, 'the hub window away on workspace 2');
  };
  const broughtToTheUser = () =>
    until(() => {
      const w = hubWindow();
      return (w.urgent || (w.focused && w.workspace === '1')) && w;
    }, 'the hub window focused or marked urgent');

  test('the floating hub window lies wholly on the output, its title bar too', async () => {
    const w = await until(() => {
      const w = hubWindow();
      return w.floating && w.rect.height > 0 && w;
    }, 'the floating hub window');
    const top = w.rect.y - w.deco.height;
    assert.ok(top >= 0, `title bar from y = ${top}: ${JSON.stringify(w)}`);
    assert.ok(w.rect.x >= 0 && w.rect.x + w.rect.width <= 1280, JSON.stringify(w));
    assert.ok(w.rect.y + w.rect.height <= 800, JSON.stringify(w));
  });

  test("a second start with the launcher's token brings the window on another workspace", async () => {
    await putAway();
    app.extraEnv.XDG_ACTIVATION_TOKEN = await activationToken(sway.display);
    try {
      const second = await app.startAgain();
      assert.equal(second.code, 0, second.err);
    } finally {
      delete app.extraEnv.XDG_ACTIVATION_TOKEN;
    }
    await broughtToTheUser();
  });

  test('a second start without a token at least marks the window urgent', async () => {
    await putAway();
    const second = await app.startAgain();
    assert.equal(second.code, 0, second.err);
    await broughtToTheUser();
  });

  test("Open Sabrook from a host that gives its token brings the window", async () => {
    await putAway();
    const token = await activationToken(sway.display);
    assert.equal(itemCall(app, '/StatusNotifierItem', 'org.kde.StatusNotifierItem.ProvideXdgActivationToken', token).trim(), '()');
    const layout = itemCall(app, '/MenuBar', 'com.canonical.dbusmenu.GetLayout', '0', '-1', '[]');
    const id = (layout.match(/<\((\d+), \{[^}]*'label': <'Open Sabrook'>/) ?? [])[1];
    assert.ok(id, layout);
    itemCall(app, '/MenuBar', 'com.canonical.dbusmenu.Event', id, 'clicked', '<0>', '0');
    await broughtToTheUser();
  });

  test('Activate and ContextMenu open no window of their own', async () => {
    const before = sway.windows(app.child.pid).length;
    itemCall(app, '/StatusNotifierItem', 'org.kde.StatusNotifierItem.Activate', '10', '10');
    itemCall(app, '/StatusNotifierItem', 'org.kde.StatusNotifierItem.ContextMenu', '10', '10');
    // A window the calls made would be in the tree by the time a round trip
    // through the program's bus connection and the compositor returns.
    itemCall(app, '/MenuBar', 'com.canonical.dbusmenu.GetLayout', '0', '0', '[]');
    sway.msg('-t', 'get_tree');
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(sway.windows(app.child.pid).length, before, JSON.stringify(sway.windows(app.child.pid)));
  });

  test("the window's app id is the desktop entry's name", () => {
    // Docks and task switchers find the entry (its name, its icon) by it.
    assert.equal(hubWindow().appId, 'com.sabrook.desktop');
  });

  test('no XEmbed tray icon is tried without X11', () => {
    assert.deepEqual(app.lines(/systemTrayWindowChanged|QSystemTrayIcon/), []);
    assert.equal(app.lines(/no system tray on this desktop yet/).length, 1, app.stderr);
  });
});

describe('on weston with its panel', { skip: which !== 'weston' && 'SABROOK_COMPOSITOR is not weston' }, () => {
  let weston;
  let hub;
  before(async () => {
    weston = new Weston('weston');
    await weston.start();
    hub = await startHub();
  });
  after(async () => {
    hub?.hub.close();
    await weston?.stop();
  });

  test('the whole hub window lies on the screen, below the panel', async () => {
    const app = waylandApp(weston.display, hub.url);
    try {
      await app.start();
      const panel = weston.views().find((v) => /panel for output/.test(v.what));
      assert.ok(panel, weston.scene());
      // Asked again until two looks agree: the first configure may still come.
      let seen = '';
      const view = await until(async () => {
        const v = weston.views().find((x) => x.title === 'Sabrook');
        const now = JSON.stringify(v ?? null);
        if (v && now === seen) return v;
        seen = now;
        await new Promise((r) => setTimeout(r, 500));
        return null;
      }, 'the hub window to settle');
      assert.ok(view.left >= 0 && view.right <= 1280 && view.bottom <= 800, JSON.stringify(view));
      assert.ok(view.top >= panel.bottom, `${JSON.stringify(view)} below the panel ${JSON.stringify(panel)}`);
    } finally {
      await app.stop();
    }
  });
});
