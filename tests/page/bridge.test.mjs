// The message bridge between the shell's page and the service's page: which messages are
// heard, what each operation calls, and what goes back.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { DEVICE, sleep, startHarness, waitFor } from './harness.mjs';

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h?.stop(); });

const SETTLE = 200;

// A page signed off, whose service page has loaded and said hello.
async function ready(options = {}) {
  const s = await h.open({ status: { online: true, signin: 'off' }, ...options });
  await waitFor(() => s.count('SetPageTitle') === 1, { what: 'the hello' });
  return s;
}

const byOp = async (s, op) => (await s.received()).filter((m) => m.op === op);

test('messages from another origin, another window or without the envelope are ignored', async () => {
  const s = await ready();
  const allow = { lumetra: 'page', op: 'allowTitles' };
  const frame = await s.frame();

  // The frame's own window, showing a page of another origin.
  const q = encodeURIComponent(JSON.stringify(allow));
  await frame.goto(`${h.other.origin}/post?to=parent&m=${q}`);
  // Another window of the service's origin: a frame inside the service's page.
  await frame.goto(s.desk);
  await waitFor(() => s.count('SetPageTitle') === 2, { what: 'the second hello' });
  await frame.evaluate((src) => new Promise((resolve) => {
    const child = document.createElement('iframe');
    child.onload = resolve;
    child.src = src;
    document.body.append(child);
  }), `/post?to=top&m=${q}`);
  // The service's page, without the envelope value "page".
  for (const m of [{ op: 'allowTitles' }, { lumetra: 'shell', op: 'allowTitles' }, 'allowTitles', null]) {
    await s.fromService(m);
  }
  await sleep(SETTLE);
  assert.equal(s.count('AllowTitles'), 0);

  await s.fromService(allow);
  await waitFor(() => s.count('AllowTitles') === 1, { what: 'the accepted message' });
  await sleep(SETTLE);
  assert.equal(s.count('AllowTitles'), 1);
  assert.deepEqual(s.errors, []);
  await s.close();
});

test('title sets the window title, and "" when it has none', async () => {
  const s = await ready();
  assert.deepEqual(s.argsOf('SetPageTitle'), [['Desk']]);
  await s.fromService({ lumetra: 'page', op: 'title', title: 'Timeline' });
  await s.fromService({ lumetra: 'page', op: 'title' });
  await waitFor(() => s.count('SetPageTitle') === 3, { what: 'two more titles' });
  assert.deepEqual(s.argsOf('SetPageTitle').slice(1), [['Timeline'], ['']]);
  await s.close();
});

test('open hands the link to OpenMail; an unknown op does nothing', async () => {
  const s = await ready();
  await s.fromService({ lumetra: 'page', op: 'nothing', url: 'https://example.test/' });
  await s.fromService({ lumetra: 'page', op: 'open', url: 'mailto:ada@example.test' });
  await s.fromService({ lumetra: 'page', op: 'open' });
  await waitFor(() => s.count('OpenMail') === 2, { what: 'two opens' });
  assert.deepEqual(s.argsOf('OpenMail'), [['mailto:ada@example.test'], ['']]);
  assert.deepEqual(await s.received(), [], 'no answer goes back');
  await s.close();
});

test('the device state goes to the page when asked, on the device event and when titles change', async () => {
  let n = 0;
  const s = await ready({ answers: { GetDevice: () => ({ ...DEVICE, n: ++n }) } });
  await s.fromService({ lumetra: 'page', op: 'device' });
  await waitFor(async () => (await byOp(s, 'device')).length === 1, { what: 'the asked state' });
  await s.push('device');
  await waitFor(async () => (await byOp(s, 'device')).length === 2, { what: 'the pushed state' });

  await s.pushStatus({ online: true, signin: 'off', titles: true, held: 4 }); // titles unchanged
  await s.pushStatus({ online: true, signin: 'off', titles: false });
  await waitFor(async () => (await byOp(s, 'device')).length === 3, { what: 'the state after titles changed' });
  await sleep(SETTLE);
  const got = await byOp(s, 'device');
  assert.deepEqual(got.map((m) => m.state.n), [1, 2, 3]);
  assert.deepEqual(got[0], { op: 'device', lumetra: 'shell', state: { ...DEVICE, n: 1 } });
  assert.equal(s.count('GetDevice'), 3);
  await s.close();
});

test('allowTitles calls AllowTitles', async () => {
  const s = await ready();
  await s.fromService({ lumetra: 'page', op: 'allowTitles' });
  await waitFor(() => s.count('AllowTitles') === 1, { what: 'AllowTitles' });
  await s.close();
});

test('set calls the setting\'s operation with the value as a boolean and answers with the state', async () => {
  const s = await ready();
  const rows = [
    ['rememberWindow', false, 'SetRememberWindow', false],
    ['calendar', 1, 'SetCalendar', true],
    ['mail', '', 'SetMail', false],
    ['mail', 'false', 'SetMail', true],
    ['places', 'yes', 'SetPlaces', true],
    ['places', 0, 'SetPlaces', false],
    ['places', null, 'SetPlaces', false],
    ['places', undefined, 'SetPlaces', false],
    ['calendar', {}, 'SetCalendar', true],
    ['rememberWindow', -2.5, 'SetRememberWindow', true],
  ];
  let sent = 0;
  for (const [key, value, op, expected] of rows) {
    const m = { lumetra: 'page', op: 'set', key };
    if (value !== undefined) m.value = value;
    await s.fromService(m);
    sent++;
    await waitFor(async () => (await byOp(s, 'device')).length === sent, { what: `${key}=${JSON.stringify(value)}` });
    const call = s.calls.at(-1);
    assert.deepEqual([call.op, call.args], [op, [expected]], `${key}=${JSON.stringify(value)}`);
    const setting = { rememberWindow: 'rememberWindow', calendar: 'calendar', mail: 'mail', places: 'places' }[key];
    assert.equal((await byOp(s, 'device')).at(-1).state[setting], expected);
  }
  await s.close();
});

test('set with any other key calls nothing and gets no answer', async () => {
  const s = await ready();
  const before = s.calls.length;
  for (const key of ['titles', 'toString', '__proto__', undefined]) {
    await s.fromService({ lumetra: 'page', op: 'set', key, value: true });
  }
  await sleep(SETTLE);
  assert.equal(s.calls.length, before);
  assert.deepEqual(await s.received(), []);
  await s.close();
});

test('resetWindow calls ResetWindow and answers with the state', async () => {
  const s = await ready({ answers: { ResetWindow: () => ({ ...DEVICE, reset: true }) } });
  await s.fromService({ lumetra: 'page', op: 'resetWindow' });
  await waitFor(async () => (await byOp(s, 'device')).length === 1, { what: 'the state' });
  assert.equal(s.count('ResetWindow'), 1);
  assert.equal((await byOp(s, 'device'))[0].state.reset, true);
  await s.close();
});

test('save hands three texts to SaveFile and answers with saved', async () => {
  const too = "It's too big to save as a file here; use Download.";
  const s = await ready({
    answers: {
      SaveFile: ([folder, name]) => (name === 'big.csv' ? { problem: too } : { path: `/home/u/${folder}/${name}` }),
    },
  });
  await s.fromService({ lumetra: 'page', op: 'save', folder: 'Reports', name: 'a.md', content: '# A', ref: 7 });
  await waitFor(async () => (await byOp(s, 'saved')).length === 1, { what: 'the first reply' });
  await s.fromService({ lumetra: 'page', op: 'save', name: 'b.txt', content: 0 });
  await waitFor(async () => (await byOp(s, 'saved')).length === 2, { what: 'the second reply' });
  await s.fromService({ lumetra: 'page', op: 'save', folder: false, name: 'big.csv', content: 'x', ref: { id: 'r' } });
  await waitFor(async () => (await byOp(s, 'saved')).length === 3, { what: 'the third reply' });

  assert.deepEqual(s.argsOf('SaveFile'), [['Reports', 'a.md', '# A'], ['', 'b.txt', ''], ['', 'big.csv', 'x']]);
  const replies = await byOp(s, 'saved');
  assert.deepEqual(replies[0], { op: 'saved', lumetra: 'shell', ref: 7, path: '/home/u/Reports/a.md', problem: '' });
  assert.deepEqual(replies[1], { op: 'saved', lumetra: 'shell', path: '/home/u//b.txt', problem: '' });
  assert.equal('ref' in replies[1], false, 'no ref without a ref');
  assert.deepEqual(replies[2], { op: 'saved', lumetra: 'shell', ref: { id: 'r' }, path: '', problem: too });
  await s.close();
});

test('two saves at once are answered in the order they finish', async () => {
  const waiting = [];
  const s = await ready({
    answers: { SaveFile: ([, name]) => new Promise((resolve) => waiting.push({ name, resolve })) },
  });
  await s.fromService({ lumetra: 'page', op: 'save', name: 'first.txt', content: '1', ref: 'first' });
  await s.fromService({ lumetra: 'page', op: 'save', name: 'second.txt', content: '2', ref: 'second' });
  await waitFor(() => waiting.length === 2, { what: 'both saves under way' });
  waiting[1].resolve({ path: '/home/u/second.txt' });
  await waitFor(async () => (await byOp(s, 'saved')).length === 1, { what: 'the second save\'s reply' });
  waiting[0].resolve({ path: '/home/u/first.txt' });
  await waitFor(async () => (await byOp(s, 'saved')).length === 2, { what: 'both replies' });
  const replies = await byOp(s, 'saved');
  assert.deepEqual(replies.map((r) => [r.ref, r.path]), [['second', '/home/u/second.txt'], ['first', '/home/u/first.txt']]);
  await s.close();
});

test('a save whose call fails still gets an answer', async () => {
  const s = await ready({ answers: { SaveFile: () => { throw new Error('the window is closing'); } } });
  await s.fromService({ lumetra: 'page', op: 'save', name: 'a.txt', content: 'a', ref: 1 });
  await waitFor(async () => (await byOp(s, 'saved')).length === 1, { what: 'the reply' });
  const [reply] = await byOp(s, 'saved');
  assert.equal(reply.ref, 1);
  assert.equal(reply.path, '');
  assert.notEqual(reply.problem, '');
  await s.close();
});

test('messages go only to a page of the service\'s origin', async () => {
  const s = await ready();
  const frame = await s.frame();
  await frame.goto(`${h.other.origin}/post?to=parent&m=null`);
  await s.push('device');
  await waitFor(() => s.count('GetDevice') === 1, { what: 'GetDevice' });
  await s.page.keyboard.press('Control+k');
  await sleep(SETTLE);
  assert.deepEqual(await frame.evaluate(() => window.received), []);
  await s.close();
});

test('on macOS only Command+K sends jump', async () => {
  const s = await ready({ platform: 'MacIntel' });
  assert.equal(await s.data('d.isMac'), true);
  await s.page.evaluate(() => {
    window.prevented = [];
    window.addEventListener('keydown', (e) => { if (e.key === 'k') window.prevented.push(e.defaultPrevented); });
  });
  await s.page.click('.name');
  await s.page.keyboard.press('Control+k');
  await s.page.keyboard.press('Meta+k');
  // Each key was handled, or not, as it was pressed.
  assert.deepEqual(await s.page.evaluate(() => window.prevented), [false, true]);
  await waitFor(async () => (await byOp(s, 'jump')).length === 1, { what: 'the jump' });
  await s.close();
});

test('Ctrl+K or Command+K in the shell\'s page sends jump; inside the frame it does not', async () => {
  const s = await ready();
  await s.page.evaluate(() => {
    window.prevented = [];
    window.addEventListener('keydown', (e) => { if (e.key === 'k') window.prevented.push(e.defaultPrevented); });
  });
  await s.page.click('.name');
  await s.page.keyboard.press('Control+k');
  await s.page.keyboard.press('Meta+k');
  await s.page.keyboard.press('k');
  await waitFor(async () => (await byOp(s, 'jump')).length === 2, { what: 'two jumps' });
  assert.deepEqual(await s.page.evaluate(() => window.prevented), [true, true, false]);
  assert.deepEqual((await byOp(s, 'jump'))[0], { op: 'jump', lumetra: 'shell' });

  await s.page.click('iframe.frame');
  await s.page.keyboard.press('Control+k');
  await sleep(SETTLE);
  assert.equal((await byOp(s, 'jump')).length, 2);
  await s.close();
});
