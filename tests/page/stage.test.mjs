// The stage: which overlay covers the frame, and what address the frame shows, by status.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startHarness, waitFor } from './harness.mjs';

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h?.stop(); });

const text = async (s, selector) => ((await s.page.textContent(selector)) || '').trim();

async function shown(s) {
  const names = { needed: '.overlay.signin .card.needed', waiting: '.overlay.signin .card.waiting', offline: '.overlay.offline' };
  const out = [];
  for (const [name, selector] of Object.entries(names)) {
    if (await s.page.isVisible(selector)) out.push(name);
  }
  return out.join(',');
}

test('overlays follow the connection and the sign-in state', async () => {
  const s = await h.open();
  assert.equal(await shown(s), '', 'nothing at start');
  const rows = [
    [{ online: null, signin: 'needed' }, 'needed'],
    [{ online: true, signin: 'needed' }, 'needed'],
    [{ online: true, signin: 'waiting', code: 'ABCD-EFGH' }, 'waiting'],
    [{ online: null, signin: 'waiting' }, 'waiting'],
    [{ online: false, signin: 'needed' }, 'offline'],
    [{ online: false, signin: 'waiting' }, 'offline'],
    [{ online: false, signin: 'on' }, 'offline'],
    [{ online: false, signin: '' }, 'offline'],
    [{ online: true, signin: 'on' }, ''],
    [{ online: true, signin: 'off' }, ''],
    [{ online: true, signin: '' }, ''],
  ];
  for (const [fields, expected] of rows) {
    await s.pushStatus(fields);
    await waitFor(async () => (await shown(s)) === expected, { what: `${JSON.stringify(fields)} -> ${expected}` });
  }
  await s.close();
});

test('the sign-in card asks to sign in, with the last problem', async () => {
  const s = await h.open({ status: { online: true, signin: 'needed' } });
  await waitFor(() => s.page.isVisible('.card.needed'), { what: 'the card' });
  assert.equal(await text(s, '.card.needed h1'), 'Sign in to Lumetra');
  assert.equal(await text(s, '.card.needed .small'), 'Until then, what this computer observes is held here, not sent.');
  assert.equal(await s.page.isVisible('.card.needed .problem'), false);

  await s.pushStatus({ online: true, signin: 'needed', problem: 'the code expired' });
  await waitFor(() => s.page.isVisible('.card.needed .problem'), { what: 'the problem' });
  assert.equal(await text(s, '.card.needed .problem'), 'the code expired.');
  assert.equal(await s.page.$eval('.card.needed .problem', (e) => getComputedStyle(e).color), 'rgb(255, 159, 10)');

  assert.equal(await text(s, '.card.needed button'), 'Sign in…');
  await s.page.click('.card.needed button');
  await waitFor(() => s.count('SignIn') === 1, { what: 'SignIn' });
  await s.close();
});

test('the code card shows the code and its two buttons', async () => {
  const s = await h.open({ status: { online: true, signin: 'waiting', code: 'KQ4T-9ZXR' } });
  await waitFor(() => s.page.isVisible('.card.waiting'), { what: 'the card' });
  assert.equal(await text(s, '.card.waiting h1'), 'Allow this computer');
  assert.equal(await text(s, '.card.waiting .code'), 'KQ4T-9ZXR');
  assert.match(await text(s, '.card.waiting'), /Lumetra is open in your browser\. Type this code there, then choose Allow:/);
  assert.equal(await text(s, '.card.waiting .small'), 'Waiting for you… The code lasts 10 minutes.');
  await s.page.click('text=Open the page again');
  await s.page.click('.card.waiting >> text=Cancel');
  await waitFor(() => s.count('OpenSignInPage') === 1 && s.count('CancelSignIn') === 1, { what: 'both calls' });
  await s.close();
});

test('the offline panel names the service', async () => {
  const s = await h.open({ status: { online: false, signin: 'off', service: 'http://127.0.0.1:8080' } });
  await waitFor(() => s.page.isVisible('.overlay.offline'), { what: 'the panel' });
  assert.equal(await text(s, '.overlay.offline h1'), "The service isn't reachable.");
  assert.match(await text(s, '.overlay.offline'), /Start it \(bash scripts\/run\.sh in its repository\)/);
  assert.equal(await text(s, '.overlay.offline .address'), 'http://127.0.0.1:8080');
  assert.equal(await s.frameSrc(), s.desk, 'the frame behind it keeps its page');
  await s.close();
});

test('the frame shows the service only while the sign-in state is on or off', async () => {
  const s = await h.open({ status: { online: true, signin: '' } });
  assert.equal(await s.frameSrc(), 'about:blank');
  const rows = [
    ['needed', 'about:blank'],
    ['off', s.desk],
    ['waiting', 'about:blank'],
    ['on', s.desk],
    ['needed', 'about:blank'], // signed out
  ];
  for (const [signin, src] of rows) {
    await s.pushStatus({ online: true, signin });
    await waitFor(async () => (await s.frameSrc()) === src, { what: `${signin} -> ${src}` });
  }
  await s.close();
});

test('the frame address comes from the relay, else the service', async () => {
  const relay = await h.open({ status: { signin: 'off' } });
  assert.equal(await relay.frameSrc(), relay.desk);
  await relay.close();

  const service = `${h.service.origin}/direct`;
  const s = await h.open({ status: { signin: 'off', page: '', service } });
  assert.equal(await s.frameSrc(), `${service}/desk`);
  await waitFor(() => s.count('SetPageTitle') === 1, { what: 'the hello of the service page' });
  await s.close();
});

test('a status change that keeps the frame\'s choice leaves the frame where it went', async () => {
  const s = await h.open({ status: { online: true, signin: 'on' } });
  const frame = await s.frame();
  await frame.goto(`${s.base}/timeline`);
  for (const held of [1, 2, 3]) await s.pushStatus({ online: true, signin: 'on', held });
  await s.page.waitForTimeout(150);
  assert.equal(frame.url(), `${s.base}/timeline`);
  assert.equal(s.deskHits(), 1);
  await s.close();
});
