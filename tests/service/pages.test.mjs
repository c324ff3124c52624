// The service's pages in the frame of the real window page (src/page), driven in
// Chromium: the hello, the device state, the switches, resetting the window, saving a
// note, the desk's live list and the timeline. The service is the real program.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { after, before, test } from 'node:test';
import { DEVICE, startHarness, waitFor } from '../page/harness.mjs';

const program = process.env.LUMETRA_SERVICE_BIN;
let h;
let service;
let url;

before(async () => {
  assert.ok(program, 'LUMETRA_SERVICE_BIN names the service program');
  service = spawn(program, ['--memory', '--test'], { stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  service.stdout.setEncoding('utf8');
  service.stdout.on('data', (chunk) => { out += chunk; });
  url = await waitFor(() => (out.match(/listening on (http:\S+)/) || [])[1], { what: 'the service' });
  h = await startHarness();
});

after(async () => {
  await h?.stop();
  if (service && service.exitCode === null) {
    service.kill('SIGTERM');
    await once(service, 'exit');
  }
});

const device = { ...DEVICE, device: 'desk-mac', mailNote: 'Mail: 3 messages since Tue 4 Mar 09:05, 1 new.' };

function moment(title, at) {
  return {
    at, device: 'desk-mac', endedAt: at, happened: 'focus', source: 'shell',
    focus: { at, app: 'XTerm', title },
  };
}

async function upload(m) {
  const r = await fetch(`${url}/api/moments`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(m),
  });
  assert.equal(r.status, 201);
}

// The window page with the service's pages in its frame, signed off and online.
async function framed(path) {
  const s = await h.open({
    status: { online: true, signin: 'off', page: url },
    answers: {
      GetDevice: () => device,
      SetCalendar: ([on]) => ({ ...device, calendar: on, calendarAccess: 'granted' }),
      ResetWindow: () => device,
    },
  });
  const frame = await s.frame(url);
  if (path !== '/desk') await frame.goto(`${url}${path}`);
  return { s, frame };
}

test('each page says hello with its title and asks for the device state', async () => {
  for (const [path, title] of [['/desk', 'Desk'], ['/timeline', 'Timeline'], ['/settings', 'Settings']]) {
    const { s, frame } = await framed(path);
    await waitFor(() => s.argsOf('SetPageTitle').some(([t]) => t === title), { what: `${title}'s hello` });
    await waitFor(() => s.count('GetDevice') >= 1, { what: 'the question for the device state' });
    if (path !== '/timeline') {
      await waitFor(async () => (await frame.textContent('#device')) === 'desk-mac', { what: 'the device name' });
    }
    assert.deepEqual(s.errors, []);
    await s.close();
  }
});

test('settings show the device state, switch through "set" and reset the window', async () => {
  const { s, frame } = await framed('/settings');
  await waitFor(async () => !(await frame.isDisabled('#calendar')), { what: 'the switches' });
  assert.equal(await frame.isChecked('#rememberWindow'), true);
  assert.equal(await frame.isChecked('#calendar'), false);
  assert.equal(await frame.textContent('#mailNote'), device.mailNote);
  assert.equal(await frame.isHidden('.outside'), true);

  await frame.click('#calendar');
  await waitFor(() => s.count('SetCalendar') === 1, { what: 'the calendar switch' });
  assert.deepEqual(s.argsOf('SetCalendar'), [[true]]);
  // The shell answers with the new state, which the page shows.
  await waitFor(async () => (await frame.textContent('#calendarAccess')) === 'Access: allowed', { what: 'the access' });
  assert.equal(await frame.isChecked('#calendar'), true);

  await frame.click('#resetWindow');
  await waitFor(() => s.count('ResetWindow') === 1, { what: 'the reset' });
  await s.close();
});

test('a note is saved as a Markdown file through the shell and the answer is shown', async () => {
  const { s, frame } = await framed('/settings');
  await waitFor(async () => (await frame.inputValue('#folder')) === '~/Documents/Lumetra', { what: 'the folder' });
  await waitFor(async () => !(await frame.isDisabled('#calendar')), { what: 'the shell\'s first answer' });
  await frame.fill('#name', 'plan.md');
  await frame.fill('#content', '# Plan\n\n- one\n');
  await frame.click('#save');
  await waitFor(() => s.count('SaveFile') === 1, { what: 'the save' });
  assert.deepEqual(s.argsOf('SaveFile'), [['~/Documents/Lumetra', 'plan.md', '# Plan\n\n- one\n']]);
  await waitFor(async () => (await frame.textContent('#saved')) === 'Saved to /home/user/Documents/Lumetra/plan.md',
    { what: 'the saved answer' });
  await s.close();
});

test('the desk lists the latest moments and shows new ones as they arrive', async () => {
  await upload(moment('earlier', '2026-03-04T09:00:00Z'));
  const { s, frame } = await framed('/desk');
  await waitFor(async () => (await frame.textContent('#moments')).includes('earlier'), { what: 'the list' });
  await waitFor(async () => (await frame.textContent('#live')) === 'Live', { what: 'the live stream' });
  await upload(moment('just now', '2026-03-04T09:01:00Z'));
  await waitFor(async () => (await frame.textContent('#moments li:first-child')).includes('just now'),
    { what: 'the new moment at the top' });
  assert.deepEqual(s.errors, []);
  await s.close();
});

test('outside the shell the settings page says where its switches live', async () => {
  const page = await h.context.newPage();
  await page.goto(`${url}/settings`);
  assert.equal(await page.isVisible('.outside'), true);
  assert.equal(await page.isDisabled('#calendar'), true);
  await page.click('#save');
  assert.match(await page.textContent('#saved'), /open this page there/);
  await page.close();
});
