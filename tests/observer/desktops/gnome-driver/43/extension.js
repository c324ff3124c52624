// For tests only: lets a test drive a headless GNOME Shell 43 or 44 from outside (Eval is
// off); 45/ is the same for GNOME Shell 45 and later.
// At start it closes the overview that the Shell opens, since no window gets the focus
// while it is shown.
'use strict';

const {Gio, GLib} = imports.gi;
const Main = imports.ui.main;

const INTERFACE = `
<node>
  <interface name="com.lumetra.Test.Desktop">
    <method name="Activate">
      <arg type="s" name="title" direction="in"/>
      <arg type="b" name="found" direction="out"/>
    </method>
    <method name="Windows">
      <arg type="a(ssx)" name="windows" direction="out"/>
    </method>
    <method name="Display">
      <arg type="s" name="display" direction="out"/>
      <arg type="s" name="xauthority" direction="out"/>
    </method>
    <method name="Ready">
      <arg type="b" name="ready" direction="out"/>
    </method>
    <method name="Mark">
      <arg type="s" name="text" direction="in"/>
      <arg type="b" name="sent" direction="out"/>
    </method>
    <signal name="Marked">
      <arg type="s" name="text"/>
    </signal>
  </interface>
</node>`;

class Driver {
    enable() {
        this._ready = !Main.layoutManager._startingUp;
        if (this._ready) {
            Main.overview.hide();
        } else {
            this._startup = Main.layoutManager.connect('startup-complete', () => {
                Main.overview.hide();
                this._ready = true;
            });
        }
        this._dbus = Gio.DBusExportedObject.wrapJSObject(INTERFACE, this);
        this._dbus.export(Gio.DBus.session, '/com/lumetra/Test/Desktop');
    }

    disable() {
        this._dbus.unexport();
    }

    _windows() {
        return global.get_window_actors().map(a => a.get_meta_window());
    }

    Activate(title) {
        const w = this._windows().find(x => x.get_title() === title);
        if (w === undefined)
            return false;
        Main.activateWindow(w);
        return true;
    }

    Windows() {
        return this._windows().map(w => [w.get_wm_class() ?? '', w.get_title() ?? '', w.get_pid()]);
    }

    Display() {
        return [GLib.getenv('DISPLAY') ?? '', GLib.getenv('XAUTHORITY') ?? ''];
    }

    // A broadcast after everything the Shell sent so far: a listener that hears it has heard
    // whatever the Shell sent before.
    Mark(text) {
        this._dbus.emit_signal('Marked', new GLib.Variant('(s)', [text]));
        return true;
    }

    Ready() {
        return this._ready && !Main.overview.visible;
    }
}

function init() {
    return new Driver();
}
