// The settings page's message formatter: renders catalog templates (plain
// text, "{name}" and "{name, plural, one {...} other {...}}") the way the
// program's own renderer does, so one catalog reads the same on both sides.
// It keeps no state and touches nothing but the document it is handed.
(function () {
  'use strict';

  // The program's white space (Unicode White_Space). String.prototype.trim
  // differs: it trims U+FEFF and keeps U+0085.
  const WS = '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
  const TRIM = new RegExp('^[' + WS + ']+|[' + WS + ']+$', 'g');
  const IS_WS = new RegExp('^[' + WS + ']$');
  // The decimal forms the program accepts as a number: no hex, binary or
  // octal literals, no "Infinity", no digit grouping.
  const DECIMAL = /^[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?$/;

  const trim = (s) => s.replace(TRIM, '');

  // Plural arguments nest at most this deep, as in the program's renderer
  // (each level is a level of recursion there): a template both sides
  // render alike or both refuse alike.
  const MAX_PLURAL_DEPTH = 8;

  // "one" exactly when the shown value, trimmed, is a decimal number whose
  // absolute value is 1 ("1", "-1", "1.0", "1e0"); every other value, a
  // missing argument's placeholder included, takes "other". This is the
  // program's reading, used here too so that a count renders the same in
  // the page and in the program, whatever the locale.
  function isPluralOne(text) {
    const s = trim(text);
    return DECIMAL.test(s) && Math.abs(Number(s)) === 1;
  }

  function format(message, params, locale) {
    void locale;  // both catalogs are English forms: one reading serves them
    const tmpl = String(message);
    const len = tmpl.length;
    let pos = 0;
    let depth = 0;

    const fail = (reason) => {
      throw new SyntaxError('l10n: ' + reason + ' in "' + tmpl + '"');
    };
    const shown = (name) => {
      if (params != null && Object.prototype.hasOwnProperty.call(params, name) &&
          params[name] !== undefined)
        return String(params[name]);
      return '{' + name + '}';
    };

    // A run of text up to the "}" that ends it (not consumed) or the end;
    // `pound` is what "#" shows inside a plural branch.
    function seq(pound) {
      let out = '';
      while (pos < len) {
        const c = tmpl[pos];
        if (c === '}') return out;
        pos++;
        if (c === '#') out += pound === undefined ? '#' : pound;
        else if (c === '{') out += argument();
        else out += c;
      }
      return out;
    }

    // After a "{": a simple argument or a plural argument.
    function argument() {
      let start = pos;
      while (pos < len && tmpl[pos] !== ',' && tmpl[pos] !== '}') pos++;
      const name = trim(tmpl.slice(start, pos));
      if (pos < len && tmpl[pos++] === '}') return shown(name);

      start = pos;
      while (pos < len && tmpl[pos] !== ',') pos++;
      if (trim(tmpl.slice(start, pos)) !== 'plural' || pos >= len)
        fail('only plural arguments are supported');
      pos++;  // the ","

      const value = shown(name);
      const one = isPluralOne(value);
      // Every branch is rendered, chosen or not, so a malformed one always
      // fails; a later branch with the same selector replaces an earlier one.
      const branches = new Map();
      for (;;) {
        while (pos < len && IS_WS.test(tmpl[pos])) pos++;
        if (pos < len && tmpl[pos] === '}') {
          pos++;
          break;
        }
        start = pos;
        while (pos < len && tmpl[pos] !== '{') pos++;
        const selector = trim(tmpl.slice(start, pos));
        if (pos >= len) fail('plural branch without {');
        pos++;
        if (++depth > MAX_PLURAL_DEPTH) fail('plural arguments nested too deep');
        const body = seq(value);
        depth--;
        if (pos >= len) fail('unclosed plural branch');
        pos++;  // the "}" that ends the branch
        branches.set(selector, body);
      }
      if (!branches.has('other')) fail('plural without an other branch');
      if (one && branches.has('one')) return branches.get('one');
      return branches.get('other');
    }

    const out = seq(undefined);
    if (pos < len) fail('unmatched }');
    return out;
  }

  // The text function: a key of the catalog's own renders its template; any
  // other key is shown as it is. A malformed template throws: there is no
  // quiet fallback that would hide it.
  function createT(catalog, locale) {
    return function t(key, params) {
      if (catalog != null && Object.prototype.hasOwnProperty.call(catalog, key))
        return format(catalog[key], params, locale);
      return key;
    };
  }

  // Fills the marked elements: text as text, never as markup.
  function apply(doc, t) {
    for (const el of doc.querySelectorAll('[data-i18n]'))
      el.textContent = t(el.getAttribute('data-i18n'));
    for (const el of doc.querySelectorAll('[data-i18n-placeholder]'))
      el.setAttribute('placeholder', t(el.getAttribute('data-i18n-placeholder')));
  }

  const api = Object.freeze({ format, createT, apply });
  if (typeof module === 'object' && module !== null) module.exports = api;
  else (typeof window !== 'undefined' ? window : globalThis).orvaneL10n = api;
})();
