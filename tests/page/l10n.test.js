// The page's message formatter, run under node: template syntax, plural
// choice (one table shared with the program's renderer), errors, the text
// function and filling a document.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const root = path.join(__dirname, '..', '..');
const source = fs.readFileSync(path.join(root, 'ui', 'l10n.js'), 'utf8');
const { format, createT, apply } = require(path.join(root, 'ui', 'l10n.js'));
const en = JSON.parse(fs.readFileSync(path.join(root, 'catalog', 'en.json'), 'utf8'));
const enXA = JSON.parse(fs.readFileSync(path.join(root, 'catalog', 'en-XA.json'), 'utf8'));

test('plural values are read as the program reads them', () => {
  const table = JSON.parse(fs.readFileSync(path.join(root, 'tests', 'data', 'l10n_plural_cases.json'), 'utf8'));
  assert.ok(table.cases.length > 0);
  for (const c of table.cases) {
    const params = c.value === null ? {} : { n: c.value };
    const shown = c.value === null ? '{n}' : c.value;
    for (const locale of ['en', 'en-XA', undefined])
      assert.equal(format(table.template, params, locale), c.category + ':' + shown, `${c.what} (${locale})`);
  }
});

test('templates render, or fail, as the program renders them (shared table)', () => {
  const table = JSON.parse(fs.readFileSync(path.join(root, 'tests', 'data', 'l10n_plural_cases.json'), 'utf8'));
  assert.ok(table.templates.length > 0);
  for (const c of table.templates) {
    if ('out' in c) {
      assert.equal(format(c.template, c.params, 'en'), c.out, c.what);
      continue;
    }
    assert.throws(() => format(c.template, c.params, 'en'), (e) => {
      assert.ok(e instanceof SyntaxError, c.what);
      assert.equal(e.message, `l10n: ${c.error} in "${c.template}"`, c.what);
      return true;
    });
  }
});

test('a template nested far too deep is refused, not run out of stack', () => {
  const tmpl = '{n, plural, other {#'.repeat(100000) + '}}'.repeat(100000);
  assert.throws(() => format(tmpl, { n: 2 }), (e) => e instanceof SyntaxError &&
    e.message.startsWith('l10n: plural arguments nested too deep in "'));
});

test('typed values are shown as text and chosen by that text', () => {
  const tmpl = '{n, plural, one {one:#} other {other:#}}';
  const cases = [
    { what: 'number one', n: 1, out: 'one:1' },
    { what: 'number minus one', n: -1, out: 'one:-1' },
    { what: 'number one and a half', n: 1.5, out: 'other:1.5' },
    { what: 'number zero', n: 0, out: 'other:0' },
    { what: 'a thousand, no grouping', n: 1000, out: 'other:1000' },
    { what: 'null', n: null, out: 'other:null' },
    { what: 'true', n: true, out: 'other:true' },
    { what: 'undefined counts as missing', n: undefined, out: 'other:{n}' },
  ];
  for (const c of cases) assert.equal(format(tmpl, { n: c.n }), c.out, c.what);
  assert.equal(format('{a} {b} {c}', { a: 0, b: false, c: null }), '0 false null');
});

test('templates render like the program renders them', () => {
  const chats = en['relay.detail.chats_found'];
  const cases = [
    { what: 'one chat', tmpl: chats, params: { count: 1 }, out: '1 group chat found.' },
    { what: 'two chats', tmpl: chats, params: { count: 2 }, out: '2 group chats found.' },
    { what: 'no chats', tmpl: chats, params: { count: 0 }, out: '0 group chats found.' },
    { what: 'count missing', tmpl: chats, params: undefined, out: '{count} group chats found.' },
    { what: 'size with a value', tmpl: en['size.mb'], params: { value: '9.5' }, out: '9.5 MB' },
    { what: 'size without arguments', tmpl: en['size.mb'], params: {}, out: '{value} MB' },
    { what: 'name trimmed', tmpl: '{ path }', params: { path: 'x' }, out: 'x' },
    { what: 'missing name shown trimmed', tmpl: '{ path\u00a0}', params: {}, out: '{path}' },
    { what: 'same argument twice', tmpl: '{a}{a}', params: { a: 'A' }, out: 'AA' },
    { what: '# outside a plural is text', tmpl: '#1, {b} #', params: { b: '#' }, out: '#1, # #' },
    { what: 'no arguments, plain text', tmpl: 'caf\u00e9 \u2026', params: { unused: 1 }, out: 'caf\u00e9 \u2026' },
    { what: 'empty template', tmpl: '', params: {}, out: '' },
    { what: 'blanks inside a branch are kept', tmpl: '{n,plural,=0{zero}one{ a }other{ b }}', params: { n: 0 }, out: ' b ' },
    { what: 'a later branch replaces an earlier one', tmpl: '{n, plural, one {a} other {b} other {c}}', params: { n: 2 }, out: 'c' },
    { what: 'other serves when one is missing', tmpl: '{n, plural, other {#}}', params: { n: 1 }, out: '1' },
    { what: '# belongs to the nearest plural', tmpl: '# {a, plural, other {#{b, plural, other {#}}#}}', params: { a: 'A', b: 'B' }, out: '# ABA' },
    { what: 'a simple argument inside a branch', tmpl: '{n, plural, other {{name} has #}}', params: { n: 2, name: 'Ann' }, out: 'Ann has 2' },
    { what: 'inherited names are not arguments', tmpl: '{toString} {constructor}', params: {}, out: '{toString} {constructor}' },
    { what: 'markup stays text', tmpl: '{x}', params: { x: '<img src=x onerror=alert(1)>' }, out: '<img src=x onerror=alert(1)>' },
    { what: 'astral characters pass', tmpl: '\u{1F600}{n}\u{1F600}', params: { n: '\u{1F601}' }, out: '\u{1F600}\u{1F601}\u{1F600}' },
  ];
  for (const c of cases) assert.equal(format(c.tmpl, c.params, 'en'), c.out, c.what);
});

test('malformed templates raise a syntax error quoting the whole template', () => {
  const cases = [
    { tmpl: 'a } b', reason: 'unmatched }' },
    { tmpl: '{n, select, other {x}}', reason: 'only plural arguments are supported' },
    { tmpl: '{n, plural}', reason: 'only plural arguments are supported' },
    { tmpl: '{n,', reason: 'only plural arguments are supported' },
    { tmpl: '{n', reason: 'only plural arguments are supported' },
    { tmpl: '{n, plural, one', reason: 'plural branch without {' },
    { tmpl: '{n, plural, ', reason: 'plural branch without {' },
    { tmpl: '{n, plural, other {x', reason: 'unclosed plural branch' },
    { tmpl: '{n, plural, one {x}}', reason: 'plural without an other branch' },
    { tmpl: '{n, plural, one {{m, select}} other {x}}', reason: 'only plural arguments are supported' },
  ];
  for (const c of cases) {
    assert.throws(() => format(c.tmpl, { n: 1 }), (e) => {
      assert.ok(e instanceof SyntaxError, c.tmpl);
      assert.equal(e.message, `l10n: ${c.reason} in "${c.tmpl}"`);
      return true;
    });
  }
});

test('every catalog template renders in both locales', () => {
  for (const [locale, catalog] of [['en', en], ['en-XA', enXA]]) {
    const t = createT(catalog, locale);
    for (const key of Object.keys(catalog)) assert.equal(typeof t(key, { count: 1 }), 'string', `${locale} ${key}`);
  }
});

test('the text function renders own keys and shows any other key as it is', () => {
  const catalog = Object.create({ inherited: 'from the prototype' });
  Object.assign(catalog, { hi: 'Hi {name}', bad: 'oops }' });
  const t = createT(catalog, 'en');
  assert.equal(t('hi', { name: 'Ann' }), 'Hi Ann');
  assert.equal(t('hi'), 'Hi {name}');
  assert.equal(t('no.such.key', { name: 'Ann' }), 'no.such.key');
  assert.equal(t('inherited'), 'inherited');
  assert.equal(t('toString'), 'toString');
  assert.throws(() => t('bad'), { name: 'SyntaxError', message: 'l10n: unmatched } in "oops }"' });
  assert.equal(createT(null)('x'), 'x');
});

// A document that answers the two attribute queries apply makes.
function fakeDocument(elements) {
  return {
    querySelectorAll(selector) {
      const attr = /^\[(.+)\]$/.exec(selector)[1];
      return elements.filter((e) => attr in e.attrs);
    },
  };
}
function fakeElement(attrs) {
  return {
    attrs: { ...attrs },
    textContent: 'old <b>children</b>',
    getAttribute(name) { return name in this.attrs ? this.attrs[name] : null; },
    setAttribute(name, value) { this.attrs[name] = String(value); },
  };
}

test('apply fills text and placeholders, in document order, without arguments', () => {
  const title = fakeElement({ 'data-i18n': 'settings.title' });
  const size = fakeElement({ 'data-i18n': 'size.mb' });
  const missing = fakeElement({ 'data-i18n': 'no.such.key' });
  const token = fakeElement({ 'data-i18n-placeholder': 'settings.token_placeholder' });
  const seen = [];
  const t = createT(en, 'en');
  apply(fakeDocument([title, token, size, missing]), (key, params) => {
    seen.push([key, params]);
    return t(key, params);
  });
  assert.equal(title.textContent, 'Sabrook settings');
  assert.equal(size.textContent, '{value} MB');
  assert.equal(missing.textContent, 'no.such.key');
  assert.equal(token.attrs.placeholder, "Paste a token from the hub's Settings page");
  assert.equal(token.textContent, 'old <b>children</b>');
  assert.deepEqual(seen, [
    ['settings.title', undefined], ['size.mb', undefined], ['no.such.key', undefined],
    ['settings.token_placeholder', undefined],
  ]);
});

test('loaded as a plain script it leaves orvaneL10n on the window, else on the global object', () => {
  const withWindow = { window: {} };
  vm.runInNewContext(source, withWindow);
  assert.deepEqual(Object.keys(withWindow.window.orvaneL10n).sort(), ['apply', 'createT', 'format']);
  assert.equal(withWindow.orvaneL10n, undefined);

  const bare = vm.createContext({});
  vm.runInContext(source, bare);
  assert.equal(vm.runInContext('typeof orvaneL10n.format', bare), 'function');

  const asModule = { module: { exports: {} }, window: {} };
  vm.runInNewContext(source, asModule);
  assert.equal(typeof asModule.module.exports.createT, 'function');
  assert.equal(asModule.window.orvaneL10n, undefined);
});
