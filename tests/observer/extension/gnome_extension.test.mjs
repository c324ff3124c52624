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
