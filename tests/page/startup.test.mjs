// Start-up: the page listens before it asks, and a change that lands while it asks is kept.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startHarness, statusRecord, waitFor } from './harness.mjs';

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h?.stop(); });

test('the page subscribes to its events before it asks for the status and the console', async () => {
  const s = await h.open({ status: { online: true, signin: 'off' } });
  const first = s.log.indexOf('GetStatus');
  assert.ok(first > 0);
  const subscribed = s.log.slice(0, first);
  assert.deepEqual([...subscribed].sort(), ['on:console', 'on:device', 'on:reload', 'on:status']);
  assert.ok(s.log.indexOf('GetConsole') > first);
  await waitFor(() => s.count('SetPageTitle') === 1, { what: 'the service page' });
  assert.deepEqual(s.errors, []);
  await s.close();
});

test('a status pushed while the page asks for it is not lost', async () => {
  // The sign-in check at start lands between the question and its older answer.
  const s = await h.open({
    answers: {
      GetStatus: async (args, shell) => {
        await shell.pushStatus({ online: true, signin: 'on' });
        return statusRecord({ page: shell.base, online: null, signin: '' });
      },
    },
  });
  await waitFor(async () => (await s.frameSrc()) === s.desk, { what: 'the service page' });
  assert.equal((await s.page.textContent('.pill')).trim(), 'Connected');
  await s.close();
});
