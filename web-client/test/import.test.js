// The server import wizard in Chromium against the real panel: an archive
// uploaded with progress, the analysis shown for review, the commit that
// selects the new instance, and the staged upload discarded whenever the
// wizard is left without a commit.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { ScreenSession, eventually, skipAll } = require('./support/screen_steps');
const { scaled } = require('./support/panel');
const { holdFirstRequest, quietly } = require('./support/routes');

// A modpack's creation downloads and installs: a bound on a hung step only.
const INSTALL_WAIT_MS = scaled(120000);

const FIXTURE_SCRIPT = path.join(__dirname, '..', '..', 'tests', 'fixtures', 'zip', 'make_zip_fixtures.py');

const PADDED_ARCHIVE_SCRIPT = `
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as source, zipfile.ZipFile(sys.argv[2], 'w') as target:
    for entry in source.infolist():
        target.writestr(entry, source.read(entry))
    target.writestr('filler.bin', os.urandom(256 * 1024), zipfile.ZIP_STORED)
`;
// An archive with nothing of a server in it.
const README_ONLY_SCRIPT = `
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as target:
    target.writestr('readme.txt', 'Nothing to see here.')
`;
const MODPACK = 'Dravik Test Modpack';
const BROKEN_MODPACK = 'Dravik Broken Modpack';
const MODPACK_JAR = 'dravik-test-mod-1.0.0.jar';

let session;
let page;
let fixtures;

before(async () => {
  if (skipAll) return;
  fixtures = fs.mkdtempSync(path.join(os.tmpdir(), 'dravik-import-'));
  execFileSync('python3', [FIXTURE_SCRIPT, fixtures]);
  // vanilla.zip with a stored filler of random bytes: big enough that a slowed
  // upload reports progress part way.
  execFileSync('python3', ['-c', PADDED_ARCHIVE_SCRIPT, path.join(fixtures, 'vanilla.zip'), path.join(fixtures, 'padded.zip')]);
  execFileSync('python3', ['-c', README_ONLY_SCRIPT, path.join(fixtures, 'readme-only.zip')]);
  session = await ScreenSession.open();
  page = session.page;
});

after(async () => {
  if (session) await session.close();
  if (fixtures) fs.rmSync(fixtures, { recursive: true, force: true });
});

function stagedEntries() {
  const folder = path.join(session.panel.data, '.staging');
  return fs.existsSync(folder) ? fs.readdirSync(folder) : [];
}

function discards() {
  return session.requests.filter((r) => r.method === 'DELETE' && /\/api\/instances\/import\/[^/]+$/.test(r.url));
}

async function openWizard() {
  await page.click('[data-role="import-server"]');
  await page.locator('[data-dialog="import"] [data-step="1"]').waitFor();
  await page.locator('#import-log-container >> text=Ready. Select or drop a server .zip archive to begin.').waitFor();
}

// Picks the archive and waits for the analysis reply, giving its body.
async function uploadArchive(name) {
  const reply = page.waitForResponse((r) => r.url().endsWith('/api/instances/import/analyze'));
  await page.setInputFiles('#import-archive-input', path.join(fixtures, name));
  return (await reply).json();
}

// The create dialog on its import tab, in `mode` ("archive" or "discovery").
async function openCreateImportTab(mode) {
  await page.click('button:has-text("Create Server") >> nth=0');
  await page.click('[data-tab-create="import"]');
  const switchButton = page.locator('[data-role="import-mode"]');
  const wanted = mode === 'archive' ? 'Browse Modrinth Modpacks →' : '← Upload Archive File';
  if ((await switchButton.textContent()) !== wanted) await switchButton.click();
  await page.locator(`[data-role="import-mode"]:text-is("${wanted}")`).waitFor();
}

function figure(role) {
  return page.locator(`[data-dialog="import"] [data-role="${role}"]`).textContent();
}

test('server import wizard', { skip: skipAll }, async (t) => {
  await t.test('a file that is not an archive is refused before any request', async () => {
    await session.logIn();
    await openWizard();
    await session.screenshot('import-step1');
    const before = session.requests.length;
    await page.setInputFiles('#import-archive-input', { name: 'world.rar', mimeType: 'application/octet-stream', buffer: Buffer.from('rar') });
    assert.equal((await figure('import-error')).trim(), 'Please select a valid Minecraft server .zip or .mrpack archive');
    await page.locator('#import-log-container >> text=ERROR: Selected file is not a .zip or .mrpack archive').waitFor();
    // The page's own polls of the server list may come meanwhile; nothing
    // of the import may.
    const sent = session.requests.slice(before).filter((r) => r.url.includes('/import'));
    assert.deepEqual(sent.map((r) => `${r.method} ${r.url}`), []);
  });

  await t.test('uploads with progress and shows the analysis on step 2', async () => {
    const size = fs.statSync(path.join(fixtures, 'fabric.zip')).size;
    const report = await uploadArchive('fabric.zip');
    // The upload reported its progress up to its end.
    await page.locator('#import-log-container >> text=100% Uploaded. Server is unpacking archive and analyzing level.dat & mods...').waitFor();
    await page.locator('#import-log-container >> text=Initiating streaming upload to /api/instances/import/analyze...').waitFor();
    assert.ok(size > 0);
    await page.locator('[data-dialog="import"] [data-step="2"]').waitFor();
    assert.equal(await page.getAttribute('[data-role="import-steps"] span:nth-child(2)', 'data-current'), 'true');
    assert.equal(stagedEntries().length, 1, 'the upload is staged');
    assert.equal(await figure('mc-version'), '1.21.1');
    assert.equal(await figure('data-version'), String(report.dataVersion));
    assert.equal(await figure('loader-badge'), 'fabric');
    assert.equal(await figure('loader'), 'fabric (0.16.5)');
    assert.equal(await figure('mod-count'), '3 Mod JARs');
    assert.equal(await figure('overworld'), String(report.world.overworldChunks));
    assert.equal(await figure('nether'), String(report.world.netherChunks));
    assert.equal(await figure('end'), String(report.world.endChunks));
    assert.equal(await figure('players'), `${report.world.playerCount} Players`);
    assert.equal(await figure('seed'), String(report.world.levelDat.seed));
    assert.equal(await figure('configs'), report.configsFound.length ? report.configsFound.join(', ') : 'None');
    await page.locator(`#import-log-container >> text=Inspection complete: World`).waitFor();
    await session.screenshot('import-step2');
  });

  await t.test('commit creates the instance and selects it', async () => {
    await page.click('[data-role="import-configure"]');
    await page.locator('[data-dialog="import"] [data-step="3"]').waitFor();
    assert.equal(await page.inputValue('input[name="importMcVersion"]'), '1.21.1');
    assert.equal(await page.inputValue('select[name="importLoader"]'), 'fabric');
    await page.fill('input[name="importName"]', 'Imported Fabric');
    await session.screenshot('import-step3');
    // The answer waits while the page's own poll lists the new server and,
    // none being selected, shows it: the user still waits for the wizard.
    const hold = await holdFirstRequest(page, '**/api/instances/import/commit', { method: 'POST' });
    const caught = hold.route.then(async (route) => ({ route, response: await route.fetch() }));
    quietly(caught);
    await page.click('[data-role="import-commit"]');
    const { route, response } = await caught;
    await page.locator('[data-instance="Imported Fabric"].dravik-server-selected').waitFor();
    await route.fulfill({ response });
    await hold.release();
    await page.locator('[data-dialog="import"]').waitFor({ state: 'detached' });
    await page.locator('[data-instance="Imported Fabric"].dravik-server-selected').waitFor();
    assert.equal(await page.locator('text=Select it in the server list').count(), 0, 'no notice sends the user to find it');
    const listed = await session.api('GET', '/api/instances');
    assert.ok(listed.instances.some((i) => i.name === 'Imported Fabric'));
    assert.ok(await eventually(async () => stagedEntries().length === 0), 'the commit consumed the staged upload');
    assert.equal(discards().length, 0);
  });

  await t.test('cancel after the analysis discards the staged upload', async () => {
    await openWizard();
    const report = await uploadArchive('vanilla.zip');
    await page.locator('[data-dialog="import"] [data-step="2"]').waitFor();
    // A detected vanilla server is proposed with the fabric loader.
    assert.equal(await figure('loader-badge'), 'vanilla');
    assert.equal(await page.locator('[data-role="no-server-warning"]').count(), 0, 'a server was found');
    assert.equal(await page.locator('[data-role="import-configure"]').isDisabled(), false);
    assert.equal(stagedEntries().length, 1);
    await page.click('[data-role="import-close"]');
    await page.locator('[data-dialog="import"]').waitFor({ state: 'detached' });
    assert.ok(await eventually(async () => discards().length === 1));
    assert.ok(discards()[0].url.endsWith(`/api/instances/import/${report.importId}`));
    assert.ok(await eventually(async () => stagedEntries().length === 0), 'the staging folder is empty');
  });

  await t.test('an archive with no server in it is said so, and step 2 goes on only once the user agrees', async () => {
    await openWizard();
    const report = await uploadArchive('readme-only.zip');
    assert.deepEqual([report.serverPropertiesFound, report.serverJarFound, report.world, report.mods.length, report.minecraftVersion],
      [false, false, null, 0, null]);
    const warning = page.locator('[data-dialog="import"] [data-role="no-server-warning"]');
    await warning.waitFor();
    assert.match(await warning.textContent(), /No server found.*no server\.properties, server jar, world or mods/s);
    await page.locator('#import-log-container >> text=WARNING: No Minecraft server was found in the archive').waitFor();
    const next = page.locator('[data-role="import-configure"]');
    assert.equal(await next.isDisabled(), true);
    await session.screenshot('import-no-server');
    await warning.locator('input[name="acceptNoServer"]').check();
    await next.click();
    await page.locator('[data-dialog="import"] [data-step="3"]').waitFor();
    await page.click('[data-role="import-close"]');
    await page.locator('[data-dialog="import"]').waitFor({ state: 'detached' });
    assert.ok(await eventually(async () => discards().some((r) => r.url.endsWith(`/api/instances/import/${report.importId}`))));
    assert.ok(await eventually(async () => stagedEntries().length === 0), 'the staging folder is empty');
  });

  await t.test('another upload after "← Back" discards the analysis left staged', async () => {
    await openWizard();
    const before = discards().length;
    const first = await uploadArchive('vanilla.zip');
    await page.locator('[data-dialog="import"] [data-step="2"]').waitFor();
    await page.click('[data-dialog="import"] [data-step="2"] button:has-text("← Back")');
    await page.locator('[data-dialog="import"] [data-step="1"]').waitFor();
    const second = await uploadArchive('fabric.zip');
    await page.locator('[data-dialog="import"] [data-step="2"]').waitFor();
    assert.ok(await eventually(async () => discards().length === before + 1), 'the first analysis is discarded');
    assert.ok(discards().at(-1).url.endsWith(`/api/instances/import/${first.importId}`));
    assert.ok(await eventually(async () => stagedEntries().length === 1), 'only the second upload stays staged');
    assert.deepEqual(stagedEntries(), [second.importId]);
    await page.click('[data-role="import-close"]');
    await page.locator('[data-dialog="import"]').waitFor({ state: 'detached' });
    assert.ok(await eventually(async () => stagedEntries().length === 0), 'the staging folder is empty');
  });

  await t.test('a slowed upload shows its progress part way', async () => {
    const cdp = await page.context().newCDPSession(page);
    const conditions = { offline: false, latency: 0, downloadThroughput: -1 };
    await cdp.send('Network.emulateNetworkConditions', { ...conditions, uploadThroughput: 64 * 1024 });
    await openWizard();
    const reply = page.waitForResponse((r) => r.url().endsWith('/api/instances/import/analyze'));
    await page.setInputFiles('#import-archive-input', path.join(fixtures, 'padded.zip'));
    const percent = page.locator('[data-role="import-percent"]');
    const seen = [];
    assert.ok(await eventually(async () => {
      const text = await percent.textContent({ timeout: 1000 }).catch(() => null);
      if (text) seen.push(Number.parseInt(text, 10));
      return seen.some((value) => value > 1 && value < 99);
    }), `no figure between 1 and 99 %: ${seen.join(', ')}`);
    await session.screenshot('import-progress');
    await cdp.send('Network.emulateNetworkConditions', { ...conditions, uploadThroughput: -1 });
    await cdp.detach();
    const report = await (await reply).json();
    await page.locator('[data-dialog="import"] [data-step="2"]').waitFor();
    await page.click('[data-role="import-close"]');
    await page.locator('[data-dialog="import"]').waitFor({ state: 'detached' });
    assert.ok(await eventually(async () => discards().some((r) => r.url.endsWith(`/api/instances/import/${report.importId}`))));
    assert.ok(await eventually(async () => stagedEntries().length === 0), 'the staging folder is empty');
  });

  await t.test('closing during the upload leaves nothing staged once the reply has come', async () => {
    // The upload is slowed in the browser so the wizard can be closed
    // while it runs: the padded archive at 1 KiB/s lasts minutes, however
    // slow the machine, until the test lifts the limit.
    const cdp = await page.context().newCDPSession(page);
    const conditions = { offline: false, latency: 0, downloadThroughput: -1 };
    await cdp.send('Network.emulateNetworkConditions', { ...conditions, uploadThroughput: 1024 });
    await openWizard();
    const before = discards().length;
    const reply = page.waitForResponse((r) => r.url().endsWith('/api/instances/import/analyze'));
    await page.setInputFiles('#import-archive-input', path.join(fixtures, 'padded.zip'));
    await page.locator('[data-role="import-progress"] >> text=Streaming raw bytes directly to disk staging').waitFor();
    await session.screenshot('import-uploading');
    await page.click('[data-role="import-close"]');
    await page.locator('[data-dialog="import"]').waitFor({ state: 'detached' });
    assert.equal(discards().length, before, 'no id is known while the upload runs');
    await cdp.send('Network.emulateNetworkConditions', { ...conditions, uploadThroughput: -1 });
    const report = await (await reply).json();
    assert.ok(report.importId);
    assert.ok(await eventually(async () => discards().length === before + 1), 'the late reply is discarded');
    assert.ok(discards().at(-1).url.endsWith(`/api/instances/import/${report.importId}`));
    assert.ok(await eventually(async () => stagedEntries().length === 0), 'the staging folder is empty');
    // Opened again, the wizard starts afresh, not on the late reply.
    await openWizard();
    assert.equal(await page.locator('[data-dialog="import"] [data-step="2"]').count(), 0);
    await page.click('[data-role="import-close"]');
    await cdp.detach();
  });

  await t.test('the create dialog imports an archive on its own tab and stays open', async () => {
    await page.click('button:has-text("Create Server") >> nth=0');
    await page.click('[data-tab-create="import"]');
    await page.locator('[data-form="import"] >> text=Import from a local server archive (.zip / .mrpack)').waitFor();
    await session.screenshot('import-create-tab');
    const report = await (async () => {
      const reply = page.waitForResponse((r) => r.url().endsWith('/api/instances/import/analyze'));
      await page.setInputFiles('#create-import-input', path.join(fixtures, 'vanilla.zip'));
      return (await reply).json();
    })();
    const verified = page.locator('[data-role="archive-verified"]');
    await verified.waitFor();
    // The tab offers no loader: the summary names the one the server gets.
    assert.equal(report.detectedLoader, 'vanilla');
    assert.equal((await verified.locator('[data-role="archive-summary"]').textContent()).trim(), `MC ${report.minecraftVersion} · fabric · 0 mods`);
    assert.equal((await verified.locator('[data-role="loader-note"]').textContent()).trim(), 'The archive holds a vanilla server: it is set up with Fabric.');
    await session.screenshot('import-create-tab-vanilla');
    await page.fill('input[name="importArchiveName"]', 'From The Tab');
    await page.click('[data-role="assemble"]');
    await verified.waitFor({ state: 'detached' });
    await page.locator('[data-dialog="create"] [data-form="import"]').waitFor();
    const made = page.locator('[data-instance="From The Tab"].dravik-server-selected');
    await made.waitFor();
    assert.equal((await made.locator('[data-role="card-tag"]').textContent()).trim(), `fabric ${report.minecraftVersion}`);
    assert.ok(await eventually(async () => stagedEntries().length === 0));
    await page.click('[data-form="import"] button:has-text("Cancel")');
    await page.locator('[data-dialog="create"]').waitFor({ state: 'detached' });
  });

  await t.test('leaving the create dialog after an analysis discards the staged upload', async () => {
    for (const leave of ['cancel', 'escape']) {
      await openCreateImportTab('archive');
      const before = discards().length;
      const reply = page.waitForResponse((r) => r.url().endsWith('/api/instances/import/analyze'));
      await page.setInputFiles('#create-import-input', path.join(fixtures, 'vanilla.zip'));
      const report = await (await reply).json();
      await page.locator('[data-role="archive-verified"]').waitFor();
      assert.equal(stagedEntries().length, 1);
      if (leave === 'cancel') await session.screenshot('import-create-verified');
      if (leave === 'cancel') await page.click('[data-form="import"] button:has-text("Cancel")');
      else await page.keyboard.press('Escape');
      await page.locator('[data-dialog="create"]').waitFor({ state: 'detached' });
      assert.ok(await eventually(async () => discards().length === before + 1), `${leave} sends the discard`);
      assert.ok(discards().at(-1).url.endsWith(`/api/instances/import/${report.importId}`));
      assert.ok(await eventually(async () => stagedEntries().length === 0), `${leave}: the staging folder is empty`);
    }
    // Opened again, the tab offers a new upload, not the discarded one.
    await openCreateImportTab('archive');
    assert.equal(await page.locator('[data-role="archive-verified"]').count(), 0);
    await page.click('[data-form="import"] button:has-text("Cancel")');
    await page.locator('[data-dialog="create"]').waitFor({ state: 'detached' });
  });

  await t.test('modpack discovery lists Modrinth modpacks and installs one as a new server', async () => {
    await openCreateImportTab('discovery');
    // Entering discovery searches at once for the most popular modpacks.
    const hit = page.locator(`[data-modpack="${MODPACK}"]`);
    await hit.waitFor();
    const searched = session.upstream.requests().split('\n').map((line) => decodeURIComponent(line))
      .filter((line) => line.includes('api.modrinth.com/v2/search'));
    assert.ok(searched.length > 0 && searched.every((line) => line.includes('project_type:modpack')), searched.join('\n'));
    // Enter searches for the typed text, as the button does.
    const typed = page.waitForRequest((r) => r.url().includes('/api/mods/search?'));
    await page.fill('input[name="modpackSearch"]', 'dravik');
    await page.press('input[name="modpackSearch"]', 'Enter');
    assert.equal(new URL((await typed).url()).search, '?query=dravik&type=modpack&origin=modrinth');
    await page.locator('[data-form="import"] button:text-is("Search")').waitFor();
    await hit.locator('select option:text-is("1.0")').waitFor({ state: 'attached' });
    assert.equal(await hit.locator('select').inputValue(), 'MpVeR001');
    await hit.scrollIntoViewIfNeeded();
    await session.screenshot('import-modpack-discovery');

    const before = (await session.api('GET', '/api/instances')).instances.length;
    await hit.locator('button:has-text("Install Modpack")').click();
    const card = page.locator('.dravik-alert-card');
    await card.waitFor({ timeout: INSTALL_WAIT_MS });
    assert.equal(await session.dismissAlert(), `Server "${MODPACK}" created and modpack installed successfully!`);
    await page.locator('[data-dialog="create"]').waitFor({ state: 'detached' });
    await page.locator(`[data-instance="${MODPACK}"].dravik-server-selected`).waitFor();
    const listed = (await session.api('GET', '/api/instances')).instances;
    assert.equal(listed.length, before + 1);
    const created = listed.find((i) => i.name === MODPACK);
    assert.equal(created.minecraftVersion, '1.21.4');
    assert.equal(created.modLoader.type, 'fabric');
    const mods = (await session.api('GET', `/api/instances/${created.id}/mods`)).mods;
    assert.deepEqual(mods.map((m) => m.filename), [MODPACK_JAR]);
  });

  await t.test('a failed modpack install leaves the new, empty instance', async () => {
    await openCreateImportTab('discovery');
    const hit = page.locator(`[data-modpack="${BROKEN_MODPACK}"]`);
    await hit.locator('select option:text-is("1.0")').waitFor({ state: 'attached' });
    const stopExpecting = session.browser.expectError(/Failed to load resource: the server responded with a status of 5\d\d/);
    await hit.locator('button:has-text("Install Modpack")').click();
    await page.locator('.dravik-alert-card').waitFor({ timeout: INSTALL_WAIT_MS });
    assert.match(await session.dismissAlert(), /^Failed to create server from modpack: ./);
    stopExpecting();
    // The dialog stays for another try; the instance made before the install stays too.
    await page.locator('[data-dialog="create"]').waitFor();
    const created = (await session.api('GET', '/api/instances')).instances.find((i) => i.name === BROKEN_MODPACK);
    assert.ok(created, 'the instance was created');
    assert.deepEqual((await session.api('GET', `/api/instances/${created.id}/mods`)).mods, []);
    await page.click('[data-form="import"] button:has-text("Cancel")');
    await page.locator('[data-dialog="create"]').waitFor({ state: 'detached' });
  });

  await t.test('no console error and no request off the panel', () => {
    assert.deepEqual(session.problems(), { console: [], foreign: [] });
  });
});
