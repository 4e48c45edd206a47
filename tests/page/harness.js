// The settings page in Debian's chromium, for the page tests and the README
// screenshot: ui/ served under https://settings.test/ without a port, and a
// stub `invoke` on the page that records every call and can hold answers back.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const ROOT = path.join(__dirname, '..', '..');
const UI = path.join(ROOT, 'ui');
const ORIGIN = 'https://settings.test';
const TYPES = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript' };

const readJson = (rel) => JSON.parse(fs.readFileSync(path.join(ROOT, rel), 'utf8'));
const catalogs = { en: readJson('catalog/en.json'), 'en-XA': readJson('catalog/en-XA.json') };

// The browser runs in a home of its own, removed when this process ends:
// chromium writes its crash-report settings under ~/.config whatever its
// profile folder, and a test never writes the user's home.
let browserHome = null;
function homeForBrowser() {
  if (browserHome) return browserHome;
  browserHome = fs.mkdtempSync(path.join(os.tmpdir(), 'sabrook-page-home-'));
  process.on('exit', () => fs.rmSync(browserHome, { recursive: true, force: true }));
  return browserHome;
}

function launch() {
  const home = homeForBrowser();
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
           '--disable-sync', '--no-first-run', '--disable-quic'],
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'),
           XDG_CACHE_HOME: path.join(home, '.cache'), XDG_DATA_HOME: path.join(home, '.local', 'share') },
  });
}

// A command's failure: the page's promise rejects with this text.
class Refusal {
  constructor(text) { this.text = text; }
}

// Answers for a page whose hub, relay and plugins are all quiet.
function quietAnswers(locale = 'en') {
  return {
    get_catalog: { locale, messages: catalogs[locale] },
    get_settings: { has_token: true, hub_url: 'https://hub.example' },
    save_settings: null,
    test_connection: { user: { display_name: 'Ann Example' }, needs_you_count: 3 },
    list_uploads: [],
    retry_upload: null,
    relay_status: { enabled: false, guid: null, line: 'Relay is off.', selftest: null, supported: true },
    relay_save: null,
    relay_chats: [],
    relay_selftest: { checks: [] },
    plugins_auto: null,
    plugins_status: { auto_update: true, error: null, items: [] },
    plugin_install: 'Installed.',
    plugin_remove: 'Removed.',
  };
}

class Stub {
  constructor(answers) {
    this.answers = answers;
    this.calls = [];
    this.holding = new Set();
    this.parked = [];
  }

  // What a command answers from now on: a value, a Refusal, or a function of
  // the arguments returning either.
  answer(name, value) { this.answers[name] = value; }

  // Calls of `name` from now on wait until the test settles them.
  hold(name) { this.holding.add(name); }
  release(name) { this.holding.delete(name); }

  // The held calls of `name` not yet settled, oldest first; each has `args`,
  // `reply(value)` (a value or a Refusal) and `pass()` (the set answer).
  pending(name) { return this.parked.filter((p) => p.name === name && !p.done); }

  named(name) { return this.calls.filter((c) => c.name === name); }
  names() { return this.calls.map((c) => c.name); }

  handle(name, args) {
    this.calls.push({ name, args });
    if (!this.holding.has(name)) return this.compute(name, args);
    return new Promise((resolve) => {
      const parked = {
        name, args, done: false,
        reply: (value) => { parked.done = true; resolve(Stub.wire(value)); },
        pass: () => { parked.done = true; resolve(this.compute(name, args)); },
      };
      this.parked.push(parked);
    });
  }

  compute(name, args) {
    if (!(name in this.answers)) return { ok: false, error: `Command ${name} not found` };
    const a = this.answers[name];
    return Stub.wire(typeof a === 'function' ? a(args) : a);
  }

  static wire(value) {
    if (value instanceof Refusal) return { ok: false, error: value.text };
    return { ok: true, value: value === undefined ? null : structuredClone(value) };
  }
}

// The page-side half: `invoke` as the shell provides it, a count of settled
// replies (so a test knows a reply has been drawn), and a record of every
// content-security-policy violation.
function pageScript() {
  window.__violations = [];
  window.__called = 0;
  window.__settled = 0;
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  window.invoke = (name, args) => {
    window.__called += 1;
    return window.__stub(name, args).then((r) => {
      window.__settled += 1;
      return r.ok ? r.value : Promise.reject(r.error);
    });
  };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until `fn` gives a true value; the limit is generous, the poll fast.
async function until(fn, what, limitMs = 60000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(15);
  }
}

// Opens the page in a fresh context. `clock` installs the page clock before
// the page's scripts run, so the 2 s and 3 s timers move only when a test
// runs them. `ready` waits for the start-up commands to be answered.
async function openPage(browser, { answers = {}, locale = 'en', clock = true, ready = true, hold = [] } = {}) {
  const context = await browser.newContext({ viewport: { width: 560, height: 720 } });
  // Actions and waits end as soon as they can; the limit only has to hold on
  // a machine loaded with the rest of the suite (the library's is 30 s).
  context.setDefaultTimeout(120000);
  const stub = new Stub({ ...quietAnswers(locale), ...answers });
  for (const name of hold) stub.hold(name);
  const outside = [];
  const errors = [];

  context.on('request', (r) => {
    if (!r.url().startsWith(ORIGIN + '/')) outside.push(r.url());
  });
  await context.route(`${ORIGIN}/**`, (route) => {
    const name = new URL(route.request().url()).pathname.slice(1) || 'index.html';
    const file = path.join(UI, name);
    if (!/^[\w.-]+$/.test(name) || !fs.existsSync(file))
      return route.fulfill({ status: 404, contentType: 'text/plain', body: 'not found' });
    return route.fulfill({ status: 200, contentType: TYPES[path.extname(name)] || 'application/octet-stream',
                           body: fs.readFileSync(file) });
  });
  await context.exposeBinding('__stub', (source, name, args) => stub.handle(name, args));
  await context.addInitScript(pageScript);

  const page = await context.newPage();
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(`console: ${m.text()}`);
  });
  if (clock) {
    // Paused: the page's timers move only when a test runs the clock.
    // The pause lies ahead of the start by far more than the few real
    // milliseconds that pass in between, on any machine load.
    const start = Date.parse('2026-03-02T09:00:00Z');
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 3600 * 1000);
  }
  await page.goto(`${ORIGIN}/index.html`);

  const view = {
    context, page, stub, errors, outside,
    violations: () => page.evaluate(() => window.__violations),
    text: (selector) => page.$eval(selector, (e) => e.textContent),
    texts: (selector) => page.$$eval(selector, (es) => es.map((e) => e.textContent)),
    // Moves the page clock on and waits for what the timers sent.
    tick: async (ms) => {
      await page.clock.runFor(ms);
      await settle(view);
    },
    settle: () => settle(view),
    close: () => context.close(),
  };
  if (ready) await settle(view);
  return view;
}

// Waits until the page is at rest: every call it made has reached the stub,
// and every reply not held back has reached the page's handlers. The page
// counts both in one task, and a reply's handlers (and the calls they make)
// run before the page's next task, so one reading is a consistent picture.
async function settle(view) {
  const { page, stub } = view;
  await until(async () => {
    const { called, settled } = await page.evaluate(() => ({ called: window.__called, settled: window.__settled }));
    const held = stub.parked.filter((p) => !p.done).length;
    return called === stub.calls.length && settled === called - held;
  }, 'the page to come to rest');
}

module.exports = { ROOT, ORIGIN, catalogs, launch, Refusal, quietAnswers, openPage, settle, until, sleep };
