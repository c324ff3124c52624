// Lumetra front window, for GNOME Shell 43 and 44.
//
// Tells the Lumetra shell which window has the keyboard focus: its application, title and
// process, read from the Shell's own window tracker, and a signal each time that changes.
// Read-only: the interface has one method that answers and one signal; nothing in it can
// change a window, the focus or a setting. It is exported on the Shell's own connection to
// the session bus, so a caller that asks org.gnome.Shell knows the Shell answers.
'use strict';

const {Gio, GLib, Meta, Shell} = imports.gi;

const OBJECT_PATH = '/com/lumetra/FrontWindow';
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

class FrontWindow {
    enable() {
        // Null: the first telling is always sent, so a watcher learns that the extension is on.
        this._last = null;
        this._window = null;
        this._windowSignals = [];
        this._dbus = Gio.DBusExportedObject.wrapJSObject(INTERFACE, this);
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
    }

    Get() {
        return pack(facts(this._window));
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
        this._dbus.emit_signal('Changed', new GLib.Variant('(a{sv})', [pack(f)]));
    }
}

function init() {
    return new FrontWindow();
}
