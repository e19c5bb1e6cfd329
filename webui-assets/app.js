// The operations console: lists, creates, configures, hires and fires operations through the API.
(() => {
  'use strict';
  const base = location.pathname.replace(/\/+$/, '');        // .../<rev>/<app>
  const logoutUrl = base.replace(/\/[^/]*$/, '') + '/logout';
  const $ = (id) => document.getElementById(id);
  const form = $('settings');
  const fields = ['mod', 'hst', 'aid', 'grp', 'tkn', 'tid', 'lpt', 'rht', 'rpt', 'hca'];
  let current = null;

  // The sign-in code has done its work; keep it out of the address bar and the history.
  if (location.search) history.replaceState(null, '', base);

  function say(text, ok) {
    $('message').textContent = text || '';
    $('message').className = ok ? 'ok' : '';
  }

  async function api(method, op, id, body) {
    const res = await fetch(base + '/' + op + (id ? '/' + encodeURIComponent(id) : ''), {
      method, body, credentials: 'same-origin', redirect: 'manual',
      headers: body ? { 'Content-Type': 'application/json' } : {},
    });
    if (res.type === 'opaqueredirect' || res.status === 301) { location.assign(base); throw new Error('signed out'); }
    const text = await res.text();
    let data = null;
    try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
    if (!res.ok) throw new Error((data && (data.reason || data.err)) || ('HTTP ' + res.status));
    return data;
  }

  function showState(state) {
    $('state').textContent = state || '';
    $('state').className = 'state ' + (state || '');
    $('hire').disabled = !(state === 'ready' || state === 'stopped');
    $('fire').disabled = !state || state === 'registered';
  }

  async function refresh() {
    const ops = await api('GET', 'list');
    const body = $('ops').tBodies[0];
    body.replaceChildren(...ops.map((o) => {
      const tr = document.createElement('tr');
      tr.tabIndex = 0;
      tr.setAttribute('aria-selected', String(o.id === current));
      for (const v of [o.id, o.mode || '-', o.state]) tr.insertCell().textContent = v;
      tr.addEventListener('click', () => select(o.id));
      tr.addEventListener('keydown', (e) => { if (e.key === 'Enter') select(o.id); });
      return tr;
    }));
    $('empty').hidden = ops.length > 0;
    const mine = ops.find((o) => o.id === current);
    if (current && !mine) { current = null; $('detail').hidden = true; }
    if (mine) showState(mine.state);
  }

  async function select(id) {
    current = id;
    $('detail').hidden = false;
    $('current').textContent = id;
    try {
      const conf = await api('GET', 'config', id);
      $('config').textContent = JSON.stringify(conf, null, 2);
    } catch (e) {
      $('config').textContent = '(not configured)';
    }
    await refresh();
  }

  // The plain inputs and the JSON editor show one configuration; either can be edited.
  function rawObject() {
    try { const o = JSON.parse($('raw').value || '{}'); return o && typeof o === 'object' ? o : {}; } catch (e) { return null; }
  }
  function toRaw() {
    const o = rawObject() || {};
    for (const f of fields) {
      const v = form.elements[f].value.trim();
      if (v === '' && f !== 'hca') delete o[f]; else o[f] = v;
    }
    $('raw').value = JSON.stringify(o, null, 2);
    for (const el of form.querySelectorAll('[data-for]')) el.hidden = el.dataset.for !== form.elements.mod.value;
  }
  function fromRaw() {
    const o = rawObject();
    if (!o) return;
    for (const f of fields) if (f in o) form.elements[f].value = String(o[f]);
  }
  for (const f of fields) form.elements[f].addEventListener('input', toRaw);
  $('raw').addEventListener('input', fromRaw);

  $('create').addEventListener('click', async () => {
    try {
      const made = await api('POST', 'initops');
      say('Operation ' + made.id + ' created. Fill in its settings and save.', true);
      await select(made.id);
      toRaw();
    } catch (e) { say(e.message); }
  });

  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (!current) return;
    if (!rawObject()) { say('The configuration is not valid JSON.'); return; }
    try {
      const conf = await api('POST', 'config', current, $('raw').value);
      $('config').textContent = JSON.stringify(conf, null, 2);
      say('Saved.', true);
      await refresh();
    } catch (e) { say(e.message); }
  });

  $('hire').addEventListener('click', async () => {
    try { await api('POST', 'hire', current); say('Hired: the operation is running.', true); await refresh(); } catch (e) { say(e.message); }
  });

  $('fire').addEventListener('click', async () => {
    try { await api('POST', 'fire', current); say('Fired: the operation is removed.', true); await refresh(); } catch (e) { say(e.message); }
  });

  $('logout').addEventListener('click', () => location.assign(logoutUrl));

  (async () => {
    try {
      const me = await api('GET', 'me');
      $('who').textContent = me.email || me.userId || '';
    } catch (e) { /* the console works without the profile */ }
    try { await refresh(); } catch (e) { say(e.message); }
    toRaw();
  })();
})();
