// The page's side of the shell's message bridge. The shell's window page frames this
// page and talks to it with window messages: a plain object whose member `lumetra` is
// "page" from here and "shell" from there, and whose member `op` names the operation.
//
//   Lumetra.send(op, members)  - to the shell (nothing happens outside the shell)
//   Lumetra.on(op, handler)    - handler(message) for each message of that op
//   Lumetra.framed             - whether a shell frames this page
(function () {
  'use strict';

  const handlers = {};
  const framed = window.parent !== window;
  // The shell's origin, learnt from its first message; until then only messages that
  // carry nothing of the person's go out, and to any origin.
  let shellOrigin = null;
  const open = new Set(['title', 'device', 'allowTitles']);

  function send(op, members) {
    if (!framed) return false;
    const target = shellOrigin && shellOrigin !== 'null' ? shellOrigin : null;
    if (!target && !open.has(op)) return false;
    window.parent.postMessage(Object.assign({}, members || {}, { lumetra: 'page', op: op }), target || '*');
    return true;
  }

  function on(op, handler) {
    handlers[op] = handler;
  }

  window.addEventListener('message', function (ev) {
    if (ev.source !== window.parent) return;
    const d = ev.data;
    if (!d || typeof d !== 'object' || d.lumetra !== 'shell' || typeof d.op !== 'string') return;
    if (shellOrigin === null) shellOrigin = ev.origin;
    if (ev.origin !== shellOrigin) return;
    const handler = Object.prototype.hasOwnProperty.call(handlers, d.op) ? handlers[d.op] : null;
    if (handler) handler(d);
  });

  // ⌘K in the shell: the page's navigation takes the focus.
  on('jump', function () {
    const nav = document.querySelector('nav');
    const first = nav && nav.querySelector('a');
    if (!first) return;
    nav.classList.add('jumping');
    first.focus();
    setTimeout(function () { nav.classList.remove('jumping'); }, 1500);
  });

  function text(el, value) {
    if (el) el.textContent = value == null ? '' : String(value);
  }

  function clock(iso) {
    const d = new Date(iso);
    if (isNaN(d.getTime())) return '';
    return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  }

  function span(fromIso, toIso) {
    const ms = new Date(toIso).getTime() - new Date(fromIso).getTime();
    if (!(ms >= 0)) return '';
    const s = Math.round(ms / 1000);
    if (s < 60) return s + ' s';
    const m = Math.round(s / 60);
    if (m < 60) return m + ' min';
    return Math.floor(m / 60) + ' h ' + (m % 60) + ' min';
  }

  // Same-origin credentials, the default: in the shell's window the relay's own cookie goes
  // with every request (the relay checks it and removes it before it forwards).
  async function getJSON(url) {
    const r = await fetch(url, { credentials: 'same-origin', headers: { Accept: 'application/json' } });
    if (!r.ok) throw new Error('the service answered ' + r.status);
    return r.json();
  }

  async function postJSON(url, body) {
    const r = await fetch(url, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    const data = await r.json().catch(function () { return {}; });
    if (!r.ok) throw new Error(data.error || 'the service answered ' + r.status);
    return data;
  }

  window.Lumetra = { send: send, on: on, framed: framed, text: text, clock: clock, span: span,
    getJSON: getJSON, postJSON: postJSON };

  document.addEventListener('DOMContentLoaded', function () {
    const here = document.body.dataset.page;
    document.querySelectorAll('nav a').forEach(function (a) {
      if (a.dataset.page === here) a.setAttribute('aria-current', 'page');
    });
    document.querySelectorAll('.outside').forEach(function (el) { el.hidden = framed; });
    send('title', { title: document.title });
    send('device');
  });
})();
