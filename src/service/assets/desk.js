// The desk: what this person did lately, live, and what comes next.
(function () {
  'use strict';
  const L = window.Lumetra;
  const keep = 50;
  let newest = 0;

  function momentItem(m) {
    const li = document.createElement('li');
    li.className = 'moment';
    li.dataset.id = String(m.id);
    const when = document.createElement('span');
    when.className = 'when';
    L.text(when, L.clock(m.at) + '–' + L.clock(m.endedAt));
    const app = document.createElement('strong');
    L.text(app, m.app || 'Unknown app');
    const title = document.createElement('span');
    title.className = 'title';
    L.text(title, m.title || '');
    const long = document.createElement('span');
    long.className = 'muted';
    L.text(long, L.span(m.at, m.endedAt));
    li.append(when, app, title, long);
    return li;
  }

  function add(m, list) {
    if (m.id <= newest) return;
    newest = m.id;
    list.prepend(momentItem(m));
    while (list.children.length > keep) list.lastElementChild.remove();
    document.getElementById('empty').hidden = true;
    L.text(document.getElementById('count'), list.children.length);
  }

  function listen(list) {
    const live = document.getElementById('live');
    const stream = new EventSource('api/moments/stream?after=' + newest);
    stream.addEventListener('open', function () {
      L.text(live, 'Live');
      live.className = 'pill on';
    });
    stream.addEventListener('error', function () {
      L.text(live, 'Reconnecting…');
      live.className = 'pill';
    });
    stream.addEventListener('moment', function (ev) {
      try {
        add(JSON.parse(ev.data), list);
      } catch (e) { /* a line that isn't a moment */ }
    });
  }

  async function plans() {
    const list = document.getElementById('plans');
    try {
      const events = await L.getJSON('api/plans?days=2');
      list.replaceChildren();
      events.slice(0, 5).forEach(function (e) {
        const li = document.createElement('li');
        L.text(li, (e.allDay ? 'All day' : L.clock(e.start)) + '  ' + (e.title || 'Untitled'));
        list.append(li);
      });
      document.getElementById('no-plans').hidden = events.length > 0;
    } catch (e) { /* the desk works without plans */ }
  }

  L.on('device', function (msg) {
    const s = msg.state || {};
    L.text(document.getElementById('device'), s.device || 'this computer');
    L.text(document.getElementById('titles'), s.titles ? 'Window titles: on' : 'Window titles: off');
  });

  document.addEventListener('DOMContentLoaded', async function () {
    const list = document.getElementById('moments');
    try {
      const latest = await L.getJSON('api/moments?limit=' + keep);
      latest.reverse().forEach(function (m) { add(m, list); });
    } catch (e) {
      L.text(document.getElementById('problem'), "Couldn't load the moments: " + e.message + '.');
    }
    listen(list);
    plans();
  });
})();
