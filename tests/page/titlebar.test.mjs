// The title strip and the trust banner: what they show for a status, and what their buttons call.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import { startHarness, waitFor } from './harness.mjs';

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h?.stop(); });

const text = async (s, selector) => ((await s.page.textContent(selector)) || '').trim();
const visible = (s, selector) => s.page.isVisible(selector);
const dotStyle = (s) => s.page.$eval('.pill .dot', (d) => {
  const c = getComputedStyle(d);
  return { color: c.backgroundColor, animation: c.animationName };
});

test('the page file carries no script of its own', async () => {
  const page = await readFile(new URL('../../src/page/index.html', import.meta.url), 'utf8');
  assert.doesNotMatch(page, /<script/i);
  assert.doesNotMatch(page, /\son[a-z]+\s*=/i, 'no inline event handler attributes');
  assert.doesNotMatch(page, /javascript:/i);
  assert.match(page, /href="style\.css"/);
});

test('nothing that depends on the state shows before the page library starts', async () => {
  const page = await h.context.newPage();
  try {
    await page.goto(`${h.shell.origin}/`);
    for (const selector of ['.pill', '.focus', '.who', '.signout', '.trust', '.overlay.signin', '.overlay.offline', '.badge', '.lines']) {
      assert.equal(await page.isVisible(selector), false, selector);
    }
  } finally {
    await page.close();
  }
});

test('the pill follows the connection rule', async () => {
  const s = await h.open({ status: { signin: 'off', service: 'http://127.0.0.1:4321' } });
  assert.equal(await text(s, '.pill'), 'Connecting…');
  assert.equal(await s.page.getAttribute('.pill', 'title'), 'http://127.0.0.1:4321');
  const green = 'rgb(52, 199, 89)';
  const orange = 'rgb(255, 159, 10)';
  const rows = [
    { online: true, held: 3, label: 'Sending 3…', color: green },
    { online: true, held: 0, label: 'Connected', color: green },
    { online: false, held: 2, label: 'Offline · 2 held', color: orange },
    { online: false, held: 0, label: 'Offline', color: orange },
    { online: null, held: 7, label: 'Connecting…', pulsing: true },
    { online: true, held: 1, label: 'Sending 1…', color: green },
  ];
  for (const row of rows) {
    await s.pushStatus({ signin: 'off', online: row.online, held: row.held });
    // The label and the dot's style are waited for together: the style may follow a frame later.
    const want = row.pulsing ? { animation: 'pulse' } : { color: row.color, animation: 'none' };
    const matches = (dot) => Object.entries(want).every(([k, v]) => dot[k] === v);
    await waitFor(async () => (await text(s, '.pill')) === row.label && matches(await dotStyle(s)),
      { what: `${row.label} with its dot` });
  }
  await s.close();
});

test('clicking the pill opens the console', async () => {
  const s = await h.open();
  assert.equal(await visible(s, '.lines'), false);
  await s.page.click('.pill');
  await waitFor(() => visible(s, '.lines'), { what: 'the console list' });
  await s.close();
});

test('the focus text names the app, and the title when there is one', async () => {
  const s = await h.open({ status: { signin: 'off' } });
  assert.equal(await visible(s, '.focus'), false, 'hidden before the first focus');
  const rows = [
    [{ app: 'Files', title: 'report.pdf' }, 'Files — report.pdf'],
    [{ app: 'Terminal' }, 'Terminal'],
    [{ app: 'Editor', title: '' }, 'Editor'],
  ];
  for (const [current, expected] of rows) {
    await s.pushStatus({ signin: 'off', current });
    // The text, its tooltip and the showing change apart: wait for all three.
    await waitFor(async () => (await text(s, '.focus')) === expected
      && (await s.page.getAttribute('.focus', 'title')) === expected
      && (await visible(s, '.focus')), { what: expected });
  }
  await s.close();
});

test('while signed in, the name and Sign out show; Sign out calls SignOut', async () => {
  const s = await h.open({ status: { signin: 'on', who: 'Ada Lovelace' } });
  await waitFor(() => visible(s, '.who'), { what: 'the signed-in name' });
  assert.equal(await text(s, '.who'), 'Ada Lovelace');
  assert.equal(await s.page.getAttribute('.who', 'title'), 'Signed in');
  assert.equal(await text(s, '.signout'), 'Sign out');
  assert.equal(await s.page.getAttribute('.signout', 'title'), 'Sign this computer out of Lumetra');
  await s.page.click('.signout');
  await waitFor(() => s.count('SignOut') === 1, { what: 'SignOut' });
  assert.deepEqual(s.argsOf('SignOut'), [[]]);

  for (const signin of ['off', 'needed', 'waiting', '']) {
    await s.pushStatus({ signin, who: 'Ada Lovelace' });
    await waitFor(async () => !(await visible(s, '.who')) && !(await visible(s, '.signout')), { what: signin });
  }
  await s.close();
});

test('the reload and browser buttons carry their labels; ↗ calls OpenInBrowser', async () => {
  const s = await h.open({ status: { signin: 'off' } });
  assert.equal(await text(s, '.reload'), '⟳ Reload');
  assert.equal(await s.page.getAttribute('.reload', 'title'), 'Reload the page (Ctrl+R)');
  assert.equal(await text(s, '.browser'), '↗');
  assert.equal(await s.page.getAttribute('.browser', 'title'), 'Open in your browser (Shift+Ctrl+O)');
  await s.page.click('.browser');
  await waitFor(() => s.count('OpenInBrowser') === 1, { what: 'OpenInBrowser' });
  await s.close();
});

test('each platform has its own words: this computer and Ctrl here, this Mac and ⌘ on macOS', async () => {
  const rows = [
    { platform: '', computer: 'this computer', reload: 'Ctrl+R', browser: 'Shift+Ctrl+O',
      trust: 'Window titles need a desktop that tells Lumetra which window is in front; they stay on this computer and your own service.' },
    { platform: 'MacIntel', computer: 'this Mac', reload: '⌘R', browser: '⇧⌘O',
      trust: 'Window titles need macOS Accessibility access; they stay on this Mac and your own service.' },
  ];
  for (const row of rows) {
    const s = await h.open({ status: { signin: 'on', who: 'Ada', titles: false }, platform: row.platform });
    await waitFor(() => visible(s, '.trust'), { what: 'the banner' });
    assert.equal(await s.page.getAttribute('.signout', 'title'), `Sign ${row.computer} out of Lumetra`);
    assert.equal(await s.page.getAttribute('.reload', 'title'), `Reload the page (${row.reload})`);
    assert.equal(await s.page.getAttribute('.browser', 'title'), `Open in your browser (${row.browser})`);
    assert.ok((await text(s, '.trust p')).endsWith(row.trust), row.platform || 'here');
    await s.close();
  }
});

test('the trust banner shows while titles are off, until dismissed', async () => {
  const s = await h.open({ status: { signin: 'off', titles: true } });
  assert.equal(await visible(s, '.trust'), false);

  await s.pushStatus({ signin: 'off', titles: false });
  await waitFor(() => visible(s, '.trust'), { what: 'the banner' });
  assert.equal(await text(s, '.trust strong'), "See what's in each app?");
  assert.equal(await text(s, '.trust .allow'), 'Allow window titles…');
  assert.equal(await s.page.getAttribute('.trust .dismiss', 'title'), 'Not now');
  await s.page.click('.trust .allow');
  await waitFor(() => s.count('AllowTitles') === 1, { what: 'AllowTitles' });

  await s.pushStatus({ signin: 'off', titles: true });
  await waitFor(async () => !(await visible(s, '.trust')), { what: 'hidden with titles on' });
  await s.pushStatus({ signin: 'off', titles: false });
  await waitFor(() => visible(s, '.trust'), { what: 'the banner again' });

  await s.page.click('.trust .dismiss');
  await waitFor(async () => !(await visible(s, '.trust')), { what: 'dismissed' });
  await s.pushStatus({ signin: 'off', titles: true });
  await s.pushStatus({ signin: 'off', titles: false, held: 1 });
  await s.page.waitForTimeout(100);
  assert.equal(await visible(s, '.trust'), false, 'stays dismissed for the page\'s life');
  await s.close();
});
