// The browser client against the real panel: every screen of this client,
// driven in Chromium the way an administrator uses it.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { Panel, Browser, Upstream, chromiumPath } = require('./support/panel');
const { totpCode } = require('./support/totp');

// Bounds on waits for the page and the fake server, never expectations of speed.
const WAIT_MS = 15000;
const SCREENSHOTS = process.env.DRAVIK_SCREENSHOT_DIR || path.join(__dirname, '..', 'screenshots');
const INSTANCE_NAME = 'Browser One';
const RENAMED = 'Browser Renamed';
const MOTD = 'Hello from the browser';
const COMMAND = 'say hello from the browser';
const TOKEN_KEY = 'dravik.adminToken';

const skipAll = chromiumPath() ? false : 'Chromium is not installed (scripts/setup-deps installs it)';

let upstream;
let panel;
let browser;
let page;
let instanceId;
// Pieces of the panel that other work brings; a step that needs one that is
// missing is skipped and says which.
const pieces = {};

async function routeExists(method, urlPath, token) {
  const reply = await panel.request(method, urlPath, { token });
  return !(reply.status === 404 && reply.text === 'Not found');
}

async function probePieces(token) {
  pieces.console = await routeExists('GET', '/api/console', token);
  pieces.catalogue = await routeExists('GET', '/api/versions/minecraft', token);
  pieces.upstream = !!upstream;
  pieces.relay = await fetch(`${panel.publicOrigin}/`, { signal: AbortSignal.timeout(2000) }).then((r) => r.ok, () => false);
  // What the page meets while a piece is missing: its requests answer 404.
  if (!pieces.console) browser.expectError(/WebSocket connection to '\S+console' failed: .* 404/);
  if (!pieces.catalogue) browser.expectError(/404 \(Not Found\) at \S+\/api\/versions\//);
}

async function screenshot(name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`) });
}

// Reads and dismisses the alert card the last action raised.
async function dismissAlert() {
  const card = page.locator('.dravik-alert-card');
  await card.waitFor();
  const text = await card.locator('.dravik-alert-message').textContent();
  await card.locator('button').click();
  await card.waitFor({ state: 'detached' });
  return text;
}

async function pageToken() {
  return page.evaluate((key) => window.localStorage.getItem(key), TOKEN_KEY);
}

async function logIn(password, code, on = page) {
  await on.locator('[data-screen="login"]').waitFor();
  await on.fill('input[name="username"]', 'admin');
  await on.fill('input[name="password"]', password);
  await on.click('button:has-text("Log In")');
  if (code) {
    await on.locator('input[name="totp"]').waitFor();
    await on.fill('input[name="totp"]', code);
    await on.click('button:has-text("Log In")');
  }
  await on.locator('[data-role="profile"]').waitFor();
}

async function waitForFile(file, text) {
  const deadline = Date.now() + WAIT_MS;
  while (Date.now() < deadline) {
    if (fs.existsSync(file) && fs.readFileSync(file, 'utf8').includes(text)) return true;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return false;
}

function card(name) {
  return page.locator(`[data-instance="${name}"]`);
}

before(async () => {
  if (skipAll) return;
  if (process.env.DRAVIK_FAKE_UPSTREAM_EXE) {
    upstream = await Upstream.start(process.env.DRAVIK_FAKE_UPSTREAM_EXE, path.join(__dirname, 'upstream'));
  }
  panel = await Panel.start({ proxy: upstream });
  browser = await Browser.launch();
  page = await browser.newPage(panel.origin);
  page.setDefaultTimeout(WAIT_MS);
  const login = await panel.request('POST', '/api/auth/login', { body: { username: 'admin', password: panel.password() } });
  await probePieces(login.json().token);
});

after(async () => {
  if (browser) await browser.close();
  if (panel) await panel.stop();
  if (upstream) upstream.stop();
});

test('browser client', { skip: skipAll }, async (t) => {
  await t.test('a wrong password is refused with the alert card', async () => {
    browser.expectError(/401 \(Unauthorized\)/);
    await page.goto(panel.origin);
    await screenshot('login');
    await page.fill('input[name="password"]', 'not the password');
    await page.click('button:has-text("Log In")');
    assert.equal(await dismissAlert(), 'Invalid credentials');
  });

  await t.test('logs in with the initial password and clears the form', async () => {
    await logIn(panel.password());
    await page.locator('text=No servers yet — click Create Server.').waitFor();
  });

  await t.test('creates an instance', async (s) => {
    await page.click('button:has-text("Create Server")');
    const form = page.locator('[data-form="create"]');
    await form.waitFor();
    await form.locator('input[name="name"]').fill(INSTANCE_NAME);
    if (pieces.catalogue && pieces.upstream) {
      // Versions and builds come from the fake upstream's canned files.
      await form.locator('select[name="mcVersion"]').selectOption('1.21.4');
      await form.locator('select[name="loaderType"]').selectOption('fabric');
      await form.locator('select[name="loaderVersion"] >> text=0.16.14 (Recommended)').waitFor({ state: 'attached' });
      assert.equal(await form.locator('select[name="loaderVersion"]').inputValue(), '0.16.14');
    } else {
      s.diagnostic('game versions and loader builds need the version catalogue (not on main yet); created as vanilla');
      await form.locator('select[name="mcVersion"]').selectOption('1.21.4');
      await form.locator('select[name="loaderType"]').selectOption('vanilla');
    }
    await screenshot('create');
    await form.locator('button:has-text("Create Server")').click();
    await card(INSTANCE_NAME).waitFor();
    const list = (await panel.request('GET', '/api/instances', { token: await pageToken() })).json();
    instanceId = list.instances.find((i) => i.name === INSTANCE_NAME).id;
    assert.ok(instanceId);
  });

  await t.test('accepts the EULA and starts the instance', async () => {
    browser.expectError(/409 \(Conflict\)|400 \(Bad Request\)/);
    // Without the installer a server starts only from a server.jar in its folder.
    fs.writeFileSync(path.join(panel.serverFolder(instanceId), 'server.jar'), '');
    await card(INSTANCE_NAME).locator('button:has-text("Start Server")').click();
    const dialog = page.locator('[data-dialog="eula"]');
    await dialog.waitFor();
    await screenshot('eula');
    await dialog.locator('button:has-text("Accept & Start")').click();
    await card(INSTANCE_NAME).locator('[data-role="status"]:has-text("online")').waitFor();
    assert.match(fs.readFileSync(path.join(panel.serverFolder(instanceId), 'eula.txt'), 'utf8'), /eula=true/);
  });

  await t.test('console: lines, a command and clearing', async (s) => {
    await page.click('[data-tab="console"]');
    await page.locator('[data-screen="console"]').waitFor();
    await screenshot('console');
    if (!pieces.console) {
      s.skip('needs the console WebSocket, not on main yet');
      return;
    }
    await page.locator('[data-role="console-box"] >> text=Done (').waitFor();
    await page.fill('input[name="command"]', COMMAND);
    await page.click('button:has-text("Send")');
    assert.ok(await waitForFile(path.join(panel.serverFolder(instanceId), 'fake-server-stdin.txt'), COMMAND), 'the fake server never read the command');
    assert.equal(await page.inputValue('input[name="command"]'), '');
    await page.click('button:has-text("Clear")');
    await page.locator('text=Waiting for console output (or all lines filtered out)...').waitFor();
  });

  await t.test('settings: an instance setting and a server property', async () => {
    const before = (await panel.request('GET', `/api/instances/${instanceId}`, { token: await pageToken() })).json();
    assert.ok(!('difficulty' in (await panel.request('GET', `/api/instances/${instanceId}/server-properties`, { token: await pageToken() })).json().properties),
      'a new instance starts without difficulty in server.properties');
    await page.click('[data-tab="settings"]');
    const form = page.locator('[data-form="instance-settings"]');
    await form.waitFor();
    await form.locator('input[name="name"]').fill(RENAMED);
    await form.locator('button:has-text("Save Changes & Sync Mods")').click();
    assert.match(await dismissAlert(), /^Instance updated! 0 mods auto-updated, 0 flagged incompatible\.$/);
    const afterSave = (await panel.request('GET', `/api/instances/${instanceId}`, { token: await pageToken() })).json();
    assert.equal(afterSave.name, RENAMED);
    // Untouched memory controls and loader leave both as they were.
    assert.equal(afterSave.javaArgs, before.javaArgs);
    assert.deepEqual(afterSave.modLoader, before.modLoader);

    // Changing the game version needs the mod services; until then the server refuses it.
    browser.expectError(/503 \(Service Unavailable\) at \S+\/api\/instances\//);
    await form.locator('select[name="mcVersion"]').selectOption('1.21.3');
    await form.locator('button:has-text("Save Changes & Sync Mods")').click();
    assert.match(await dismissAlert(), /^Update failed: \S/);
    assert.equal((await panel.request('GET', `/api/instances/${instanceId}`, { token: await pageToken() })).json().minecraftVersion, before.minecraftVersion);

    const propertiesFile = path.join(panel.serverFolder(instanceId), 'server.properties');
    const keysBefore = fs.existsSync(propertiesFile) ? fs.readFileSync(propertiesFile, 'utf8') : '';
    const properties = page.locator('[data-form="server-properties"]');
    await properties.locator('input[name="motd"]').fill(MOTD);
    await screenshot('settings');
    await properties.locator('button:has-text("Save Server Properties")').click();
    assert.equal(await dismissAlert(), 'server.properties saved — restart the server to apply changes.');
    const saved = fs.readFileSync(propertiesFile, 'utf8');
    assert.match(saved, new RegExp(`^motd=${MOTD}$`, 'm'));
    // Fields the user left empty are not filled with defaults.
    for (const key of ['difficulty', 'gamemode', 'hardcore', 'spawn-protection']) {
      const line = new RegExp(`^${key}=`, 'm');
      assert.equal(line.test(saved), line.test(keysBefore), key);
    }
  });

  await t.test('statistics', async () => {
    await page.click('button:has-text("System Stats")');
    await page.locator('[data-screen="stats"]').waitFor();
    await page.locator('[data-card="memory"] >> text=/\\d+% Used/').waitFor();
    await page.locator(`[data-card="tps"] >> text=${RENAMED}`).waitFor();
    assert.match(await page.locator('[data-card="storage"]').textContent(), /(KB|MB|GB|TB) Free/);
    // The frame fills the window: the page's own classes are in the style sheet.
    assert.equal((await page.locator('aside').boundingBox()).height, page.viewportSize().height);
    await screenshot('stats');
  });

  await t.test('a reload keeps the session, at any depth of the path', async () => {
    await page.reload();
    await page.locator('[data-role="profile"]').waitFor();
    assert.equal(await page.locator('[data-screen="login"]').count(), 0);
    await page.goto(`${panel.origin}/some/deep/path`);
    await card(RENAMED).waitFor();
  });

  await t.test('logs out from the profile dialog', async () => {
    await page.click('[data-tab="console"]');
    await page.click('[data-role="profile"]');
    await page.locator('[data-dialog="profile"]').waitFor();
    await screenshot('profile');
    await page.click('button:has-text("Sign out")');
    await page.locator('[data-screen="login"]').waitFor();
    assert.equal(await page.inputValue('input[name="password"]'), '');
    assert.equal(await pageToken(), null);
  });

  await t.test('through the public game port', async (s) => {
    if (!pieces.relay) {
      s.skip('needs the game-port multiplexer relay, not on main yet');
      return;
    }
    const relayed = await browser.newPage(panel.publicOrigin);
    await relayed.goto(panel.publicOrigin);
    // Another origin keeps its own session: sign in there through the form.
    await logIn(panel.password(), undefined, relayed);
    await relayed.click('[data-tab="console"]');
    if (pieces.console) {
      // The console was cleared above, so its history no longer holds the
      // start-up lines: a command typed here shows the relayed socket works.
      await relayed.locator('[data-screen="console"]').waitFor();
      await relayed.fill('input[name="command"]', 'say through the relay');
      await relayed.click('button:has-text("Send")');
      assert.ok(await waitForFile(path.join(panel.serverFolder(instanceId), 'fake-server-stdin.txt'), 'say through the relay'),
        'the fake server never read the command sent through the public port');
    }
    await relayed.screenshot({ path: path.join(SCREENSHOTS, 'relay.png') });
  });

  await t.test('logs in to a two-factor account with its code', async () => {
    const login = (await panel.request('POST', '/api/auth/login', { body: { username: 'admin', password: panel.password() } })).json();
    const setup = (await panel.request('POST', '/api/auth/2fa/setup', { token: login.token })).json();
    // The step before now enables it; the login then takes the current step's code.
    const enabled = await panel.request('POST', '/api/auth/2fa/enable', { token: login.token, body: { code: totpCode(setup.secret, -1) } });
    assert.equal(enabled.status, 200, enabled.text);
    await logIn(panel.password(), totpCode(setup.secret, 0));
    await screenshot('two-factor');
  });

  await t.test('no console errors, no refused content, every change from the page itself', async () => {
    await Promise.all(browser.unsafeRequests.map((r) => r.settled));
    assert.deepEqual(browser.problems, []);
    assert.ok(browser.unsafeRequests.length >= 8, `only ${browser.unsafeRequests.length} unsafe requests seen`);
    for (const request of browser.unsafeRequests) {
      assert.equal(request.origin, request.expectedOrigin, `${request.method} ${request.url} carried Origin ${request.origin}`);
      assert.notEqual(request.status, 403, `${request.method} ${request.url} was refused`);
    }
  });
});
