// The browser client against the real panel: every screen of this client,
// driven in Chromium the way an administrator uses it.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const net = require('node:net');
const os = require('node:os');
const { after, before, test } = require('node:test');
const { Panel, Browser, Upstream, chromiumPath, consoleConnected, scaled, waitUntil } = require('./support/panel');
const { totpCode } = require('./support/totp');

// Bounds on waits for the page and the fake server, never expectations of
// speed: a refused sign-in alone has taken 12 s on two busy cores.
const WAIT_MS = scaled(60000);
const SCREENSHOTS = process.env.DRAVIK_SCREENSHOT_DIR || path.join(__dirname, '..', 'screenshots');
const INSTANCE_NAME = 'Browser One';
const RENAMED = 'Browser Renamed';
const MOTD = 'Hello from the browser';
const COMMAND = 'say hello from the browser';
const TOKEN_KEY = 'dravik.adminToken';
const INSTALLED_NAME = 'Installer Run';
const OFFLINE_NAME = 'Offline Install';
const PHONE = { width: 390, height: 844 };
// The client's poll period; a lost panel shows at the next poll.
const POLL_MS = 5000;
// Errors Chromium prints while the panel is stopped: refused requests and sockets.
const PANEL_DOWN_ERRORS = [/ERR_CONNECTION_REFUSED/, /WebSocket connection to '\S+' failed/];

const skipAll = chromiumPath() ? false : 'Chromium is not installed (scripts/setup-deps installs it)';

let upstream;
let panel;
// A second panel whose outgoing requests all fail (its proxy is a closed port).
let offline;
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
  pieces.relay = await fetch(`${panel.publicOrigin}/`, { signal: AbortSignal.timeout(WAIT_MS) }).then((r) => r.ok, () => false);
  // What the page meets while a piece is missing: its requests answer 404.
  if (!pieces.console) browser.expectError(/WebSocket connection to '\S+console' failed: .* 404/);
  if (!pieces.catalogue) browser.expectError(/404 \(Not Found\) at \S+\/api\/versions\//);
}

async function screenshot(name, on = page) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await on.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`) });
}

// Reads and dismisses the alert card the last action raised.
async function dismissAlert(on = page) {
  const card = on.locator('.dravik-alert-card');
  await card.waitFor();
  const text = await card.locator('.dravik-alert-message').textContent();
  await card.locator('button').click();
  await card.waitFor({ state: 'detached' });
  return text;
}

async function pageToken(on = page) {
  return on.evaluate((key) => window.localStorage.getItem(key), TOKEN_KEY);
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

function card(name, on = page) {
  return on.locator(`[data-instance="${name}"]`);
}

async function consoleRows(on = page) {
  return on.locator('[data-role="console-box"] > div').allTextContents();
}

// The visible elements that stick out of the window sideways (none on a
// layout that fits), and whether the document itself is wider.
async function sideways(on) {
  return on.evaluate(() => {
    const found = document.documentElement.scrollWidth > window.innerWidth ? ['the document'] : [];
    for (const element of document.querySelectorAll('body *')) {
      if (element.closest('svg') && element.tagName.toLowerCase() !== 'svg') continue;
      // The tab row scrolls by design: the row itself must fit, not every tab in it.
      if (element.parentElement && element.parentElement.closest('[data-role="tabs"]')) continue;
      const box = element.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      if (box.left < -1 || box.right > window.innerWidth + 1) {
        found.push(`${element.tagName.toLowerCase()}.${String(element.className).split(' ').slice(0, 3).join('.')} ${Math.round(box.left)}..${Math.round(box.right)}`);
      }
    }
    return found;
  });
}

// Waits for `predicate` (an async function) to hold, within `ms`.
const eventually = (predicate, ms = WAIT_MS) => waitUntil(predicate, ms);

// The panel hands its first instances the same game ports on every machine,
// where another program may hold them: the instances `ids` move to ports
// free now. The panel restarts meanwhile, which the page rides out by a reload.
async function moveToFreeGamePorts(ids) {
  const stopExpecting = PANEL_DOWN_ERRORS.map((pattern) => browser.expectError(pattern));
  try {
    await panel.moveToFreePorts(ids);
    await page.reload();
    await page.locator('[data-role="profile"]').waitFor();
  } finally {
    stopExpecting.forEach((stop) => stop());
  }
}

before(async () => {
  if (skipAll) return;
  if (process.env.DRAVIK_FAKE_UPSTREAM_EXE) {
    upstream = await Upstream.start(process.env.DRAVIK_FAKE_UPSTREAM_EXE, path.join(__dirname, 'upstream'));
  }
  [panel, offline] = await Promise.all([Panel.start({ proxy: upstream }), Panel.start()]);
  browser = await Browser.launch();
  page = await browser.newPage(panel.origin);
  page.setDefaultTimeout(WAIT_MS);
  const login = await panel.request('POST', '/api/auth/login', { body: { username: 'admin', password: panel.password() } });
  await probePieces(login.json().token);
});

after(async () => {
  if (browser) await browser.close();
  if (panel) await panel.stop();
  if (offline) await offline.stop();
  if (upstream) upstream.stop();
});

test('browser client', { skip: skipAll }, async (t) => {
  await t.test('a wrong password is refused with an error card, then cleared and focused', async () => {
    browser.expectError(/401 \(Unauthorized\)/);
    await page.goto(panel.origin);
    await screenshot('login');
    await page.fill('input[name="password"]', 'not the password');
    await page.click('button:has-text("Log In")');
    await page.locator('.dravik-alert-card').waitFor();
    assert.equal(await page.locator('.dravik-alert-title').textContent(), 'Sign-in Refused');
    assert.equal(await page.locator('.dravik-alert-card .dravik-alert-icon').textContent(), '!', 'shown as an error');
    await screenshot('login-refused');
    assert.equal(await dismissAlert(), 'Invalid credentials');
    assert.equal(await page.inputValue('input[name="password"]'), '');
    assert.ok(await eventually(() => page.evaluate(() => document.activeElement && document.activeElement.name === 'password')),
      'the password field has the focus');
  });

  await t.test('logs in with the initial password; with no instance the page leads to creating one', async () => {
    await logIn(panel.password());
    await page.locator('text=No servers yet — click Create Server.').waitFor();
    await page.locator('[data-screen="empty"] >> text=Create your first server').waitFor();
    await screenshot('empty');
    // Nothing binds the page to the panel's own server feed.
    assert.equal(await page.locator('[data-screen="console"]').count(), 0);
    assert.deepEqual(page.sockets.filter((url) => url.endsWith('/api/console')), []);
  });

  await t.test('a blank name is a missing one; the form asks for a name', async () => {
    // On the other panel, whose list no page watches yet.
    const token = (await offline.request('POST', '/api/auth/login', { body: { username: 'admin', password: offline.password() } })).json().token;
    const created = await offline.request('POST', '/api/instances', { token, body: { name: '   ', mcVersion: '1.21.4', loaderType: 'vanilla' } });
    assert.equal(created.status, 201, created.text);
    assert.equal(created.json().name, 'New Dravik Server');
    assert.ok((await offline.request('DELETE', `/api/instances/${created.json().id}`, { token })).status < 300);
    await page.click('[data-role="empty-create"]');
    const form = page.locator('[data-form="create"]');
    await form.waitFor();
    const name = form.locator('input[name="name"]');
    assert.equal(await name.evaluate((input) => input.required), true);
    await form.locator('button:has-text("Create Server")').click();
    assert.equal(await name.evaluate((input) => input.validity.valueMissing), true);
    await page.keyboard.press('Escape');
    await page.locator('[data-dialog="create"]').waitFor({ state: 'detached' });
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
    await moveToFreeGamePorts([instanceId]);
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
    assert.ok(await consoleConnected(page, WAIT_MS), 'the console never connected');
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
    // The properties form is filled from the file once its read comes back:
    // typing before then would be overwritten.
    const propertiesRead = page.waitForResponse((response) => response.url().endsWith(`/api/instances/${instanceId}/server-properties`)
      && response.request().method() === 'GET');
    await page.click('[data-tab="settings"]');
    const form = page.locator('[data-form="instance-settings"]');
    await form.waitFor();
    await (await propertiesRead).finished();
    await form.locator('input[name="name"]').fill(RENAMED);
    await form.locator('button:has-text("Save Changes & Sync Mods")').click();
    assert.match(await dismissAlert(), /^Instance updated! 0 mods auto-updated, 0 flagged incompatible\.$/);
    const afterSave = (await panel.request('GET', `/api/instances/${instanceId}`, { token: await pageToken() })).json();
    assert.equal(afterSave.name, RENAMED);
    // Untouched memory controls and loader leave both as they were.
    assert.equal(afterSave.javaArgs, before.javaArgs);
    assert.deepEqual(afterSave.modLoader, before.modLoader);

    // Changing the game version syncs the mods (none here) and reports it.
    await form.locator('select[name="mcVersion"]').selectOption('1.21.3');
    await form.locator('button:has-text("Save Changes & Sync Mods")').click();
    assert.match(await dismissAlert(), /^Instance updated! 0 mods auto-updated, 0 flagged incompatible\.$/);
    assert.equal((await panel.request('GET', `/api/instances/${instanceId}`, { token: await pageToken() })).json().minecraftVersion, '1.21.3');

    // A port outside 1-65535 is refused before anything is sent.
    await form.locator('input[name="externalPort"]').fill('70000');
    await form.locator('button:has-text("Save Changes & Sync Mods")').click();
    await form.locator('[data-role="field-error"] >> text=Server Port must be a whole number from 1 to 65535.').waitFor();
    assert.equal((await panel.request('GET', `/api/instances/${instanceId}`, { token: await pageToken() })).json().externalMcPort, before.externalMcPort);
    await form.locator('input[name="externalPort"]').fill(String(before.externalMcPort));

    const propertiesFile = path.join(panel.serverFolder(instanceId), 'server.properties');
    const keysBefore = fs.existsSync(propertiesFile) ? fs.readFileSync(propertiesFile, 'utf8') : '';
    const properties = page.locator('[data-form="server-properties"]');
    // The game ignores a word where it reads a number: the form and the server both refuse it.
    await properties.locator('input[name="max-players"]').fill('lots');
    await properties.locator('button:has-text("Save Server Properties")').click();
    await properties.locator('[data-role="field-error"] >> text=Max Players must be a whole number.').waitFor();
    await screenshot('settings-refused');
    assert.equal(fs.existsSync(propertiesFile) ? fs.readFileSync(propertiesFile, 'utf8') : '', keysBefore);
    browser.expectError(/400 \(Bad Request\) at \S+\/server-properties/);
    const refused = await panel.request('POST', `/api/instances/${instanceId}/server-properties`, { token: await pageToken(), body: { properties: { 'max-players': 'lots' } } });
    assert.equal(refused.status, 400);
    assert.match(refused.text, /max-players/);
    await properties.locator('input[name="max-players"]').fill('');
    await properties.locator('input[name="motd"]').fill(MOTD);
    await screenshot('settings');
    await properties.locator('button:has-text("Save Server Properties")').click();
    assert.equal(await dismissAlert(), 'server.properties saved — restart the server to apply changes.');
    assert.equal(await properties.locator('[data-role="field-error"]').count(), 0);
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
    // Sign-out stays in reach from the statistics view.
    await page.locator('[data-role="profile"]').waitFor();
    await screenshot('stats');
  });

  await t.test('a reload keeps the session, at any depth of the path', async () => {
    await page.reload();
    await page.locator('[data-role="profile"]').waitFor();
    assert.equal(await page.locator('[data-screen="login"]').count(), 0);
    await page.goto(`${panel.origin}/some/deep/path`);
    await card(RENAMED).waitFor();
  });

  await t.test('installing is visible: busy card, progress in the console, no second start', async (s) => {
    if (!pieces.upstream) {
      s.skip('needs the fake upstream');
      return;
    }
    const token = await pageToken();
    const created = await panel.request('POST', '/api/instances', {
      token, body: { name: INSTALLED_NAME, mcVersion: '1.21.4', loaderType: 'fabric', loaderVersion: '0.16.14' },
    });
    assert.equal(created.status, 201, created.text);
    const id = created.json().id;
    await moveToFreeGamePorts([id]);
    await card(INSTALLED_NAME).click();
    await page.click('[data-tab="console"]');
    await page.locator('[data-screen="console"]').waitFor();
    browser.expectError(/409 \(Conflict\)/);
    await card(INSTALLED_NAME).locator('button:has-text("Start Server")').click();
    const dialog = page.locator('[data-dialog="eula"]');
    await dialog.waitFor();
    await dialog.locator('button:has-text("Accept & Start")').click();
    // The launcher jar is slowed down by the upstream, so the installation lasts seconds.
    await card(INSTALLED_NAME).locator('[data-role="status"]:has-text("installing...")').waitFor();
    assert.equal(await card(INSTALLED_NAME).locator('button:has-text("Start Server")').count(), 0);
    assert.equal(await card(INSTALLED_NAME).locator('button:has-text("Installing...")').isDisabled(), true);
    await page.locator('[data-role="console-box"] >> text=Downloading the Fabric server launcher').waitFor();
    await screenshot('installing');
    if (pieces.relay) {
      // The relayed page polls the same view.
      const relayed = await fetch(`${panel.publicOrigin}/api/instances/${id}`, { headers: { Authorization: `Bearer ${token}` } });
      assert.equal((await relayed.json()).installing, true);
    }
    await card(INSTALLED_NAME).locator('[data-role="status"]:has-text("online")').waitFor();
    const rows = await consoleRows();
    const download = rows.findIndex((row) => row.includes('Downloading the Fabric server launcher'));
    const firstServerLine = rows.findIndex((row) => !row.startsWith('[wrapper]'));
    assert.ok(download >= 0 && firstServerLine > download, rows.join('\n'));
    assert.ok(rows.some((row) => /^\[wrapper\] Downloaded server\.jar \(\d+ B\)$/.test(row)), rows.join('\n'));
    assert.ok(rows.includes('[wrapper] Server installed.'), rows.join('\n'));
    const view = (await panel.request('GET', `/api/instances/${id}`, { token })).json();
    assert.equal(view.installing, false);
    assert.equal(view.starting, false);
  });

  await t.test('a stopped panel is said, not hidden; the console comes back by itself', async () => {
    const token = await pageToken();
    await card(RENAMED).click();
    await page.click('[data-tab="console"]');
    await page.locator('[data-screen="console"]').waitFor();
    const loginPage = await browser.newPage(panel.origin);
    await loginPage.goto(panel.origin);
    await loginPage.locator('[data-screen="login"]').waitFor();
    // A port of the test's own, given to the instance: its game-port listener cannot bind it.
    const holder = net.createServer();
    await new Promise((resolve, reject) => holder.once('error', reject).listen(0, '0.0.0.0', resolve));
    const port = holder.address().port;
    const moved = await panel.request('PUT', `/api/instances/${instanceId}`, { token, body: { externalPort: port } });
    assert.equal(moved.status, 200, moved.text);
    const stopExpecting = PANEL_DOWN_ERRORS.map((pattern) => browser.expectError(pattern));
    await panel.halt();
    let relaunched = false;
    try {
      await page.locator('[data-role="connection-banner"]').waitFor({ timeout: POLL_MS + WAIT_MS });
      assert.equal(await page.locator('[data-role="connection-banner"]').textContent(), 'Connection to the panel lost — retrying…');
      await page.fill('input[name="command"]', 'say typed while down');
      await page.click('button:has-text("Send")');
      await page.locator('[data-role="command-notice"]').waitFor();
      assert.equal(await page.inputValue('input[name="command"]'), 'say typed while down');
      await screenshot('connection-lost');
      await loginPage.fill('input[name="password"]', panel.password());
      await loginPage.click('button:has-text("Log In")');
      assert.match(await dismissAlert(loginPage), /^Cannot reach the panel\./);
      await loginPage.context().close();

      await panel.launch();
      relaunched = true;
      await page.locator('[data-role="connection-banner"]').waitFor({ state: 'detached', timeout: POLL_MS + WAIT_MS });
      const started = await panel.request('POST', `/api/instances/${instanceId}/start`, { token });
      assert.ok(started.status < 300, started.text);
      // No tab switch: the console connected again by itself, and the replay came once.
      await page.locator('[data-role="console-box"] >> text=Done (').waitFor();
      assert.equal((await consoleRows()).filter((row) => row.includes('Done (')).length, 1);
      assert.equal(await page.inputValue('input[name="command"]'), 'say typed while down');
      // The instance's first port may have been held elsewhere too: wait for this port's error.
      const portError = new RegExp(`^Could not listen on port ${port}: `);
      await card(RENAMED).locator('[data-role="port-error"]', { hasText: portError }).waitFor({ timeout: POLL_MS + WAIT_MS });
      assert.match(await card(RENAMED).locator('[data-role="port-error"]').textContent(), portError);
      assert.equal(await card(RENAMED).locator(`text=/^Port ${port}$/`).count(), 0);
      await screenshot('reconnected');
    } finally {
      // The steps after this one need the panel, whatever went wrong here.
      if (!relaunched) await panel.launch();
      stopExpecting.forEach((stop) => stop());
      holder.close();
    }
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
    await card(RENAMED, relayed).click();
    await relayed.click('[data-tab="console"]');
    if (pieces.console) {
      // A command typed here shows the relayed socket works, once it is
      // connected: one sent before stays in the box with its notice.
      await relayed.locator('[data-screen="console"]').waitFor();
      assert.ok(await consoleConnected(relayed, WAIT_MS), 'the console never connected through the public port');
      await relayed.fill('input[name="command"]', 'say through the relay');
      await relayed.click('button:has-text("Send")');
      assert.ok(await waitForFile(path.join(panel.serverFolder(instanceId), 'fake-server-stdin.txt'), 'say through the relay'),
        'the fake server never read the command sent through the public port');
    }
    await relayed.screenshot({ path: path.join(SCREENSHOTS, 'relay.png') });
  });

  await t.test('a 390 px phone reaches every control', async () => {
    const phone = await browser.newPage(panel.origin, PHONE);
    phone.setDefaultTimeout(WAIT_MS);
    await phone.goto(panel.origin);
    await logIn(panel.password(), undefined, phone);
    assert.deepEqual(await sideways(phone), [], 'the dashboard');
    // The header leaves the screen to the page: the tabs on one row that
    // scrolls under the finger, the whole header at most 100 px tall.
    const header = await phone.locator('[data-role="header"]').boundingBox();
    assert.ok(header.height <= 100, `the header is ${header.height} px tall`);
    const tabTops = await phone.locator('[data-tab]').evaluateAll((tabs) => tabs.map((tab) => Math.round(tab.getBoundingClientRect().top)));
    assert.equal(new Set(tabTops).size, 1, `the tabs lie on rows at ${tabTops}`);
    const strip = await phone.locator('[data-role="tabs"]').evaluate((row) => ({ scrolls: row.scrollWidth > row.clientWidth, right: row.getBoundingClientRect().right }));
    assert.ok(strip.scrolls && strip.right <= PHONE.width, JSON.stringify(strip));
    // The address a player types: the host the page was reached under and the public port, whole.
    const selected = await phone.locator('[data-instance].dravik-server-selected').getAttribute('data-instance');
    const listed = (await panel.request('GET', '/api/instances', { token: await pageToken(phone) })).json().instances;
    const { externalMcPort } = listed.find((i) => i.name === selected);
    const address = phone.locator('[data-role="direct-address"]');
    assert.equal(await address.innerText(), `Direct IP: 127.0.0.1:${externalMcPort > 0 ? externalMcPort : 25565}`);
    assert.ok(await address.evaluate((button) => button.scrollWidth <= button.clientWidth), 'the address is cut off');
    await screenshot('phone-dashboard', phone);
    // The sidebar waits behind the menu button.
    assert.equal(await phone.locator('[data-role="sidebar"]').isVisible(), false);
    await phone.click('[data-role="menu"]');
    await phone.locator('[data-role="sidebar"] button:has-text("Create Server")').click();
    const create = phone.locator('[data-dialog="create"]');
    await create.waitFor();
    assert.deepEqual(await sideways(phone), [], 'the create dialog');
    await screenshot('phone-create', phone);
    await create.locator('button:has-text("Create Server")').click({ trial: true });
    await create.locator('button[aria-label="Close"]').click();
    await create.waitFor({ state: 'detached' });
    await phone.click('[data-role="menu"]');
    await phone.locator('[data-role="sidebar"] button:has-text("Create Server")').click();
    await create.waitFor();
    await phone.keyboard.press('Escape');
    await create.waitFor({ state: 'detached' });

    await phone.click('[data-tab="settings"]');
    await phone.locator('[data-form="instance-settings"]').waitFor();
    assert.deepEqual(await sideways(phone), [], 'the settings page');
    await screenshot('phone-settings', phone);
    await phone.click('button:has-text("Delete Server Instance")');
    await phone.locator('[data-dialog="delete"]').waitFor();
    await screenshot('phone-delete', phone);
    await phone.keyboard.press('Escape');
    await phone.locator('[data-dialog="delete"]').waitFor({ state: 'detached' });

    await phone.click('[data-role="menu"]');
    await phone.click('[data-role="sidebar"] button:has-text("System Stats")');
    await phone.locator('[data-screen="stats"]').waitFor();
    assert.deepEqual(await sideways(phone), [], 'the statistics');
    await screenshot('phone-stats', phone);
    await phone.click('[data-role="profile"]');
    const profile = phone.locator('[data-dialog="profile"]');
    await profile.waitFor();
    await screenshot('phone-profile', phone);
    await phone.keyboard.press('Escape');
    await profile.waitFor({ state: 'detached' });
    await phone.click('[data-role="profile"]');
    // The sign-out is checked with every change the page sent: its answer
    // and headers are read before the page goes.
    const signedOut = phone.waitForResponse((response) => response.url().endsWith('/api/auth/logout'));
    await profile.locator('button:has-text("Sign out")').click();
    await phone.locator('[data-screen="login"]').waitFor();
    await (await signedOut).finished();
    await Promise.all(browser.unsafeRequests.map((r) => r.settled));
    await phone.context().close();
  });

  await t.test('an install that cannot reach the upstream says so, in the card and the console', async () => {
    browser.expectError(/409 \(Conflict\)/);
    browser.expectError(/50\d \([\w ]+\) at \S+\/api\/versions\//);
    const other = await browser.newPage(offline.origin);
    other.setDefaultTimeout(WAIT_MS);
    await other.goto(offline.origin);
    await logIn(offline.password(), undefined, other);
    await other.click('[data-role="empty-create"]');
    const form = other.locator('[data-form="create"]');
    await form.waitFor();
    // The catalogue and the loader builds cannot be fetched: said next to their fields.
    await form.locator('[data-role="field-error"] >> text=Could not load the game versions').waitFor();
    await form.locator('[data-role="field-error"] >> text=Could not fetch the Fabric builds for 1.21.4').waitFor();
    await screenshot('create-offline', other);
    await form.locator('input[name="name"]').fill(OFFLINE_NAME);
    await form.locator('select[name="loaderType"]').selectOption('vanilla');
    await form.locator('button:has-text("Create Server")').click();
    await card(OFFLINE_NAME, other).waitFor();
    await card(OFFLINE_NAME, other).click();
    await other.click('[data-tab="console"]');
    await other.locator('[data-screen="console"]').waitFor();
    await card(OFFLINE_NAME, other).locator('button:has-text("Start Server")').click();
    const eula = other.locator('[data-dialog="eula"]');
    await eula.waitFor();
    await other.keyboard.press('Escape');
    await eula.waitFor({ state: 'detached' });
    await card(OFFLINE_NAME, other).locator('button:has-text("Start Server")').click();
    await eula.locator('button:has-text("Accept & Start")').click();
    const message = await (async () => {
      await other.locator('.dravik-alert-card').waitFor();
      await screenshot('install-failed', other);
      return dismissAlert(other);
    })();
    const plain = 'The server download failed: could not reach piston-meta.mojang.com (';
    assert.ok(message.startsWith(`Could not start: ${plain}`), message);
    assert.doesNotMatch(message, /accept EULA/i);
    assert.ok(await eventually(async () => (await consoleRows(other)).some((row) => row.startsWith(`[wrapper] ${plain}`))),
      (await consoleRows(other)).join('\n'));
    assert.equal(await other.locator('[data-role="console-box"] >> text=/accept EULA/i').count(), 0);
    await card(OFFLINE_NAME, other).locator('button:has-text("Start Server")').waitFor();
    await other.context().close();
  });

  await t.test('the command line: --help and an unknown flag', async () => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'dravik-usage-'));
    try {
      const env = { PATH: process.env.PATH, HOME: folder, ASAN_OPTIONS: 'detect_leaks=0' };
      const run = (args) => spawnSync(process.env.DRAVIK_SERVER_EXE, args, { cwd: folder, env, encoding: 'utf8', timeout: WAIT_MS });
      const help = run(['--help']);
      assert.equal(help.status, 0, help.stderr);
      assert.match(help.stdout, /^Usage: dravik-server/);
      for (const word of ['TOVRIN_DATA_DIR', 'TOVRIN_JAVA_HOME', 'HTTPS_PROXY', 'CURL_CA_BUNDLE', 'server-data']) {
        assert.ok(help.stdout.includes(word), word);
      }
      const unknown = run(['--bogus']);
      assert.equal(unknown.status, 2);
      assert.equal(unknown.stdout, '');
      assert.match(unknown.stderr, /^Unknown option '--bogus'\n\nUsage: dravik-server/);
      assert.deepEqual(fs.readdirSync(folder), []);
    } finally {
      fs.rmSync(folder, { recursive: true, force: true });
    }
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
      // Never answered (sent while the panel was stopped), or its page closed
      // before its headers could be read: nothing to check.
      if (request.status === null) continue;
      assert.equal(request.origin, request.expectedOrigin, `${request.method} ${request.url} carried Origin ${request.origin}`);
      assert.notEqual(request.status, 403, `${request.method} ${request.url} was refused`);
    }
  });
});
