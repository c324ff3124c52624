// Resolves the modules that only a GNOME Shell provides to the test's stand-ins.
const standIns = new URL('./stand-ins.mjs', import.meta.url).href;

export async function resolve(specifier, context, next) {
    if (specifier.startsWith('gi://') || specifier.startsWith('resource:///org/gnome/shell/'))
        return {url: `${standIns}?${encodeURIComponent(specifier)}`, shortCircuit: true};
    return next(specifier, context);
}

// The extension's file is an ES module although its name ends in .js outside a package
// of type "module".
export async function load(url, context, next) {
    if (url.endsWith('/extension.js?module'))
        return {...(await next(url, {...context, format: 'module'})), format: 'module'};
    return next(url, context);
}
