// The window's own page: one Alpine component, "shell", around the frame that shows the
// service's pages. The window shell runs this script before the page library, in the same
// script world as its bridge `window.lumetra`:
//   lumetra.call(op, ...args) -> Promise of the operation's JSON result (rejects on failure)
//   lumetra.on(event, handler) -> handler(payload) for "status", "console", "device", "reload"
(() => {
  'use strict';

  const BLANK = 'about:blank';
  const MAX_LINES = 200;
  const MAX_TRIES = 4;
  const RELOAD_GAP_MS = 50;
  // The load watchdog's base period; a test harness may set it before the page starts.
  const WATCHDOG_MS = Number(window.lumetraWatchdogMs) > 0 ? Number(window.lumetraWatchdogMs) : 2500;

  // The settings that "set" may change, with the operation that changes each.
  const SETTINGS = {
    rememberWindow: 'SetRememberWindow',
    calendar: 'SetCalendar',
    mail: 'SetMail',
    places: 'SetPlaces',
  };

  // The words that differ between platforms, all in one place; the page picks its
  // platform's table once, at its start.
  const WORDS = {
    mac: {
      computer: 'this Mac',
      Computer: 'This Mac',
      reloadKeys: '⌘R',
      browserKeys: '⇧⌘O',
      titlesNeed: 'Window titles need macOS Accessibility access; they stay on this Mac and your own service.',
      startService: 'make dev',
    },
    other: {
      computer: 'this computer',
      Computer: 'This computer',
      reloadKeys: 'Ctrl+R',
      browserKeys: 'Shift+Ctrl+O',
      titlesNeed: 'Window titles need a desktop that tells Lumetra which window is in front; they stay on this '
        + 'computer and your own service.',
      startService: 'bash scripts/run.sh',
    },
  };
  const IS_MAC = /Mac/i.test(navigator.platform || '');

  const isObject = (v) => v !== null && typeof v === 'object';
  // A member as text for the application: "" when missing or false by JavaScript's truth rules.
  const asText = (v) => (v ? String(v) : '');

  function shell() {
    const bridge = window.lumetra;
    const call = (op, ...args) => bridge.call(op, ...args);
    // Calls whose answer nobody waits for; a failure is the application's to report.
    const fire = (op, ...args) => { call(op, ...args).catch(() => {}); };

    let reloadTimer = null; // the second step of a pending reload

    return {
      status: { sent: 0, held: 0, online: null, service: '', titles: true },
      lines: [],
      consoleOpen: false,
      unseen: 0,
      trustDismissed: false,
      pageURL: BLANK,
      origin: '',
      loaded: false,
      tries: 0,
      watchdog: null,
      isMac: IS_MAC,
      words: IS_MAC ? WORDS.mac : WORDS.other,

      async init() {
        let statusPushed = false;
        bridge.on('status', (s) => { statusPushed = true; this.onStatus(s); });
        bridge.on('device', () => this.sendDevice());
        bridge.on('reload', () => this.reload());
        bridge.on('console', (line) => this.onLine(line));

        const asked = call('GetStatus');
        const lines = call('GetConsole');
        try {
          const s = await asked;
          // A status pushed while the question was under way is at least as new as the answer.
          if (isObject(s) && !statusPushed) this.status = s;
        } catch { /* the next "status" event brings it */ }
        try {
          const got = await lines;
          if (Array.isArray(got)) this.lines = got.filter(isObject).slice(-MAX_LINES);
        } catch { /* the console fills from its events */ }

        const address = this.status.page || this.status.service || '';
        try {
          this.origin = new URL(address).origin;
          this.pageURL = address + '/desk';
        } catch { /* no usable address: the frame stays blank */ }
        this.syncFrame();
        this.watch();
        window.addEventListener('message', (ev) => this.fromPage(ev));
        window.addEventListener('keydown', (ev) => this.onKey(ev));
        this.scrollConsole();
      },

      // ---- what the markup shows ----

      get signinKnown() {
        return this.status.signin === 'on' || this.status.signin === 'off';
      },
      get pillLabel() {
        const { online, held } = this.status;
        if (online === true) return held > 0 ? `Sending ${held}…` : 'Connected';
        if (online === false) return held > 0 ? `Offline · ${held} held` : 'Offline';
        return 'Connecting…';
      },
      get pillTone() {
        if (this.status.online === true) return 'ok';
        if (this.status.online === false) return 'warn';
        return 'connecting';
      },
      get focusText() {
        const c = this.status.current;
        if (!isObject(c)) return '';
        return c.title ? `${c.app || ''} — ${c.title}` : c.app || '';
      },
      get showTrust() {
        return this.status.titles === false && !this.trustDismissed;
      },
      get showSignin() {
        return this.status.online !== false && (this.status.signin === 'needed' || this.status.signin === 'waiting');
      },
      get showOffline() {
        return this.status.online === false;
      },
      clock(at) {
        const t = new Date(at);
        if (Number.isNaN(t.getTime())) return '';
        return t.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
      },

      // ---- buttons ----

      run(op) { fire(op); },
      toggleConsole() {
        this.consoleOpen = !this.consoleOpen;
        if (this.consoleOpen) {
          this.unseen = 0;
          this.scrollConsole();
        }
      },
      openConsole() {
        this.consoleOpen = true;
        this.scrollConsole();
      },

      // ---- events from the application ----

      onStatus(s) {
        if (!isObject(s)) return;
        const prev = this.status;
        const { online, titles, signin } = prev;
        this.status = s;
        this.syncFrame();
        if (!this.origin) return;
        if (s.online === true && online === false) this.reload();
        if (s.signin === 'on' && signin && signin !== 'on') this.reload();
        if (s.titles !== titles) this.sendDevice();
      },

      onLine(line) {
        if (!isObject(line)) return;
        this.lines.push(line);
        if (this.lines.length > MAX_LINES) this.lines.splice(0, this.lines.length - MAX_LINES);
        if (!this.consoleOpen && line.level !== 'info') this.unseen++;
        this.scrollConsole();
      },

      scrollConsole() {
        this.$nextTick(() => {
          const list = this.$refs.list;
          if (list) list.scrollTop = list.scrollHeight;
        });
      },

      // ---- the frame ----

      // Points the frame at an address unless it already has it.
      setFrame(address) {
        const frame = this.$refs.frame;
        if (frame && frame.getAttribute('src') !== address) frame.setAttribute('src', address);
      },

      // The frame shows the service's pages once the sign-in state is known, else nothing.
      get frameAddress() {
        return this.signinKnown ? this.pageURL : BLANK;
      },

      // Keeps the frame on its address; a pending reload applies it when it ends.
      syncFrame() {
        if (!reloadTimer) this.setFrame(this.frameAddress);
      },

      reload() {
        if (!this.signinKnown) return;
        // A cross-origin frame can't be reloaded in place, and the same address again may do nothing.
        this.setFrame(BLANK);
        clearTimeout(reloadTimer);
        reloadTimer = setTimeout(() => {
          reloadTimer = null;
          this.setFrame(this.frameAddress);
        }, RELOAD_GAP_MS);
        this.watch();
      },

      // The service's page says hello once it has loaded; a page that doesn't is reloaded,
      // after 1, 2, 3 and 4 periods, and then left alone until a hello.
      watch() {
        this.loaded = false;
        clearTimeout(this.watchdog);
        this.watchdog = setTimeout(() => {
          this.watchdog = null;
          if (this.loaded || this.tries >= MAX_TRIES || !this.signinKnown) return;
          this.tries++;
          fire('Note', `The page didn't load; trying again (${this.tries}).`);
          this.reload();
        }, WATCHDOG_MS * (this.tries + 1));
      },

      // ---- the service's page ----

      toPage(message) {
        const win = this.$refs.frame && this.$refs.frame.contentWindow;
        if (!win || !this.origin) return;
        try {
          win.postMessage({ ...message, lumetra: 'shell' }, this.origin);
        } catch { /* a value that can't be cloned is not sent */ }
      },

      async sendDevice(state) {
        try {
          this.toPage({ op: 'device', state: state === undefined ? await call('GetDevice') : state });
        } catch { /* no state to send */ }
      },

      async fromPage(ev) {
        const frame = this.$refs.frame;
        if (!this.origin || ev.origin !== this.origin || !frame || ev.source !== frame.contentWindow) return;
        const d = isObject(ev.data) ? ev.data : {};
        if (d.lumetra !== 'page') return;
        switch (d.op) {
          case 'title':
            this.loaded = true;
            this.tries = 0;
            fire('SetPageTitle', d.title == null ? '' : String(d.title));
            break;
          case 'device':
            this.sendDevice();
            break;
          case 'allowTitles':
            fire('AllowTitles');
            break;
          case 'open':
            fire('OpenMail', d.url == null ? '' : String(d.url));
            break;
          case 'set': {
            const op = Object.hasOwn(SETTINGS, d.key) ? SETTINGS[d.key] : null;
            if (!op) return;
            try {
              this.toPage({ op: 'device', state: await call(op, Boolean(d.value)) });
            } catch { /* the setting's own code reports it */ }
            break;
          }
          case 'resetWindow':
            try {
              this.toPage({ op: 'device', state: await call('ResetWindow') });
            } catch { /* nothing to send */ }
            break;
          case 'save':
            this.save(d);
            break;
          default:
            break;
        }
      },

      async save(d) {
        const reply = { op: 'saved' };
        if ('ref' in d) reply.ref = d.ref;
        try {
          const saved = await call('SaveFile', asText(d.folder), asText(d.name), asText(d.content));
          reply.path = isObject(saved) && saved.path ? String(saved.path) : '';
          reply.problem = isObject(saved) && saved.problem ? String(saved.problem) : '';
        } catch (err) {
          // The page waits for an answer to each save, also when the call itself failed.
          reply.path = '';
          reply.problem = (err && err.message) || "couldn't save the file";
        }
        this.toPage(reply);
      },

      onKey(ev) {
        // On macOS only the Command key makes the shortcut; Control+K stays the text's own there.
        if (!(this.isMac ? ev.metaKey : ev.metaKey || ev.ctrlKey)) return;
        if (ev.code !== 'KeyK' && (ev.key || '').toLowerCase() !== 'k') return;
        ev.preventDefault();
        this.toPage({ op: 'jump' });
      },
    };
  }

  document.addEventListener('alpine:init', () => window.Alpine.data('shell', shell));
})();
