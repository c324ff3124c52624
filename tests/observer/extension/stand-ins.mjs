// Stand-ins for the Shell's modules: each import of a `gi://` namespace gets an object that
// reads through to the namespace a test has put in `globalThis.lumetraGi` (empty when none),
// and the Shell's extension module gets the one class a 45+ extension extends.
export class Extension {
    constructor(metadata) {
        this.metadata = metadata;
    }
}

const name = decodeURIComponent(new URL(import.meta.url).search.slice(1)).replace(/^gi:\/\//, '');

export default new Proxy({}, {
    get: (_, key) => globalThis.lumetraGi?.[name]?.[key],
    has: (_, key) => key in (globalThis.lumetraGi?.[name] ?? {}),
});
