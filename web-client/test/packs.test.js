// The packs screen against the real panel and the fake platforms: searches
// and installs of both kinds, drops on a section, and the server's packs.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { chromiumPath } = require('./support/panel');
const {
  openScreens, closeScreens, screenshot, dismissAlert, dropFiles, answerConfirm, holdFirstRequest, settled, checkCleanRun,
  setCurseforgeKey, checkHandOffTab, quietly,
} = require('./support/screens');

const CURSEFORGE_KEY = 'browser-suite-key';
const HANDOFF_PAGE = 'https://www.curseforge.com/minecraft/mc-mods/dravik-test-cf/files/2001';
const SHADER_ZIP = 'dravik-test-shader-1.0.zip';
const PACK_ZIP = 'dravik-test-pack-1.0.zip';
const DROPPED_ZIP = 'dropped-pack.zip';
// The canned resource pack's bytes, offered under another name as a user's own file.
const PACK_BYTES = fs.readFileSync(path.join(__dirname, 'upstream', 'cdn.modrinth.com', 'data', 'RePaCk01', 'versions', 'RpVeR001', PACK_ZIP));

const skipAll = chromiumPath() ? false : 'Chromium is not installed (scripts/setup-deps installs it)';

let session;
let page;

function section(kind) {
  return page.locator(`[data-pack-section="${kind}"]`);
}

function packRow(kind, filename) {
  return section(kind).locator(`[data-pack="${filename}"]`);
}

async function listed(kind) {
  const folder = kind === 'shaderpack' ? 'shaderpacks' : 'resourcepacks';
  return (await session.panel.request('GET', `/api/instances/${session.instanceId}/${folder}`, { token: session.token })).json()[folder];
}

async function enforced() {
  const reply = await session.panel.request('GET', `/api/instances/${session.instanceId}/resourcepacks/server-pack`, { token: session.token });
  return reply.json().serverResourcePacks.map((pack) => pack.filename);
}

async function enforcedRows() {
  return page.locator('[data-enforced]').evaluateAll((rows) => rows.map((row) => row.dataset.enforced));
}

before(async () => {
  if (skipAll) return;
  session = await openScreens({ config: { curseforgeApiKey: CURSEFORGE_KEY }, instanceName: 'Packs One' });
  page = session.page;
});

after(async () => {
  await closeScreens(session);
});

test('packs screen', { skip: skipAll }, async (t) => {
  await t.test('opens empty', async () => {
    await page.click('[data-tab="shaders"]');
    await page.locator('[data-screen="shaders"]').waitFor();
    await page.locator('text=No shaderpacks installed yet.').waitFor();
    await page.locator('text=No resource packs installed yet.').waitFor();
    await page.locator('[data-role="enforced-badge"]:has-text("None Configured")').waitFor();
    await screenshot(page, 'packs-empty');
  });

  await t.test('a late reply of an earlier pack search never replaces the newer one', async () => {
    const box = section('shaderpack');
    const heldSearch = await holdFirstRequest(page, '**/mods/search?*');
    await box.locator('input[name="packSearchQuery"]').fill('dravik');
    await box.locator('input[name="packSearchQuery"]').press('Enter');
    const held = await heldSearch.route;
    assert.equal(new URL(held.request().url()).searchParams.get('type'), 'shader');
    // The provider switch searches again while the first reply is held.
    await box.locator('[data-provider="curseforge"]').click();
    await box.locator('[data-hit="Dravik Test CF"]').waitFor();
    const released = page.waitForResponse((response) => response.request() === held.request());
    await held.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ hits: [{ projectId: 'stale', title: 'Stale Pack' }] }) });
    await (await released).finished();
    await settled(page);
    await heldSearch.release();
    const titles = await box.locator('[data-hit]').evaluateAll((hits) => hits.map((hit) => hit.dataset.hit));
    assert.deepEqual(titles, ['Dravik Test CF', 'Sketchy CF']);
    await screenshot(page, 'packs-search-curseforge');
    await box.locator('[data-provider="modrinth"]').click();
    await box.locator('[data-hit="Dravik Test Shader"]').waitFor();
  });

  for (const [kind, title, file] of [['shaderpack', 'Dravik Test Shader', SHADER_ZIP], ['resourcepack', 'Dravik Test Pack', PACK_ZIP]]) {
    await t.test(`searches Modrinth and installs a ${kind}`, async () => {
      const box = section(kind);
      await box.locator('input[name="packSearchQuery"]').fill('dravik');
      await box.locator('input[name="packSearchQuery"]').press('Enter');
      const hit = box.locator(`[data-hit="${title}"]`);
      await hit.waitFor();
      await hit.locator('[data-role="version"] option').first().waitFor({ state: 'attached' });
      await screenshot(page, `packs-search-${kind}`);
      await hit.locator('button:has-text("Install")').click();
      await packRow(kind, file).waitFor();
      await hit.waitFor({ state: 'detached' });
      assert.deepEqual((await listed(kind)).map((pack) => pack.filename), [file]);
    });
  }

  await t.test('a dropped .zip is uploaded to its section; a .jar does nothing', async () => {
    const uploads = [];
    page.on('request', (request) => {
      if (request.method() === 'POST' && request.url().includes('/upload')) uploads.push(request.url());
    });
    await dropFiles(section('resourcepack'), [{ name: 'some-mod.jar', bytes: Buffer.from('jar') }]);
    await settled(page);
    assert.deepEqual(uploads, []);
    await dropFiles(section('resourcepack'), [{ name: DROPPED_ZIP, bytes: PACK_BYTES }]);
    await packRow('resourcepack', DROPPED_ZIP).waitFor();
    assert.equal(uploads.length, 1);
    assert.ok(uploads[0].endsWith(`/api/instances/${session.instanceId}/resourcepacks/upload`), uploads[0]);
    assert.deepEqual((await listed('resourcepack')).map((pack) => pack.filename).sort(), [PACK_ZIP, DROPPED_ZIP].sort());
  });

  await t.test('resource packs are enforced on the server and reordered', async () => {
    await packRow('resourcepack', PACK_ZIP).locator('[data-role="enforce"]').click();
    await page.locator('[data-role="enforced-badge"]:has-text("1 Active Server Pack")').waitFor();
    await packRow('resourcepack', DROPPED_ZIP).locator('[data-role="enforce"]:has-text("+ Enforce on Server")').click();
    await page.locator('[data-role="enforced-badge"]:has-text("2 Active Server Packs")').waitFor();
    assert.deepEqual(await enforcedRows(), [PACK_ZIP, DROPPED_ZIP]);
    assert.deepEqual(await enforced(), [PACK_ZIP, DROPPED_ZIP]);
    const first = page.locator(`[data-enforced="${PACK_ZIP}"]`);
    assert.equal(await first.locator('[data-role="rank"]').textContent(), '#1 Top');
    // A pack under a kilobyte reads in bytes in both lists, not "0.00 MB".
    assert.ok(PACK_BYTES.length < 1024);
    assert.equal(await first.locator('[data-role="pack-size"]').textContent(), `${PACK_BYTES.length} B`);
    assert.equal(await packRow('resourcepack', PACK_ZIP).locator('[data-role="pack-size"]').textContent(), `${PACK_BYTES.length} B`);
    assert.equal(await first.locator('[data-role="up"]').isDisabled(), true);
    assert.equal(await page.locator(`[data-enforced="${DROPPED_ZIP}"] [data-role="down"]`).isDisabled(), true);
    await screenshot(page, 'packs-enforced');
    await first.locator('[data-role="down"]').click();
    await page.locator(`[data-enforced="${DROPPED_ZIP}"] [data-role="rank"]:has-text("#1 Top")`).waitFor();
    assert.deepEqual(await enforcedRows(), [DROPPED_ZIP, PACK_ZIP]);
    assert.deepEqual(await enforced(), [DROPPED_ZIP, PACK_ZIP]);
    await page.locator(`[data-enforced="${PACK_ZIP}"] [data-role="remove"]`).click();
    await page.locator('[data-role="enforced-badge"]:has-text("1 Active Server Pack")').waitFor();
    assert.deepEqual(await enforced(), [DROPPED_ZIP]);
  });

  await t.test('ticks survive the 5 s poll; a bulk delete acts on them once confirmed', async () => {
    await packRow('resourcepack', PACK_ZIP).locator('[data-role="tick"]').check();
    await packRow('shaderpack', SHADER_ZIP).locator('[data-role="tick"]').check();
    const polled = await page.waitForResponse((response) => response.url().endsWith(`/api/instances/${session.instanceId}/resourcepacks/server-pack`)
      && response.request().method() === 'GET');
    await polled.finished();
    await settled(page);
    assert.equal(await packRow('resourcepack', PACK_ZIP).locator('[data-role="tick"]').isChecked(), true);
    assert.equal(await packRow('shaderpack', SHADER_ZIP).locator('[data-role="tick"]').isChecked(), true);
    await section('resourcepack').locator('[data-role="selected-count"]:has-text("1 selected")').waitFor();
    await screenshot(page, 'packs-selection');

    let asked = answerConfirm(page, false);
    await section('resourcepack').locator('[data-bulk="delete"]').click();
    assert.equal(await asked, 'Permanently remove 1 texture pack? This action cannot be reverted.');
    await settled(page);
    assert.equal((await listed('resourcepack')).length, 2);
    asked = answerConfirm(page, true);
    await section('resourcepack').locator('[data-bulk="delete"]').click();
    await asked;
    await packRow('resourcepack', PACK_ZIP).waitFor({ state: 'detached' });
    assert.deepEqual((await listed('resourcepack')).map((pack) => pack.filename), [DROPPED_ZIP]);
    // The other section's tick is its own.
    assert.equal(await packRow('shaderpack', SHADER_ZIP).locator('[data-role="tick"]').isChecked(), true);
  });

  await t.test('a single pack is deleted only once confirmed', async () => {
    let asked = answerConfirm(page, false);
    await packRow('shaderpack', SHADER_ZIP).locator('[data-role="delete"]').click();
    assert.match(await asked, /^Permanently remove .+\? This action cannot be reverted\.$/);
    await settled(page);
    assert.equal((await listed('shaderpack')).length, 1);
    asked = answerConfirm(page, true);
    await packRow('shaderpack', SHADER_ZIP).locator('[data-role="delete"]').click();
    await asked;
    await section('shaderpack').locator('text=No shaderpacks installed yet.').waitFor();
    assert.deepEqual(await listed('shaderpack'), []);
  });

  await t.test('a CurseForge pack hands its download page to a new tab', async () => {
    const box = section('resourcepack');
    await box.locator('[data-provider="curseforge"]').click();
    const hit = box.locator('[data-hit="Dravik Test CF"]');
    await hit.waitFor();
    await hit.locator('[data-role="version"] option[value="2001"]').waitFor({ state: 'attached' });
    const opened = page.context().waitForEvent('page');
    await hit.locator('button:has-text("Get on CurseForge")').click();
    const dialog = page.locator('[data-dialog="curseforge"]');
    await dialog.locator('text=Upload your texture here once downloaded.').waitFor();
    await dialog.locator('text=Expected file: dravik-test-cf-1.0.0.jar').waitFor();
    await screenshot(page, 'packs-handoff-countdown');
    await checkHandOffTab(session, opened, HANDOFF_PAGE);
    await dialog.locator('button:has-text("Close")').click();
    await dialog.waitFor({ state: 'detached' });
  });

  await t.test('a CurseForge pack search without a key finds nothing and says nothing', async () => {
    await setCurseforgeKey(session, '');
    const box = section('shaderpack');
    await box.locator('input[name="packSearchQuery"]').fill('dravik');
    const replied = page.waitForResponse((response) => response.url().includes('/mods/search?'));
    await box.locator('[data-provider="curseforge"]').click();
    const reply = await replied;
    assert.equal((await reply.json()).notice, 'CurseForge API key not configured on the server.');
    await settled(page);
    assert.equal(await box.locator('[data-hit]').count(), 0);
    assert.equal(await page.locator('.dravik-alert-card').count(), 0);
    await setCurseforgeKey(session, CURSEFORGE_KEY);
  });

  await t.test('a failed pack search says why', async () => {
    const box = section('shaderpack');
    await box.locator('[data-provider="modrinth"]').click();
    await box.locator('[data-hit="Dravik Test Shader"]').waitFor();
    await page.route('**/mods/search?*', (route) => quietly(route.fulfill({ status: 502, contentType: 'text/plain', body: 'Modrinth could not be reached' })));
    const stopExpecting = session.browser.expectError(/status of 502/);
    await box.locator('button:has-text("Search")').click();
    assert.equal(await dismissAlert(page), 'Search failed: Modrinth could not be reached');
    await screenshot(page, 'packs-search-failed');
    await page.unroute('**/mods/search?*');
    stopExpecting();
  });

  await t.test('no console errors, no refused content, nothing sent outside the panel', async () => {
    await checkCleanRun(session.browser, assert, [HANDOFF_PAGE]);
  });
});
