// Test support for the per-instance screens' suites: one panel and one
// page logged in, an instance made through the API, and the checks every
// suite ends with (no console error, no request off the panel's origin).
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { Panel, Browser, Upstream, chromiumPath, scaled, waitUntil } = require('./panel');
const { holdFirstRequest, quietly } = require('./routes');

// Bounds on waits for the page and the fake server, never expectations of speed.
const WAIT_MS = scaled(60000);
const SCREENSHOTS = process.env.DRAVIK_SCREENSHOT_DIR || path.join(__dirname, '..', '..', 'screenshots');
const skipAll = chromiumPath() ? false : 'Chromium is not installed (scripts/setup-deps installs it)';

// Waits for `predicate` (an async function) to hold, within `ms`.
const eventually = (predicate, ms = WAIT_MS) => waitUntil(predicate, ms);

// A request's body as JSON, or null when it is none.
function jsonBody(request) {
  try {
    return request.postDataJSON();
  } catch (error) {
    return null;
  }
}

// Runs `fn` in the page with the application's state as its argument.
function onPageApp(page, fn) {
  return page.evaluate((source) => {
    const app = document.getElementById('app')._vnode.component.proxy;
    // eslint-disable-next-line no-new-func
    return new Function('app', `return (${source})(app);`)(app);
  }, fn.toString());
}

// The page keeps the selected server's view of one poll ago, the server up
// (polls wait meanwhile), and its map's camera where the world has no region
// yet: what a click on Render Map sends then, the panel refuses. A poll on
// its way would still bring the server's real state when it is answered, so
// the page's next turn to poll is taken only once none is on its way.
async function keepSelectedUpOnMap(page) {
  const held = await eventually(() => onPageApp(page, (app) => {
    if (app.pollInFlight) return false;
    app.pollInFlight = true;
    Object.assign(app.selectedInstance, { running: true, booted: true, stopping: false });
    app.previewCenterX = 20000;
    app.previewCenterZ = 20000;
    app.mapTileCache.clear();
    return true;
  }));
  if (!held) throw new Error('the page\'s server list poll never ended');
}

class ScreenSession {
  // A session that could not open stops what it had started: a fake
  // upstream left running would keep the suite's process alive until
  // ctest's timeout, long after the failure.
  static async open() {
    const session = new ScreenSession();
    try {
      await session.start();
    } catch (error) {
      await session.close();
      throw error;
    }
    return session;
  }

  async start() {
    // The game version catalogue the page asks for on selection comes from
    // the fake upstream, as in the main suite.
    if (process.env.DRAVIK_FAKE_UPSTREAM_EXE) {
      this.upstream = await Upstream.start(process.env.DRAVIK_FAKE_UPSTREAM_EXE, path.join(__dirname, '..', 'upstream'));
    }
    this.panel = await Panel.start({ proxy: this.upstream });
    this.browser = await Browser.launch();
    this.page = await this.browser.newPage(this.panel.origin);
    this.page.setDefaultTimeout(WAIT_MS);
    // Every request the page makes, to tell one that leaves the panel, and
    // what it posted.
    this.foreign = [];
    this.requests = [];
    this.posted = [];
    this.page.on('request', (request) => {
      const url = request.url();
      this.requests.push({ method: request.method(), url });
      if (request.method() === 'POST') this.posted.push({ url, body: jsonBody(request) });
      if (!url.startsWith(`${this.panel.origin}/`) && !url.startsWith('blob:') && !url.startsWith('data:')) this.foreign.push(url);
    });
    const login = await this.panel.request('POST', '/api/auth/login', { body: { username: 'admin', password: this.panel.password() } });
    this.token = login.json().token;
  }

  // The bodies the page posted to paths ending in `suffix`, in order.
  postBodies(suffix) {
    return this.posted.filter((r) => r.url.endsWith(suffix)).map((r) => r.body);
  }

  async api(method, urlPath, body) {
    const reply = await this.panel.request(method, urlPath, { token: this.token, body });
    if (reply.status >= 300) throw new Error(`${method} ${urlPath}: ${reply.status} ${reply.text}`);
    return reply.text ? reply.json() : {};
  }

  async createInstance(name) {
    const created = await this.api('POST', '/api/instances', { name, mcVersion: '1.21.4', loaderType: 'vanilla' });
    return created.id;
  }

  // The panel gives the first instance the same game port on every machine,
  // where another panel's suite may hold it: this one moves to a port free now.
  async moveToFreeGamePort(id) {
    await this.panel.moveToFreePorts([id]);
  }

  // Started on the fake game server (an empty server.jar is enough for it);
  // resolves once the panel reports it running.
  async startInstance(id) {
    fs.writeFileSync(path.join(this.panel.serverFolder(id), 'server.jar'), '');
    await this.api('POST', `/api/instances/${id}/eula`, { accepted: true });
    await this.api('POST', `/api/instances/${id}/start`);
    if (!await this.waitRunning(id, true)) throw new Error('the instance never reported running');
  }

  async waitRunning(id, running) {
    return eventually(async () => {
      const view = await this.api('GET', `/api/instances/${id}`);
      return !!view.running === running && !view.starting && !view.stopping && (!running || !!view.booted);
    }, WAIT_MS * 2);
  }

  // On the session's page, or on another one of the same panel.
  async logIn(page = this.page) {
    await page.goto(this.panel.origin);
    await page.locator('[data-screen="login"]').waitFor();
    await page.fill('input[name="username"]', 'admin');
    await page.fill('input[name="password"]', this.panel.password());
    await page.click('button:has-text("Log In")');
    await page.locator('[data-role="profile"]').waitFor();
  }

  async screenshot(name, page = this.page) {
    fs.mkdirSync(SCREENSHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`) });
  }

  // A server's card in the sidebar.
  card(name, page = this.page) {
    return page.locator(`[data-instance="${name}"]`);
  }

  // Selects a server by its card and waits until the card shows it selected.
  async select(name, page = this.page) {
    await this.card(name, page).click();
    await page.locator(`[data-instance="${name}"].dravik-server-selected`).waitFor();
  }

  // The requests for the list of servers the page has sent so far.
  listReads() {
    return this.requests.filter((r) => r.method === 'GET' && new URL(r.url).pathname === '/api/instances').length;
  }

  // Reads and dismisses the alert card the last action raised.
  // The card shown last has decided where the focus goes (30 ms after it
  // came): a timer the page sets now fires after the card's.
  pastCardFocus() {
    return this.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 40)));
  }

  async dismissAlert() {
    const card = this.page.locator('.dravik-alert-card').first();
    await card.waitFor();
    const text = await card.locator('.dravik-alert-message').textContent();
    await card.locator('button').click();
    await card.waitFor({ state: 'detached' });
    return text;
  }

  // Answers the next browser confirmation and gives its text.
  confirmNext(accept = true) {
    return new Promise((resolve) => {
      this.page.once('dialog', async (dialog) => {
        const text = dialog.message();
        await quietly(accept ? dialog.accept() : dialog.dismiss());
        resolve(text);
      });
    });
  }

  // What every suite holds to at its end. A platform's https icon is asked
  // for but answered in the browser with a blank pixel: it never leaves.
  problems() {
    const answered = new Set(this.browser.outside.filter((entry) => entry.type === 'image' && entry.url.startsWith('https:'))
      .map((entry) => entry.url));
    return { console: this.browser.problems, foreign: this.foreign.filter((url) => !answered.has(url)) };
  }

  async close() {
    if (this.browser) await this.browser.close();
    if (this.panel) await this.panel.stop();
    if (this.upstream) this.upstream.stop();
  }
}

module.exports = { ScreenSession, eventually, holdFirstRequest, keepSelectedUpOnMap, onPageApp, quietly, skipAll, WAIT_MS };
