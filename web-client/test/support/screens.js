// Steps the screen suites share: one panel with the fake upstream, a signed-in
// page on one running instance, and the page actions a user makes.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Panel, Browser, Upstream, scaled, waitUntil } = require('./panel');
const { holdFirstRequest, quietly } = require('./routes');

// Bounds on waits for the page and the panel, never expectations of speed.
const WAIT_MS = scaled(60000);
const SCREENSHOTS = process.env.DRAVIK_SCREENSHOT_DIR || path.join(__dirname, '..', '..', 'screenshots');
const UPSTREAM_ROOT = path.join(__dirname, '..', 'upstream');

const eventually = (predicate, ms = WAIT_MS) => waitUntil(predicate, ms);

// A panel (with `config` in its config.json) behind the fake upstream, one
// instance created and running, and a page signed in to it. What could not
// open stops what it had started: a fake upstream left running would keep
// the suite's process alive until ctest's timeout.
async function openScreens(options) {
  const session = {};
  try {
    await startScreens(session, options);
  } catch (error) {
    await closeScreens(session);
    throw error;
  }
  return session;
}

async function startScreens(session, { config, instanceName }) {
  session.upstream = await Upstream.start(process.env.DRAVIK_FAKE_UPSTREAM_EXE, UPSTREAM_ROOT);
  session.panel = await Panel.start({ proxy: session.upstream, config });
  session.browser = await Browser.launch();
  const { panel, browser } = session;
  const login = await panel.request('POST', '/api/auth/login', { body: { username: 'admin', password: panel.password() } });
  session.token = login.json().token;
  const created = await panel.request('POST', '/api/instances', {
    token: session.token, body: { name: instanceName, mcVersion: '1.21.4', loaderType: 'fabric', loaderVersion: '0.16.14' },
  });
  if (created.status !== 201) throw new Error(`could not create the instance: ${created.text}`);
  session.instanceId = created.json().id;
  await panel.moveToFreePorts([session.instanceId]);
  // A server.jar in place: the fake game server starts without an installation.
  fs.writeFileSync(path.join(panel.serverFolder(session.instanceId), 'server.jar'), '');
  await panel.request('POST', `/api/instances/${session.instanceId}/eula`, { token: session.token, body: { accepted: true } });
  const started = await panel.request('POST', `/api/instances/${session.instanceId}/start`, { token: session.token });
  if (started.status >= 300) throw new Error(`could not start the instance: ${started.text}`);
  const page = await browser.newPage(panel.origin);
  page.setDefaultTimeout(WAIT_MS);
  await page.goto(panel.origin);
  await page.locator('[data-screen="login"]').waitFor();
  await page.fill('input[name="username"]', 'admin');
  await page.fill('input[name="password"]', panel.password());
  await page.click('button:has-text("Log In")');
  await page.locator('[data-role="profile"]').waitFor();
  session.page = page;
}

async function closeScreens(session) {
  if (!session) return;
  if (session.browser) await session.browser.close();
  if (session.panel) await session.panel.stop();
  if (session.upstream) session.upstream.stop();
}

async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`), fullPage: true });
}

// The hand-off dialog's new tab (`opened`, a promise of it): it asked for
// `url` alone, in a tab of its own, and the dialog says it is open. Closes it.
async function checkHandOffTab(session, opened, url) {
  const { page, browser } = session;
  const tab = await opened;
  assert.notEqual(tab, page);
  await page.locator('[data-dialog="curseforge"] [data-role="opened"]').waitFor();
  const documents = browser.outside.filter((entry) => entry.type === 'document');
  assert.deepEqual(documents.map((entry) => entry.url), [url]);
  assert.notEqual(documents[0].page, page, 'opened in a new tab, not in the panel\'s');
  await tab.close();
}

// The panel's CurseForge key, changed as the settings screen would.
async function setCurseforgeKey(session, key) {
  const reply = await session.panel.request('POST', '/api/config', { token: session.token, body: { curseforgeApiKey: key } });
  if (reply.status >= 300) throw new Error(`could not set the CurseForge key: ${reply.text}`);
}

// Reads and dismisses the alert card the last action raised.
async function dismissAlert(page) {
  const card = page.locator('.dravik-alert-card');
  await card.waitFor();
  const text = await card.locator('.dravik-alert-message').textContent();
  await card.locator('button').click();
  await card.waitFor({ state: 'detached' });
  return text;
}

// Drops files ({ name, bytes }) on the element, as a drag from the desktop does.
async function dropFiles(locator, files) {
  const page = locator.page();
  const transfer = await page.evaluateHandle((list) => {
    const data = new DataTransfer();
    for (const file of list) data.items.add(new File([new Uint8Array(file.bytes)], file.name));
    return data;
  }, files.map((file) => ({ name: file.name, bytes: [...file.bytes] })));
  await locator.dispatchEvent('dragover', { dataTransfer: transfer });
  await locator.dispatchEvent('drop', { dataTransfer: transfer });
}

// Answers the next confirmation dialog and resolves to its text.
function answerConfirm(page, accept) {
  return new Promise((resolve) => {
    page.once('dialog', async (dialog) => {
      const text = dialog.message();
      await quietly(accept ? dialog.accept() : dialog.dismiss());
      resolve(text);
    });
  });
}

// Lets the page finish the work a reply started (its promise chain and the render).
async function settled(page) {
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

// The page's requests answered by the test: only images from https hosts and
// the pages it opens in new tabs (`allowedDocuments`) may be among them.
function outsideRequestProblems(browser, allowedDocuments) {
  const problems = [];
  for (const entry of browser.outside) {
    if (entry.type === 'image' && entry.url.startsWith('https:')) continue;
    if (entry.type === 'document' && allowedDocuments.includes(entry.url)) continue;
    problems.push(`${entry.type} ${entry.url}`);
  }
  return problems;
}

async function checkCleanRun(browser, assert, allowedDocuments = []) {
  await Promise.all(browser.unsafeRequests.map((r) => r.settled));
  assert.deepEqual(browser.problems, []);
  for (const request of browser.unsafeRequests) {
    if (request.status === null) continue;
    assert.equal(request.origin, request.expectedOrigin, `${request.method} ${request.url} carried Origin ${request.origin}`);
    assert.notEqual(request.status, 403, `${request.method} ${request.url} was refused`);
    assert.equal(new URL(request.url).origin, request.expectedOrigin, `${request.method} ${request.url} left the panel`);
  }
  assert.deepEqual(outsideRequestProblems(browser, allowedDocuments), []);
}

module.exports = {
  WAIT_MS, eventually, openScreens, closeScreens, screenshot, dismissAlert, dropFiles, answerConfirm, holdFirstRequest, settled,
  checkCleanRun, setCurseforgeKey, checkHandOffTab, quietly,
};
