// Test support: the real panel executable in a temporary data folder, and
// Debian's Chromium driven by playwright-core with a watch on what the page
// does (console errors, refused content, unsafe requests and their Origin).
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { quietly } = require('./routes');

const READY_LINE = 'Server manager ready.';
// Every wait of the browser suites bounds a hang, never a speed: each is
// sized for the sanitizer build on two cores that other work keeps busy, and
// DRAVIK_TEST_TIME_SCALE stretches them all (ctest passes the factor its own
// timeouts were stretched by).
const TIME_SCALE = (() => {
  const factor = Number(process.env.DRAVIK_TEST_TIME_SCALE);
  return Number.isFinite(factor) && factor >= 1 ? factor : 1;
})();
function scaled(ms) {
  return Math.ceil(ms * TIME_SCALE);
}
// A healthy start takes well under a second, a stop a few.
const START_TIMEOUT_MS = scaled(30000);
const STOP_TIMEOUT_MS = scaled(30000);
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];
const UNSAFE_METHODS = new Set(['POST', 'PUT', 'PATCH', 'DELETE']);
// A 1x1 transparent PNG.
const BLANK_PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the suite runs under ctest, which sets it)`);
  return value;
}

// Ports kept for this process by bench/reliability/hold_ports.py: bound on
// every address without listening until the process ends, so no other
// program is handed one between the moment it is handed out and the panel's
// bind, nor while the panel is down for a restart, while the panel and the
// fake game server (which bind with SO_REUSEADDR) still can. Node cannot
// bind a TCP socket without listening. The holder keeps node running only
// while a port is asked for.
const HOLD_PORTS = path.join(__dirname, '..', '..', '..', 'bench', 'reliability', 'hold_ports.py');
let portHolder = null;

function startPortHolder() {
  const child = spawn(process.env.DRAVIK_PYTHON || 'python3', [HOLD_PORTS], { stdio: ['pipe', 'pipe', 'pipe'] });
  const holder = { child, waiting: [], lines: '', errors: '' };
  const idle = () => { for (const handle of [child, child.stdin, child.stdout, child.stderr]) handle.unref(); };
  const settle = (failure, port) => {
    const next = holder.waiting.shift();
    if (holder.waiting.length === 0) idle();
    if (next) failure ? next.reject(failure) : next.resolve(port);
  };
  idle();
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    holder.lines += chunk;
    let end;
    while ((end = holder.lines.indexOf('\n')) >= 0) {
      const port = Number(holder.lines.slice(0, end));
      holder.lines = holder.lines.slice(end + 1);
      settle(Number.isInteger(port) && port > 0 ? null : new Error(`hold_ports.py answered ${port}`), port);
    }
  });
  child.stderr.on('data', (chunk) => { holder.errors += chunk; });
  // A holder that died is reported by its exit, not by the write that found it gone.
  child.stdin.on('error', () => {});
  const failed = (why) => {
    portHolder = null;
    while (holder.waiting.length) settle(new Error(`hold_ports.py ${why}:\n${holder.errors}`));
  };
  child.once('error', (error) => failed(`did not start (${error.message})`));
  child.once('exit', (code) => failed(`exited with ${code}`));
  return holder;
}

// Started with the suite, so that the interpreter's start overlaps the
// browser's rather than delaying the panel's.
portHolder = startPortHolder();

function freePort() {
  portHolder = portHolder || startPortHolder();
  const holder = portHolder;
  return new Promise((resolve, reject) => {
    holder.waiting.push({ resolve, reject });
    for (const handle of [holder.child, holder.child.stdin, holder.child.stdout, holder.child.stderr]) handle.ref();
    holder.child.stdin.write('\n');
  });
}

// A loopback port nothing listens on: outgoing requests through it fail at
// once. The privileged discard port, as in the C++ tests: a port picked free
// and released could be taken by another program before the panel uses it.
async function closedPort() {
  return 9;
}

// A port freePort() keeps is lost only to a program that binds it by its
// number with SO_REUSEADDR while nothing listens on it: the panel then ends at once
// (admin port) or logs the failure (game port), and starts again on new ones.
const PORT_ATTEMPTS = 3;
function lostAPort(output) {
  return output.includes('Address already in use') || output.includes('Failed to bind');
}

function chromiumPath() {
  for (const candidate of ['/usr/bin/chromium', '/usr/bin/chromium-browser']) {
    if (fs.existsSync(candidate)) return candidate;
  }
  return null;
}

// The fake-upstream test executable serving test/upstream: the panel's
// outgoing HTTPS goes through its CONNECT proxy and trusts its authority.
class Upstream {
  static async start(executable, root) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'dravik-upstream-'));
    const caBundle = path.join(folder, 'authority.pem');
    const child = spawn(executable, ['--root', root, '--ca-out', caBundle, '--log', path.join(folder, 'requests.log')], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const port = await new Promise((resolve, reject) => {
      let output = '';
      const timer = setTimeout(() => reject(new Error(`fake-upstream did not start:\n${output}`)), START_TIMEOUT_MS);
      const read = (chunk) => {
        output += chunk;
        const match = /listening on 127\.0\.0\.1:(\d+)/.exec(output);
        if (match) {
          clearTimeout(timer);
          resolve(Number(match[1]));
        }
      };
      child.stdout.on('data', read);
      child.stderr.on('data', read);
      child.once('exit', (code) => reject(new Error(`fake-upstream exited with ${code}:\n${output}`)));
    });
    return new Upstream(folder, child, `http://127.0.0.1:${port}`, caBundle);
  }

  constructor(folder, child, url, caBundle) {
    Object.assign(this, { folder, child, url, caBundle });
  }

  requests() {
    const log = path.join(this.folder, 'requests.log');
    return fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
  }

  stop() {
    this.child.kill('SIGTERM');
    fs.rmSync(this.folder, { recursive: true, force: true });
  }
}

class Panel {
  // `config`: settings merged into the panel's config.json.
  static async start({ proxy, config } = {}) {
    for (let attempt = 1; ; attempt++) {
      const panel = await Panel.prepare({ proxy, config });
      try {
        await panel.launch();
        if (!lostAPort(panel.output)) return panel;
        if (attempt >= PORT_ATTEMPTS) throw new Error(`a port was taken on every attempt:\n${panel.output}`);
      } catch (error) {
        if (attempt >= PORT_ATTEMPTS || !lostAPort(panel.output)) {
          await panel.stop();
          throw error;
        }
      }
      await panel.stop();
    }
  }

  // A new data folder and ports, not yet running.
  static async prepare({ proxy, config }) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'dravik-browser-'));
    const data = path.join(folder, 'data');
    fs.mkdirSync(data);
    const ports = { webPort: await freePort(), mcPort: await freePort(), publicPort: await freePort() };
    fs.writeFileSync(path.join(data, 'config.json'), JSON.stringify({
      ...ports, serverTitle: 'Browser suite', minecraftVersion: '1.21.4', modLoader: { type: 'vanilla', version: '' },
      javaArgs: '', autoStartServer: false, curseforgeApiKey: '', ...(config || {}),
    }));
    const proxyUrl = proxy ? proxy.url : `http://127.0.0.1:${await closedPort()}`;
    const env = {
      PATH: process.env.PATH, HOME: folder, NO_COLOR: '1', TOVRIN_DATA_DIR: data, TOVRIN_JAVA_HOME: required('DRAVIK_FAKE_JAVA_HOME'),
      https_proxy: proxyUrl, HTTPS_PROXY: proxyUrl, NO_PROXY: '127.0.0.1,localhost',
      ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=0', UBSAN_OPTIONS: process.env.UBSAN_OPTIONS || '',
    };
    if (proxy && proxy.caBundle) env.CURL_CA_BUNDLE = proxy.caBundle;
    return new Panel(folder, data, ports, env);
  }

  constructor(folder, data, ports, env) {
    this.folder = folder;
    this.data = data;
    this.ports = ports;
    this.env = env;
  }

  async launch() {
    this.output = '';
    this.child = spawn(required('DRAVIK_SERVER_EXE'), [], { cwd: this.folder, env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stdout.on('data', (chunk) => { this.output += chunk; });
    this.child.stderr.on('data', (chunk) => { this.output += chunk; });
    await this.waitForReady();
  }

  // Ends the process the orderly way and keeps its data folder.
  async halt() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), STOP_TIMEOUT_MS);
    await exited;
    clearTimeout(timer);
  }

  // A fresh data folder hands its first instances the same game ports on
  // every machine, where another program may hold them: these instances move
  // to ports free now, their records rewritten while the panel is down.
  // `external` moves their public game ports too.
  async moveToFreePorts(ids, { external = false } = {}) {
    await this.halt();
    for (const id of ids) {
      const file = path.join(this.data, 'instances', id, 'instance.json');
      const record = JSON.parse(fs.readFileSync(file, 'utf8'));
      record.internalMcPort = await freePort();
      if (external) record.externalMcPort = await freePort();
      fs.writeFileSync(file, JSON.stringify(record, null, 2));
    }
    await this.launch();
  }

  get origin() {
    return `http://127.0.0.1:${this.ports.webPort}`;
  }

  get publicOrigin() {
    return `http://127.0.0.1:${this.ports.publicPort}`;
  }

  waitForReady() {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no ready line within ${START_TIMEOUT_MS} ms:\n${this.output}`)), START_TIMEOUT_MS);
      const check = () => {
        if (this.output.includes(READY_LINE)) {
          clearTimeout(timer);
          resolve();
        }
      };
      this.child.stdout.on('data', check);
      this.child.once('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`the panel exited with ${code} before it was ready:\n${this.output}`));
      });
      check();
    });
  }

  password() {
    return fs.readFileSync(path.join(this.data, 'initial-admin-password'), 'utf8').trim();
  }

  serverFolder(instanceId) {
    return path.join(this.data, 'instances', instanceId, 'server');
  }

  // A JSON request of the test itself (not the page's).
  async request(method, urlPath, { token, body } = {}) {
    const headers = { 'Content-Type': 'application/json' };
    if (token) headers.Authorization = `Bearer ${token}`;
    const response = await fetch(this.origin + urlPath, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await response.text();
    return { status: response.status, text, json: () => JSON.parse(text) };
  }

  async stop() {
    await this.halt();
    fs.rmSync(this.folder, { recursive: true, force: true });
  }
}

// One browser with a new empty profile, and what its pages did.
class Browser {
  static async launch() {
    const { chromium } = require('playwright-core');
    const browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS, headless: true });
    return new Browser(browser);
  }

  constructor(browser) {
    this.browser = browser;
    this.problems = [];
    this.unsafeRequests = [];
    this.expectedErrors = [];
    // Requests for anything outside the panel's origin, answered here and
    // never sent: { url, type, page } each.
    this.outside = [];
  }

  // An error the step knows it causes (a refused login is a 401 in the
  // console); the returned function stops expecting it.
  expectError(pattern) {
    this.expectedErrors.push(pattern);
    return () => {
      this.expectedErrors = this.expectedErrors.filter((p) => p !== pattern);
    };
  }

  // `device`: more context options (hasTouch, isMobile for a phone).
  async newPage(origin, viewport = { width: 1440, height: 900 }, device = {}) {
    const context = await this.browser.newContext({ ...device, viewport });
    // Only the panel's origin is reached; images elsewhere get a blank pixel
    // and everything else (a page opened in a new tab included) is aborted.
    await context.route('**/*', (route) => {
      const request = route.request();
      if (new URL(request.url()).origin === origin) return quietly(route.continue());
      // A new tab's first request comes before its frame: no page to name.
      let from = null;
      try {
        from = request.frame().page();
      } catch (error) {
        from = null;
      }
      this.outside.push({ url: request.url(), type: request.resourceType(), page: from });
      if (request.resourceType() === 'image') return quietly(route.fulfill({ status: 200, contentType: 'image/png', body: BLANK_PNG }));
      return quietly(route.abort('blockedbyclient'));
    });
    const page = await context.newPage();
    page.on('console', (message) => {
      if (message.type() === 'error') this.problem(`console error: ${message.text()} at ${message.location().url}`);
    });
    page.on('pageerror', (error) => this.problem(`page error: ${error.message}`));
    page.sockets = [];
    // Each socket's state as the page's frames show it: a frame in either
    // direction means the socket opened (the client signs in on opening).
    page.socketStates = [];
    page.on('websocket', (socket) => {
      page.sockets.push(socket.url());
      const state = { url: socket.url(), open: false, closed: false };
      page.socketStates.push(state);
      socket.on('framesent', () => { state.open = true; });
      socket.on('framereceived', () => { state.open = true; });
      socket.on('close', () => { state.closed = true; });
    });
    page.on('request', (request) => {
      if (!UNSAFE_METHODS.has(request.method())) return;
      const entry = { method: request.method(), url: request.url(), origin: undefined, expectedOrigin: origin, status: null };
      this.unsafeRequests.push(entry);
      // The Origin the browser sent comes with the request's extra headers,
      // read only while its page is open: a request whose page closed first
      // stays unchecked (no status) rather than seen without an Origin.
      entry.settled = request.response().then(async (response) => {
        if (!response) return;
        const headers = await request.allHeaders();
        entry.origin = headers.origin;
        entry.status = response.status();
      }).catch(() => {});
    });
    // Content-Security-Policy refusals reach the page as events; hand them to the console.
    await page.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (event) => {
        console.error(`CSP violation: ${event.violatedDirective} ${event.blockedURI}`);
      });
    });
    return page;
  }

  problem(text) {
    if (this.expectedErrors.some((pattern) => pattern.test(text))) return;
    this.problems.push(text);
  }

  async close() {
    await this.browser.close();
  }
}

// Waits for `predicate` (an async function) to hold, looking every 100 ms
// until `ms` have passed.
async function waitUntil(predicate, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await predicate()) return true;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return false;
}

// Whether the page's newest console socket is open within `ms`, as a user
// waits for the console to connect before sending: a command sent earlier is
// kept by the page with its notice, not sent.
function consoleConnected(page, ms) {
  return waitUntil(async () => {
    const consoles = page.socketStates.filter((state) => /\/console$/.test(new URL(state.url).pathname));
    const newest = consoles[consoles.length - 1];
    return !!newest && newest.open && !newest.closed;
  }, ms);
}

module.exports = { Panel, Browser, Upstream, chromiumPath, consoleConnected, freePort, scaled, waitUntil };
