// End to end: the shell against the local service, under Xvfb and openbox, with three
// ordinary client windows.
//
//   node tests/e2e/e2e.mjs --shell build/src/lumetra --service build/src/service/lumetra-service --out DIR
//
// The service runs with sign-in on; the shell finds a stand-in xdg-open first on its PATH
// that plays the person in the browser. The test signs the shell in through its menu,
// activates the windows in a known order and checks what reaches the service's database:
// the order, the applications, the titles, the times and the bearer token. It stops the
// service while the switching goes on and checks that every held moment arrives once, in
// order, after it returns; it makes the upload fail, refuse and hang on purpose; and it
// signs out through the menu. Screenshots of the window go into DIR.
// Exit status 77 (skipped) when something it needs is missing.
import assert from 'node:assert/strict';
import { execFile, spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { appendFileSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const SKIP = 77;
const here = dirname(fileURLToPath(import.meta.url));
const started = Date.now();

// ---------------------------------------------------------------- arguments and checks

const opts = {};
for (let i = 2; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

function skip(why) {
  console.log(`SKIPPED: ${why}`);
  process.exit(SKIP);
}

if (!process.env.DISPLAY) skip('there is no X display; run it inside scripts/with-session.sh');
for (const tool of ['xdotool', 'xterm', 'import']) {
  if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) skip(`${tool} isn't installed (scripts/install-deps.sh)`);
}
for (const name of ['shell', 'service', 'out']) {
  if (!opts[name]) {
    console.error(`usage: e2e.mjs --shell PROGRAM --service PROGRAM --out DIR (no --${name})`);
    process.exit(2);
  }
}
if (!existsSync(opts.shell)) skip(`the shell isn't built (${opts.shell})`);

mkdirSync(opts.out, { recursive: true });
const work = mkdtempSync(join(tmpdir(), 'lumetra-e2e-'));
const home = join(work, 'home');
const bin = join(work, 'bin');
mkdirSync(home);
mkdirSync(bin);
copyFileSync(join(here, 'xdg-open'), join(bin, 'xdg-open'));
spawnSync('chmod', ['+x', join(bin, 'xdg-open')]);
// The same stand-in is the desktop's default browser, named the way desktops name it.
mkdirSync(join(home, '.local/share/applications'), { recursive: true });
writeFileSync(join(home, '.local/share/applications/lumetra-e2e-browser.desktop'),
  `[Desktop Entry]\nType=Application\nName=E2E Browser\nExec=${join(bin, 'xdg-open')} %u\n` +
  'MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\nNoDisplay=true\n');
mkdirSync(join(home, '.config'), { recursive: true });
writeFileSync(join(home, '.config/mimeapps.list'), '[Default Applications]\n' +
  ['http', 'https', 'mailto'].map((s) => `x-scheme-handler/${s}=lumetra-e2e-browser.desktop\n`).join(''));
const opened = join(work, 'opened.txt');
writeFileSync(opened, '');
const shellLog = join(opts.out, 'shell.log');
const serviceLog = join(opts.out, 'service.log');
writeFileSync(shellLog, '');
writeFileSync(serviceLog, '');

const children = [];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const seconds = () => ((Date.now() - started) / 1000).toFixed(1);
const say = (text) => console.log(`[${seconds()}s] ${text}`);

function run(cmd, args) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { timeout: 15000 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${cmd} ${args.join(' ')}: ${err.message} ${stderr}`));
      else resolve(stdout.trim());
    });
  });
}
const xdo = (...args) => run('xdotool', args);

async function waitFor(check, what, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${timeout / 1000}s waiting for ${what}`);
    await sleep(100);
  }
}

// ---------------------------------------------------------------- the service

const data = join(work, 'service');
let service = null;
let url = '';
let port = 0;

async function startService() {
  const p = spawn(opts.service, ['--port', String(port), '--data', data, '--signin', 'on', '--test',
    '--poll-interval', '1', '--name', 'E2E Person', '--email', 'e2e@localhost'], { stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(p);
  let out = '';
  p.stdout.setEncoding('utf8');
  p.stdout.on('data', (c) => { out += c; });
  p.stderr.on('data', (c) => appendFileSync(serviceLog, c));
  const found = await waitFor(() => out.match(/listening on (http:\/\/127\.0\.0\.1:(\d+))/), 'the service to listen');
  url = found[1];
  port = Number(found[2]);
  service = p;
}

// Stops the service as its owner would; it ends cleanly (under the address sanitizer, also
// without a leak).
async function stopService() {
  const p = service;
  service = null;
  p.kill('SIGTERM');
  if (p.exitCode === null && p.signalCode === null) {
    const ended = await Promise.race([once(p, 'exit').then(() => true), sleep(15000).then(() => false)]);
    assert.ok(ended, 'the service didn\'t end within 15s of SIGTERM');
  }
  assert.equal(p.exitCode, 0, `the service ended with ${p.exitCode ?? p.signalCode}; its log is ${serviceLog}`);
}

async function api(path, init) {
  const r = await fetch(url + path, { ...init, signal: AbortSignal.timeout(10000) });
  const body = await r.json();
  if (!r.ok) throw new Error(`${path} answered ${r.status}`);
  return body;
}
const misbehave = (change) => api('/test/misbehave', {
  method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(change),
});
const stored = () => api('/test/moments');
const attempts = () => api('/test/attempts');

// ---------------------------------------------------------------- windows

// Three ordinary windows with known classes and titles. Their titles never change: no
// shell runs in them.
const windows = [
  { key: 'A', cls: 'LumetraE2eAlpha', title: 'Alpha notes' },
  { key: 'B', cls: 'LumetraE2eBravo', title: 'Bravo — build log' },
  { key: 'C', cls: 'LumetraE2eCharlie', title: 'Charlie mail' },
];
const byKey = Object.fromEntries(windows.map((w) => [w.key, w]));

async function openWindows() {
  let x = 40;
  for (const w of windows) {
    const p = spawn('xterm', ['-name', w.cls.toLowerCase(), '-class', w.cls, '-T', w.title, '-geometry', `60x12+${x}+60`,
      '-xrm', 'XTerm*allowTitleOps: false', '-e', 'sleep', '3600'], { stdio: 'ignore' });
    children.push(p);
    x += 420;
    w.id = (await xdo('search', '--sync', '--onlyvisible', '--class', w.cls)).split('\n')[0];
  }
}

// Brings one window to the front and notes when; `hold` gives the observer time to settle.
const shown = [];
async function activate(key, hold = 3000) {
  const w = byKey[key];
  await xdo('windowactivate', '--sync', w.id);
  shown.push({ key, at: Date.now() });
  await sleep(hold);
}

// ---------------------------------------------------------------- the shell

let shell = null;
let shellWindow = '';
let shellText = '';

function startShell() {
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_DATA_HOME: join(home, '.local/share'),
    // No desktop that xdg-open would know: the browser is found as GTK finds it.
    XDG_CURRENT_DESKTOP: '',
    DESKTOP_SESSION: '',
    LUMETRA_URL: url,
    PATH: `${bin}:${process.env.PATH}`,
    E2E_OPENED: opened,
    E2E_SHELL_LOG: shellLog,
  };
  shell = spawn(opts.shell, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  children.push(shell);
  shell.stderr.setEncoding('utf8');
  shell.stderr.on('data', (c) => {
    shellText += c;
    appendFileSync(shellLog, c);
  });
}

const consoleLines = () => [...shellText.matchAll(/msg=console level=\w+ text="((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]);
const waitConsole = (re, what, timeout) => waitFor(() => consoleLines().find((l) => re.test(l)), what, timeout);

// The shell's visible windows: its own, and its menu while that is open.
async function shellWindows() {
  try {
    return (await xdo('search', '--onlyvisible', '--pid', String(shell.pid))).split('\n').filter(Boolean);
  } catch {
    return [];  // xdotool fails when it finds none
  }
}

// Opens the shell's "Lumetra" menu from the keyboard, waits for it to show, and chooses
// its `n`th item.
async function menu(n) {
  await xdo('windowactivate', '--sync', shellWindow);
  const before = (await shellWindows()).length;
  for (let tries = 1; ; tries++) {
    await xdo('key', '--clearmodifiers', 'F10');
    const open = await waitFor(async () => (await shellWindows()).length > before, 'the menu', 3000).catch(() => false);
    if (open) break;
    if (tries === 3) throw new Error('the Lumetra menu never opened');
    await xdo('key', 'Escape');
  }
  await xdo('key', '--delay', '80', ...Array(n).fill('Down'), 'Return');
}
const MENU_SIGN_IN = 4;  // Reload Page, Open in browser, Check for Updates…, Sign In…
const MENU_SIGN_OUT = 5;

// Chooses a menu item until the console shows `re` (a key press can go astray while the
// window is busy).
async function choose(n, re, what) {
  for (let tries = 1; ; tries++) {
    await menu(n);
    const line = await waitConsole(re, what, 6000).catch(() => null);
    if (line) return line;
    if (tries === 3) throw new Error(`no console line for ${what} after three tries`);
    await xdo('key', 'Escape');
  }
}

async function screenshot(name) {
  const file = join(opts.out, name);
  await run('import', ['-window', shellWindow, file]);
  say(`screenshot: ${file}`);
  return file;
}

// ---------------------------------------------------------------- checks

// The moments of the test's windows since the switching began, in the order stored.
// (A window was in front before the shell's own came up: that moment went out after the
// sign-in and isn't counted.)
let since = Infinity;
async function ours() {
  return (await stored()).filter((m) => Date.parse(m.at) >= since && windows.some((w) => w.cls === m.body?.focus?.bundleId
    || w.cls === m.app || w.title === m.title));
}

function checkMoments(list, expected, first) {
  assert.equal(list.length, expected.length,
    `expected ${expected.length} moments, got ${list.map((m) => m.title).join(' | ')}`);
  list.forEach((m, i) => {
    const w = byKey[expected[i]];
    assert.equal(m.title, w.title, `moment ${first + i}: title`);
    assert.equal(m.body.focus.title, w.title);
    assert.ok(m.app === w.cls || m.body.focus.bundleId === w.cls, `moment ${first + i}: app ${m.app} for ${w.cls}`);
    assert.equal(m.body.happened, 'focus');
    assert.equal(m.body.source, 'shell');
    assert.equal(m.body.at, m.body.focus.at);
    assert.ok(m.tokenId !== undefined, `moment ${first + i} came without the bearer token`);
    assert.equal(m.owner, 'e2e@localhost');
  });
}

// Times: each moment began within the observer's settling after its window came to the
// front, and ended where the next one began.
function checkTimes(list, activations) {
  list.forEach((m, i) => {
    const at = Date.parse(m.at);
    const act = activations[i];
    assert.ok(at >= act.at - 1000 && at <= act.at + 2600,
      `moment ${i} began ${(at - act.at) / 1000}s after its window came to the front`);
    if (i + 1 < list.length) assert.equal(Date.parse(m.endedAt), Date.parse(list[i + 1].at), `moment ${i} ends where ${i + 1} begins`);
  });
}

function checkOnce(list) {
  const seen = new Set();
  for (const m of list) {
    const k = `${m.at}|${m.app}|${m.title}`;
    assert.ok(!seen.has(k), `moment ${m.title} at ${m.at} arrived twice`);
    seen.add(k);
  }
}

// ---------------------------------------------------------------- the run

async function main() {
  await startService();
  say(`service at ${url}`);
  await openWindows();
  say('three windows open');
  startShell();
  shellWindow = await waitFor(async () => {
    try {
      return (await xdo('search', '--onlyvisible', '--pid', String(shell.pid))).split('\n')[0];
    } catch {
      return '';
    }
  }, 'the shell\'s window');
  say(`shell window ${shellWindow}`);

  // Sign-in: the service has it on, the shell says so, the person allows the code.
  await waitConsole(/The service has sign-in on/, 'the shell to see that sign-in is on');
  await choose(MENU_SIGN_IN, /Allow the code/, 'the code');
  const who = await waitConsole(/This computer is signed in to Lumetra as/, 'the sign-in', 30000);
  assert.match(who, /as E2E Person\./);
  const openedText = readFileSync(opened, 'utf8');
  assert.match(openedText, new RegExp(`opened ${url}/verify`));
  const shownCode = consoleLines().find((l) => /Allow the code/.test(l)).match(/the code (\S+) there/)[1];
  assert.match(shownCode, /^[A-Z]{4}-[A-Z]{4}$/);
  assert.match(openedText, new RegExp(`allowed ${shownCode} 200`));
  say(`signed in with ${shownCode}`);

  // 1. Windows in a known order; the moments arrive in that order.
  since = Date.now() - 500;
  for (const key of ['A', 'B', 'C', 'A', 'B']) await activate(key);
  const phase1 = ['A', 'B', 'C', 'A'];
  let got = await waitFor(async () => { const l = await ours(); return l.length >= 4 && l; }, 'the first four moments');
  checkMoments(got, phase1, 0);
  checkTimes(got, shown.slice(0, 4));
  say('four moments arrived in order with the token');
  // The desk in the window shows them live. Loaded through the shell's relay, which adds
  // the sign-in, its event stream reaches the service signed in and carries each moment
  // as it arrives; loaded straight from the service it is refused before a stream opens.
  if ((await api('/test/streams')).some((x) => x.carriedToken)) {
    const s = await waitFor(async () => (await api('/test/streams')).find((x) => x.carriedToken && x.sent > 0),
      'the desk\'s signed-in event stream to carry a moment', 8000);
    say(`the desk's signed-in event stream carried ${s.sent} moments`);
  } else {
    say('the window loads the pages without the sign-in: no signed-in event stream to check');
  }
  await screenshot('e2e-signed-in.png');

  // 2. The service goes away; switching goes on; every held moment arrives once, in order.
  await stopService();
  say('service stopped');
  for (const key of ['C', 'A', 'B', 'C']) await activate(key);
  await waitConsole(/The service isn't running at|Couldn't reach the service/, 'the shell to notice the outage', 10000);
  assert.equal((await (async () => { try { await fetch(url + '/healthz'); return 1; } catch { return 0; } })()), 0);
  await startService();
  say('service back');
  // (A moment that arrived twice would show in every later check of the whole list.)
  got = await waitFor(async () => { const l = await ours(); return l.length >= 8 && l; }, 'the held moments', 30000);
  checkMoments(got, [...phase1, 'B', 'C', 'A', 'B'], 0);
  checkTimes(got, shown.slice(0, 8));
  checkOnce(got);
  say('the held moments arrived once, in order');

  // 3. A storm of 401s and a burst of 500s: the moments wait and then arrive in order.
  await misbehave({ unauthorized: 2, fail: 2 });
  for (const key of ['A', 'B']) await activate(key);
  got = await waitFor(async () => { const l = await ours(); return l.length >= 10 && l; }, 'the moments after the storm', 40000);
  const codes = (await attempts()).filter((a) => a.path === '/api/moments').map((a) => a.status);
  assert.ok(codes.includes(401) && codes.includes(500), `the upload met the storm and the burst: ${codes.join(',')}`);
  checkMoments(got, [...phase1, 'B', 'C', 'A', 'B', 'C', 'A'], 0);
  checkOnce(got);
  say('after the storm and the burst the moments arrived in order');

  // 4. An upload that hangs beyond the shell's 5 s: it is sent again, and kept once.
  await misbehave({ delayMs: 6000 });
  await activate('C', 0);
  await waitConsole(/didn't answer within 5s/, 'the shell to give up on the hung upload', 20000);
  await misbehave({ delayMs: 0 });
  got = await waitFor(async () => { const l = await ours(); return l.length >= 11 && l; }, 'the slow moment', 30000);
  checkMoments(got, [...phase1, 'B', 'C', 'A', 'B', 'C', 'A', 'B'], 0);
  checkOnce(got);
  say('the moment that hung arrived once');

  // 5. Sign-out through the menu ends the token at the service; the next upload is
  //    refused and the shell asks for a sign-in again.
  await choose(MENU_SIGN_OUT, /This computer is signed out of Lumetra\./, 'the sign-out');
  const out = await waitFor(async () => {
    const l = (await attempts()).filter((a) => a.path === '/signout');
    return l.length > 0 && l;
  }, 'the sign-out to reach the service', 10000);
  assert.equal(out.length, 1);
  assert.equal(out[0].status, 200);
  assert.equal(out[0].carriedToken, true);
  await activate('A');
  await activate('B');
  await waitFor(async () => (await attempts()).some((a) => a.path === '/api/moments' && a.status === 401
    && !a.carriedToken && Date.parse(a.at) > Date.parse(out[0].at)), 'an upload refused after the sign-out', 15000);
  // The menu brought the shell's own window to the front, which closed the last moment;
  // whether it went out before the sign-out is a matter of a second. Nothing came after.
  got = await ours();
  const all = [...phase1, 'B', 'C', 'A', 'B', 'C', 'A', 'B'];
  if (got.length === all.length + 1) all.push('C');
  checkMoments(got, all, 0);
  checkOnce(got);
  say('signed out: the next upload was refused, the moments are held');
  await screenshot('e2e-end.png');
  await stopService();
}

let failed = null;
try {
  await main();
} catch (err) {
  failed = err;
  console.error(`FAILED after ${seconds()}s: ${err.stack || err}`);
  try { if (shellWindow) await screenshot('e2e-failed.png'); } catch { /* no picture */ }
  // What the shell and the service were doing: CI keeps only this output.
  if (shell) console.error(`the shell ${shell.exitCode === null && shell.signalCode === null ? 'was still running' : `had ended (${shell.exitCode ?? shell.signalCode})`}; the end of its log:`);
  const lines = shellText.split('\n');
  const report = lines.findIndex((l) => /ERROR: |runtime error/.test(l));
  const picked = [...lines.filter((l) => /level=(WARN|ERROR)|msg=console/.test(l)),
    ...(report >= 0 ? lines.slice(report, report + 30) : lines.slice(-10))];
  console.error(picked.map((l) => `  ${l}`).join('\n'));
  try {
    const tail = (await attempts()).slice(-15).map((a) => `${a.at} ${a.path} ${a.status}${a.carriedToken ? ' token' : ''}`);
    console.error(`the service's last attempts:\n  ${tail.join('\n  ')}`);
  } catch { /* the service is away */ }
} finally {
  for (const p of children.reverse()) {
    if (p.exitCode === null && p.signalCode === null) {
      p.kill('SIGTERM');
      await Promise.race([once(p, 'exit'), sleep(3000)]);
      if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
    }
  }
  rmSync(work, { recursive: true, force: true });
}
console.log(`e2e ${failed ? 'failed' : 'passed'} in ${seconds()}s; logs in ${opts.out}`);
process.exit(failed ? 1 : 0);
