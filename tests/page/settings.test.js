// The settings page in Debian's chromium: start-up, the hub form, uploads,
// relay and plugins against a stub `invoke` that records every call and can
// hold answers back, the page clock for the 2 s and 3 s timers, hostile texts
// shown as text, and no content-security-policy violation anywhere.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT, catalogs, launch, openPage, Refusal } = require('./harness');

const en = catalogs.en;
const MB = 1048576;

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// Runs `fn` on a fresh page, then checks that the page broke no rule of its
// policy, threw nothing and asked for nothing outside its own files.
async function withPage(options, fn) {
  const view = await openPage(browser, options);
  try {
    await fn(view);
    await view.settle();
    assert.deepEqual(await view.violations(), [], 'content-security-policy violations');
    assert.deepEqual(view.errors, [], 'errors in the page');
    assert.deepEqual(view.outside, [], 'requests outside the page');
  } finally {
    await view.close();
  }
}

const upload = (id, state, total, sent, extra = {}) => ({
  upload_id: id, project_id: 'p', title: `Title ${id}`, path: `/exports/${id}.mov`,
  bytes_total: total, bytes_sent: sent, state, error: null, ...extra,
});

// What a list of upload rows shows, row by row.
const uploadRows = (page) => page.$$eval('#uploads > li', (lis) => lis.map((li) => {
  const bar = li.querySelector('progress');
  const err = li.querySelector('.err');
  return {
    title: li.querySelector('.title').textContent,
    state: li.querySelector('.state').textContent,
    stateClass: li.querySelector('.state').className,
    path: li.querySelector('.path').textContent,
    bar: bar ? [bar.max, bar.value] : null,
    err: err ? err.textContent : null,
    buttons: [...li.querySelectorAll('button')].map((b) => `${b.textContent}|${b.className}`),
    order: [...li.children].map((c) => c.tagName.toLowerCase() + (c.className ? '.' + c.className : '')),
  };
}));

const statusLine = (page, id) => page.$eval(`#${id}`, (e) => ({ text: e.textContent, cls: e.className }));

test('before the catalog arrives only the heading shows; then the page fills and starts in order', async () => {
  await withPage({ hold: ['get_catalog'] }, async ({ page, stub, settle, text }) => {
    const empty = await page.evaluate(() => ({
      title: document.title,
      marked: [...document.querySelectorAll('[data-i18n]')].map((e) => e.textContent),
      placeholder: document.getElementById('token').getAttribute('placeholder'),
      relayHidden: document.getElementById('relay').hidden,
      lang: document.documentElement.lang,
    }));
    assert.equal(await text('h1'), 'Sabrook');
    assert.equal(empty.title, '');
    assert.equal(empty.marked.length, 20, 'marked elements');
    assert.deepEqual(empty.marked.filter((t) => t !== ''), [], 'marked texts are empty');
    assert.equal(empty.placeholder, null);
    assert.equal(empty.relayHidden, true);
    assert.equal(empty.lang, 'en');
    assert.deepEqual(stub.names(), ['get_catalog']);
    assert.deepEqual(stub.calls[0].args, {});

    stub.pending('get_catalog')[0].pass();
    await settle();

    assert.deepEqual(stub.names().slice(0, 5),
                     ['get_catalog', 'get_settings', 'relay_status', 'plugins_status', 'list_uploads']);
    assert.deepEqual(stub.names().slice(5).sort(), ['relay_chats', 'test_connection']);
    assert.deepEqual(stub.named('test_connection')[0].args, { hubUrl: 'https://hub.example', token: null });

    const filled = await page.evaluate(() => ({
      title: document.title,
      lang: document.documentElement.lang,
      hub: document.getElementById('hub_url').value,
      placeholder: document.getElementById('token').getAttribute('placeholder'),
      checks: [...document.querySelectorAll('label.check')].map((l) =>
        [l.firstElementChild.tagName, l.firstElementChild.type, l.querySelector('span').textContent]),
      relayHidden: document.getElementById('relay').hidden,
      emptyHidden: document.getElementById('empty').hidden,
    }));
    assert.deepEqual(filled, {
      title: en['settings.title'], lang: 'en', hub: 'https://hub.example',
      placeholder: en['settings.token_placeholder'],
      checks: [['INPUT', 'checkbox', en['settings.plugins.auto']], ['INPUT', 'checkbox', en['settings.relay.enable']]],
      relayHidden: false, emptyHidden: false,
    });
    assert.deepEqual(await statusLine(page, 'status'),
                     { text: 'Connected as Ann Example. 3 waiting on you.', cls: 'status ok' });
    assert.equal(await text('#token_hint'), en['settings.token_saved']);
    assert.equal(await text('#relay_status'), 'Relay is off.');
    assert.deepEqual(await statusLine(page, 'plugins_status'), { text: en['settings.plugins.none'], cls: 'status' });
    assert.equal(await text('#empty'), en['uploads.empty']);
    assert.equal(await text('#relay_chat_hint'), en['settings.relay.no_chats']);
  });
});

test('the pseudo-locale sets the language and keeps the heading', async () => {
  await withPage({ locale: 'en-XA', answers: { get_settings: { has_token: false, hub_url: 'https://hub.example' } } },
    async ({ page, text }) => {
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'en-XA');
      assert.equal(await text('h1'), 'Sabrook');
      assert.equal(await page.title(), catalogs['en-XA']['settings.title']);
      assert.equal(await text('#token_hint'), catalogs['en-XA']['settings.token_none']);
    });
});

test('failed start-up calls show nothing and leave the timers running', async () => {
  await withPage({ answers: { get_catalog: new Refusal('no catalog') } }, async ({ page, stub, tick }) => {
    await tick(10000);
    assert.deepEqual(stub.names(), ['get_catalog']);
    assert.equal(await page.title(), '');
  });
  await withPage({
    answers: { get_settings: new Refusal('nope'), relay_status: new Refusal('nope'), plugins_status: new Refusal('nope') },
  }, async ({ page, stub, tick, text }) => {
    assert.equal(stub.named('test_connection').length, 0);
    assert.deepEqual(await statusLine(page, 'status'), { text: en['settings.checking'], cls: 'status' });
    assert.equal(await text('#plugins_status'), en['settings.plugins.loading']);
    assert.equal(await page.$eval('#relay', (e) => e.hidden), true);
    await tick(3000);
    assert.equal(stub.named('relay_status').length, 2);
    assert.equal(await page.$eval('#relay', (e) => e.hidden), true);
  });
});

test('the uploads refresh every 2 s and the relay status every 3 s, without waiting for earlier ticks', async () => {
  await withPage({}, async ({ stub, tick }) => {
    const counts = () => [stub.named('list_uploads').length, stub.named('relay_status').length];
    assert.deepEqual(counts(), [1, 1]);
    await tick(1999);
    assert.deepEqual(counts(), [1, 1]);
    await tick(1);
    assert.deepEqual(counts(), [2, 1]);
    await tick(1000);
    assert.deepEqual(counts(), [2, 2]);
    await tick(3000);
    assert.deepEqual(counts(), [4, 3]);
    stub.hold('list_uploads');
    await tick(4000);
    assert.equal(stub.pending('list_uploads').length, 2, 'a tick does not wait for the one before');
    for (const p of stub.pending('list_uploads')) p.pass();
  });
});

test('upload rows: newest first, state texts, sizes, progress bars, errors and Retry', async () => {
  const list = [
    upload('a', 'queued', 0, 0),
    upload('b', 'uploading', 10485759, 262144),
    upload('c', 'done', 10 * MB, 10 * MB),
    upload('d', 'failed', 11010048, 1310720, { error: 'network: connection reset' }),
    upload('e', 'paused', 5, 1),
    upload('f', 'failed', 1, 0, { error: '' }),
    upload('g', 'queued', 2 * MB, 0, { error: 'left from an earlier try' }),
  ];
  await withPage({ answers: { list_uploads: list } }, async ({ page, stub, tick }) => {
    const retry = `${en['uploads.retry']}|`;
    const rows = await uploadRows(page);
    const want = [
      { what: 'queued with an error text shows it', title: 'Title g', state: 'queued 0.0 MB / 2.0 MB',
        stateClass: 'state queued', bar: [2 * MB, 0], err: 'left from an earlier try', buttons: [] },
      { what: 'failed with an empty error: Retry, no error line', title: 'Title f',
        state: 'failed 0.0 MB / 0.0 MB', stateClass: 'state failed', bar: null, err: null, buttons: [retry] },
      { what: 'an unknown state shows its name and no bar', title: 'Title e', state: 'paused', stateClass: 'state',
        bar: null, err: null, buttons: [] },
      { what: 'failed: error line and Retry; 11,010,048 bytes is 11 MB', title: 'Title d',
        state: 'failed 1.3 MB / 11 MB', stateClass: 'state failed', bar: null, err: 'network: connection reset',
        buttons: [retry] },
      { what: 'done: no bar, no Retry; 10,485,760 bytes is 10 MB', title: 'Title c', state: 'done 10 MB / 10 MB',
        stateClass: 'state done', bar: null, err: null, buttons: [] },
      { what: 'uploading: 10,485,759 bytes is 10.0 MB, 262,144 is 0.3 MB', title: 'Title b',
        state: 'uploading 0.3 MB / 10.0 MB', stateClass: 'state uploading', bar: [10485759, 262144], err: null,
        buttons: [] },
      { what: 'queued with 0 bytes: bar of maximum 1', title: 'Title a', state: 'queued 0.0 MB / 0.0 MB',
        stateClass: 'state queued', bar: [1, 0], err: null, buttons: [] },
    ];
    assert.equal(rows.length, want.length);
    want.forEach((w, i) => {
      const { what, ...fields } = w;
      for (const [k, v] of Object.entries(fields)) assert.deepEqual(rows[i][k], v, `${what}: ${k}`);
    });
    assert.deepEqual(rows[3].order, ['div.top', 'div.path', 'div.err', 'button']);
    assert.deepEqual(rows[0].order, ['div.top', 'div.path', 'progress', 'div.err']);
    assert.equal(await page.$eval('#empty', (e) => e.hidden), true);

    stub.answer('list_uploads', []);
    await tick(2000);
    assert.deepEqual(await uploadRows(page), []);
    assert.equal(await page.$eval('#empty', (e) => e.hidden), false);
  });
});

test('a refresh redraws a row when any field it shows changed', async () => {
  const base = upload('b', 'uploading', 8 * MB, MB, { error: 'slow' });
  let now = base;
  await withPage({ answers: { list_uploads: () => [now] } }, async ({ page, stub, tick }) => {
    const changes = [
      { field: 'title', value: 'Cut 2', shown: (r) => r.title, want: 'Cut 2' },
      { field: 'path', value: '/exports/cut2.mov', shown: (r) => r.path, want: '/exports/cut2.mov' },
      { field: 'bytes_sent', value: 3 * MB, shown: (r) => r.bar, want: [8 * MB, 3 * MB] },
      { field: 'bytes_total', value: 9 * MB, shown: (r) => r.bar, want: [9 * MB, MB] },
      { field: 'error', value: 'slower', shown: (r) => r.err, want: 'slower' },
      { field: 'error', value: null, shown: (r) => r.err, want: null },
      { field: 'state', value: 'done', shown: (r) => r.stateClass, want: 'state done' },
    ];
    for (const c of changes) {
      now = { ...base, [c.field]: c.value };
      stub.answer('list_uploads', () => [now]);
      await tick(2000);
      const [row] = await uploadRows(page);
      assert.deepEqual(c.shown(row), c.want, `${c.field} → ${JSON.stringify(c.value)}`);
      // Back to the base row: the row shows it again.
      now = base;
      stub.answer('list_uploads', () => [now]);
      await tick(2000);
      assert.deepEqual((await uploadRows(page))[0].state, 'uploading 1.0 MB / 8.0 MB');
    }
  });
});

test('upload rows change in place: a focused Retry keeps its focus across refreshes and still retries', async () => {
  const failed = upload('d', 'failed', 4 * MB, MB, { error: 'hub answered 500: busy' });
  let sending = upload('b', 'uploading', 8 * MB, MB);
  await withPage({ answers: { list_uploads: () => [sending, failed] } }, async ({ page, stub, tick, settle }) => {
    await page.focus('#uploads button');
    await page.evaluate(() => {
      document.activeElement.dataset.mark = 'kept';
      document.activeElement.closest('li').dataset.mark = 'kept';
    });

    sending = upload('b', 'uploading', 8 * MB, 5 * MB);
    const newer = upload('h', 'queued', MB, 0);
    stub.answer('list_uploads', () => [sending, failed, newer]);
    await tick(2000);
    await tick(2000);

    const focus = await page.evaluate(() => ({
      mark: document.activeElement.dataset.mark,
      text: document.activeElement.textContent,
      rowMark: document.activeElement.closest('li').dataset.mark,
    }));
    assert.deepEqual(focus, { mark: 'kept', text: en['uploads.retry'], rowMark: 'kept' });
    const rows = await uploadRows(page);
    assert.deepEqual(rows.map((r) => r.title), ['Title h', 'Title d', 'Title b']);
    assert.equal(rows[2].state, 'uploading 5.0 MB / 8.0 MB');
    assert.deepEqual(rows[2].bar, [8 * MB, 5 * MB]);

    // Enter on the focused button retries that upload, and the list is asked
    // for again at once.
    const before = stub.named('list_uploads').length;
    stub.answer('list_uploads', () => [sending, { ...failed, state: 'queued', error: null }, newer]);
    await page.keyboard.press('Enter');
    await settle();
    assert.deepEqual(stub.named('retry_upload').map((c) => c.args), [{ id: 'd' }]);
    assert.equal(stub.named('list_uploads').length, before + 1);
    const after = await uploadRows(page);
    assert.deepEqual(after[1].buttons, []);
    assert.deepEqual(after[1].bar, [4 * MB, MB]);
    assert.equal(after[1].err, null);

    // A refused retry shows its text on the hub line; the list is still asked for.
    stub.answer('list_uploads', () => [failed]);
    await tick(2000);
    stub.answer('retry_upload', new Refusal('no such upload'));
    await page.click('#uploads button');
    await settle();
    assert.deepEqual(await statusLine(page, 'status'), { text: 'no such upload', cls: 'status bad' });
    assert.equal(stub.named('list_uploads').length, before + 3);
  });
});

test('a reply older than the newest one shown is dropped', async () => {
  await withPage({}, async ({ page, stub, tick, settle }) => {
    stub.hold('list_uploads');
    await tick(2000);
    await tick(2000);
    const [older, newer] = stub.pending('list_uploads');
    newer.reply([upload('new', 'queued', MB, 0)]);
    await settle();
    older.reply([upload('old', 'queued', MB, 0)]);
    await settle();
    assert.deepEqual((await uploadRows(page)).map((r) => r.title), ['Title new']);

    stub.hold('relay_status');
    await tick(3000);
    await tick(3000);
    const [first, second] = stub.pending('relay_status');
    second.reply({ ...stub.answers.relay_status, line: 'newer line' });
    await settle();
    first.reply({ ...stub.answers.relay_status, line: 'older line' });
    await settle();
    assert.equal(await page.$eval('#relay_status', (e) => e.textContent), 'newer line');
  });
});

test('the hub form sends what the fields hold: Save, Enter, Test and Remove token', async () => {
  const saved = { has_token: true, hub_url: 'https://hub.example' };
  const answers = {
    get_settings: () => ({ ...saved }),
    save_settings: (a) => {
      if (!/^https?:\/\/[^/]+/.test(a.hubUrl)) return new Refusal('bad hub url: must be http(s)://host[:port]');
      saved.hub_url = /^https?:\/\/[^/]+/.exec(a.hubUrl)[0];
      if (a.token !== null) saved.has_token = a.token.trim() !== '';
      return null;
    },
    test_connection: (a) => (a.hubUrl === '' ? new Refusal('bad hub url: empty host') :
      { user: { display_name: 'Ann Example' }, needs_you_count: 3 }),
  };
  await withPage({ answers }, async ({ page, stub, settle, text }) => {
    const sent = () => stub.calls.slice(mark).map((c) => [c.name, c.args]);
    let mark = stub.calls.length;

    await page.fill('#hub_url', '  https://other.example/app?x=1  ');
    await page.fill('#token', '  tok-123  ');
    await page.click('button[type=submit]');
    await settle();
    assert.deepEqual(sent(), [
      ['save_settings', { hubUrl: 'https://other.example/app?x=1', token: 'tok-123' }],
      ['get_settings', {}],
      ['test_connection', { hubUrl: 'https://other.example', token: null }],
    ]);
    assert.equal(await page.inputValue('#token'), '');
    assert.equal(await page.inputValue('#hub_url'), 'https://other.example');

    // Enter in the token field saves; a blank token field sends null.
    mark = stub.calls.length;
    await page.fill('#token', 'tok-456');
    await page.press('#token', 'Enter');
    await settle();
    assert.deepEqual(sent()[0], ['save_settings', { hubUrl: 'https://other.example', token: 'tok-456' }]);
    mark = stub.calls.length;
    await page.fill('#token', '   ');
    await page.press('#token', 'Enter');
    await settle();
    assert.deepEqual(sent()[0], ['save_settings', { hubUrl: 'https://other.example', token: null }]);

    // The browser's form check stops an empty or relative address; Test still goes out.
    for (const address of ['', 'hub.example']) {
      mark = stub.calls.length;
      await page.fill('#hub_url', address);
      await page.click('button[type=submit]');
      await settle();
      assert.deepEqual(sent(), [], `saving "${address}"`);
    }
    await page.fill('#hub_url', '');
    await page.fill('#token', ' typed ');
    await page.click('#test');
    await settle();
    assert.deepEqual(sent(), [['test_connection', { hubUrl: '', token: 'typed' }]]);
    assert.deepEqual(await statusLine(page, 'status'), { text: 'bad hub url: empty host', cls: 'status bad' });

    // Remove token sends "" with the address in the field; a refused address
    // shows its error and nothing follows.
    mark = stub.calls.length;
    await page.fill('#hub_url', 'ftp://hub.example');
    await page.click('#clear');
    await settle();
    assert.deepEqual(sent(), [['save_settings', { hubUrl: 'ftp://hub.example', token: '' }]]);
    assert.deepEqual(await statusLine(page, 'status'),
                     { text: 'bad hub url: must be http(s)://host[:port]', cls: 'status bad' });
    assert.equal(saved.has_token, true);

    mark = stub.calls.length;
    await page.fill('#hub_url', 'https://hub.example');
    await page.click('#clear');
    await settle();
    assert.deepEqual(sent().map((c) => c[0]), ['save_settings', 'get_settings', 'test_connection']);
    assert.equal(await text('#token_hint'), en['settings.token_none']);

    // A failed reload after a save is shown and the test is skipped.
    mark = stub.calls.length;
    stub.answer('get_settings', new Refusal('settings unreadable'));
    await page.click('button[type=submit]');
    await settle();
    assert.deepEqual(sent().map((c) => c[0]), ['save_settings', 'get_settings']);
    assert.deepEqual(await statusLine(page, 'status'), { text: 'settings unreadable', cls: 'status bad' });
  });
});

// The program keeps a token only with the hub it was saved for: saving
// another origin with the token field blank removes it. The hint says so
// before the save, as the fields are typed, and after it no token is saved.
test('the token hint warns when a save would remove the saved token', async () => {
  const saved = { has_token: true, hub_url: 'https://hub.example/app' };
  const answers = {
    get_settings: () => ({ ...saved }),
    save_settings: (a) => {
      const origin = new URL(a.hubUrl).origin;
      if (a.token !== null) saved.has_token = a.token.trim() !== '';
      else if (origin !== new URL(saved.hub_url).origin) saved.has_token = false;
      saved.hub_url = origin;
      return null;
    },
  };
  await withPage({ answers }, async ({ page, stub, settle, text }) => {
    const cases = [
      // what, address, token field, hint
      ['the saved hub', 'https://hub.example/app', '', 'settings.token_saved'],
      ['the same origin written otherwise', ' HTTPS://Hub.Example:443/other ', '', 'settings.token_saved'],
      ['another hub', 'https://other.example', '', 'settings.token_move_drops'],
      ['another port', 'https://hub.example:8443', '   ', 'settings.token_move_drops'],
      ['another scheme', 'http://hub.example', '', 'settings.token_move_drops'],
      ['another hub with its own token', 'https://other.example', 'tok-2', 'settings.token_saved'],
      ['no address yet', 'hub.exa', '', 'settings.token_saved'],
    ];
    for (const [what, address, token, key] of cases) {
      await page.fill('#hub_url', address);
      await page.fill('#token', token);
      assert.equal(await text('#token_hint'), en[key], what);
    }

    await page.fill('#hub_url', 'https://other.example');
    await page.fill('#token', '');
    await page.click('button[type=submit]');
    await settle();
    assert.deepEqual(stub.named('save_settings').at(-1).args, { hubUrl: 'https://other.example', token: null });
    assert.equal(saved.has_token, false);
    assert.equal(await text('#token_hint'), en['settings.token_none']);
    // With no token saved there is nothing to warn about.
    await page.fill('#hub_url', 'https://third.example');
    assert.equal(await text('#token_hint'), en['settings.token_none']);
  });
});

// A token save that the page was told had failed, made by the keychain
// later: the next load says so beside the token hint, until a later load has
// nothing to say.
test('a late keychain outcome shows beside the token hint', async () => {
  const notice = 'The system keychain answered late: the token was saved after all, and Sabrook uses it now.';
  const saved = { has_token: true, hub_url: 'https://hub.example', keychain_notice: notice };
  const answers = {
    get_settings: () => ({ ...saved }),
    save_settings: () => {
      delete saved.keychain_notice;
      return null;
    },
  };
  await withPage({ answers }, async ({ page, settle, text }) => {
    assert.equal(await text('#token_hint'), notice + ' ' + en['settings.token_saved']);
    await page.click('button[type=submit]');
    await settle();
    assert.equal(await text('#token_hint'), en['settings.token_saved']);
  });
});

// While the keychain has not given the token read at start, the hint says
// so (or gives the keychain's notice) instead of saying no token is saved.
test('a token still being read is not called missing', async () => {
  const locked = 'The system keychain is locked: Sabrook signs in with the device token once it is unlocked.';
  const cases = [
    { what: 'being read', saved: { token_pending: true }, hint: en['settings.token_reading'] },
    { what: 'held by a locked keychain', saved: { token_pending: true, keychain_notice: locked }, hint: locked },
    { what: 'read: none is saved', saved: {}, hint: en['settings.token_none'] },
  ];
  for (const c of cases) {
    const answers = { get_settings: () => ({ has_token: false, hub_url: 'https://hub.example', ...c.saved }) };
    await withPage({ answers }, async ({ text }) => {
      assert.equal(await text('#token_hint'), c.hint, c.what);
    });
  }
});

// The token read at start ends while the page is open: the hint follows the
// keychain and the token on the upload timer's ticks, without touching what
// the user typed, a test that failed for want of the token runs again, and
// once the read has ended nothing more is asked.
test('the token hint follows the token read at start while the page is open', async () => {
  const locked = 'The system keychain is locked: Sabrook signs in with the device token once it is unlocked.';
  const silent = 'The system keychain has not answered yet: Sabrook signs in with the device token once it answers.';
  const late = 'The system keychain answered late: Sabrook read the device token and uses it now.';
  const me = { user: { display_name: 'Probe' }, needs_you_count: 3 };
  const cases = [
    // what, the notices while the read waits (one per tick), what it ends with, the hint then
    { what: 'a keychain being read', waiting: [{}], ends: { has_token: true }, hint: en['settings.token_saved'] },
    { what: 'a locked keychain, unlocked', waiting: [{ keychain_notice: locked }],
      ends: { has_token: true, keychain_notice: late }, hint: late + ' ' + en['settings.token_saved'] },
    { what: 'a keychain that answers only after a while, then is found locked',
      waiting: [{ keychain_notice: silent }, { keychain_notice: locked }],
      ends: { has_token: true, keychain_notice: late }, hint: late + ' ' + en['settings.token_saved'] },
    { what: 'a keychain that holds no token', waiting: [{}], ends: { has_token: false }, hint: en['settings.token_none'] },
  ];
  for (const c of cases) {
    let state = { has_token: false, hub_url: 'https://hub.example', token_pending: true, ...c.waiting[0] };
    const answers = {
      get_settings: () => ({ ...state }),
      test_connection: () => (state.token_pending ? new Refusal(en['settings.token_reading'])
        : state.has_token ? me : new Refusal(en['error.no_token'])),
    };
    await withPage({ answers }, async ({ page, stub, tick, text }) => {
      const hintWhileWaiting = (notice) => notice.keychain_notice || en['settings.token_reading'];
      assert.equal(await text('#token_hint'), hintWhileWaiting(c.waiting[0]), c.what);
      assert.deepEqual(await statusLine(page, 'status'), { text: en['settings.token_reading'], cls: 'status bad' }, c.what);
      await page.fill('#hub_url', 'https://hub.example/typed');
      for (const notice of c.waiting) {
        state = { has_token: false, hub_url: 'https://hub.example', token_pending: true, ...notice };
        await tick(2000);
        assert.equal(await text('#token_hint'), hintWhileWaiting(notice), c.what);
      }
      assert.equal(stub.named('test_connection').length, 1, c.what);

      state = { hub_url: 'https://hub.example', ...c.ends };
      await tick(2000);
      assert.equal(await text('#token_hint'), c.hint, c.what);
      assert.equal(await page.inputValue('#hub_url'), 'https://hub.example/typed', c.what);
      assert.deepEqual(stub.named('test_connection').map((call) => call.args),
                       [{ hubUrl: 'https://hub.example', token: null }, { hubUrl: 'https://hub.example/typed', token: null }],
                       c.what);
      assert.deepEqual(await statusLine(page, 'status'), c.ends.has_token
        ? { text: 'Connected as Probe. 3 waiting on you.', cls: 'status ok' }
        : { text: en['error.no_token'], cls: 'status bad' }, c.what);

      const asked = stub.named('get_settings').length;
      await tick(10000);
      assert.equal(stub.named('get_settings').length, asked, c.what);
      assert.equal(stub.named('test_connection').length, 2, c.what);
    });
  }
});

test('only the last connection test asked for is shown', async () => {
  await withPage({}, async ({ page, stub, settle }) => {
    stub.hold('test_connection');
    await page.click('#test');
    await page.click('#test');
    await settle();
    const [first, second] = stub.pending('test_connection');
    first.reply({ user: { display_name: 'Earlier' }, needs_you_count: 1 });
    await settle();
    assert.deepEqual(await statusLine(page, 'status'), { text: en['settings.testing'], cls: 'status' });
    second.reply(new Refusal('network: timed out'));
    await settle();
    assert.deepEqual(await statusLine(page, 'status'), { text: 'network: timed out', cls: 'status bad' });
  });
});

const relayStatus = (extra = {}) => ({
  enabled: true, guid: null, line: 'Relaying: 0 messages forwarded', selftest: null, supported: true, ...extra,
});
const chats = [
  { guid: 'iMessage;+;crew', display_name: 'Crew', participants: ['+46 70 1', 'jon@example.com'] },
  { guid: 'iMessage;+;anon', display_name: null, participants: [] },
  { guid: 'iMessage;+;blank', display_name: '', participants: ['x'] },
];
// Names and people from the Messages database, each in a bidirectional isolate.
const iso = (text) => `\u2068${text}\u2069`;
const chatOptions = (page) => page.$$eval('#relay_chat option', (os) => os.map((o) =>
  ({ text: o.textContent, value: o.value, selected: o.selected, disabled: o.disabled })));

test('relay: a stored chat that is no longer listed is never saved on the user\'s behalf', async () => {
  const answers = { relay_status: relayStatus({ guid: 'iMessage;+;gone' }), relay_chats: chats,
                    relay_save: (a) => (a.enabled && a.guid === null ? new Refusal(en['error.relay_pick_chat']) : null) };
  await withPage({ answers }, async ({ page, stub, settle, tick, text }) => {
    assert.deepEqual(await chatOptions(page), [
      { text: en['error.relay_pick_chat'], value: '', selected: true, disabled: true },
      { text: `${iso('Crew')} (${iso('+46 70 1')}, ${iso('jon@example.com')})`, value: 'iMessage;+;crew', selected: false, disabled: false },
      { text: 'Unnamed group ()', value: 'iMessage;+;anon', selected: false, disabled: false },
      { text: `Unnamed group (${iso('x')})`, value: 'iMessage;+;blank', selected: false, disabled: false },
    ]);
    assert.equal(await page.isChecked('#relay_on'), true);

    await page.click('#relay_save');
    await settle();
    assert.deepEqual(stub.named('relay_save').map((c) => c.args), [{ enabled: true, guid: null }]);
    assert.equal(await text('#relay_status'), en['error.relay_pick_chat']);
    // The refusal stays while the status refreshes...
    await tick(3000);
    await tick(3000);
    assert.equal(await text('#relay_status'), en['error.relay_pick_chat']);

    // ...until the user acts on the relay again. Reloading keeps the stored
    // chat in mind: once it is listed again, it is selected.
    stub.answer('relay_chats', [...chats, { guid: 'iMessage;+;gone', display_name: 'Back', participants: [] }]);
    await page.click('#relay_reload');
    await settle();
    const options = await chatOptions(page);
    assert.equal(options.length, 4);
    assert.deepEqual(options.find((o) => o.selected),
                     { text: `${iso('Back')} ()`, value: 'iMessage;+;gone', selected: true, disabled: false });
    await tick(3000);
    assert.equal(await text('#relay_status'), 'Relaying: 0 messages forwarded');

    const refreshes = stub.named('relay_status').length;
    await page.selectOption('#relay_chat', 'iMessage;+;anon');
    await page.click('#relay_save');
    await settle();
    assert.deepEqual(stub.named('relay_save')[1].args, { enabled: true, guid: 'iMessage;+;anon' });
    assert.equal(stub.named('relay_status').length, refreshes + 1, 'a saved relay refreshes its status');

    // Choosing another chat also counts as acting again.
    stub.answer('relay_save', new Refusal('Permission denied'));
    await page.click('#relay_save');
    await settle();
    await tick(3000);
    assert.equal(await text('#relay_status'), 'Permission denied');
    await page.selectOption('#relay_chat', 'iMessage;+;crew');
    await tick(3000);
    assert.equal(await text('#relay_status'), 'Relaying: 0 messages forwarded');
  });
});

test('relay: the stored chat is selected; no chats; a listing that fails', async () => {
  const answers = { relay_status: relayStatus({ guid: 'iMessage;+;anon', enabled: false }), relay_chats: chats };
  await withPage({ answers }, async ({ page, stub, settle, text }) => {
    assert.equal(await page.$eval('#relay_chat', (s) => s.value), 'iMessage;+;anon');
    assert.equal(await page.isChecked('#relay_on'), false);
    assert.equal(await text('#relay_chat_hint'), '');

    stub.answer('relay_chats', []);
    await page.click('#relay_reload');
    await settle();
    assert.deepEqual(await chatOptions(page), []);
    assert.equal(await text('#relay_chat_hint'), en['settings.relay.no_chats']);
    await page.click('#relay_save');
    await settle();
    assert.deepEqual(stub.named('relay_save').at(-1).args, { enabled: false, guid: null });

    stub.answer('relay_chats', chats);
    await page.click('#relay_reload');
    await settle();
    assert.equal(await page.$eval('#relay_chat', (s) => s.value), 'iMessage;+;crew', 'nothing stored: the first');

    const failure = 'Cannot read the Messages database: unable to open. Open System Settings.';
    stub.answer('relay_chats', new Refusal(failure));
    await page.click('#relay_reload');
    await settle();
    assert.deepEqual(await chatOptions(page), []);
    assert.equal(await text('#relay_chat_hint'), failure);
  });
});

test('relay: the self-test draws its checks and the status line comes back', async () => {
  const checks = [
    { id: 'database', label: 'Messages database', ok: true, detail: 'Readable.', fix: 'unused fix' },
    { id: 'chats', label: 'Group chats', ok: false, detail: 'No group chats.', fix: 'Create the group.' },
    { id: 'automation', label: 'Automation', ok: false, detail: 'Denied.', fix: '' },
  ];
  let kept = null;
  const answers = { relay_status: () => relayStatus({ selftest: kept }) };
  await withPage({ answers }, async ({ page, stub, settle, tick, text }) => {
    const drawn = () => page.$$eval('#relay_checks > li', (lis) => lis.map((li) => ({
      cls: li.className,
      title: li.querySelector('.top > .title').textContent,
      detail: li.querySelector('.detail').textContent,
      fix: li.querySelector('.fix') ? li.querySelector('.fix').textContent : null,
    })));
    assert.deepEqual(await drawn(), []);

    stub.hold('relay_selftest');
    await page.click('#relay_check');
    await settle();
    assert.equal(await text('#relay_status'), en['settings.relay.checking']);
    kept = { checks };
    stub.pending('relay_selftest')[0].reply({ checks });
    await settle();
    assert.deepEqual(await drawn(), [
      { cls: 'ok', title: 'OK: Messages database', detail: 'Readable.', fix: null },
      { cls: 'bad', title: 'Needs attention: Group chats', detail: 'No group chats.', fix: 'Create the group.' },
      { cls: 'bad', title: 'Needs attention: Automation', detail: 'Denied.', fix: null },
    ]);
    assert.equal(await text('#relay_status'), 'Relaying: 0 messages forwarded');

    // A failed self-test keeps its text through the refreshes that follow,
    // until the user acts on the relay again.
    stub.answer('relay_status', () => relayStatus({ selftest: null }));
    stub.release('relay_selftest');
    stub.answer('relay_selftest', new Refusal('the self-test task ended abnormally'));
    const before = stub.named('relay_status').length;
    await page.click('#relay_check');
    await settle();
    assert.equal(stub.named('relay_status').length, before + 1);
    assert.deepEqual(await drawn(), [], 'selftest null empties the list');
    assert.equal(await text('#relay_status'), 'the self-test task ended abnormally');
    await tick(3000);
    await tick(3000);
    assert.equal(await text('#relay_status'), 'the self-test task ended abnormally');
    await page.click('#relay_on');
    await tick(3000);
    assert.equal(await text('#relay_status'), 'Relaying: 0 messages forwarded');
  });
});

test('relay: not supported keeps the section hidden and the ticks change nothing', async () => {
  await withPage({ answers: { relay_status: relayStatus({ supported: false, line: 'should not show' }) } },
    async ({ page, stub, tick, text }) => {
      assert.equal(await page.$eval('#relay', (e) => e.hidden), true);
      await tick(6000);
      assert.equal(stub.named('relay_status').length, 3);
      assert.equal(stub.named('relay_chats').length, 0);
      assert.equal(await text('#relay_status'), '');
      assert.equal(await page.$eval('#relay', (e) => e.hidden), true);
    });
});

const plugin = (host, action, extra = {}) => ({
  action, admin: false, artifact: `${host}.zip`, available: '1.4.0', host, host_found: true,
  host_name: `App ${host}`, host_version: '1.0', installed: null, present: false, removable: false,
  unsigned: false, update_available: action === 'update', ...extra,
});
const pluginRows = (page) => page.$$eval('#plugins > li', (lis) => lis.map((li) => ({
  title: li.querySelector('.top > .title').textContent,
  state: li.querySelector('.top > .state').textContent,
  notes: li.querySelector('.path') ? li.querySelector('.path').textContent : null,
  buttons: [...li.querySelectorAll('.row > button')].map((b) => `${b.textContent}|${b.className}|${b.type}`),
})));

test('plugin rows: state texts, notes and buttons', async () => {
  const install = `${en['settings.plugins.install']}|primary|button`;
  const update = `${en['settings.plugins.update']}|primary|button`;
  const remove = `${en['settings.plugins.remove']}|quiet|button`;
  const cases = [
    { what: 'install needing a password, unsigned',
      item: plugin('a', 'install', { admin: true, unsigned: true }),
      state: 'Not installed', notes: [en['settings.plugins.admin'], en['settings.plugins.unsigned']], buttons: [install] },
    { what: 'update with a known version, removable',
      item: plugin('b', 'update', { installed: '1.3.2', present: true, removable: true }),
      state: 'Installed 1.3.2, 1.4.0 available', notes: [], buttons: [update, remove] },
    { what: 'update with an unknown version',
      item: plugin('c', 'update', { present: true, removable: true }),
      state: 'Installed, 1.4.0 available', notes: [], buttons: [update, remove] },
    { what: 'installed, sharing Adobe\'s installer name',
      item: plugin('d', 'installed', { installed: '1.4.0', present: true }),
      state: 'Installed 1.4.0', notes: [en['settings.plugins.shared_name']], buttons: [] },
    { what: 'installed, version unknown, admin to remove',
      item: plugin('e', 'installed', { present: true, removable: true, admin: true }),
      state: 'Installed', notes: [en['settings.plugins.admin']], buttons: [remove] },
    { what: 'manual: only the admin note, and only when present',
      item: plugin('f', 'manual', { admin: true, present: true, unsigned: true, removable: true }),
      state: en['settings.plugins.state.manual'], notes: [en['settings.plugins.admin']], buttons: [] },
    { what: 'manual, absent', item: plugin('g', 'manual', { admin: true, unsigned: true }),
      state: en['settings.plugins.state.manual'], notes: [], buttons: [] },
    { what: 'no host', item: plugin('h', 'no_host', { admin: true }),
      state: en['settings.plugins.state.no_host'], notes: [], buttons: [] },
    { what: 'host too old', item: plugin('i', 'host_too_old'),
      state: en['settings.plugins.state.host_too_old'], notes: [], buttons: [] },
    { what: 'an action the page does not know', item: plugin('j', 'later'), state: 'later', notes: [], buttons: [] },
  ];
  const items = cases.map((c) => c.item);
  const failure = 'Could not download from the hub: network: timed out';
  await withPage({ answers: { plugins_status: { auto_update: false, error: failure, items } } },
    async ({ page }) => {
      const rows = await pluginRows(page);
      assert.equal(rows.length, cases.length);
      cases.forEach((c, i) => {
        assert.equal(rows[i].title, c.item.host_name, c.what);
        assert.equal(rows[i].state, c.state, c.what);
        assert.equal(rows[i].notes, c.notes.length ? c.notes.join(' ') : null, c.what);
        assert.deepEqual(rows[i].buttons, c.buttons, c.what);
      });
      assert.deepEqual(await statusLine(page, 'plugins_status'), { text: failure, cls: 'status bad' });
      assert.equal(await page.isChecked('#plugins_auto'), false);
    });
});

test('a plugin action disables the list, reports, and draws the rows again', async () => {
  const answers = { plugins_status: { auto_update: true, error: null,
                                      items: [plugin('photoshop', 'install'), plugin('resolve', 'update', { installed: '1.0', present: true, removable: true })] } };
  await withPage({ answers }, async ({ page, stub, settle }) => {
    const enabled = () => page.$$eval('#plugins button', (bs) => bs.map((b) => !b.disabled));
    assert.deepEqual(await enabled(), [true, true, true]);

    stub.hold('plugin_install');
    await page.click('#plugins li:first-child button');
    await settle();
    assert.deepEqual(stub.named('plugin_install')[0].args, { host: 'photoshop' });
    assert.deepEqual(await enabled(), [false, false, false]);
    assert.deepEqual(await statusLine(page, 'plugins_status'), { text: en['settings.plugins.working'], cls: 'status' });
    assert.equal(await page.isEnabled('#plugins_auto'), true);

    stub.answer('plugins_status', { auto_update: true, error: null,
                                    items: [plugin('photoshop', 'installed', { installed: '1.4.0', present: true, removable: true })] });
    stub.pending('plugin_install')[0].reply('Installed the App photoshop plugin 1.4.0.');
    await settle();
    assert.deepEqual(await statusLine(page, 'plugins_status'),
                     { text: 'Installed the App photoshop plugin 1.4.0.', cls: 'status ok' });
    assert.deepEqual((await pluginRows(page)).map((r) => r.state), ['Installed 1.4.0']);
    assert.deepEqual(await enabled(), [true]);

    // A refused removal and a reload that fails: the rows stay, usable again.
    stub.answer('plugin_remove', new Refusal('Cancelled. Nothing was changed.'));
    stub.answer('plugins_status', new Refusal('the task ended abnormally'));
    await page.click('#plugins button');
    await settle();
    assert.deepEqual(stub.named('plugin_remove')[0].args, { host: 'photoshop' });
    assert.deepEqual(await statusLine(page, 'plugins_status'),
                     { text: 'Cancelled. Nothing was changed.', cls: 'status bad' });
    assert.deepEqual(await enabled(), [true]);

    // A reload with an error shows it over the action's result.
    stub.answer('plugin_remove', 'Removed the App photoshop plugin.');
    stub.answer('plugins_status', { auto_update: true, error: 'Could not read the plugin list: bad', items: [] });
    await page.click('#plugins button');
    await settle();
    assert.deepEqual(await statusLine(page, 'plugins_status'),
                     { text: 'Could not read the plugin list: bad', cls: 'status bad' });
  });
});

test('the auto-update switch sends its new state and shows a refusal', async () => {
  await withPage({}, async ({ page, stub, settle }) => {
    await page.click('#plugins_auto');
    await settle();
    assert.deepEqual(stub.named('plugins_auto').map((c) => c.args), [{ enabled: false }]);
    stub.answer('plugins_auto', new Refusal('Permission denied'));
    await page.click('#plugins_auto');
    await settle();
    assert.deepEqual(stub.named('plugins_auto')[1].args, { enabled: true });
    assert.deepEqual(await statusLine(page, 'plugins_status'), { text: 'Permission denied', cls: 'status bad' });
    assert.equal(await page.isChecked('#plugins_auto'), true);
  });
});

test('hostile texts from the program are shown as text, never run', async () => {
  const evil = (tag) => `<img src=x onerror="window.__pwned='${tag}'"><b>${tag}</b>`;
  const messages = { ...en, 'uploads.heading': evil('catalog') };
  const answers = {
    get_catalog: { locale: 'en', messages },
    get_settings: { has_token: false, hub_url: evil('hub_url') },
    test_connection: { user: { display_name: evil('name') }, needs_you_count: 1 },
    list_uploads: [upload('x', 'failed', MB, 0, { title: evil('title'), path: evil('path'), error: evil('error') }),
                   upload('y', evil('state'), MB, 0)],
    relay_status: relayStatus({ line: evil('line'), guid: evil('guid'),
                                selftest: { checks: [{ id: 'x', label: evil('label'), ok: false, detail: evil('detail'), fix: evil('fix') }] } }),
    relay_chats: [{ guid: evil('guid'), display_name: evil('chat'), participants: [evil('person')] }],
    plugins_status: { auto_update: true, error: null,
                      items: [plugin(evil('host'), 'update', { host_name: evil('host_name'), installed: evil('installed'),
                                                                available: evil('available') })] },
    plugin_install: evil('result'),
  };
  await withPage({ answers }, async ({ page, settle, text }) => {
    await page.click('#plugins button');
    await settle();
    const seen = await page.evaluate(() => ({
      markup: document.querySelectorAll('main img, main b').length,
      pwned: window.__pwned,
      body: document.body.textContent,
    }));
    assert.equal(seen.markup, 0);
    assert.equal(seen.pwned, undefined);
    for (const tag of ['catalog', 'name', 'title', 'path', 'error', 'state', 'label', 'detail', 'fix', 'chat',
                       'person', 'host_name', 'installed', 'available', 'result'])
      assert.ok(seen.body.includes(evil(tag)), `${tag} shown as text`);
    assert.equal(await page.inputValue('#hub_url'), evil('hub_url'));
    assert.equal(await page.$eval('#relay_chat option', (o) => o.value), evil('guid'));
    assert.equal(await text('#uploads_h'), evil('catalog'));
  });
});

test('long titles and paths wrap inside the page; a state never wraps', async () => {
  const long = 'x'.repeat(400);
  await withPage({ answers: { list_uploads: [upload('l', 'uploading', 700 * MB, 300 * MB, { title: long, path: `/${long}` })],
                              relay_status: relayStatus({ supported: false }) } }, async ({ page }) => {
    const m = await page.evaluate(() => {
      const state = document.querySelector('#uploads .state');
      return { width: document.documentElement.scrollWidth, stateLines: state.getClientRects().length,
               stateHeight: state.getBoundingClientRect().height,
               lineHeight: parseFloat(getComputedStyle(state).lineHeight) };
    });
    assert.ok(m.width <= 560, `page width ${m.width}`);
    assert.equal(m.stateLines, 1);
    assert.ok(m.stateHeight < 1.5 * m.lineHeight, 'the state text is one line');
  });
});

// Whether anything in the page is wider than the page: the document scrolls
// sideways, an element sticks out of `main`'s content box, or a text runs
// out of its own box. Form fields size themselves and are left out.
const overflow = (page) => page.evaluate(() => {
  const doc = document.documentElement;
  const main = document.querySelector('main');
  const right = main.getBoundingClientRect().right - parseFloat(getComputedStyle(main).paddingRight);
  const wide = [];
  for (const e of main.querySelectorAll('*')) {
    if (e.closest('[hidden]') || ['INPUT', 'SELECT', 'OPTION', 'PROGRESS'].includes(e.tagName)) continue;
    const what = `${e.tagName.toLowerCase()}${e.id ? '#' + e.id : ''}${e.className ? '.' + e.className : ''}`;
    if (e.getBoundingClientRect().right > right + 0.5) wide.push(`${what} sticks out`);
    if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).display !== 'inline') wide.push(`${what} overflows`);
  }
  return { scroll: doc.scrollWidth, client: doc.clientWidth, wide };
});

test('long texts wrap inside the page at every width from 360 px, and a plugin name keeps its column', async () => {
  const word = (n, c = 'W') => c.repeat(n);
  const manifestUrl = `https://hub.example/api/v1/plugins/manifest.json?token_scope=${word(160, 'a')}`;
  const cases = [
    { what: 'a long display name', widths: [360, 560],
      answers: { test_connection: { user: { display_name: word(400) }, needs_you_count: 2 } } },
    { what: 'a long hub error', widths: [360, 560],
      answers: { test_connection: new Refusal(`hub answered 500: ${word(3000, 'E')}`) } },
    { what: 'the plugin-manifest address error', widths: [360],
      answers: { plugins_status: { auto_update: true, items: [],
                                   error: `Could not read the plugin list: bad hub url: ${manifestUrl}` } } },
    { what: 'long relay texts', widths: [360],
      answers: { relay_status: relayStatus({ line: word(300, 'L'), selftest: { checks: [
                   { id: 'x', label: word(200, 'B'), ok: false, detail: word(200, 'D'), fix: word(200, 'F') }] } }),
                 relay_chats: [] } },
    { what: 'the pseudo-locale\'s manual state', widths: [360, 400, 560], locale: 'en-XA', plugins: true,
      answers: { plugins_status: { auto_update: true, error: null,
                                   items: [plugin('premiere', 'manual', { host_name: 'Premiere Pro' }),
                                           plugin('resolve', 'update', { host_name: 'DaVinci Resolve', installed: '1.3.2' })] } } },
    { what: 'a long upload', widths: [360],
      answers: { list_uploads: [upload('l', 'failed', 700 * MB, 300 * MB, { title: word(300, 'T'), path: `/${word(300, 'P')}`,
                                                                               error: word(300, 'R') })] } },
  ];
  for (const c of cases) {
    await withPage({ answers: c.answers, locale: c.locale }, async ({ page }) => {
      for (const width of c.widths) {
        await page.setViewportSize({ width, height: 720 });
        const m = await overflow(page);
        assert.ok(m.scroll <= m.client, `${c.what} at ${width} px: the page is ${m.scroll} px wide in ${m.client}`);
        assert.deepEqual(m.wide, [], `${c.what} at ${width} px`);
        if (!c.plugins) continue;
        const columns = await page.$$eval('#plugins .top', (tops) => tops.map((top) => ({
          row: top.getBoundingClientRect().width,
          title: top.querySelector('.title').getBoundingClientRect().width,
        })));
        for (const col of columns)
          assert.ok(col.title >= 0.3 * col.row, `${c.what} at ${width} px: the name has ${col.title} px of ${col.row}`);
      }
    });
  }
});

test('texts from outside are isolated: a direction mark in them leaves the page\'s words alone', async () => {
  const rlo = '\u202e';
  const answers = {
    test_connection: { user: { display_name: `Ann${rlo}` }, needs_you_count: 3 },
    plugins_status: { auto_update: true, error: null,
                      items: [plugin('premiere', 'update', { host_name: 'Premiere Pro', installed: `1.3${rlo}`,
                                                             available: `1.4${rlo}` })] },
    relay_status: relayStatus({ selftest: { checks: [{ id: 'x', label: `Chats${rlo}`, ok: true, detail: 'ok', fix: null }] } }),
    relay_chats: [{ guid: 'g', display_name: `Crew${rlo}`, participants: [`a${rlo}`, 'b'] }],
  };
  await withPage({ answers }, async ({ page, text }) => {
    // Where each character of `words` is drawn, left to right in reading
    // order when nothing turned them around.
    const drawnInOrder = (selector, words) => page.$eval(selector, (root, words) => {
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      const chars = [];
      for (let n = walker.nextNode(); n; n = walker.nextNode())
        for (let i = 0; i < n.data.length; i++) chars.push([n, i, n.data[i]]);
      const at = chars.map((c) => c[2]).join('').indexOf(words);
      if (at < 0) return `"${words}" is not in ${JSON.stringify(root.textContent)}`;
      let last = -Infinity;
      for (const [node, i, ch] of chars.slice(at, at + words.length)) {
        if (ch === ' ') continue;
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const left = range.getBoundingClientRect().left;
        if (left <= last) return `"${ch}" of "${words}" is drawn out of order`;
        last = left;
      }
      return 'in order';
    }, words);
    assert.equal(await text('#status'), `Connected as Ann${rlo}. 3 waiting on you.`);
    assert.equal(await drawnInOrder('#status', '. 3 waiting on you.'), 'in order');
    assert.deepEqual(await page.$$eval('#status bdi', (bs) => bs.map((b) => b.textContent)), [`Ann${rlo}`]);
    assert.equal(await drawnInOrder('#plugins .state', ', '), 'in order');
    assert.equal(await drawnInOrder('#plugins .state', ' available'), 'in order');
    assert.deepEqual(await page.$$eval('#plugins .state bdi', (bs) => bs.map((b) => b.textContent)), [`1.3${rlo}`, `1.4${rlo}`]);
    assert.deepEqual(await page.$$eval('#relay_checks .title bdi', (bs) => bs.map((b) => b.textContent)), [`Chats${rlo}`]);
    assert.deepEqual(await chatOptions(page), [
      { text: `${iso(`Crew${rlo}`)} (${iso(`a${rlo}`)}, ${iso('b')})`, value: 'g', selected: true, disabled: false },
    ]);
  });
});

test('the policy is in force: inline script and network requests are refused and reported', async () => {
  // The listener that proves the other tests clean must see what the policy
  // refuses; the refusals here are this test's own doing.
  const view = await openPage(browser);
  try {
    const { page } = view;
    await page.addScriptTag({ content: 'window.__inline = 1;' }).catch(() => {});
    const fetched = await page.evaluate(() => fetch('https://settings.test/l10n.js').then(() => 'fetched', () => 'refused'));
    assert.equal(fetched, 'refused');
    assert.equal(await page.evaluate(() => window.__inline), undefined);
    const violations = await view.violations();
    assert.ok(violations.some((v) => v.startsWith('script-src')), violations.join(', '));
    assert.ok(violations.some((v) => v.startsWith('connect-src')), violations.join(', '));
  } finally {
    await view.close();
  }
});

test('the markup has nothing inline and puts its policy first', () => {
  const html = fs.readFileSync(path.join(ROOT, 'ui', 'index.html'), 'utf8');
  const head = html.slice(html.indexOf('<head>') + '<head>'.length).trimStart();
  assert.ok(head.startsWith('<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; ' +
    'script-src \'self\'; style-src \'self\'; img-src \'self\' data:; connect-src \'none\'; object-src \'none\'; ' +
    'base-uri \'none\'; form-action \'none\'">'));
  assert.deepEqual(html.match(/<script\b[^>]*>/g), ['<script src="l10n.js">', '<script src="settings.js">']);
  assert.doesNotMatch(html, /<style\b|\sstyle=|\son[a-z]+=|<img\b|<link\b(?![^>]*rel="stylesheet")/i);
  for (const file of ['settings.js', 'l10n.js'])
    assert.doesNotMatch(fs.readFileSync(path.join(ROOT, 'ui', file), 'utf8'), /innerHTML|outerHTML|insertAdjacentHTML|document\.write/);
});
