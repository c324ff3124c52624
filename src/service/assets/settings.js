// Settings: this computer's switches (through the shell), what the service takes, where
// files go, and a note saved as a Markdown file through the shell.
(function () {
  'use strict';
  const L = window.Lumetra;
  const switches = ['rememberWindow', 'calendar', 'mail', 'places'];
  let saveFolder = '~/Documents/Lumetra';
  let nextRef = 1;
  const waiting = {};

  function access(state) {
    return state === 'granted' ? 'allowed' : state === 'denied' ? 'refused' : state === 'off' ? 'not asked yet' : '';
  }

  function showDevice(s) {
    L.text(document.getElementById('device'), s.device || 'this computer');
    switches.forEach(function (key) {
      const box = document.getElementById(key);
      box.checked = Boolean(s[key]);
      box.disabled = false;
    });
    document.getElementById('resetWindow').disabled = false;
    L.text(document.getElementById('calendarAccess'), s.calendar ? 'Access: ' + access(s.calendarAccess) : '');
    L.text(document.getElementById('mailNote'), s.mailNote || '');
    L.text(document.getElementById('placesAccess'),
      s.places ? 'Access: ' + access(s.placesAccess) + (s.network ? ' · network ' + s.network : '') : '');
    L.text(document.getElementById('titles'), s.titles ? 'on' : 'off');
    document.getElementById('allowTitles').hidden = Boolean(s.titles);
    const f = s.frame;
    L.text(document.getElementById('frame'), f ? Math.round(f.w) + ' × ' + Math.round(f.h) : '');
  }

  L.on('device', function (msg) {
    if (msg.state && typeof msg.state === 'object') showDevice(msg.state);
  });

  L.on('saved', function (msg) {
    const out = document.getElementById('saved');
    if (!(msg.ref in waiting)) return;
    delete waiting[msg.ref];
    out.className = msg.problem ? 'problem' : 'ok';
    L.text(out, msg.problem ? msg.problem : 'Saved to ' + msg.path);
    document.getElementById('save').disabled = false;
  });

  async function loadServiceSettings() {
    try {
      const s = await L.getJSON('api/settings');
      document.getElementById('takeMail').checked = !s.ignoreMail;
      document.getElementById('folder').value = s.saveFolder;
      saveFolder = s.saveFolder;
    } catch (e) {
      L.text(document.getElementById('serviceProblem'), "Couldn't load the service's settings: " + e.message + '.');
    }
  }

  async function storeServiceSetting(change) {
    const problem = document.getElementById('serviceProblem');
    L.text(problem, '');
    try {
      const s = await L.postJSON('api/settings', change);
      saveFolder = s.saveFolder;
      document.getElementById('takeMail').checked = !s.ignoreMail;
    } catch (e) {
      L.text(problem, "Couldn't save that: " + e.message + '.');
    }
  }

  document.addEventListener('DOMContentLoaded', function () {
    switches.forEach(function (key) {
      const box = document.getElementById(key);
      box.disabled = true;
      box.addEventListener('change', function () {
        box.disabled = true;  // until the shell answers with the new state
        L.send('set', { key: key, value: box.checked });
      });
    });
    document.getElementById('resetWindow').addEventListener('click', function () {
      L.send('resetWindow');
    });
    document.getElementById('allowTitles').addEventListener('click', function () {
      L.send('allowTitles');
    });
    document.getElementById('takeMail').addEventListener('change', function (ev) {
      storeServiceSetting({ ignoreMail: !ev.target.checked });
    });
    document.getElementById('files').addEventListener('submit', function (ev) {
      ev.preventDefault();
      storeServiceSetting({ saveFolder: document.getElementById('folder').value });
    });
    document.getElementById('note').addEventListener('submit', function (ev) {
      ev.preventDefault();
      const out = document.getElementById('saved');
      const ref = nextRef++;
      const sent = L.send('save', {
        folder: saveFolder,
        name: document.getElementById('name').value,
        content: document.getElementById('content').value,
        ref: ref,
      });
      if (!sent) {
        out.className = 'problem';
        L.text(out, 'Notes are saved as files by the Lumetra app; open this page there.');
        return;
      }
      waiting[ref] = true;
      document.getElementById('save').disabled = true;
      out.className = 'muted';
      L.text(out, 'Saving…');
    });
    loadServiceSettings();
  });
})();
