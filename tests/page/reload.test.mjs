// Reloading the frame: on the service's return, on signing in, on request, and by the
// load watchdog when the service's page never says hello.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { sleep, startHarness, waitFor } from './harness.mjs';

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h?.stop(); });

const SETTLE = 300; // long enough for a reload (50 ms gap) to reach the server

const notes = (s) => s.argsOf('Note').map(([t]) => t);
const tryNote = (n) => `The page didn't load; trying again (${n}).`;

test('the frame reloads when the service comes back, not when it is first seen', async () => {
  const s = await h.open({ status: { online: null, signin: 'off' } });
  await waitFor(() => s.deskHits() === 1, { what: 'the first load' });
  const steps = [
    [{ online: true }, 1], // first result: no reload
    [{ online: true, held: 2 }, 1],
    [{ online: false }, 1],
    [{ online: false, held: 3 }, 1],
    [{ online: true }, 2], // back: one reload
    [{ online: true, held: 0 }, 2],
    [{ online: null }, 2],
    [{ online: true }, 2], // from null again: none
  ];
  for (const [fields, hits] of steps) {
    await s.pushStatus({ signin: 'off', ...fields });
    await waitFor(() => s.deskHits() === hits, { what: `${JSON.stringify(fields)} -> ${hits} loads` });
    await sleep(SETTLE);
    assert.equal(s.deskHits(), hits, JSON.stringify(fields));
  }
  await s.close();
});

test('a reload blanks the frame, then shows the page again', async () => {
  const s = await h.open({ status: { online: false, signin: 'on' } });
  await waitFor(() => s.navigations.includes(s.desk), { what: 'the first load' });
  s.navigations.length = 0;
  await s.pushStatus({ online: true, signin: 'on' });
  await waitFor(() => s.deskHits() === 2, { what: 'the reload' });
  await waitFor(() => s.navigations.at(-1) === s.desk, { what: 'the page again' });
  assert.deepEqual(s.navigations, ['about:blank', s.desk]);
  await s.close();
});

test('signing in reloads the frame; the first sign-in state at start does not', async () => {
  // From undecided to on: the frame loads once, without a reload.
  const first = await h.open({ status: { online: true, signin: '' } });
  await first.pushStatus({ online: true, signin: 'on' });
  await waitFor(() => first.deskHits() === 1, { what: 'the load' });
  await sleep(SETTLE);
  assert.equal(first.deskHits(), 1);
  await first.close();

  // From off to on: the page already shown is loaded again.
  const off = await h.open({ status: { online: true, signin: 'off' } });
  await waitFor(() => off.deskHits() === 1, { what: 'the first load' });
  await off.pushStatus({ online: true, signin: 'on' });
  await waitFor(() => off.deskHits() === 2, { what: 'the reload' });
  await sleep(SETTLE);
  assert.equal(off.deskHits(), 2);
  await off.close();
});

test('a reload after signing in is watched; the first load after an undecided start is not', async () => {
  const base = 80;
  for (const [from, watched] of [['waiting', true], ['needed', true], ['', false]]) {
    const s = await h.open({ status: { online: true, signin: from }, quiet: true, watchdogMs: base });
    // The watchdog of start-up fires while undecided or signing in, and does nothing.
    await waitFor(() => s.data('d.watchdog === null'), { what: 'the first period' });
    assert.equal(s.count('Note'), 0, from);
    await s.pushStatus({ online: true, signin: 'on' });
    await waitFor(() => s.deskHits() >= 1, { what: 'the load' });
    if (watched) {
      await waitFor(() => s.count('Note') > 0, { what: `a watched reload from "${from}"` });
    } else {
      await sleep(base * 4);
      assert.equal(s.count('Note'), 0, 'from ""');
    }
    await s.close();
  }
});

test('the reload event and the Reload button reload the frame', async () => {
  const s = await h.open({ status: { online: true, signin: 'off' } });
  await waitFor(() => s.deskHits() === 1, { what: 'the first load' });
  await s.push('reload');
  await waitFor(() => s.deskHits() === 2, { what: 'the event\'s reload' });
  await s.page.click('.reload');
  await waitFor(() => s.deskHits() === 3, { what: 'the button\'s reload' });
  await s.close();
});

test('while signing in, reloading does nothing', async () => {
  for (const signin of ['needed', 'waiting', '']) {
    const s = await h.open({ status: { online: true, signin } });
    s.navigations.length = 0;
    await s.push('reload');
    await s.page.click('.reload', { force: true });
    await sleep(SETTLE);
    assert.deepEqual(s.navigations, [], signin);
    assert.equal(await s.frameSrc(), 'about:blank', signin);
    await s.close();
  }
});

test('the watchdog reloads a silent page four times, with a warning each time', async () => {
  const base = 100;
  const s = await h.open({ status: { online: true, signin: 'off' }, quiet: true, watchdogMs: base });
  await waitFor(() => s.count('Note') === 4, { what: 'four tries', timeout: 10000 });
  assert.deepEqual(notes(s), [1, 2, 3, 4].map(tryNote));
  // Each wait is one period longer than the one before: 1, 2, 3 and 4 periods.
  const times = s.calls.filter((c) => c.op === 'Note').map((c) => c.at);
  for (let i = 1; i < times.length; i++) {
    const gap = times[i] - times[i - 1];
    assert.ok(gap >= base * (i + 1) - 5, `try ${i + 1} came ${gap} ms after the one before`);
  }
  await waitFor(() => s.deskHits() === 5, { what: 'four reloads' });
  await sleep(base * 7);
  assert.equal(s.count('Note'), 4, 'no fifth try');
  assert.equal(s.deskHits(), 5);

  // Later reloads are not watched either, until the page says hello.
  await s.push('reload');
  await sleep(base * 3);
  assert.equal(s.count('Note'), 4);

  await s.fromService({ lumetra: 'page', op: 'title', title: 'Desk' });
  await waitFor(() => s.count('SetPageTitle') === 1, { what: 'the hello' });
  await s.push('reload');
  await waitFor(() => s.count('Note') === 5, { what: 'a new first try' });
  assert.equal(notes(s)[4], tryNote(1));
  await s.close();
});

test('a page that says hello in time is not reloaded', async () => {
  const base = 1000;
  const s = await h.open({ status: { online: true, signin: 'on' }, watchdogMs: base });
  await waitFor(() => s.count('SetPageTitle') === 1, { what: 'the hello' });
  assert.deepEqual(s.argsOf('SetPageTitle'), [['Desk']]);
  await sleep(base * 1.5);
  assert.equal(s.count('Note'), 0);
  assert.equal(s.deskHits(), 1);
  await s.close();
});

test('the watchdog stays silent while signing in', async () => {
  const base = 400;
  for (const signin of ['needed', 'waiting', '']) {
    const s = await h.open({ status: { online: true, signin: 'off' }, quiet: true, watchdogMs: base });
    await waitFor(() => s.count('Note') === 1, { what: 'the first try' });
    await s.pushStatus({ online: true, signin }); // the second try is two periods away
    await waitFor(() => s.data('d.watchdog === null'), { what: 'the second period', timeout: base * 6 });
    await sleep(base);
    assert.equal(s.count('Note'), 1, signin);
    await s.close();
  }
});
