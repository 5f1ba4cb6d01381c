// Loads the client's scripts into a bare context, as the page would, so
// their functions can be checked without a browser.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const SOURCE = path.join(__dirname, '..', '..', 'src', 'js');
// The file manager is one module in several scripts, loaded in the page's order.
const FILES_SCRIPTS = ['files.js', 'files_questions.js', 'files_changes.js', 'files_transfers.js', 'files_editor.js'];

// `globals`: more names the scripts see (timers, fetch); its `window`
// holds more members of the page's window (local storage).
function loadClientScripts(names, options) {
  return clientWindow(names, options).Dravik;
}

// The page's window after the scripts ran in it.
function clientWindow(names, { window: more = {}, ...globals } = {}) {
  const window = { alert: () => {}, location: { protocol: 'http:', host: '127.0.0.1', hostname: '127.0.0.1' }, ...more };
  const context = vm.createContext({
    window, console, URL, URLSearchParams, TextEncoder, FormData: class {}, WebSocket: { OPEN: 1, CONNECTING: 0 }, ...globals,
  });
  // Top-level constants stay visible to later scripts, as in one page.
  const source = names.map((name) => fs.readFileSync(path.join(SOURCE, name), 'utf8').replaceAll('@DRAVIK_VERSION@', '0.0.0')).join('\n;\n');
  vm.runInContext(source, context);
  return window;
}

// The merged methods with `state` as `this`, as the application binds them;
// `globals` as for loadClientScripts.
function application(state = {}, globals = {}) {
  const scripts = {
    core: 'core', auth: 'auth', instances: 'instances', serverCreate: 'server_create', lifecycle: 'lifecycle', instanceSettings: 'instance_settings',
    serverImport: 'server_import', settings: 'settings', mods: 'mods', packs: 'packs', players: 'players', backups: 'backups',
    files: 'files', branding: 'branding', console: 'console',
  };
  const keys = Object.keys(scripts);
  const modules = loadClientScripts(keys.flatMap((key) => (key === 'files' ? FILES_SCRIPTS : [`${scripts[key]}.js`])), globals);
  // The page's own start for what every script may use.
  const app = { instanceWork: {}, screenTurns: 0, ...state };
  for (const module of keys.map((key) => modules[key])) {
    for (const [name, fn] of Object.entries(module)) app[name] = fn.bind(app);
  }
  app.computed = modules.computed;
  return app;
}

module.exports = { FILES_SCRIPTS, application, clientWindow, loadClientScripts };
