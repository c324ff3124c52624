// The window's bridge, injected first into the page's own script world of the top frame.
// window.lumetra.call(op, ...args): a Promise of the operation's JSON result (null when it
//   has none); it rejects with an Error whose message says why.
// window.lumetra.on(event, handler): handler(value) for each "status", "console", "device",
//   "reload" and "focus" event; returns a function that removes the handler.
// Scripts of the page's own frames and of other frames never see this world.
(function (testLog) {
  'use strict';
  const channel = window.webkit.messageHandlers.lumetra;
  const send = (message) => channel.postMessage(JSON.stringify(message));
  const listeners = new Map();

  const lumetra = Object.freeze({
    call(op, ...args) {
      return send({ kind: 'call', op: String(op), args }).then(
        (reply) => (reply === undefined || reply === null ? null : JSON.parse(reply)),
        (problem) => {
          throw problem instanceof Error ? problem : new Error(String(problem));
        });
    },
    on(event, handler) {
      if (typeof handler !== 'function') throw new TypeError('lumetra.on needs a function');
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const set = listeners.get(name);
      const entry = (value) => handler(value);
      set.add(entry);
      return () => set.delete(entry);
    },
  });
  Object.defineProperty(window, 'lumetra', { value: lumetra, enumerable: true });

  // The shell delivers events in batches: [[name, value], ...].
  Object.defineProperty(window, '__lumetraDeliver', {
    value(batch) {
      for (const [name, value] of batch) {
        const set = listeners.get(name);
        const count = set ? set.size : 0;
        if (set) {
          for (const handler of [...set]) {
            try {
              handler(value);
            } catch (e) {
              console.error('lumetra: a "' + name + '" listener failed:', e);
            }
          }
        }
        if (testLog) send({ kind: 'delivered', event: name, listeners: count });
      }
    },
  });

  const ready = () => send({ kind: 'ready' });
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', ready, { once: true });
  } else {
    ready();
  }
})
