// Lumetra front window, for GNOME Shell 45 and later (an ES module).
//
// Tells the Lumetra shell which window has the keyboard focus: its application, title and
// process, read from the Shell's own window tracker, and a signal each time that changes.
// Read-only: the interface has one method that answers and one signal; nothing in it can
// change a window, the focus or a setting. It is exported on the Shell's own connection to
// the session bus, so a caller that asks org.gnome.Shell knows the Shell answers. It speaks
// to the Lumetra shell alone: Get answers only the program that owns com.lumetra.Shell, and
// each change is sent to that program only, never broadcast.
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import Meta from 'gi://Meta';
import Shell from 'gi://Shell';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

const OBJECT_PATH = '/com/lumetra/FrontWindow';
const INTERFACE_NAME = 'com.lumetra.FrontWindow';
const INTERFACE = `
<node>
  <interface name="com.lumetra.FrontWindow">
    <method name="Get">
      <arg type="a{sv}" name="window" direction="out"/>
    </method>
    <signal name="Changed">
      <arg type="a{sv}" name="window"/>
    </signal>
  </interface>
</node>`;

// The Lumetra shell's name on the session bus: only the program that owns it hears of windows.
const SHELL_NAME = 'com.lumetra.Shell';
const ACCESS_DENIED = 'org.freedesktop.DBus.Error.AccessDenied';

// Mutter's own X11 window, which Xwayland sessions show in window lists: not an application.
function isShellItself(window) {
    return window.get_client_type() === Meta.WindowClientType.X11 &&
        (window.get_wm_class() ?? '').toLowerCase() === 'gnome-shell';
}

// The facts of the focused window, as texts and a number; empty when no window has focus.
function facts(window) {
    const out = {};
    if (window === null || isShellItself(window))
        return out;
    const app = Shell.WindowTracker.get_default().get_window_app(window);
    if (app !== null && app.get_app_info() !== null) {
        out.appId = app.get_id() ?? '';
        out.appName = app.get_name() ?? '';
    }
    out.wmClass = window.get_wm_class() ?? '';
    out.wmInstance = window.get_wm_class_instance() ?? '';
    out.title = window.get_title() ?? '';
    out.pid = window.get_pid();
    return out;
}

function pack(f) {
    const dict = {};
    for (const [key, value] of Object.entries(f))
        dict[key] = typeof value === 'number' ? new GLib.Variant('x', value) : new GLib.Variant('s', value);
    return dict;
}

// One question to the bus itself, about a name or (without one) about all of them; null when
// it has no answer (the name is gone).
function askBus(method, name = null) {
    return new Promise(resolve => {
        Gio.DBus.session.call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', method,
            name === null ? null : new GLib.Variant('(s)', [name]), null, Gio.DBusCallFlags.NONE, -1, null,
            (bus, res) => {
                try {
                    resolve(bus.call_finish(res).deepUnpack()[0]);
                } catch (e) {
                    resolve(null);
                }
            });
    });
}

// Whether `sender` speaks for the Lumetra shell: it is the owner of SHELL_NAME, or another
// connection of the same process (the shell keeps the connection its window-front reader
// uses apart from the one that holds its name). The owner whose word it is, or null.
async function shellOwnerFor(sender) {
    const owner = await askBus('GetNameOwner', SHELL_NAME);
    if (owner === null || !sender)
        return null;
    if (owner === sender)
        return owner;
    const [ownerPid, senderPid] = await Promise.all([
        askBus('GetConnectionUnixProcessID', owner),
        askBus('GetConnectionUnixProcessID', sender),
    ]);
    return ownerPid !== null && ownerPid > 0 && ownerPid === senderPid ? owner : null;
}

// The connections of the process behind `owner`, the unique name that holds SHELL_NAME.
async function shellConnections(owner) {
    const [pid, names] = await Promise.all([askBus('GetConnectionUnixProcessID', owner), askBus('ListNames')]);
    if (pid === null || pid <= 0 || names === null)
        return [];
    const unique = names.filter(n => n.startsWith(':'));
    const pids = await Promise.all(unique.map(n => askBus('GetConnectionUnixProcessID', n)));
    return unique.filter((n, i) => pids[i] === pid);
}

// Who hears of the front window: the Lumetra shell's connections, each while the shell that
// owned SHELL_NAME when it was found still owns it. Changes go to them alone, never
// broadcast; while nobody owns SHELL_NAME nothing is sent and Get is refused. When a shell
// takes the name (or the extension is turned on while one runs) its connections are told
// at once, so that the shell learns the extension is on without asking; a connection that
// asks later is added by its Get.
class Listeners {
    // `current`: the variant of the front window now, for a connection that joins.
    constructor(current) {
        this._current = current;
        this._owner = null;
        this._listeners = new Map();  // unique name → {owner, watch}
        this._ownerWatch = Gio.bus_watch_name_on_connection(Gio.DBus.session, SHELL_NAME,
            Gio.BusNameWatcherFlags.NONE, (bus, name, owner) => this._ownerIs(owner), () => this._ownerIs(null));
    }

    destroy() {
        Gio.bus_unwatch_name(this._ownerWatch);
        this._ownerWatch = 0;
        for (const name of [...this._listeners.keys()])
            this._drop(name);
    }

    add(name, owner) {
        if (this._listeners.has(name) || this._ownerWatch === 0)
            return;
        const watch = Gio.bus_watch_name_on_connection(Gio.DBus.session, name, Gio.BusNameWatcherFlags.NONE,
            null, () => this._drop(name));
        this._listeners.set(name, {owner, watch});
    }

    send(variant) {
        if (this._owner === null)
            return;
        for (const [name, l] of this._listeners) {
            if (l.owner === this._owner)
                Gio.DBus.session.emit_signal(name, OBJECT_PATH, INTERFACE_NAME, 'Changed', variant);
        }
    }

    _ownerIs(owner) {
        this._owner = owner;
        for (const [name, l] of [...this._listeners]) {
            if (l.owner !== owner)
                this._drop(name);
        }
        if (owner !== null)
            this._greet(owner);
    }

    async _greet(owner) {
        for (const name of await shellConnections(owner)) {
            if (this._owner !== owner || this._ownerWatch === 0 || this._listeners.has(name))
                continue;
            this.add(name, owner);
            Gio.DBus.session.emit_signal(name, OBJECT_PATH, INTERFACE_NAME, 'Changed', this._current());
        }
    }

    _drop(name) {
        const l = this._listeners.get(name);
        if (l === undefined)
            return;
        this._listeners.delete(name);
        Gio.bus_unwatch_name(l.watch);
    }
}

export default class FrontWindowExtension extends Extension {
    enable() {
        // Null: the first telling is always sent, so a watcher learns that the extension is on.
        this._last = null;
        this._window = null;
        this._windowSignals = [];
        this._listeners = new Listeners(() => new GLib.Variant('(a{sv})', [pack(facts(this._window))]));
        this._dbus = Gio.DBusExportedObject.wrapJSObject(INTERFACE, {
            GetAsync: (params, invocation) => this._get(invocation),
        });
        this._dbus.export(Gio.DBus.session, OBJECT_PATH);
        this._focusSignal = global.display.connect('notify::focus-window', () => this._follow());
        this._follow();
    }

    disable() {
        global.display.disconnect(this._focusSignal);
        this._focusSignal = 0;
        this._watch(null);
        this._dbus.unexport();
        this._dbus = null;
        this._listeners.destroy();
        this._listeners = null;
    }

    // Get answers the Lumetra shell alone; anyone else gets an access error.
    _get(invocation) {
        const sender = invocation.get_sender();
        shellOwnerFor(sender).then(owner => {
            if (owner === null || this._listeners === null) {
                invocation.return_dbus_error(ACCESS_DENIED, 'only the Lumetra shell may ask');
                return;
            }
            this._listeners.add(sender, owner);
            invocation.return_value(new GLib.Variant('(a{sv})', [pack(facts(this._window))]));
        });
    }

    // The focus moved: watch the new window's title and class, and tell of the change.
    _follow() {
        this._watch(global.display.focus_window);
        this._tell();
    }

    _watch(window) {
        if (this._window !== null) {
            for (const id of this._windowSignals)
                this._window.disconnect(id);
        }
        this._windowSignals = [];
        this._window = window;
        if (window === null)
            return;
        for (const property of ['title', 'wm-class'])
            this._windowSignals.push(window.connect(`notify::${property}`, () => this._tell()));
        this._windowSignals.push(window.connect('unmanaged', () => {
            this._watch(null);
            this._tell();
        }));
    }

    _tell() {
        const f = facts(this._window);
        const text = JSON.stringify(f);
        if (text === this._last)
            return;
        this._last = text;
        this._listeners.send(new GLib.Variant('(a{sv})', [pack(f)]));
    }
}
