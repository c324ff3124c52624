// Lumetra front window, a KWin script: tells the Lumetra shell of each window activation
// and of each change of the active window's caption, by calling the object the shell
// exports on the session bus. It only reads: nothing here changes a window or a setting.
// KWin 5.27 names the signal clientActivated and the window activeClient; KWin 6 names
// them windowActivated and activeWindow. Each call carries this run's token, which the shell
// writes into the script's text when it loads it: any script can call the shell's object
// through KWin, only this one knows the token.
var service = "com.lumetra.Shell.KWin";
var path = "/com/lumetra/Shell/KWin";
var token = "LUMETRA_RUN_TOKEN";
var watched = null;

function text(value) {
    return value === undefined || value === null ? "" : String(value);
}

function report(window) {
    if (!window) {
        callDBus(service, path, service, "Activated", token, "", "", "", "", "0");
        return;
    }
    callDBus(service, path, service, "Activated", token, text(window.resourceClass), text(window.resourceName),
             text(window.desktopFileName), text(window.caption), text(window.pid));
}

function onCaption() {
    report(watched);
}

function activated(window) {
    if (watched) {
        try {
            watched.captionChanged.disconnect(onCaption);
        } catch (e) {
            // The window is already gone.
        }
    }
    watched = window || null;
    if (watched)
        watched.captionChanged.connect(onCaption);
    report(watched);
}

if (workspace.windowActivated) {
    workspace.windowActivated.connect(activated);
    activated(workspace.activeWindow);
} else {
    workspace.clientActivated.connect(activated);
    activated(workspace.activeClient);
}
