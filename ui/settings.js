// The settings page's script: fills the page from the program's catalog and
// drives its four parts (hub connection, editor plugins, relay, uploads).
//
// It reaches the program only through one global function that the shell
// provides before this file runs:
//
//   invoke(name, args) -> Promise
//
//   name  a page command's name, such as "get_settings";
//   args  a plain object of the command's arguments, keys exactly as the
//         command reads them ({} for a command without arguments); values
//         are JSON values and keep their types on the way;
//   the promise resolves with the command's JSON result (null when it
//   returns nothing) and rejects with the error text, a string already
//   worded for the user. Calls made before the shell's channel is up are
//   queued by the shell, not refused.
//
// Every text from the catalog or a command goes into the page as text, never
// as markup. The page keeps nothing between loads.
(function () {
  'use strict';

  const { createT, apply } = window.orvaneL10n;
  const MB = 1048576;
  const RELAY_PERIOD_MS = 3000;
  const UPLOAD_PERIOD_MS = 2000;

  let t = (key) => key;

  const call = (name, args) => window.invoke(name, args || {});
  const $ = (id) => document.getElementById(id);
  const errorText = (e) => (typeof e === 'string' ? e : e && e.message ? e.message : String(e));
  // Failures that the page shows nowhere (a polled list keeps its last good
  // state until a later reply).
  const ignore = () => {};

  function el(tag, cls, text) {
    const node = document.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // Writes only on change, so a node that did not change is left alone.
  function setText(node, text) {
    const s = text == null ? '' : String(text);
    if (node.textContent !== s) node.textContent = s;
  }

  // Puts `nodes` as the children of `parent` in that order, moving only what
  // is out of place: a node that is moved loses keyboard focus.
  function placeChildren(parent, nodes) {
    nodes.forEach((node, i) => {
      const at = parent.children[i];
      if (at !== node) parent.insertBefore(node, at || null);
    });
    while (parent.children.length > nodes.length) parent.lastElementChild.remove();
  }

  // Replies of one kind can arrive out of order: timer ticks do not wait for
  // each other, and task commands run side by side. A reply older than the
  // newest one shown is dropped.
  function replies() {
    let sent = 0;
    let shown = 0;
    return {
      next: () => ++sent,
      latest: (ticket) => ticket === sent,
      fresh(ticket) {
        if (ticket < shown) return false;
        shown = ticket;
        return true;
      },
    };
  }

  // ---- texts from outside
  //
  // A text that comes from the hub or another program (a display name, a
  // version, a chat's name) sits in a bidirectional isolate, so a stray
  // direction mark in it (U+202E) cannot turn the page's own words around.

  const FSI = '\u2068';
  const PDI = '\u2069';

  // The nodes of `t(key, params)` with each argument named in `outside` in a
  // <bdi> of its own; the text reads exactly as t gives it. Each such
  // argument is rendered as a private-use mark first and put back as an
  // element, so it never passes through the template as text.
  function isolated(key, params, outside) {
    const marks = new Map();
    const marked = { ...params };
    outside.forEach((name, i) => {
      const mark = String.fromCharCode(0xe000 + i);
      marks.set(mark, params[name] == null ? '' : String(params[name]));
      marked[name] = mark;
    });
    const nodes = [];
    let plain = '';
    for (const c of t(key, marked)) {
      if (!marks.has(c)) {
        plain += c;
        continue;
      }
      if (plain) nodes.push(document.createTextNode(plain));
      plain = '';
      nodes.push(el('bdi', '', marks.get(c)));
    }
    if (plain) nodes.push(document.createTextNode(plain));
    return nodes;
  }

  // A text that goes where no element can (an option of a list) sits
  // between isolate marks instead; an empty one needs none.
  const isolatedText = (text) => (text === '' ? '' : FSI + text + PDI);

  // ---- status lines

  // `content` is a text or a list of nodes (a text with isolated parts).
  function setLine(node, content, kind) {
    if (Array.isArray(content)) node.replaceChildren(...content);
    else node.textContent = content;
    node.className = kind ? 'status ' + kind : 'status';
  }
  const setStatus = (text, kind) => setLine($('status'), text, kind);
  const setPluginStatus = (text, kind) => setLine($('plugins_status'), text, kind);

  // ---- hub connection

  const hubUrl = () => $('hub_url').value.trim();
  const typedToken = () => {
    const v = $('token').value.trim();
    return v === '' ? null : v;
  };

  // What the program said it holds, as of the last load (a keychain notice
  // only when it has one).
  let saved = { has_token: false, hub_url: '' };
  const tokenPending = () => saved.token_pending === true;

  // Only the last test asked for may speak: an earlier one tested what the
  // fields held before.
  const tests = replies();
  // The last test failed while the token read at start had not ended (it
  // says so): it runs again once the token has come.
  let testWantsToken = false;
  function test() {
    const ticket = tests.next();
    const pending = tokenPending();
    testWantsToken = false;
    setStatus(t('settings.testing'));
    return call('test_connection', { hubUrl: hubUrl(), token: typedToken() }).then(
      (me) => {
        if (!tests.latest(ticket)) return;
        setStatus(isolated('settings.connected', { name: me.user.display_name, count: me.needs_you_count }, ['name']), 'ok');
      },
      (e) => {
        if (!tests.latest(ticket)) return;
        testWantsToken = pending;
        setStatus(errorText(e), 'bad');
      });
  }

  const originOf = (address) => {
    try {
      return new URL(address).origin;
    } catch (e) {
      return null;
    }
  };

  // A stored token goes only to the hub it was saved for: a save of another
  // origin with the token field blank removes it. The hint says so while the
  // fields ask for that, before the user saves.
  function showTokenHint() {
    let key = 'settings.token_none';
    if (saved.has_token) {
      const typed = originOf(hubUrl());
      const moves = typed !== null && typed !== 'null' && typed !== originOf(saved.hub_url);
      key = moves && typedToken() === null ? 'settings.token_move_drops' : 'settings.token_saved';
    }
    // What a keychain change that a save reported as failed came to later:
    // the save's own failure said nothing of it.
    const notice = typeof saved.keychain_notice === 'string' ? saved.keychain_notice + ' ' : '';
    // While the keychain has not given the token read at start, whether one
    // is saved is not known: its notice, or that it is being read, says so.
    if (!saved.has_token && tokenPending()) {
      setText($('token_hint'), notice ? notice.trim() : t('settings.token_reading'));
      return;
    }
    setText($('token_hint'), notice + t(key));
  }

  const settingsReplies = replies();

  function load() {
    const ticket = settingsReplies.next();
    return call('get_settings').then((s) => {
      if (settingsReplies.fresh(ticket)) saved = s;
      $('hub_url').value = s.hub_url;
      $('token').value = '';
      showTokenHint();
    });
  }

  // While the token read at start has not ended, the page asks again on the
  // upload timer's ticks, so the hint follows the keychain (locked, then
  // unlocked) and the token as it comes; the fields stay as the user left
  // them. Once the read has ended the page asks no more: what changes after
  // that shows at the next load, as after a save.
  function followToken() {
    if (!tokenPending()) return;
    const ticket = settingsReplies.next();
    call('get_settings').then((s) => {
      if (!settingsReplies.fresh(ticket)) return;
      saved = s;
      showTokenHint();
      if (!tokenPending() && testWantsToken) test();
    }, ignore);
  }

  function save(token) {
    return call('save_settings', { hubUrl: hubUrl(), token: token })
      .then(load)
      .then(test, (e) => setStatus(errorText(e), 'bad'));
  }

  // ---- uploads

  const KNOWN_STATES = ['queued', 'uploading', 'done', 'failed'];

  function mb(bytes) {
    let value;
    if (bytes < 10 * MB) {
      const tenths = Math.floor((bytes * 10 + MB / 2) / MB);
      value = Math.floor(tenths / 10) + '.' + (tenths % 10);
    } else {
      value = String(Math.floor((bytes + MB / 2) / MB));
    }
    return t('size.mb', { value: value });
  }

  function rowText(u) {
    if (!KNOWN_STATES.includes(u.state)) return String(u.state);
    return t('uploads.row.' + u.state, { sent: mb(u.bytes_sent), total: mb(u.bytes_total) });
  }

  // Rows stay in the page from one refresh to the next, keyed by upload id,
  // and are changed in place, so a Retry button being clicked or holding
  // keyboard focus survives the 2 s refresh.
  const uploadRows = new Map();
  const uploadReplies = replies();

  function uploadRow() {
    const r = { id: '', last: null, li: el('li'), top: el('div', 'top'), title: el('span', 'title'),
                state: el('span', 'state'), path: el('div', 'path'), bar: null, err: null, retry: null };
    r.top.append(r.title, r.state);
    return r;
  }

  // The fields a row shows: a row whose fields are as at the last refresh
  // is left alone, and with thousands of finished uploads that is nearly
  // every row.
  const SHOWN = ['upload_id', 'title', 'state', 'path', 'bytes_total', 'bytes_sent', 'error'];

  function updateUploadRow(r, u) {
    if (r.last && SHOWN.every((k) => r.last[k] === u[k])) return;
    r.last = u;
    r.id = u.upload_id;
    setText(r.title, u.title);
    setText(r.state, rowText(u));
    const cls = KNOWN_STATES.includes(u.state) ? 'state ' + u.state : 'state';
    if (r.state.className !== cls) r.state.className = cls;
    setText(r.path, u.path);

    if (u.state === 'queued' || u.state === 'uploading') {
      r.bar = r.bar || el('progress');
      r.bar.max = Math.max(u.bytes_total, 1);
      r.bar.value = u.bytes_sent;
    } else {
      r.bar = null;
    }
    if (typeof u.error === 'string' && u.error !== '') {
      r.err = r.err || el('div', 'err');
      setText(r.err, u.error);
    } else {
      r.err = null;
    }
    if (u.state === 'failed') {
      if (!r.retry) {
        r.retry = el('button', '', t('uploads.retry'));
        r.retry.type = 'button';
        r.retry.addEventListener('click', () => retry(r.id));
      }
    } else {
      r.retry = null;
    }
    placeChildren(r.li, [r.top, r.path, r.bar, r.err, r.retry].filter(Boolean));
  }

  function drawUploads(list) {
    const seen = new Set();
    const order = [];
    // Newest first: the program lists the queue oldest first.
    for (const u of list.slice().reverse()) {
      let key = String(u.upload_id);
      for (let n = 2; seen.has(key); n++) key = String(u.upload_id) + '\u0000' + n;
      seen.add(key);
      let r = uploadRows.get(key);
      if (!r) uploadRows.set(key, (r = uploadRow()));
      updateUploadRow(r, u);
      order.push(r.li);
    }
    for (const [key, r] of uploadRows) {
      if (!seen.has(key)) {
        r.li.remove();
        uploadRows.delete(key);
      }
    }
    placeChildren($('uploads'), order);
    $('empty').hidden = order.length > 0;
  }

  function refresh() {
    const ticket = uploadReplies.next();
    return call('list_uploads').then((list) => {
      if (uploadReplies.fresh(ticket)) drawUploads(list);
    }, ignore);
  }

  function retry(id) {
    return call('retry_upload', { id: id })
      .then(ignore, (e) => setStatus(errorText(e), 'bad'))
      .then(refresh);
  }

  // ---- relay

  const relayReplies = replies();
  const chatReplies = replies();
  // A failed save stays on the relay line until the user acts on the relay
  // again; the 3 s refresh would otherwise wipe it before it is read.
  let relayLineHeld = false;
  // Stands for a stored chat that is no longer listed: selecting it means
  // "no chat", so Save never relays a chat the user did not pick.
  let placeholder = null;
  let missingChat = null;

  function relayLine(text) {
    if (!relayLineHeld) $('relay_status').textContent = text;
  }

  function loadRelay() {
    const ticket = relayReplies.next();
    return call('relay_status').then((s) => {
      const supported = s.supported === true;
      $('relay').hidden = !supported;
      if (!supported) return;
      if (relayReplies.fresh(ticket)) {
        relayLine(s.line);
        renderChecks(s.selftest);
      }
      $('relay_on').checked = s.enabled === true;
      loadChats(s.guid);
    }, ignore);
  }

  function relayRefresh() {
    const ticket = relayReplies.next();
    return call('relay_status').then((s) => {
      if (s.supported !== true || !relayReplies.fresh(ticket)) return;
      relayLine(s.line);
      renderChecks(s.selftest);
    }, ignore);
  }

  function renderChecks(selftest) {
    const checks = selftest && Array.isArray(selftest.checks) ? selftest.checks : [];
    $('relay_checks').replaceChildren(...checks.map((c) => {
      const ok = c.ok === true;
      const li = el('li', ok ? 'ok' : 'bad');
      const top = el('div', 'top');
      const title = el('span', 'title');
      title.append(...isolated(ok ? 'settings.relay.check_ok' : 'settings.relay.check_bad', { label: c.label }, ['label']));
      top.append(title);
      li.append(top, el('div', 'detail', c.detail == null ? '' : String(c.detail)));
      if (!ok && typeof c.fix === 'string' && c.fix !== '') li.append(el('div', 'fix', c.fix));
      return li;
    }));
  }

  function chatLabel(c) {
    const named = typeof c.display_name === 'string' && c.display_name !== '';
    const name = named ? isolatedText(c.display_name) : t('settings.relay.unnamed_group');
    const people = Array.isArray(c.participants)
      ? c.participants.map((p) => isolatedText(String(p))).join(', ') : '';
    return t('settings.relay.chat_option', { name: name, people: people });
  }

  function loadChats(choice) {
    const ticket = chatReplies.next();
    const select = $('relay_chat');
    const hint = $('relay_chat_hint');
    return call('relay_chats').then((chats) => {
      if (!chatReplies.fresh(ticket)) return;
      const options = chats.map((c) => {
        const o = el('option', '', chatLabel(c));
        o.value = c.guid;
        return o;
      });
      const wanted = typeof choice === 'string' && choice !== '' ? choice : null;
      let index = wanted === null ? 0 : options.findIndex((o) => o.value === wanted);
      placeholder = null;
      missingChat = null;
      if (index < 0 && options.length > 0) {
        placeholder = el('option', '', t('error.relay_pick_chat'));
        placeholder.value = '';
        placeholder.disabled = true;
        missingChat = wanted;
        options.unshift(placeholder);
        index = 0;
      }
      select.replaceChildren(...options);
      if (options.length > 0) select.selectedIndex = index;
      hint.textContent = options.length > 0 ? '' : t('settings.relay.no_chats');
    }, (e) => {
      if (!chatReplies.fresh(ticket)) return;
      placeholder = null;
      missingChat = null;
      select.replaceChildren();
      hint.textContent = errorText(e);
    });
  }

  function selectedOption() {
    const select = $('relay_chat');
    return select.selectedIndex >= 0 ? select.options[select.selectedIndex] : null;
  }

  function chosenGuid() {
    const o = selectedOption();
    return o && o !== placeholder ? o.value : null;
  }

  function userActsOnRelay() {
    relayLineHeld = false;
  }

  // ---- plugins

  const pluginReplies = replies();

  function pluginState(p) {
    const known = (v) => typeof v === 'string' && v !== '';
    switch (p.action) {
      case 'install':
        return t('settings.plugins.state.not_installed');
      case 'update':
        return known(p.installed)
          ? isolated('settings.plugins.state.update', { installed: p.installed, available: p.available },
                     ['installed', 'available'])
          : isolated('settings.plugins.state.update_unknown', { available: p.available }, ['available']);
      case 'installed':
        return known(p.installed)
          ? isolated('settings.plugins.state.installed', { version: p.installed }, ['version'])
          : t('settings.plugins.state.installed_unknown');
      case 'no_host':
        return t('settings.plugins.state.no_host');
      case 'host_too_old':
        return t('settings.plugins.state.host_too_old');
      case 'manual':
        return t('settings.plugins.state.manual');
      default:
        return String(p.action);
    }
  }

  function pluginButton(key, cls, command, host) {
    const b = el('button', cls, t(key));
    b.type = 'button';
    b.addEventListener('click', () => pluginAct(command, host));
    return b;
  }

  function pluginRow(p) {
    const li = el('li');
    const top = el('div', 'top');
    const state = el('span', 'state');
    const stateText = pluginState(p);
    if (Array.isArray(stateText)) state.append(...stateText);
    else state.textContent = stateText;
    top.append(el('span', 'title', p.host_name == null ? '' : String(p.host_name)), state);
    li.append(top);

    const manual = p.action === 'manual';
    const notes = [];
    if (p.admin === true && (p.action === 'install' || p.action === 'update' || p.present === true))
      notes.push(t('settings.plugins.admin'));
    if (p.unsigned === true && !manual) notes.push(t('settings.plugins.unsigned'));
    if (p.present === true && p.removable !== true && !manual) notes.push(t('settings.plugins.shared_name'));
    if (notes.length > 0) li.append(el('div', 'path', notes.join(' ')));

    const buttons = [];
    if (p.action === 'install')
      buttons.push(pluginButton('settings.plugins.install', 'primary', 'plugin_install', p.host));
    if (p.action === 'update')
      buttons.push(pluginButton('settings.plugins.update', 'primary', 'plugin_install', p.host));
    if (p.removable === true && !manual)
      buttons.push(pluginButton('settings.plugins.remove', 'quiet', 'plugin_remove', p.host));
    if (buttons.length > 0) {
      const row = el('div', 'row');
      row.append(...buttons);
      li.append(row);
    }
    return li;
  }

  const pluginButtons = () => $('plugins').querySelectorAll('button');

  function loadPlugins(keepLine) {
    const ticket = pluginReplies.next();
    return call('plugins_status').then((r) => {
      if (!pluginReplies.fresh(ticket)) return;
      $('plugins_auto').checked = r.auto_update === true;
      const items = Array.isArray(r.items) ? r.items : [];
      $('plugins').replaceChildren(...items.map(pluginRow));
      if (typeof r.error === 'string' && r.error !== '') setPluginStatus(r.error, 'bad');
      else if (!keepLine) setPluginStatus(items.length > 0 ? '' : t('settings.plugins.none'));
    }, () => {
      // The rows stay as they were; their buttons work again, so one failed
      // reload does not leave the section dead until the page is reopened.
      for (const b of pluginButtons()) b.disabled = false;
    });
  }

  function pluginAct(command, host) {
    for (const b of pluginButtons()) b.disabled = true;
    setPluginStatus(t('settings.plugins.working'));
    return call(command, { host: host })
      .then((text) => setPluginStatus(String(text), 'ok'), (e) => setPluginStatus(errorText(e), 'bad'))
      .then(() => loadPlugins(true));
  }

  // ---- handlers

  $('form').addEventListener('submit', (e) => {
    e.preventDefault();
    save(typedToken());
  });
  $('test').addEventListener('click', () => test());
  $('clear').addEventListener('click', () => save(''));
  $('hub_url').addEventListener('input', showTokenHint);
  $('token').addEventListener('input', showTokenHint);

  $('relay_save').addEventListener('click', () => {
    userActsOnRelay();
    call('relay_save', { enabled: $('relay_on').checked, guid: chosenGuid() }).then(relayRefresh, (e) => {
      $('relay_status').textContent = errorText(e);
      relayLineHeld = true;
    });
  });
  $('relay_check').addEventListener('click', () => {
    userActsOnRelay();
    $('relay_status').textContent = t('settings.relay.checking');
    call('relay_selftest')
      .then(renderChecks, (e) => {
        // Held like a failed save: the refresh that follows would put the
        // relay's line back before the user could read why.
        $('relay_status').textContent = errorText(e);
        relayLineHeld = true;
      })
      .then(relayRefresh);
  });
  $('relay_reload').addEventListener('click', () => {
    userActsOnRelay();
    const o = selectedOption();
    loadChats(o === null ? null : o === placeholder ? missingChat : o.value);
  });
  $('relay_on').addEventListener('change', userActsOnRelay);
  $('relay_chat').addEventListener('change', userActsOnRelay);

  $('plugins_auto').addEventListener('change', (e) => {
    call('plugins_auto', { enabled: e.target.checked }).then(ignore, (err) => setPluginStatus(errorText(err), 'bad'));
  });

  // ---- start

  call('get_catalog').then((catalog) => {
    document.documentElement.lang = catalog.locale;
    t = createT(catalog.messages, catalog.locale);
    apply(document, t);

    load().then(test, ignore);
    loadRelay();
    loadPlugins(false);
    setInterval(relayRefresh, RELAY_PERIOD_MS);
    refresh();
    setInterval(() => {
      refresh();
      followToken();
    }, UPLOAD_PERIOD_MS);
  }, ignore);
})();
