// What the screens show is what the panel holds and says, in Chromium
// against the real panel: an editor that could not read its file never
// writes over it, Files lists the folder as it is on entering, Render Map on
// a running server draws through that server and a refusal there shows the
// panel's sentence, a refused server mod says in plain words why, the game
// versions are not asked for on every switch, and a 390 px phone names the
// server it shows, keeps the map's read-out whole and offers no key hints.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { scaled } = require('./support/panel');
const { ScreenSession, eventually, keepSelectedUpOnMap, onPageApp, skipAll, WAIT_MS } = require('./support/screen_steps');

const REGION_FIXTURE = path.join(__dirname, '..', '..', 'tests', 'fixtures', 'world', 'real', '1.21.1', 'r.0.0.mca');
const LONG_NAME = 'A Server Whose Name Is Far Too Long For A Phone Header';
const RUNNING_NAME = 'Screens Running';
const PHONE = { width: 390, height: 844 };
// The running server flushes generated chunks 2.5 s after the request; a
// bound on a hung step only.
const GENERATION_WAIT_MS = scaled(60000);
const skip = skipAll || (fs.existsSync(REGION_FIXTURE) ? false : 'the region fixtures are missing (scripts/setup-deps fetches them)');

let session;
let page;
let filesId;
let runningId;

// Runs `fn` in the page with the application's state as its argument.
function onApp(fn, on = page) {
  return onPageApp(on, fn);
}

function requestsOf(method, fragment) {
  return session.requests.filter((r) => r.method === method && r.url.includes(fragment));
}

function row(name, on = page) {
  return on.locator(`[data-screen="files"] tr[data-file="${name}"]`);
}

function onDisk(relative) {
  return path.join(session.panel.serverFolder(filesId), relative);
}

// What the panel itself answers a request the page is about to make.
async function panelAnswer(method, urlPath, body) {
  const reply = await session.panel.request(method, urlPath, { token: session.token, body });
  return { status: reply.status, sentence: reply.text.trim() };
}

before(async () => {
  if (skip) return;
  session = await ScreenSession.open();
  page = session.page;
  filesId = await session.createInstance(LONG_NAME);
  runningId = await session.createInstance(RUNNING_NAME);
  await session.moveToFreeGamePort(runningId);
  // The fake game server "generates" the regions of this folder whenever it flushes.
  const regionSource = path.join(session.panel.folder, 'generated-regions');
  fs.mkdirSync(regionSource);
  for (const name of ['r.0.0.mca', 'r.-1.0.mca', 'r.-1.-1.mca', 'r.0.-1.mca']) fs.copyFileSync(REGION_FIXTURE, path.join(regionSource, name));
  const server = session.panel.serverFolder(runningId);
  fs.writeFileSync(path.join(server, 'fake-server-control.json'), JSON.stringify({ region_source: regionSource }));
  await session.startInstance(runningId);
  fs.writeFileSync(onDisk('first.txt'), 'first\n');
});

after(async () => {
  if (session) await session.close();
});

test('screens tell the truth', { skip }, async (t) => {
  await t.test('switching servers asks for no game versions; the create dialog asks once', async () => {
    await session.logIn();
    for (const name of [RUNNING_NAME, LONG_NAME, RUNNING_NAME, LONG_NAME]) {
      await page.locator(`[data-instance="${name}"]`).click();
      await page.locator(`[data-instance="${name}"].dravik-server-selected`).waitFor();
    }
    assert.deepEqual(requestsOf('GET', '/api/versions/minecraft'), [], 'a switch asked for the game versions');
    const create = page.locator('[data-dialog="create"]');
    for (let opening = 0; opening < 2; opening += 1) {
      await page.locator('[data-role="sidebar"] button:has-text("Create Server")').click();
      await create.waitFor();
      await create.locator('select[name="mcVersion"]').waitFor();
      await page.keyboard.press('Escape');
      await create.waitFor({ state: 'detached' });
    }
    assert.equal(requestsOf('GET', '/api/versions/minecraft').length, 1);
  });

  await t.test('entering Files lists what the server wrote meanwhile', async () => {
    await page.click('[data-tab="files"]');
    await row('first.txt').waitFor();
    await page.click('[data-tab="players"]');
    await page.locator('[data-screen="players"]').waitFor();
    // What a first start and stop leave in the folder.
    fs.writeFileSync(onDisk('eula.txt'), 'eula=true\n');
    fs.writeFileSync(onDisk('server.properties'), 'motd=hi\n');
    fs.mkdirSync(onDisk('logs'));
    await page.click('[data-tab="files"]');
    for (const name of ['logs', 'eula.txt', 'server.properties', 'first.txt']) await row(name).waitFor();
  });

  await t.test('an editor that could not read its file says why and never writes it', async () => {
    // A small ZIP archive: bytes that are no UTF-8 text.
    const jar = Buffer.concat([Buffer.from('PK\x03\x04\x14\x00'), Buffer.from([0xff, 0xfe, 0x80, 0x00, 0xc3]), Buffer.alloc(400, 0x9c),
      Buffer.from('PK\x05\x06'), Buffer.alloc(18)]);
    fs.writeFileSync(onDisk('real.jar'), jar);
    // Larger than the editor takes, without taking the disk.
    const huge = fs.openSync(onDisk('huge.log'), 'w');
    fs.ftruncateSync(huge, 11 * 1024 * 1024);
    fs.closeSync(huge);
    fs.writeFileSync(onDisk('gone.txt'), 'soon gone\n');
    await page.click('button[title="Refresh files"]');
    for (const name of ['real.jar', 'huge.log', 'gone.txt']) await row(name).waitFor();
    const stopExpecting = session.browser.expectError(/status of 40[04] \((Bad Request|Not Found)\)/);
    // Each file, and what must hold of it on disk afterwards: its bytes, its
    // size, or its absence (it went after the listing showed it).
    const cases = [
      { name: 'real.jar', bytes: jar },
      { name: 'huge.log', size: 11 * 1024 * 1024 },
      { name: 'gone.txt', vanish: true },
    ];
    const editor = page.locator('[data-dialog="editor"]');
    for (const { name, bytes, size, vanish } of cases) {
      if (vanish) fs.rmSync(onDisk(name));
      const expected = await panelAnswer('GET', `/api/instances/${filesId}/files/content?path=${encodeURIComponent(name)}`);
      assert.ok(expected.status >= 400 && expected.sentence, `${name}: ${JSON.stringify(expected)}`);
      await row(name).locator('[data-role="edit"]').click();
      await editor.waitFor();
      const error = editor.locator('[data-role="editor-error"]');
      await error.waitFor();
      assert.equal((await error.textContent()).trim(), expected.sentence, name);
      assert.equal(await editor.locator('textarea').isEditable(), false, `${name}: the empty text can be typed in`);
      assert.equal(await editor.locator('[data-role="editor-save"]').isDisabled(), true, `${name}: Save is offered`);
      await editor.locator('textarea').press('Control+s');
      await editor.locator('[data-role="editor-save"]').click({ force: true });
      await editor.locator('button[aria-label="Close"]').click();
      await editor.waitFor({ state: 'detached' });
      // A write would have left before this listing: requests go out in order.
      const listed = page.waitForResponse((response) => response.url().includes('/files?path='));
      await page.click('button[title="Refresh files"]');
      await listed;
      assert.deepEqual(requestsOf('PUT', '/files/content'), [], `${name}: the editor wrote the file`);
      if (vanish) assert.equal(fs.existsSync(onDisk(name)), false, `${name} was made again`);
      if (size) assert.equal(fs.statSync(onDisk(name)).size, size, name);
      if (bytes) assert.ok(fs.readFileSync(onDisk(name)).equals(bytes), `${name} changed on disk`);
    }
    stopExpecting();
    // A file that reads opens for editing, with the key hint of a keyboard.
    await row('first.txt').locator('[data-role="edit"]').click();
    await eventually(async () => (await editor.locator('textarea').inputValue()) === 'first\n');
    assert.equal(await editor.locator('[data-role="editor-save"]').isDisabled(), false);
    assert.equal(await editor.locator('[data-role="save-tip"]').isVisible(), true);
    await editor.locator('button[aria-label="Close"]').click();
    await editor.waitFor({ state: 'detached' });
  });

  await t.test('a server mod that is no ZIP archive is refused in plain words', async () => {
    const stopExpecting = session.browser.expectError(/status of 400 \(Bad Request\)/);
    await page.click('[data-tab="mods"]');
    await page.click('[data-provider="custom"]');
    const target = '[data-role="server-mod-drop"]';
    await page.locator(target).waitFor();
    const transfer = await page.evaluateHandle(() => {
      const data = new DataTransfer();
      data.items.add(new File(['not a zip archive at all'], 'x.jar'));
      return data;
    });
    await page.dispatchEvent(target, 'dragover', { dataTransfer: transfer });
    await page.dispatchEvent(target, 'drop', { dataTransfer: transfer });
    const line = page.locator('[data-role="server-mod-error"][data-file="x.jar"]');
    await line.waitFor();
    assert.equal((await line.textContent()).trim(), '✗ x.jar is not a mod jar (not a ZIP archive).');
    stopExpecting();
  });

  await t.test('Render Map on a running server draws the terrain around the camera through it', async () => {
    await page.setViewportSize({ width: 1440, height: 896 });
    await page.locator(`[data-instance="${RUNNING_NAME}"]`).click();
    await page.click('[data-tab="world"]');
    const standby = page.locator('[data-role="map-standby"]');
    await standby.locator('text=Server engine is live. Click below to render terrain').waitFor();
    await onApp((app) => {
      app.previewCenterX = 0;
      app.previewCenterZ = 0;
      app.previewZoom = 0.5;
    });
    await standby.locator('[data-role="render-map"]:text-is("Render Map")').click();
    const drawn = await eventually(async () => onApp((app) => ['-1|-1', '-1|0', '0|-1', '0|0']
      .every((key) => { const entry = app.mapTileCache.get(`${app.selectedInstance.id}|${key}`); return !!entry && entry !== 'none'; })),
    GENERATION_WAIT_MS);
    assert.ok(drawn, 'the regions around the camera never appeared');
    await standby.waitFor({ state: 'detached' });
    assert.deepEqual(session.postBodies('/world-map/generate-area'), [{ minX: -384, minZ: -384, maxX: 384, maxZ: 384 }]);
    assert.deepEqual(session.postBodies('/preview-seed'), [], 'the headless preview was asked of a running server');
    assert.equal(await page.locator('[data-role="map-error"]').count(), 0);
    await session.screenshot('screen-truth-world');
  });

  await t.test('what the panel refuses on the world tab is shown there in its words', async () => {
    await session.api('POST', `/api/instances/${runningId}/stop`);
    assert.ok(await session.waitRunning(runningId, false));
    await page.locator(`[data-instance="${RUNNING_NAME}"] [data-role="status"]:has-text("offline")`).waitFor({ timeout: WAIT_MS });
    const bounds = { minX: -384, minZ: -384, maxX: 384, maxZ: 384 };
    const refusal = await panelAnswer('POST', `/api/instances/${runningId}/world-map/generate-area`, bounds);
    assert.equal(refusal.status, 409, refusal.sentence);
    // The page's view is up to one poll old: it still shows the server up.
    // The camera goes where the world has no region yet, so that no tile
    // ends the standby card.
    const stopExpecting = session.browser.expectError(/status of 409 \(Conflict\)/);
    await keepSelectedUpOnMap(page);
    await page.locator('[data-role="map-standby"] [data-role="render-map"]:text-is("Render Map")').click();
    const shown = page.locator('[data-role="map-error"]');
    await shown.waitFor();
    assert.equal((await shown.locator('span').textContent()).trim(), refusal.sentence);
    await session.screenshot('screen-truth-world-refused');
    await onApp((app) => { app.pollInFlight = false; });
    await shown.locator('button[aria-label="Dismiss"]').click();
    await shown.waitFor({ state: 'detached' });
    stopExpecting();
    await page.click('[data-tab="mods"]');
  });

  await t.test('a 390 px phone names the server it shows, keeps the map read-out whole and hints at no keys', async () => {
    const phone = await session.browser.newPage(session.panel.origin, PHONE, { hasTouch: true, isMobile: true });
    phone.setDefaultTimeout(WAIT_MS);
    await session.logIn(phone);
    const name = phone.locator('[data-role="selected-name"]');
    const measure = () => name.evaluate((element) => ({
      text: element.textContent.trim(), title: element.title, cut: element.scrollWidth > element.clientWidth,
      left: element.getBoundingClientRect().left, right: element.getBoundingClientRect().right,
    }));
    // The first server by name is shown: cut short on screen, whole as its hint.
    await name.waitFor();
    const long = await measure();
    assert.deepEqual([long.text, long.title, long.cut], [LONG_NAME, LONG_NAME, true]);
    assert.ok(long.left >= 0 && long.right <= PHONE.width, JSON.stringify(long));
    const header = await phone.locator('[data-role="header"]').boundingBox();
    assert.ok(header.height <= 100, `the header is ${header.height} px tall`);
    const address = phone.locator('[data-role="direct-address"]');
    assert.ok(await address.evaluate((button) => button.scrollWidth <= button.clientWidth), 'the address is cut off');
    await session.screenshot('screen-truth-phone-header', phone);
    await phone.tap('[data-role="menu"]');
    await phone.locator(`[data-instance="${RUNNING_NAME}"]`).tap();
    await name.filter({ hasText: RUNNING_NAME }).waitFor();
    assert.equal((await measure()).cut, false);
    // A new server is not selected: the header still names the one shown.
    await session.createInstance('Screens Third');
    await phone.locator('[data-instance="Screens Third"]').waitFor({ state: 'attached' });
    assert.equal((await measure()).text, RUNNING_NAME);

    await phone.tap('[data-tab="world"]');
    await phone.locator('#worldMapCanvas').waitFor();
    const readout = await phone.locator('[data-role="map-readout"] > span').evaluateAll((parts) => parts.map((part) => {
      const box = part.getBoundingClientRect();
      return { text: part.textContent.trim(), top: Math.round(box.top), right: box.right };
    }));
    assert.deepEqual(readout.map((part) => part.text), ['1.0x', '|', 'Cursor: [0, 0]']);
    assert.equal(new Set(readout.map((part) => part.top)).size, 1, `the read-out is broken over lines: ${JSON.stringify(readout)}`);
    const tools = await phone.locator('[data-role="map-tools"]').boundingBox();
    assert.ok(readout.every((part) => part.right <= tools.x + tools.width), JSON.stringify({ readout, tools }));
    await session.screenshot('screen-truth-phone-world', phone);

    await phone.tap('[data-tab="files"]');
    await phone.locator('[data-role="menu"]').tap();
    await phone.locator(`[data-instance="${LONG_NAME}"]`).tap();
    await row('first.txt', phone).locator('[data-role="edit"]').tap();
    const editor = phone.locator('[data-dialog="editor"]');
    await eventually(async () => (await editor.locator('textarea').inputValue()) === 'first\n');
    assert.equal(await editor.locator('[data-role="save-tip"]').isVisible(), false, 'a touch screen is told of Ctrl+S');
    await editor.locator('button[aria-label="Close"]').tap();
    await phone.context().close();
  });

  await t.test('no console error, no request off the panel', async () => {
    await Promise.all(session.browser.unsafeRequests.map((r) => r.settled));
    assert.deepEqual(session.problems(), { console: [], foreign: [] });
  });
});
