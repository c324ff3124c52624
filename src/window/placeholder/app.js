// A stand-in for the window's page: shows the status and the console and frames the
// service's desk.
(function () {
  'use strict';
  const pill = document.getElementById('pill');
  const list = document.getElementById('console');
  const frame = document.getElementById('frame');
  const label = (s) => (s.online === null ? 'Connecting…' : s.online ? 'Connected' : 'Offline');
  const showStatus = (s) => {
    pill.textContent = label(s);
    const url = (s.page || s.service) + '/desk';
    if (frame.src !== url) frame.src = url;
  };
  const addLine = (l) => {
    const li = document.createElement('li');
    li.textContent = l.text;
    list.appendChild(li);
    while (list.children.length > 200) list.firstChild.remove();
  };
  lumetra.on('status', showStatus);
  lumetra.on('console', addLine);
  lumetra.on('reload', () => { const u = frame.src; frame.src = 'about:blank'; setTimeout(() => { frame.src = u; }, 50); });
  lumetra.call('GetStatus').then(showStatus, (e) => lumetra.call('Note', String(e)));
  lumetra.call('GetConsole').then((lines) => lines.forEach(addLine));
})();
