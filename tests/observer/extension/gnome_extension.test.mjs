// The GNOME Shell extension's two forms, checked without a Shell: only GNOME Shell 43 runs
// on these machines, so the 45+ form is loaded here as the ES module it is, with stand-ins
// for the Shell's modules, and the 43-44 form is run as the Shell's old loader runs it.
// Both must declare the Shell versions they serve and export the same read-only interface.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {register} from 'node:module';
import {fileURLToPath, pathToFileURL} from 'node:url';
import path from 'node:path';
import vm from 'node:vm';
import {FakeShell, FakeWindow} from './fake-shell.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const forms = path.resolve(here, '../../../src/native/linux/gnome-extension');
const uuid = 'front-window@lumetra.com';

const read = (form, file) => readFileSync(path.join(forms, form, file), 'utf8');
const metadata = form => JSON.parse(read(form, 'metadata.json'));
const iface = text => text.match(/<node>[\s\S]*<\/node>/)?.[0];

// `gi://` and the Shell's own resources resolve to stand-ins (stand-ins.mjs).
register(pathToFileURL(path.join(here, 'loader.mjs')));

test('the 45+ form declares GNOME 45 and later only, under the project\'s uuid', () => {
    const m = metadata('45');
    assert.equal(m.uuid, uuid);
    assert.ok(m['shell-version'].length > 0);
    for (const v of m['shell-version'])
        assert.ok(Number.parseInt(v, 10) >= 45, `shell-version ${v}`);
});

test('the 45+ form is an ES module whose default export extends Extension', async () => {
    const text = read('45', 'extension.js');
    assert.doesNotMatch(text, /\bimports\./, 'GNOME 45 has no `imports` object');
    const stand = await import('resource:///org/gnome/shell/extensions/extension.js');
    const mod = await import(pathToFileURL(path.join(forms, '45', 'extension.js')).href + '?module');
    const Default = mod.default;
    assert.equal(typeof Default, 'function');
    assert.equal(Object.getPrototypeOf(Default), stand.Extension, 'extends Extension');
    assert.equal(typeof Default.prototype.enable, 'function');
    assert.equal(typeof Default.prototype.disable, 'function');
});

test('the 43-44 form declares 43 and 44 and gives init() an object with enable() and disable()', () => {
    const m = metadata('43');
    assert.equal(m.uuid, uuid);
    assert.deepEqual(m['shell-version'], ['43', '44']);
    const stand = {Gio: {}, GLib: {}, Meta: {}, Shell: {}};
    const context = vm.createContext({imports: {gi: stand}});
    vm.runInContext(`${read('43', 'extension.js')}\nthis.made = init();`, context, {filename: 'extension.js'});
    assert.equal(typeof context.made.enable, 'function');
    assert.equal(typeof context.made.disable, 'function');
});

test('both forms export the same interface, and it only answers: one method, one signal', () => {
    const a = iface(read('43', 'extension.js'));
    const b = iface(read('45', 'extension.js'));
    assert.ok(a);
    assert.equal(a, b);
    assert.deepEqual([...a.matchAll(/<method name="(\w+)"/g)].map(m => m[1]), ['Get']);
    assert.deepEqual([...a.matchAll(/<signal name="(\w+)"/g)].map(m => m[1]), ['Changed']);
    assert.doesNotMatch(a, /<property/);
    assert.doesNotMatch(a, /direction="in"/);
});

// Each form enabled in a FakeShell (fake-shell.mjs): the 45+ one as its module, the 43-44
// one as the old loader runs it.
async function enabled(form, shell) {
    globalThis.lumetraGi = shell.gi;
    globalThis.global = {display: shell.display};
    let ext;
    if (form === '45') {
        const mod = await import(pathToFileURL(path.join(forms, '45', 'extension.js')).href + '?module');
        ext = new mod.default({uuid});
    } else {
        const context = vm.createContext({imports: {gi: shell.gi}, global: {display: shell.display}, setTimeout});
        vm.runInContext(`${read('43', 'extension.js')}\nthis.made = init();`, context, {filename: 'extension.js'});
        ext = context.made;
    }
    ext.enable();
    await shell.settle();
    return ext;
}

const shellName = 'com.lumetra.Shell';
const denied = 'org.freedesktop.DBus.Error.AccessDenied';

// The Lumetra shell is process 100: its name on ':1.10', its window reader on ':1.11'.
// Another program of the session is process 200 on ':1.20'.
function session() {
    const shell = new FakeShell();
    shell.connect(':1.10', 100);
    shell.connect(':1.11', 100);
    shell.connect(':1.20', 200);
    shell.setOwner(shellName, ':1.10');
    return shell;
}

// What reaches whom: only the Lumetra shell may ask, and only it hears of a change.
const attacks = [
    {
        what: 'another program\'s Get is refused',
        async run(shell) {
            const answer = await shell.call('Get', ':1.20');
            assert.equal(answer?.error, denied, JSON.stringify(answer));
        },
    },
    {
        what: 'another program that listens hears no title; the shell hears every change',
        async run(shell, front) {
            assert.deepEqual((await shell.call('Get', ':1.11')).value, [{wmClass: 'alpha', wmInstance: 'alpha', title: 'Alpha draft', pid: 7}]);
            front.setTitle('Alpha final');
            shell.focus(null);
            await shell.settle();
            assert.deepEqual(shell.heardBy(':1.20'), []);
            assert.deepEqual(shell.heardBy(':1.11'), ['Alpha draft', 'Alpha final', '']);
            assert.deepEqual(shell.broadcasts, []);
        },
    },
    {
        what: 'while nobody owns the shell\'s name, Get is refused and nothing is sent',
        async run(shell, front) {
            assert.ok((await shell.call('Get', ':1.11')).value);
            shell.leave(':1.10');
            await shell.settle();
            const before = shell.sent.length;
            assert.equal((await shell.call('Get', ':1.11'))?.error, denied);
            front.setTitle('Alpha final');
            await shell.settle();
            assert.deepEqual(shell.sent.slice(before), []);
            assert.deepEqual(shell.broadcasts, []);
        },
    },
    {
        what: 'once another program owns the name, the old shell\'s connections hear nothing more',
        async run(shell, front) {
            assert.ok((await shell.call('Get', ':1.11')).value);
            shell.leave(':1.10');
            shell.setOwner(shellName, ':1.20');
            await shell.settle();
            front.setTitle('Alpha final');
            await shell.settle();
            assert.deepEqual(shell.heardBy(':1.11'), ['Alpha draft'], 'told at the start only');
            assert.deepEqual(shell.heardBy(':1.20'), ['Alpha draft', 'Alpha final'], 'told as the new owner');
            assert.ok((await shell.call('Get', ':1.20')).value, 'the new owner may ask');
        },
    },
    {
        what: 'turned on while the shell runs, it tells the shell\'s connections at once and no one else',
        async run(shell) {
            assert.deepEqual(shell.heardBy(':1.10'), ['Alpha draft']);
            assert.deepEqual(shell.heardBy(':1.11'), ['Alpha draft']);
            assert.deepEqual(shell.heardBy(':1.20'), []);
            assert.deepEqual(shell.broadcasts, []);
        },
    },
    {
        what: 'the owner of the name itself is answered',
        async run(shell) {
            assert.equal((await shell.call('Get', ':1.10')).value[0].title, 'Alpha draft');
        },
    },
];

for (const form of ['43', '45']) {
    for (const a of attacks) {
        test(`the ${form} form: ${a.what}`, async () => {
            const shell = session();
            const front = new FakeWindow({title: 'Alpha draft', wmClass: 'alpha', pid: 7});
            shell.display.focus_window = front;
            const ext = await enabled(form, shell);
            try {
                await a.run(shell, front);
            } finally {
                ext.disable();
            }
        });
    }
}
