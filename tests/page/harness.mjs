// Test harness for the window's page: local HTTP servers, Debian's Chromium driven by
// playwright-core, and a stand-in for the window shell's bridge.
//
// Like the window shell, the harness runs the bridge, app.js and the page library in an
// isolated script world of the top frame only, once the document has been parsed. The
// stand-in bridge answers each call from a table the test scripts, records every call and
// subscription, and lets the test push events.
import { once } from 'node:events';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const pageDir = join(root, 'src', 'page');
const alpinePath = join(root, 'node_modules', 'alpinejs', 'dist', 'cdn.min.js');

const WORLD = 'lumetra';

// ---------------------------------------------------------------- servers

async function serve(handler) {
  const server = http.createServer((req, res) => {
    Promise.resolve(handler(req, res)).catch((err) => {
      res.writeHead(500).end(String(err));
    });
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

function html(res, body) {
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
  res.end(body);
}

// A page that posts the message given in its query (m, JSON) to its parent or to the top window.
function posterPage(url) {
  const message = url.searchParams.get('m') || 'null';
  const target = url.searchParams.get('to') === 'top' ? 'top' : 'parent';
  return `<!doctype html><title>poster</title><script>
window.received = [];
addEventListener('message', (e) => window.received.push({ origin: e.origin, data: e.data }));
${target}.postMessage(${message}, '*');
</script>`;
}

// The stand-in service. Any path serves a page that records the shell's messages in
// window.received and says hello ("title") on load, unless its path holds "/quiet".
// GET counts are kept per path.
async function serviceServer() {
  const hits = new Map();
  const server = await serve((req, res) => {
    const url = new URL(req.url, 'http://x');
    hits.set(url.pathname, (hits.get(url.pathname) || 0) + 1);
    if (url.pathname === '/post') return html(res, posterPage(url));
    const hello = !url.pathname.includes('/quiet');
    html(res, `<!doctype html><title>Desk</title><body>desk<script>
window.received = [];
addEventListener('message', (e) => window.received.push({ origin: e.origin, data: e.data }));
${hello ? "parent.postMessage({ lumetra: 'page', op: 'title', title: 'Desk' }, '*');" : ''}
</script></body>`);
  });
  return { ...server, hits: (path) => hits.get(path) || 0 };
}

// Serves the page's own files as the window shell does, plus a poster page.
async function shellServer() {
  return serve(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/post') return html(res, posterPage(url));
    const name = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const types = { 'index.html': 'text/html; charset=utf-8', 'style.css': 'text/css; charset=utf-8' };
    if (!types[name]) return res.writeHead(404).end();
    res.writeHead(200, { 'content-type': types[name], 'cache-control': 'no-store' });
    res.end(await readFile(join(pageDir, name)));
  });
}

// ---------------------------------------------------------------- the bridge stand-in

// Runs at document start in the isolated world of every frame; acts in the top frame only.
function bridgeSource(config, scripts) {
  return `(() => {
  if (window !== window.top) return;
  const config = ${JSON.stringify(config)};
  if (config.watchdogMs) window.lumetraWatchdogMs = config.watchdogMs;
  const host = (m) => window.lumetraHost(JSON.stringify(m));
  const pending = new Map();
  const handlers = new Map();
  let seq = 0;
  window.lumetra = {
    call(op, ...args) {
      const id = ++seq;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        host({ kind: 'call', id, op, args, at: Date.now() });
      });
    },
    on(event, handler) {
      if (!handlers.has(event)) handlers.set(event, []);
      handlers.get(event).push(handler);
      host({ kind: 'on', event });
    },
  };
  window.__harness = {
    answer(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(new Error(value));
    },
    push(event, payload) {
      for (const h of handlers.get(event) || []) h(payload);
    },
  };
  const scripts = ${JSON.stringify(scripts)};
  const start = () => { for (const s of scripts) (0, eval)(s); };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
})();`;
}

export const DEVICE = {
  rememberWindow: true, calendar: false, mail: false, places: false,
  calendarAccess: 'off', locationAccess: 'off', titles: true,
};

export function statusRecord(fields = {}) {
  return { service: 'http://127.0.0.1:9', online: null, held: 0, sent: 0, titles: true, page: '', signin: '', ...fields };
}

// Default answers of the stand-in application.
function defaultAnswers(status) {
  const setting = (key) => ([value]) => ({ ...DEVICE, [key]: value });
  return {
    GetStatus: () => status,
    GetConsole: () => [],
    GetDevice: () => ({ ...DEVICE }),
    SetRememberWindow: setting('rememberWindow'),
    SetCalendar: setting('calendar'),
    SetMail: setting('mail'),
    SetPlaces: setting('places'),
    ResetWindow: () => ({ ...DEVICE }),
    SaveFile: ([, name]) => ({ path: `/home/user/Documents/Lumetra/${name}` }),
    OpenMail: () => true,
  };
}

// ---------------------------------------------------------------- the browser

export async function waitFor(check, { timeout = 5000, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(10);
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let pathSeq = 0;

// One browser and the servers, shared by the tests of one file.
export async function startHarness() {
  const userDataDir = await mkdtemp(join(tmpdir(), 'lumetra-page-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    colorScheme: 'light',
    locale: 'en-US',
    viewport: { width: 980, height: 640 },
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  const shell = await shellServer();
  const service = await serviceServer();
  const other = await serviceServer();
  const scripts = [
    (await readFile(join(pageDir, 'app.js'), 'utf8')) + '\n//# sourceURL=app.js',
    (await readFile(alpinePath, 'utf8')) + '\n//# sourceURL=alpine.min.js',
  ];

  // Opens the page. status: the record GetStatus answers (its page defaults to a fresh path
  // of the stand-in service; quiet: true makes that page never say hello). answers: the
  // stand-in application's answers by operation, each a value or a function of the call's
  // arguments and the page's handle. platform: what navigator.platform says in the page's
  // script world (the page tells macOS from it).
  async function open({ status = {}, lines = [], answers = {}, watchdogMs = 0, quiet = false, platform = '' } = {}) {
    const base = `${service.origin}/p${++pathSeq}${quiet ? '/quiet' : ''}`;
    const record = statusRecord({ page: base, ...status });
    const table = { ...defaultAnswers(record), GetConsole: () => lines, ...answers };
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    const calls = [];
    const log = [];
    let contextId = null;

    const evaluate = async (expression) => {
      const r = await cdp.send('Runtime.evaluate', { expression, contextId, returnByValue: true });
      if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description || r.exceptionDetails.text);
      return r.result.value;
    };

    cdp.on('Runtime.bindingCalled', async (ev) => {
      if (ev.name !== 'lumetraHost') return;
      contextId = ev.executionContextId;
      const m = JSON.parse(ev.payload);
      if (m.kind === 'on') { log.push(`on:${m.event}`); return; }
      log.push(m.op);
      calls.push({ op: m.op, args: m.args, at: m.at }); // at: the page's clock
      let ok = true;
      let value = null;
      try {
        const answer = table[m.op];
        value = typeof answer === 'function' ? await answer(m.args, handle) : answer;
      } catch (err) {
        ok = false;
        value = String(err.message || err);
      }
      const json = JSON.stringify(value === undefined ? null : value);
      await evaluate(`window.__harness.answer(${m.id}, ${ok}, ${json})`).catch(() => {});
    });
    await cdp.send('Runtime.enable');
    await cdp.send('Runtime.addBinding', { name: 'lumetraHost', executionContextName: WORLD });
    await cdp.send('Page.enable');
    if (platform) {
      await cdp.send('Page.addScriptToEvaluateOnNewDocument', {
        source: `Object.defineProperty(Navigator.prototype, 'platform', { get: () => ${JSON.stringify(platform)} });`,
        worldName: WORLD,
      });
    }
    await cdp.send('Page.addScriptToEvaluateOnNewDocument', {
      source: bridgeSource({ watchdogMs }, scripts),
      worldName: WORLD,
    });
    const errors = [];
    page.on('pageerror', (err) => errors.push(err));
    // Addresses the frame has shown, in order.
    const navigations = [];
    page.on('framenavigated', (f) => { if (f.parentFrame() === page.mainFrame()) navigations.push(f.url()); });
    const handle = {
      page,
      calls,
      log,
      errors,
      navigations,
      base,
      desk: `${base}/desk`,
      pagePath: new URL(base).pathname,
      answers: table,
      // Calls of one operation, each as its argument list.
      argsOf: (op) => calls.filter((c) => c.op === op).map((c) => c.args),
      count: (op) => calls.filter((c) => c.op === op).length,
      async push(event, payload = null) {
        await evaluate(`window.__harness.push(${JSON.stringify(event)}, ${JSON.stringify(payload)})`);
      },
      async pushStatus(fields) {
        await handle.push('status', statusRecord({ page: base, ...fields }));
      },
      // Reads the component's state in the page's script world.
      data: (expr) => evaluate(`(() => { const d = window.Alpine.$data(document.body); return (${expr}); })()`),
      frameSrc: () => page.getAttribute('iframe.frame', 'src'),
      deskHits: () => service.hits(`${handle.pagePath}/desk`),
      // The frame's document, once it shows a page of the given origin.
      async frame(origin = service.origin) {
        return waitFor(() => page.frames().find((f) => f.parentFrame() === page.mainFrame() && f.url().startsWith(origin)),
          { what: `a frame from ${origin}` });
      },
      // Messages the service's page has received from the shell.
      async received(origin = service.origin) {
        const frame = await handle.frame(origin);
        return frame.evaluate(() => window.received.map((r) => r.data));
      },
      // Posts a message from the service's page to the shell.
      async fromService(message) {
        const frame = await handle.frame();
        await frame.evaluate((m) => parent.postMessage(m, '*'), message);
      },
      close: () => page.close(),
    };
    await page.goto(`${shell.origin}/`);

    // Wait until start-up has finished: the page address is known and messages are heard.
    await waitFor(() => contextId !== null && handle.data("d.origin !== ''").catch(() => false),
      { what: 'start-up' });
    return handle;
  }

  return {
    open,
    context,
    service,
    other,
    shell,
    async stop() {
      await context.close();
      await Promise.all([shell.close(), service.close(), other.close()]);
      await rm(userDataDir, { recursive: true, force: true });
    },
  };
}
