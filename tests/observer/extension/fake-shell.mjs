// A small GNOME Shell and session bus for the extension's forms: the GI namespaces they use
// (Gio's session bus, name watching and exported objects; GLib's variants; Meta's and
// Shell's windows), a display whose focus a test moves, and a bus that knows who owns which
// name and which process each connection is. What the extension sends is recorded.

export class Variant {
    constructor(type, value) {
        this.type = type;
        this.value = value;
    }
    // The value with every inner variant opened.
    deepUnpack() {
        const open = v => v instanceof Variant ? open(v.value)
            : Array.isArray(v) ? v.map(open)
            : v !== null && typeof v === 'object' ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k, open(x)]))
            : v;
        // As plain values of this realm (the 43-44 form runs in a context of its own).
        return JSON.parse(JSON.stringify(open(this.value)));
    }
}

// One window: its facts, and the handlers of its notify:: and unmanaged signals.
export class FakeWindow {
    constructor({title, wmClass, pid}) {
        Object.assign(this, {title, wmClass, pid});
        this._handlers = new Map();
        this._next = 1;
    }
    get_client_type() { return 0; }
    get_wm_class() { return this.wmClass; }
    get_wm_class_instance() { return this.wmClass; }
    get_title() { return this.title; }
    get_pid() { return this.pid; }
    connect(signal, fn) {
        const id = this._next++;
        this._handlers.set(id, {signal, fn});
        return id;
    }
    disconnect(id) { this._handlers.delete(id); }
    setTitle(title) {
        this.title = title;
        for (const h of [...this._handlers.values()])
            if (h.signal === 'notify::title') h.fn();
    }
}

export class FakeShell {
    constructor() {
        this.owners = new Map();      // well-known name → unique name
        this.pids = new Map();        // unique name → process id
        this.sent = [];               // {destination, path, iface, name, args}
        this.broadcasts = [];         // what the exported object broadcast
        this.exported = null;         // {impl, path}
        this._watches = new Map();    // id → {name, appeared, vanished}
        this._nextWatch = 1;
        this._pending = [];           // bus answers not yet delivered

        const shell = this;
        this.display = {
            focus_window: null,
            _handlers: new Map(),
            connect(signal, fn) {
                const id = this._handlers.size + 1;
                this._handlers.set(id, fn);
                return id;
            },
            disconnect(id) { this._handlers.delete(id); },
        };
        const session = {
            call(dest, path, iface, method, params, replyType, flags, timeout, cancellable, callback) {
                shell._pending.push(() => {
                    const [name] = params === null ? [] : params.deepUnpack();
                    const answer = method === 'ListNames'
                        ? new Variant('(as)', [[...shell.owners.keys(), ...shell.pids.keys()]])
                        : method === 'GetNameOwner'
                        ? (shell.owners.has(name) ? new Variant('(s)', [shell.owners.get(name)]) : null)
                        : method === 'GetConnectionUnixProcessID'
                            ? (shell.pids.has(name) ? new Variant('(u)', [shell.pids.get(name)]) : null)
                            : null;
                    callback(session, answer);
                });
            },
            call_finish(res) {
                if (res === null)
                    throw new Error('org.freedesktop.DBus.Error.NameHasNoOwner');
                return res;
            },
            emit_signal(destination, path, iface, name, args) {
                shell.sent.push({destination, path, iface, name, args});
                return true;
            },
        };
        this.gi = {
            Gio: {
                DBus: {session},
                DBusCallFlags: {NONE: 0},
                BusNameWatcherFlags: {NONE: 0},
                bus_watch_name_on_connection(bus, name, flags, appeared, vanished) {
                    const id = shell._nextWatch++;
                    shell._watches.set(id, {name, appeared, vanished});
                    shell._pending.push(() => shell._tellWatch(id));
                    return id;
                },
                bus_unwatch_name(id) { shell._watches.delete(id); },
                DBusExportedObject: {
                    wrapJSObject(xml, impl) {
                        return {
                            export(bus, path) { shell.exported = {impl, path}; },
                            unexport() { shell.exported = null; },
                            emit_signal(name, args) { shell.broadcasts.push({name, args}); },
                        };
                    },
                },
            },
            GLib: {Variant},
            Meta: {WindowClientType: {X11: 1, WAYLAND: 0}},
            Shell: {WindowTracker: {get_default: () => ({get_window_app: () => null})}},
        };
    }

    // Runs every bus answer and watch callback that is due, as the Shell's main loop would.
    async settle() {
        for (let i = 0; i < 100; ++i) {
            await new Promise(r => setImmediate(r));
            const due = this._pending.splice(0);
            if (due.length === 0 && i > 2)
                return;
            for (const fn of due)
                fn();
        }
    }

    // A connection of process `pid` joins the bus.
    connect(unique, pid) {
        this.pids.set(unique, pid);
    }
    leave(unique) {
        this.pids.delete(unique);
        for (const [name, owner] of [...this.owners])
            if (owner === unique) this.setOwner(name, null);
        this._tellAll(unique);
    }
    setOwner(name, unique) {
        if (unique === null) this.owners.delete(name);
        else this.owners.set(name, unique);
        this._tellAll(name);
    }

    focus(window) {
        this.display.focus_window = window;
        for (const fn of [...this.display._handlers.values()])
            fn();
    }

    // A method call to the exported object from `sender`: its answer, {value} or {error}.
    async call(method, sender) {
        const {impl} = this.exported;
        let answer = null;
        const invocation = {
            get_sender: () => sender,
            return_value: v => { answer = {value: v.deepUnpack()}; },
            return_dbus_error: (name, message) => { answer = {error: name, message}; },
        };
        if (typeof impl[method] === 'function') {
            answer = {value: new Variant('(a{sv})', [impl[method]()]).deepUnpack()};
        } else {
            impl[`${method}Async`]([], invocation);
            await this.settle();
        }
        return answer;
    }

    // The titles of the Changed signals that reached `unique`: sent to it, or broadcast.
    heardBy(unique) {
        return [
            ...this.sent.filter(s => s.destination === unique && s.name === 'Changed'),
            ...this.broadcasts.filter(s => s.name === 'Changed'),
        ].map(s => s.args.deepUnpack()[0].title ?? '');
    }

    _tellAll(name) {
        for (const id of this._watches.keys())
            if (this._watches.get(id).name === name) this._pending.push(() => this._tellWatch(id));
    }
    _tellWatch(id) {
        const w = this._watches.get(id);
        if (w === undefined)
            return;
        const owner = w.name.startsWith(':') ? (this.pids.has(w.name) ? w.name : null) : this.owners.get(w.name) ?? null;
        if (owner !== null)
            w.appeared?.(null, w.name, owner);
        else
            w.vanished?.(null, w.name);
    }
}
