// The mods screen against the real panel and the fake platforms: searches,
// installs from both platforms, server-only uploads and the installed list,
// whose change on its way shows busy on the control it came from.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { chromiumPath } = require('./support/panel');
const {
  eventually, openScreens, closeScreens, screenshot, dismissAlert, dropFiles, answerConfirm, holdFirstRequest, settled,
  checkCleanRun, setCurseforgeKey, checkHandOffTab, quietly,
} = require('./support/screens');

const CURSEFORGE_JAR = path.join(__dirname, '..', '..', 'tests', 'fixtures', 'platform_canned', 'edge.forgecdn.net', 'files', '2001', '1',
  'dravik-test-cf-1.0.0.jar');
const HANDOFF_PAGE = 'https://www.curseforge.com/minecraft/mc-mods/dravik-test-cf/files/2001';
const MODRINTH_JAR = 'dravik-test-mod-1.0.0.jar';
const CURSEFORGE_NAME = 'dravik-test-cf-1.0.0.jar';
const SERVER_JAR = 'server-tools-1.0.jar';
// A ZIP archive with no entries (its end record alone): the least a server-side jar must be.
const EMPTY_ZIP = Buffer.concat([Buffer.from('PK\x05\x06', 'latin1'), Buffer.alloc(18)]);

const CURSEFORGE_KEY = 'browser-suite-key';

const skipAll = chromiumPath() ? false : 'Chromium is not installed (scripts/setup-deps installs it)';

let session;
let page;

function hitTitles() {
  return page.locator('[data-role="search-results"] [data-hit]').evaluateAll((hits) => hits.map((hit) => hit.dataset.hit));
}

function modRow(filename) {
  return page.locator(`[data-mod="${filename}"]`);
}

async function listedMods() {
  return (await session.panel.request('GET', `/api/instances/${session.instanceId}/mods`, { token: session.token })).json().mods;
}

// Every change control of a mod's row is disabled while one change is on its
// way, and only `clicked`, the one it came from, shows it is busy.
async function checkOnlyBusy(row, clicked) {
  const controls = row.locator('[data-role="enabled"], [data-role="delete"], [data-side]');
  assert.ok(await eventually(async () => await clicked.getAttribute('aria-busy') === 'true'), 'the control clicked does not show it is busy');
  const shown = await controls.evaluateAll((buttons, busy) => buttons.map((button) => [button.disabled, button.getAttribute('aria-busy') === 'true', button === busy]),
    await clicked.elementHandle());
  assert.ok(shown.length >= 2);
  for (const [disabled, busy, isClicked] of shown) assert.deepEqual([disabled, busy], [true, isClicked]);
}

// The relative luminance of a CSS rgb() or rgba() colour.
function luminance(color) {
  const [r, g, b] = color.match(/[\d.]+/g).slice(0, 3).map((c) => {
    const v = Number(c) / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

before(async () => {
  if (skipAll) return;
  session = await openScreens({ config: { curseforgeApiKey: CURSEFORGE_KEY }, instanceName: 'Mods One' });
  page = session.page;
});

after(async () => {
  await closeScreens(session);
});

test('mods screen', { skip: skipAll }, async (t) => {
  await t.test('opens on the mods tab with an empty list', async () => {
    await page.locator('[data-screen="mods"]').waitFor();
    await page.locator('text=No mods installed yet.').waitFor();
    await page.locator('text=No results yet — search above.').waitFor();
    await screenshot(page, 'mods-empty');
  });

  await t.test('a late reply of an earlier search never replaces the newer one', async () => {
    const heldSearch = await holdFirstRequest(page, '**/mods/search?*');
    await page.fill('input[name="searchQuery"]', 'dravik');
    await page.press('input[name="searchQuery"]', 'Enter');
    const held = await heldSearch.route;
    await page.locator('[data-role="searching"]:has-text("Searching mods on Modrinth...")').waitFor();
    await screenshot(page, 'mods-searching');
    // Switching provider searches again while the first reply is still held.
    await page.click('[data-provider="curseforge"]');
    await page.locator('[data-hit="Dravik Test CF"]').waitFor();
    const released = page.waitForResponse((response) => response.request() === held.request());
    await held.fulfill({
      status: 200, contentType: 'application/json',
      body: JSON.stringify({ hits: [{ projectId: 'stale', title: 'Stale Hit', description: 'from the first search', origin: 'modrinth' }] }),
    });
    await (await released).finished();
    await settled(page);
    await heldSearch.release();
    assert.deepEqual(await hitTitles(), ['Dravik Test CF', 'Sketchy CF']);
    assert.equal(await page.locator('[data-role="searching"]').count(), 0);
  });

  await t.test('platform addresses are checked: an http icon shows the placeholder, a javascript link no link', async () => {
    const sketchy = page.locator('[data-hit="Sketchy CF"]');
    await sketchy.locator('[data-role="hit-placeholder"]').waitFor();
    assert.equal(await sketchy.locator('img').count(), 0);
    assert.equal(await sketchy.locator('a').count(), 0);
    assert.equal(await sketchy.locator('[data-role="hit-title"]').evaluate((element) => element.tagName), 'SPAN');
    assert.equal(session.browser.outside.filter((entry) => entry.url.includes('sketchy')).length, 0);
    await screenshot(page, 'mods-search-curseforge');
  });

  await t.test('a CurseForge hit hands the download to a new tab and verifies the dropped file', async () => {
    const hit = page.locator('[data-hit="Dravik Test CF"]');
    await eventually(async () => (await hit.locator('[data-role="version"]').inputValue()) === '2001');
    assert.equal(await hit.locator('[data-role="version"]').inputValue(), '2001');
    const opened = page.context().waitForEvent('page');
    await hit.locator('button:has-text("Get on CurseForge")').click();
    const dialog = page.locator('[data-dialog="curseforge"]');
    await dialog.locator('[data-role="countdown"]').waitFor();
    await dialog.locator('text=Upload your mod here once downloaded.').waitFor();
    await dialog.locator(`text=Expected file: ${CURSEFORGE_NAME}`).waitFor();
    await screenshot(page, 'mods-handoff-countdown');
    await checkHandOffTab(session, opened, HANDOFF_PAGE);
    await screenshot(page, 'mods-handoff-opened');

    // A file of another type is refused in the dialog, without a request.
    await dropFiles(dialog.locator('[data-role="handoff-drop"]'), [{ name: 'notes.txt', bytes: Buffer.from('x') }]);
    await dialog.locator('[data-role="handoff-error"]:has-text("Please upload a .jar or .zip file")').waitFor();
    await dropFiles(dialog.locator('[data-role="handoff-drop"]'), [{ name: CURSEFORGE_NAME, bytes: fs.readFileSync(CURSEFORGE_JAR) }]);
    await dialog.locator('[data-role="handoff-success"]:has-text("Verified & Installed successfully!")').waitFor();
    await screenshot(page, 'mods-handoff-verified');
    await dialog.waitFor({ state: 'detached' });
    await modRow(CURSEFORGE_NAME).waitFor();
    const row = (await listedMods()).find((mod) => mod.filename === CURSEFORGE_NAME);
    assert.equal(row.origin, 'curseforge');
    const placed = fs.readFileSync(path.join(session.panel.data, 'instances', session.instanceId, 'mods', CURSEFORGE_NAME));
    assert.ok(placed.equals(fs.readFileSync(CURSEFORGE_JAR)), 'the verified file is the one dropped');
  });

  await t.test('installs a mod from Modrinth', async () => {
    await page.click('[data-provider="modrinth"]');
    const hit = page.locator('[data-hit="Dravik Test Mod"]');
    await hit.waitFor();
    // Its https icon is shown (the test answers it with a blank pixel).
    await hit.locator('[data-role="hit-icon"]').waitFor();
    await eventually(async () => (await hit.locator('[data-role="version"]').inputValue()) === 'VeRsIoN1');
    await screenshot(page, 'mods-search-modrinth');
    await hit.locator('button:has-text("Install")').click();
    await modRow(MODRINTH_JAR).waitFor();
    await hit.waitFor({ state: 'detached' });
    assert.equal((await listedMods()).find((mod) => mod.filename === MODRINTH_JAR).origin, 'modrinth');
  });

  await t.test('a server-only jar raises the restart banner, which Restart Now hides', async () => {
    await page.click('[data-provider="custom"]');
    const zone = page.locator('[data-role="server-mod-drop"]');
    await zone.waitFor();
    await dropFiles(zone, [{ name: 'readme.txt', bytes: Buffer.from('x') }]);
    await page.locator('[data-role="server-mod-error"]:has-text("Only .jar mod files are supported for server-side mods")').waitFor();
    await dropFiles(zone, [{ name: SERVER_JAR, bytes: EMPTY_ZIP }]);
    // No version is shown that the file does not state.
    await page.locator('[data-role="server-mod-success"]:text-is("✓ Installed server-side mod: server-tools-1.0")').waitFor();
    const banner = page.locator('[data-role="restart-banner"]');
    await banner.waitFor();
    const row = modRow(SERVER_JAR);
    await row.locator('text=Server-Only').waitFor();
    // No "by" with nobody after it.
    assert.doesNotMatch((await row.locator('[data-role="mod-byline"]').innerText()).trim(), /^by\s*(Custom Server Mod)?$/);
    assert.equal(await row.locator('[data-role="badge"]').textContent(), 'Server Mod');
    await screenshot(page, 'mods-server-upload');
    const restarted = page.waitForResponse((response) => response.url().endsWith(`/api/instances/${session.instanceId}/restart`));
    await banner.locator('button:has-text("Restart Now")').click();
    await banner.waitFor({ state: 'detached' });
    assert.ok((await restarted).status() < 300);
  });

  await t.test('a mod is disabled and enabled again from its switch', async () => {
    const toggle = modRow(MODRINTH_JAR).locator('[data-role="enabled"]');
    await toggle.click();
    await modRow(MODRINTH_JAR).locator('[data-role="enabled"][aria-checked="false"]').waitFor();
    assert.equal((await listedMods()).find((mod) => mod.filename === MODRINTH_JAR).enabled, false);
    await page.locator('[data-role="restart-banner"]').waitFor();
    await page.click('[data-role="restart-banner"] button[aria-label="Dismiss"]');
    await toggle.click();
    await modRow(MODRINTH_JAR).locator('[data-role="enabled"][aria-checked="true"]').waitFor();
    assert.equal((await listedMods()).find((mod) => mod.filename === MODRINTH_JAR).enabled, true);
  });

  await t.test('a side change is saved; a refused one puts the pill back', async () => {
    const row = modRow(MODRINTH_JAR);
    await row.locator('[data-side="client"]').click();
    await row.locator('[data-side="client"][aria-pressed="true"]').waitFor();
    assert.ok(await eventually(async () => (await listedMods()).find((mod) => mod.filename === MODRINTH_JAR).side === 'client'));

    const heldSide = await holdFirstRequest(page, '**/side');
    const stopExpecting = session.browser.expectError(/400 \(Bad Request\)/);
    await row.locator('[data-side="server"]').click();
    const held = await heldSide.route;
    // Shown at once, before the panel answers.
    assert.equal(await row.locator('[data-side="server"]').getAttribute('aria-pressed'), 'true');
    await held.fulfill({ status: 400, contentType: 'text/plain', body: 'The side could not be saved' });
    assert.equal(await dismissAlert(page), 'Failed to update mod environment: The side could not be saved');
    await row.locator('[data-side="client"][aria-pressed="true"]').waitFor();
    await heldSide.release();
    stopExpecting();
    assert.equal((await listedMods()).find((mod) => mod.filename === MODRINTH_JAR).side, 'client');
  });

  await t.test('a switch or side change on its way shows busy on the control clicked; the others of its row are only disabled', async () => {
    const row = modRow(MODRINTH_JAR);
    const toggle = row.locator('[data-role="enabled"]');
    // Each case: the control clicked, its request, and what the row shows once it is answered.
    const cases = [
      [toggle, '**/mods/disable', row.locator('[data-role="enabled"][aria-checked="false"]')],
      [row.locator('[data-side="both"]'), '**/side', row.locator('[data-side="both"][aria-pressed="true"]')],
    ];
    for (const [clicked, request, answered] of cases) {
      const hold = await holdFirstRequest(page, request);
      await clicked.click();
      const held = await hold.route;
      await checkOnlyBusy(row, clicked);
      if (clicked === toggle) {
        // On the enabled switch's white knob, the spinner stands out.
        const [spinner, knob] = await toggle.locator('span').evaluate((span) => [getComputedStyle(span, '::before'), getComputedStyle(span)]
          .map((style, index) => (index ? style.backgroundColor : style.content !== 'none' && style.borderLeftColor)));
        assert.ok(spinner, 'no spinner on the knob');
        const [light, dark] = [luminance(knob), luminance(spinner)].sort((a, b) => b - a);
        assert.ok((light + 0.05) / (dark + 0.05) >= 3, `spinner ${spinner} on knob ${knob}`);
        await screenshot(page, 'mods-switch-busy');
      }
      const reply = page.waitForResponse((response) => response.request() === held.request());
      await held.continue();
      await (await reply).finished();
      await hold.release();
      await answered.waitFor();
      assert.equal(await row.locator('[aria-busy="true"]').count(), 0);
    }
    await toggle.click();
    await row.locator('[data-role="enabled"][aria-checked="true"]').waitFor();
  });

  await t.test('ticks survive a reload; the selection is enabled, disabled and deleted in bulk', async () => {
    await modRow(MODRINTH_JAR).locator('[data-role="tick"]').check();
    await modRow(CURSEFORGE_NAME).locator('[data-role="tick"]').check();
    await page.locator('[data-role="selected-count"]:has-text("2 selected")').waitFor();
    // Leaving and entering the tab reloads the list.
    const reloaded = page.waitForResponse((response) => response.url().endsWith(`/api/instances/${session.instanceId}/mods`));
    await page.click('[data-tab="console"]');
    await page.click('[data-tab="mods"]');
    await (await reloaded).finished();
    await settled(page);
    assert.equal(await modRow(MODRINTH_JAR).locator('[data-role="tick"]').isChecked(), true);
    await page.locator('[data-role="selected-count"]:has-text("2 selected")').waitFor();

    await page.click('[data-bulk="disable"]');
    assert.ok(await eventually(async () => (await listedMods()).filter((mod) => !mod.enabled).length === 2));
    await modRow(CURSEFORGE_NAME).locator('[data-role="enabled"][aria-checked="false"]').waitFor();
    await screenshot(page, 'mods-selection');
    await page.click('[data-bulk="enable"]');
    assert.ok(await eventually(async () => (await listedMods()).every((mod) => mod.enabled)));

    // Cancelled, nothing goes; confirmed, the two ticked go and the third stays.
    let asked = answerConfirm(page, false);
    await page.click('[data-bulk="delete"]');
    assert.equal(await asked, 'Permanently remove 2 mods? This action cannot be reverted.');
    await settled(page);
    assert.equal((await listedMods()).length, 3);
    asked = answerConfirm(page, true);
    await page.click('[data-bulk="delete"]');
    await asked;
    await modRow(MODRINTH_JAR).waitFor({ state: 'detached' });
    await modRow(CURSEFORGE_NAME).waitFor({ state: 'detached' });
    assert.deepEqual((await listedMods()).map((mod) => mod.filename), [SERVER_JAR]);
  });

  await t.test('a single mod is deleted only once confirmed', async () => {
    let asked = answerConfirm(page, false);
    await modRow(SERVER_JAR).locator('[data-role="delete"]').click();
    assert.equal(await asked, 'Permanently remove server-tools-1.0? This action cannot be reverted.');
    await settled(page);
    assert.equal((await listedMods()).length, 1);
    asked = answerConfirm(page, true);
    const hold = await holdFirstRequest(page, `**/mods/${SERVER_JAR}`, { method: 'DELETE' });
    await modRow(SERVER_JAR).locator('[data-role="delete"]').click();
    await asked;
    // On its way, Delete shows it is busy, the switch only waits.
    const held = await hold.route;
    await checkOnlyBusy(modRow(SERVER_JAR), modRow(SERVER_JAR).locator('[data-role="delete"]'));
    await screenshot(page, 'mods-delete-busy');
    await held.continue();
    await hold.release();
    await page.locator('text=No mods installed yet.').waitFor();
    assert.deepEqual(await listedMods(), []);
  });

  await t.test('a CurseForge search without a key shows the panel\'s notice once and no results', async () => {
    await setCurseforgeKey(session, '');
    const replied = page.waitForResponse((response) => response.url().includes('/mods/search?'));
    // The box still holds the earlier text, so switching provider searches.
    await page.click('[data-provider="curseforge"]');
    await (await replied).finished();
    assert.equal(await dismissAlert(page), 'CurseForge API key not configured on the server.');
    await page.locator('text=No results yet — search above.').waitFor();
    await screenshot(page, 'mods-search-notice');
    await settled(page);
    assert.equal(await page.locator('.dravik-alert-card').count(), 0, 'the notice is shown once');
    await setCurseforgeKey(session, CURSEFORGE_KEY);
  });

  await t.test('a failed search says why and shows no hits', async () => {
    await page.route('**/mods/search?*', (route) => quietly(route.fulfill({ status: 502, contentType: 'text/plain', body: 'Modrinth could not be reached' })));
    const stopExpecting = session.browser.expectError(/status of 502/);
    await page.click('[data-provider="modrinth"]');
    assert.equal(await dismissAlert(page), 'Search failed: Modrinth could not be reached');
    await page.locator('text=No results yet — search above.').waitFor();
    assert.equal(await page.locator('[data-role="searching"]').count(), 0);
    await page.unroute('**/mods/search?*');
    stopExpecting();
  });

  await t.test('each chosen server mod shows its own result, with no version the file does not state', async () => {
    await page.click('[data-provider="custom"]');
    const zone = page.locator('[data-role="server-mod-drop"]');
    await zone.waitFor();
    // The panel's answers per file: a refusal sentence, an entry without a version, one with.
    const answers = {
      'broken.jar': { status: 400, contentType: 'text/plain', body: 'The file is not a ZIP archive.' },
      'plain.jar': { status: 201, contentType: 'application/json', body: JSON.stringify({ title: 'Plain Mod', version: null }) },
      'versioned.jar': { status: 201, contentType: 'application/json', body: JSON.stringify({ title: 'Versioned Mod', version: '2.3.1' }) },
    };
    await page.route('**/mods/upload-server', (route) => {
      const sent = route.request().postDataBuffer().toString('latin1');
      const name = Object.keys(answers).find((candidate) => sent.includes(`filename="${candidate}"`));
      return quietly(route.fulfill(answers[name]));
    });
    const stopExpecting = session.browser.expectError(/400 \(Bad Request\)/);
    await dropFiles(zone, ['readme.txt', 'broken.jar', 'plain.jar', 'versioned.jar'].map((name) => ({ name, bytes: Buffer.from('x') })));
    const lines = page.locator('[data-role="server-mod-results"] li');
    await eventually(async () => (await lines.count()) === 4);
    assert.deepEqual((await lines.allTextContents()).map((line) => line.trim()), [
      '✗ readme.txt: Only .jar mod files are supported for server-side mods',
      '✗ broken.jar: The file is not a ZIP archive.',
      '✓ Installed server-side mod: Plain Mod',
      '✓ Installed server-side mod: Versioned Mod (2.3.1)',
    ]);
    await screenshot(page, 'mods-server-upload-results');
    await page.unroute('**/mods/upload-server');
    stopExpecting();
  });

  await t.test('Restart Now for a server stopped meanwhile shows the refusal; a stopped server gets no banner', async () => {
    const banner = page.locator('[data-role="restart-banner"]');
    await banner.waitFor();
    // The page still believes the server runs: its view is not refreshed.
    const held = [];
    const view = (url) => url.pathname === '/api/instances' || url.pathname === `/api/instances/${session.instanceId}`;
    await page.route(view, (route) => (route.request().method() === 'GET' ? held.push(route) : route.fallback()));
    const stopped = await session.panel.request('POST', `/api/instances/${session.instanceId}/stop`, { token: session.token });
    assert.equal(stopped.status, 200);
    fs.writeFileSync(path.join(session.panel.serverFolder(session.instanceId), 'eula.txt'), 'eula=false\n');
    const stopExpecting = session.browser.expectError(/409 \(Conflict\)/);
    await banner.locator('button:has-text("Restart Now")').click();
    assert.equal(await dismissAlert(page),
      "Restart failed: The Minecraft EULA has not been accepted for instance 'Mods One'. Accept it in the admin UI (Settings tab) first.");
    stopExpecting();
    // Lets the held reads go on (the unroute may have sent them on already).
    await page.unroute(view);
    await Promise.all(held.map((route) => quietly(route.continue())));
    await page.locator('[data-instance="Mods One"] >> text=offline').waitFor();
    // A change made now takes effect at the next start: no banner offers a restart.
    await page.evaluate(() => {
      const app = document.getElementById('app')._vnode.component.proxy;
      app.modsRestartNeeded[app.selectedInstance.id] = true;
    });
    await settled(page);
    assert.equal(await banner.count(), 0);
  });

  await t.test('no console errors, no refused content, nothing sent outside the panel', async () => {
    await checkCleanRun(session.browser, assert, [HANDOFF_PAGE]);
    assert.ok(session.browser.outside.some((entry) => entry.type === 'image' && entry.url.startsWith('https://cdn.modrinth.com/')),
      'the Modrinth icon was asked for');
  });
});
