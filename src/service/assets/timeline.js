// The timeline: one day's moments and calendar events, by the browser's clock.
(function () {
  'use strict';
  const L = window.Lumetra;
  let day = new Date();
  day.setHours(0, 0, 0, 0);

  function row(cls, when, what, note) {
    const li = document.createElement('li');
    li.className = cls;
    const a = document.createElement('span');
    a.className = 'when';
    L.text(a, when);
    const b = document.createElement('strong');
    L.text(b, what);
    const c = document.createElement('span');
    c.className = 'title';
    L.text(c, note);
    li.append(a, b, c);
    return li;
  }

  async function load() {
    const end = new Date(day);
    end.setDate(end.getDate() + 1);
    L.text(document.getElementById('day'), day.toLocaleDateString([], { weekday: 'long', day: 'numeric', month: 'long' }));
    const list = document.getElementById('entries');
    const problem = document.getElementById('problem');
    L.text(problem, '');
    try {
      const q = 'from=' + encodeURIComponent(day.toISOString()) + '&to=' + encodeURIComponent(end.toISOString());
      const data = await L.getJSON('api/timeline?' + q);
      const items = [];
      data.events.forEach(function (e) {
        items.push({ t: new Date(e.start).getTime(), el: row('event', e.allDay ? 'All day' : L.clock(e.start),
          e.title || 'Untitled', e.location || e.calendar || '') });
      });
      data.moments.forEach(function (m) {
        items.push({ t: new Date(m.at).getTime(), el: row('moment', L.clock(m.at) + '–' + L.clock(m.endedAt),
          m.app, (m.title ? m.title + ' · ' : '') + L.span(m.at, m.endedAt)) });
      });
      items.sort(function (x, y) { return x.t - y.t; });
      list.replaceChildren.apply(list, items.map(function (i) { return i.el; }));
      document.getElementById('empty').hidden = items.length > 0;
    } catch (e) {
      L.text(problem, "Couldn't load the day: " + e.message + '.');
    }
  }

  document.addEventListener('DOMContentLoaded', function () {
    document.getElementById('prev').addEventListener('click', function () {
      day.setDate(day.getDate() - 1);
      load();
    });
    document.getElementById('next').addEventListener('click', function () {
      day.setDate(day.getDate() + 1);
      load();
    });
    document.getElementById('today').addEventListener('click', function () {
      day = new Date();
      day.setHours(0, 0, 0, 0);
      load();
    });
    load();
  });
})();
