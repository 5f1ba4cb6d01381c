// The console's crash panel against the real panel, the fake game server and
// the fake platforms: a crash for a missing mod raises the banner, the fix
// installs the mod from the platform and the server runs again.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { chromiumPath, consoleConnected } = require('./support/panel');
const { WAIT_MS, eventually, openScreens, closeScreens, screenshot, settled, checkCleanRun } = require('./support/screens');
const { quietly } = require('./support/routes');

const MISSING_JAR = 'dravik-test-mod-1.0.0.jar';
const UPSTREAM_JAR = path.join(__dirname, 'upstream', 'cdn.modrinth.com', 'data', 'DrAvTeSt', 'versions', 'VeRsIoN1', MISSING_JAR);
const CRASH_REPORT = [
  '---- Minecraft Crash Report ----',
  '// Who set us up the TNT?',
  '',
  'Time: 2026-12-15 12:00:00',
  'Description: Mod resolution failed',
  '',
  'net.fabricmc.loader.impl.FormattedException: Some of your mods are incompatible with the game or each other!',
  'A potential solution has been determined, this may resolve your problem:',
  '\t - Install dravik-test-mod, any version.',
  'More details:',
  '\t - Mod \'Crash Helper\' (crash-helper) 1.0.0 requires any version of dravik-test-mod, which is missing!',
  '\tat net.fabricmc.loader.impl.FabricLoaderImpl.load(FabricLoaderImpl.java:195)',
  '',
].join('\n');

const skipAll = chromiumPath() ? false : 'Chromium is not installed (scripts/setup-deps installs it)';

let session;
let page;

async function view() {
  return (await session.panel.request('GET', `/api/instances/${session.instanceId}`, { token: session.token })).json();
}

async function post(route) {
  const reply = await session.panel.request('POST', `/api/instances/${session.instanceId}/${route}`, { token: session.token });
  assert.ok(reply.status < 300, `${route}: ${reply.text}`);
}

before(async () => {
  if (skipAll) return;
  session = await openScreens({ instanceName: 'Crash One' });
  page = session.page;
});

after(async () => {
  await closeScreens(session);
});

test('crash panel', { skip: skipAll }, async (t) => {
  const mods = path.join(session.panel.data, 'instances', session.instanceId, 'mods');
  const confirms = [];
  page.on('dialog', async (dialog) => {
    confirms.push(dialog.message());
    await quietly(dialog.accept());
  });

  await t.test('the server crashes for a missing mod and the banner names it', async () => {
    await post('stop');
    // Crashes while the mod is missing; the installed jar cures it.
    fs.writeFileSync(path.join(session.panel.serverFolder(session.instanceId), 'fake-server-control.json'), JSON.stringify({
      crash_after_ms: 1500,
      latest_log: true,
      crash_report: CRASH_REPORT,
      crash_lines: ['[12:00:00] [main/ERROR]: net.fabricmc.loader.impl.discovery.ModResolutionException: Mod resolution encountered an incompatible mod set!'],
      crash_unless_file: `../mods/${MISSING_JAR}`,
    }));
    await page.click('[data-tab="console"]');
    await page.locator('[data-screen="console"]').waitFor();
    await post('start');
    await page.locator('text=exited unexpectedly').waitFor();
    const banner = page.locator('[data-role="crash-banner"]');
    await banner.waitFor();
    // The kind in words, the panel's id kept as data.
    const category = banner.locator('[data-role="crash-category"]');
    assert.equal(await category.innerText(), 'Missing Dependency');
    assert.equal(await category.getAttribute('data-category'), 'missingDependency');
    assert.match(await banner.locator('[data-role="crash-title"]').innerText(), /Dravik Test Mod|dravik-test-mod/);
    // The card tells a crash from a stop, within one poll.
    const status = page.locator('[data-instance="Crash One"] [data-role="status"]');
    assert.ok(await eventually(async () => (await status.innerText()).trim() === 'crashed'), await status.innerText());
    await screenshot(page, 'crash-banner');
  });

  await t.test('the diagnostics show the cleaned log, and the fix installs the mod and restarts the server', async () => {
    await page.click('[data-role="crash-details"]');
    const dialog = page.locator('[data-dialog="crash"]');
    await dialog.waitFor();
    // Escape closes the dialog; the banner opens it again.
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.click('[data-role="crash-details"]');
    await dialog.waitFor();
    // The line that names the cause is quoted, not the heading above it.
    const detected = await dialog.locator('[data-role="crash-detected"]').innerText();
    assert.match(detected, /^Detected in crash-.*\.txt: .*requires any version of dravik-test-mod, which is missing!$/);
    await dialog.locator('[data-role="crash-log-toggle"]').click();
    assert.match(await dialog.locator('[data-role="crash-log"]').innerText(), /Install dravik-test-mod/);
    await screenshot(page, 'crash-dialog');
    await dialog.locator('[data-role="crash-dialog-fix"]').click();
    await dialog.locator('[data-role="crash-fix-success"]').waitFor();
    assert.equal(await dialog.locator('[data-role="crash-fix-error"]').count(), 0);
    // Done: the fix is not offered a second time.
    assert.equal(await dialog.locator('[data-role="crash-dialog-fix"]').isDisabled(), true);
    // An install removes nothing: it is not asked for.
    assert.deepEqual(confirms, []);
    const installed = fs.readFileSync(path.join(mods, MISSING_JAR));
    assert.ok(installed.equals(fs.readFileSync(UPSTREAM_JAR)), 'the jar is the platform\'s');
    assert.match(session.upstream.requests(), /cdn\.modrinth\.com\/data\/DrAvTeSt\/versions\/VeRsIoN1\/dravik-test-mod-1\.0\.0\.jar/);
    await screenshot(page, 'crash-fixed');
  });

  await t.test('the fake runs again and the banner goes', async () => {
    await eventually(async () => (await view()).booted === true);
    await page.locator('[data-role="crash-banner"]').waitFor({ state: 'detached' });
    // Still up after a command round trip: the cure holds.
    assert.ok(await consoleConnected(page, WAIT_MS), 'the console never connected');
    await page.fill('input[name="command"]', 'list');
    await page.press('input[name="command"]', 'Enter');
    await page.locator('text=There are 0 of a max of').waitFor();
    assert.equal((await view()).running, true);
    await page.click('[data-dialog="crash"] button:has-text("Close")');
    await settled(page);
    await checkCleanRun(session.browser, assert);
  });
});
