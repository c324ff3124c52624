// The console: its lines, the limit of 200, the unseen badge and opening and closing.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { sleep, startHarness, waitFor } from './harness.mjs';

let h;
before(async () => { h = await startHarness(); });
after(async () => { await h?.stop(); });

const AT = '2025-03-04T09:05:07.123+01:00';
const line = (text, level = 'info', at = AT) => ({ at, level, text });
const texts = (s) => s.page.$$eval('.lines li .text', (els) => els.map((e) => e.textContent));
const badge = async (s) => ((await s.page.isVisible('.badge')) ? (await s.page.textContent('.badge')).trim() : '');

test('the lines at start show with their time, and their level\'s colour', async () => {
  const s = await h.open({ lines: [line('One.'), line('Two.', 'warn'), line('Three.', 'error')] });
  assert.equal(await s.page.isVisible('.lines'), false, 'closed at start');
  assert.equal((await s.page.textContent('.chevron')).trim(), '▸');
  assert.equal((await s.page.textContent('.console-name')).trim(), 'Console');
  await s.page.click('.console-bar');
  await waitFor(() => s.page.isVisible('.lines'), { what: 'the list' });
  assert.equal((await s.page.textContent('.chevron')).trim(), '▾');
  assert.deepEqual(await texts(s), ['One.', 'Two.', 'Three.']);

  const expected = new Date(AT).toLocaleTimeString('en-US', { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  const times = await s.page.$$eval('.lines li time', (els) => els.map((e) => e.textContent));
  assert.deepEqual(times, [expected, expected, expected]);
  assert.match(expected, /\d\d:\d\d:\d\d/);

  const colours = await s.page.$$eval('.lines li .text', (els) => els.map((e) => getComputedStyle(e).color));
  assert.notEqual(colours[0], 'rgb(255, 159, 10)');
  assert.deepEqual(colours.slice(1), ['rgb(255, 159, 10)', 'rgb(255, 69, 58)']);

  await s.page.click('.console-bar');
  await waitFor(async () => !(await s.page.isVisible('.lines')), { what: 'closed again' });
  await s.close();
});

test('the 201st line pushes out the first', async () => {
  const lines = Array.from({ length: 200 }, (_, i) => line(`Line ${i + 1}.`));
  const s = await h.open({ lines });
  await s.page.click('.console-bar');
  await waitFor(async () => (await texts(s)).length === 200, { what: '200 lines' });
  await s.push('console', line('Line 201.'));
  await waitFor(async () => (await texts(s)).at(-1) === 'Line 201.', { what: 'the new line' });
  const shown = await texts(s);
  assert.equal(shown.length, 200);
  assert.equal(shown[0], 'Line 2.');
  // The list is scrolled to its end.
  await waitFor(() => s.page.$eval('.lines', (l) => l.scrollHeight - l.scrollTop - l.clientHeight < 2),
    { what: 'scrolled to the end' });
  await s.close();
});

test('warnings and errors that arrive while the console is closed are counted', async () => {
  const s = await h.open();
  await s.push('console', line('Fine.'));
  await sleep(50);
  assert.equal(await badge(s), '', 'info lines are not counted');
  await s.push('console', line('Hmm.', 'warn'));
  await s.push('console', line('Bad.', 'error'));
  await waitFor(async () => (await badge(s)) === '2', { what: 'badge 2' });
  assert.equal(await s.page.$eval('.badge', (b) => getComputedStyle(b).backgroundColor), 'rgb(255, 159, 10)');

  // The pill opens the console without clearing the count; the badge hides while open.
  await s.page.click('.pill');
  await waitFor(async () => (await badge(s)) === '', { what: 'badge hidden while open' });
  await s.push('console', line('Seen.', 'warn'));
  await s.page.click('.console-bar'); // closes
  await waitFor(async () => (await badge(s)) === '2', { what: 'the old count again' });

  // Opening with the bar clears it.
  await s.page.click('.console-bar');
  await s.page.click('.console-bar');
  await waitFor(async () => !(await s.page.isVisible('.lines')), { what: 'closed' });
  assert.equal(await badge(s), '');
  await s.push('console', line('Again.', 'error'));
  await waitFor(async () => (await badge(s)) === '1', { what: 'badge 1' });
  await s.close();
});
