// The window tests' page: takes events, asks for the status, frames a page of another
// origin (the test's service), and once that page has tried its attacks, tries to leave
// the shell's page itself.
(function () {
  'use strict';
  let service = '';
  lumetra.on('status', () => {});
  lumetra.on('console', () => {});
  lumetra.call('GetStatus').then((s) => {
    service = s.service;
    document.getElementById('frame').src = service + '/attack.html';
  });
  lumetra.call('NoSuchOperation').catch((e) => lumetra.call('Note', 'refused: ' + e.message));
  window.addEventListener('message', (e) => {
    if (e.data !== 'attacked' || service === '') return;
    location.href = service + '/elsewhere.html';
    setTimeout(() => lumetra.call('Note', 'probe page still here'), 1500);
  });
})();
