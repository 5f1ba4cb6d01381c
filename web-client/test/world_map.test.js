// The world tab in Chromium against the real panel: an existing world's
// tiles drawn pixel for pixel on the canvas (negative regions included), the
// warm session stopped on every change of tab, the wipe confirmation, and a
// stopped instance booted for exploration on the fake game server, whose
// painted chunks are generated and whose regions then appear.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { ScreenSession, eventually, skipAll, WAIT_MS } = require('./support/screen_steps');
const { scaled } = require('./support/panel');
const { patternPng } = require('./support/png');

const REGION_FIXTURE = path.join(__dirname, '..', '..', 'tests', 'fixtures', 'world', 'real', '1.21.1', 'r.0.0.mca');
// Painted chunks are flushed by the server 2.5 s after the request and read
// for about 16 s after that; a bound on a hung step only.
const GENERATION_WAIT_MS = scaled(120000);
const skip = skipAll || (fs.existsSync(REGION_FIXTURE) ? false : 'the region fixtures are missing (scripts/setup-deps fetches them)');

let session;
let page;
let worldId;
let freshId;
let failingId;

// Region files of the real fixture under the given names; the file places
// its chunks by the name, so each one renders as its own region.
function placeRegions(folder, names) {
  fs.mkdirSync(folder, { recursive: true });
  for (const name of names) fs.copyFileSync(REGION_FIXTURE, path.join(folder, name));
}

// A tile already rendered, newer than its region file, so the panel serves
// it as it is: a pattern no two pixels of which share a colour.
function placeCachedTile(instanceId, rx, rz, blue) {
  const folder = path.join(session.panel.data, 'instances', instanceId, '.cache', 'world-tiles');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, `r.${rx}.${rz}.png`), patternPng(512, 512, (x, y) => [x & 255, y & 255, blue + (x >> 8) * 32 + (y >> 8) * 64]));
}

// Both instances would take the same default game and public ports, which
// another suite may hold: each gets ports free now.
async function movePortsAway(ids) {
  await session.panel.moveToFreePorts(ids, { external: true });
}

// Runs `fn` in the page (the main one unless `on` is given) with the
// application's state as its argument.
function onApp(fn, arg, on = page) {
  return on.evaluate(({ source, value }) => {
    const app = document.getElementById('app')._vnode.component.proxy;
    // eslint-disable-next-line no-new-func
    return new Function('app', 'value', `return (${source})(app, value);`)(app, value);
  }, { source: fn.toString(), value: arg });
}

// Compares canvas pixels with the pixels of the tiles the panel serves, at
// every 7th pixel of the canvas over the given regions, away from the
// overlays (reticle, origin marker). Gives the mismatches and the number of
// distinct colours compared.
function compareCanvasWithTiles(regions) {
  return page.evaluate(async ({ regions: wanted }) => {
    const app = document.getElementById('app')._vnode.component.proxy;
    const canvas = document.getElementById('worldMapCanvas');
    const token = window.localStorage.getItem('dravik.adminToken') || app.jwtToken;
    const tiles = new Map();
    for (const { rx, rz } of wanted) {
      const reply = await fetch(`/api/instances/${app.selectedInstance.id}/world-map/tile?rx=${rx}&rz=${rz}`, { headers: { Authorization: `Bearer ${token}` } });
      if (reply.status !== 200) return { error: `tile ${rx},${rz}: ${reply.status}` };
      const bitmap = await createImageBitmap(await reply.blob());
      const scratch = new OffscreenCanvas(512, 512);
      const context = scratch.getContext('2d');
      context.drawImage(bitmap, 0, 0);
      tiles.set(`${rx}|${rz}`, context.getImageData(0, 0, 512, 512).data);
    }
    const width = canvas.clientWidth;
    const height = canvas.clientHeight;
    const ratio = window.devicePixelRatio || 1;
    const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    const zoom = app.previewZoom;
    const originX = width / 2 - app.previewCenterX * zoom;
    const originY = height / 2 - app.previewCenterZ * zoom;
    const mismatches = [];
    const colours = new Set();
    let compared = 0;
    for (let py = 3; py < height; py += 7) {
      for (let px = 3; px < width; px += 7) {
        if (Math.abs(px - width / 2) < 10 && Math.abs(py - height / 2) < 10) continue;
        if (px > originX - 16 && px < originX + 110 && py > originY - 24 && py < originY + 16) continue;
        // A pixel centred on a block edge (an odd canvas side puts the
        // tiles half a pixel off) may show either block.
        const fx = app.previewCenterX + (px + 0.5 - width / 2) / zoom;
        const fz = app.previewCenterZ + (py + 0.5 - height / 2) / zoom;
        if (Math.abs(fx - Math.round(fx)) < 1e-6 || Math.abs(fz - Math.round(fz)) < 1e-6) continue;
        const bx = Math.floor(fx);
        const bz = Math.floor(fz);
        const rx = Math.floor(bx / 512);
        const rz = Math.floor(bz / 512);
        const tile = tiles.get(`${rx}|${rz}`);
        if (!tile) continue;
        const at = ((bz - rz * 512) * 512 + (bx - rx * 512)) * 4;
        const on = (Math.round(py * ratio) * canvas.width + Math.round(px * ratio)) * 4;
        const expected = [tile[at], tile[at + 1], tile[at + 2]];
        const drawn = [pixels[on], pixels[on + 1], pixels[on + 2]];
        compared += 1;
        colours.add(expected.join(','));
        if (expected.join(',') !== drawn.join(',')) mismatches.push({ px, py, bx, bz, expected, drawn });
      }
    }
    return { compared, colours: colours.size, mismatches: mismatches.slice(0, 5), mismatchCount: mismatches.length };
  }, { regions });
}

function stopRequests() {
  return session.requests.filter((r) => r.method === 'POST' && r.url.endsWith('/world-map/session/stop')).map((r) => r.url);
}

function postBodies(suffix) {
  return session.postBodies(suffix);
}

before(async () => {
  if (skip) return;
  session = await ScreenSession.open();
  page = session.page;
  worldId = await session.createInstance('World One');
  freshId = await session.createInstance('World Two');
  // World Three has no server software, and its download finds nothing.
  failingId = await session.createInstance('World Three');
  await movePortsAway([worldId, freshId, failingId]);
  await session.api('POST', `/api/instances/${failingId}/eula`, { accepted: true });
  // World One: an existing world of four regions around the origin, two
  // rendered by the panel from region files, two already cached.
  const regionFolder = path.join(session.panel.serverFolder(worldId), 'world', 'region');
  placeRegions(regionFolder, ['r.0.0.mca', 'r.-1.0.mca', 'r.-1.-1.mca', 'r.0.-1.mca']);
  placeCachedTile(worldId, -1, -1, 10);
  placeCachedTile(worldId, 0, -1, 130);
  fs.writeFileSync(path.join(session.panel.serverFolder(worldId), 'server.jar'), '');
  // World Two's EULA is asked for by the world tab before its boot.
  await session.api('POST', `/api/instances/${worldId}/eula`, { accepted: true });
  // World Two: no world yet; its fake game server "generates" the regions
  // of a source folder whenever it flushes.
  session.regionSource = path.join(session.panel.folder, 'generated-regions');
  placeRegions(session.regionSource, ['r.0.0.mca', 'r.-1.0.mca', 'r.-1.-1.mca', 'r.0.-1.mca']);
  const server = session.panel.serverFolder(freshId);
  fs.writeFileSync(path.join(server, 'server.jar'), '');
  fs.writeFileSync(path.join(server, 'fake-server-control.json'), JSON.stringify({ region_source: session.regionSource }));
});

after(async () => {
  if (session) await session.close();
});

test('world map', { skip }, async (t) => {
  await t.test('an existing world shows on entering the tab, pixel for pixel at zoom 1 and 2', async () => {
    // The map is 75 % of the window's height: an even number of pixels.
    await page.setViewportSize({ width: 1440, height: 896 });
    await session.logIn();
    await page.locator('[data-instance="World One"]').click();
    await page.click('[data-tab="world"]');
    await page.locator('[data-screen="world"]').waitFor();
    await page.locator('text=World Terrain & Seed Map Studio').waitFor();
    // No "Render Map": the tiles end the standby card by themselves.
    await page.locator('[data-role="map-standby"]').waitFor({ state: 'detached' });
    await page.click('[data-role="map-grid"]');
    const regions = [{ rx: -1, rz: -1 }, { rx: 0, rz: -1 }, { rx: -1, rz: 0 }, { rx: 0, rz: 0 }];
    for (const [zoom, centerX, centerZ] of [[1, -37, 21], [2, 13, -9]]) {
      await onApp((app, [z, x, c]) => {
        app.previewZoom = z;
        app.previewCenterX = x;
        app.previewCenterZ = c;
      }, [zoom, centerX, centerZ]);
      await page.locator('[data-role="map-zoom"]').filter({ hasText: `${zoom.toFixed(1)}x` }).waitFor();
      let result;
      const matched = await eventually(async () => {
        result = await compareCanvasWithTiles(regions);
        return !result.error && result.mismatchCount === 0 && result.compared > 1000;
      });
      assert.ok(matched, `zoom ${zoom}: ${JSON.stringify(result)}`);
      // Real terrain and the patterns: the comparison saw many colours.
      assert.ok(result.colours > 500, `zoom ${zoom}: only ${result.colours} colours compared`);
    }
    await page.click('[data-role="map-grid"]');
    await session.screenshot('world-map');
  });

  await t.test('every change to another tab stops the warm session', async () => {
    const before = stopRequests().length;
    await page.click('[data-tab="files"]');
    await page.click('[data-tab="console"]');
    await page.click('[data-tab="world"]');
    await page.locator('[data-screen="world"]').waitFor();
    assert.ok(await eventually(async () => stopRequests().length === before + 2), 'a tab change sent no session stop');
    assert.ok(stopRequests().slice(before).every((url) => url.includes(`/api/instances/${worldId}/`)));
  });

  await t.test('the wipe confirmation asks before the world is deleted', async () => {
    await page.click('[data-role="seed-wipe"]');
    const dialog = page.locator('[data-role="seed-warning"]');
    await dialog.waitFor();
    await dialog.locator('text=Wipe World & Regenerate Seed?').waitFor();
    assert.match(await dialog.locator('[data-role="target-seed"]').textContent(), /^\d+$/);
    await dialog.locator('[data-role="seed-cancel"]').click();
    await dialog.waitFor({ state: 'detached' });
    // Apply Seed on a world with tiles asks too.
    await page.fill('input[name="worldSeed"]', ' fresh-seed ');
    await page.click('[data-role="seed-apply"]');
    await dialog.waitFor();
    assert.equal(await dialog.locator('[data-role="target-seed"]').textContent(), ' fresh-seed ');
    await dialog.locator('[data-role="seed-cancel"]').click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(postBodies('/world-map/reset-world-seed'), [], 'a cancelled wipe reached the panel');
    const region = path.join(session.panel.serverFolder(worldId), 'world', 'region', 'r.0.0.mca');
    assert.ok(fs.existsSync(region), 'the world went without a confirmation');
    await page.click('[data-role="seed-apply"]');
    await dialog.locator('[data-role="seed-confirm"]').click();
    await dialog.waitFor({ state: 'detached' });
    assert.ok(await eventually(async () => postBodies('/world-map/reset-world-seed').length === 1));
    assert.deepEqual(postBodies('/world-map/reset-world-seed'), [{ seed: 'fresh-seed', reboot: true }]);
    assert.ok(await eventually(async () => !fs.existsSync(region)), 'the world survived the confirmed wipe');
    const properties = path.join(session.panel.serverFolder(worldId), 'server.properties');
    assert.ok(await eventually(async () => fs.existsSync(properties) && /^level-seed=fresh-seed$/m.test(fs.readFileSync(properties, 'utf8'))),
      'the new seed was not written');
    // The server comes back for exploration a second later.
    assert.ok(await eventually(async () => postBodies('/world-map/boot-and-explore').length === 1, GENERATION_WAIT_MS));
    assert.deepEqual(postBodies('/world-map/boot-and-explore'), [{ seed: 'fresh-seed' }]);
    assert.ok(await session.waitRunning(worldId, true), 'the wiped world did not start again');
  });

  await t.test('standby, booting, live: a stopped instance is started for exploration', async () => {
    const stops = stopRequests().length;
    await page.locator('[data-instance="World Two"]').click();
    // The instance shown before has its warm session stopped.
    assert.ok(await eventually(async () => stopRequests().slice(stops).some((url) => url.includes(`/api/instances/${worldId}/`))));
    const standby = page.locator('[data-role="map-standby"]');
    await standby.locator('text=Boot the server engine to render terrain and explore your world in real-time.').waitFor();
    await session.screenshot('world-map-standby');
    await onApp((app) => {
      app.previewCenterX = 0;
      app.previewCenterZ = 0;
      app.previewZoom = 0.5;
    });
    await standby.locator('[data-role="render-map"]:has-text("Start Server & Render Map")').click();
    // The EULA is asked for first, as Start does, and nothing boots before it is accepted.
    const eula = page.locator('[data-dialog="eula"]');
    await eula.locator('text=Starting World Two requires accepting the').waitFor();
    await session.screenshot('world-map-eula');
    assert.equal(postBodies('/world-map/boot-and-explore').length, 1);
    await eula.locator('button:has-text("Cancel")').click();
    await eula.waitFor({ state: 'detached' });
    await standby.waitFor();
    assert.equal(postBodies('/world-map/boot-and-explore').length, 1, 'a cancelled EULA boots nothing');
    assert.ok(!fs.existsSync(path.join(session.panel.serverFolder(freshId), 'eula.txt')), 'a cancelled EULA is not accepted');
    await standby.locator('[data-role="render-map"]:has-text("Start Server & Render Map")').click();
    await eula.locator('button:has-text("Accept & Start")').click();
    await eula.waitFor({ state: 'detached' });
    await page.locator('[data-role="map-booting"]').waitFor();
    await page.locator('[data-role="map-booting-badge"]').waitFor();
    assert.ok(await eventually(async () => postBodies('/world-map/boot-and-explore').length === 2));
    assert.deepEqual(postBodies('/world-map/boot-and-explore')[1], {}, 'a blank seed is left out');
    await page.locator('[data-role="map-live-badge"]').waitFor({ timeout: GENERATION_WAIT_MS });
    await page.locator('[data-role="map-booting"]').waitFor({ state: 'detached' });
    // Online: the area around the camera is generated and its regions appear.
    assert.ok(await eventually(async () => postBodies('/world-map/generate-area').some((b) => b && b.minX === -384 && b.maxX === 384)));
    const shown = await eventually(async () => onApp((app) => ['-1|-1', '-1|0', '0|-1', '0|0']
      .every((key) => { const entry = app.mapTileCache.get(`${app.selectedInstance.id}|${key}`); return !!entry && entry !== 'none'; })), GENERATION_WAIT_MS);
    assert.ok(shown, 'the generated regions never appeared');
    await session.screenshot('world-map-live');
  });

  await t.test('a brush stroke generates its chunks and its region appears', async () => {
    // Region (2, 0) exists only once the server has generated it.
    await onApp((app) => {
      app.previewCenterX = 1200;
      app.previewCenterZ = 200;
      app.previewZoom = 1;
    });
    assert.ok(await eventually(async () => onApp((app) => app.mapTileCache.get(`${app.selectedInstance.id}|2|0`) === 'none')));
    placeRegions(session.regionSource, ['r.2.0.mca']);
    await page.click('[data-tool="brush"]');
    await page.click('[data-brush="3"]');
    const box = await page.locator('#worldMapCanvas').boundingBox();
    // Blocks (1100, 100) to (1140, 100): the camera is at (1200, 200), zoom 1.
    const at = (x, z) => [box.x + box.width / 2 + (x - 1200), box.y + box.height / 2 + (z - 200)];
    await page.mouse.move(...at(1100, 100));
    await page.mouse.down();
    await page.mouse.move(...at(1140, 100), { steps: 2 });
    await page.mouse.up();
    assert.ok(await eventually(async () => postBodies('/world-map/generate-area').some((b) => b && Array.isArray(b.chunks))));
    const stroke = postBodies('/world-map/generate-area').find((b) => b && Array.isArray(b.chunks));
    const keys = stroke.chunks.map(({ cx, cz }) => `${cx},${cz}`).sort();
    const expected = [];
    for (let cx = 67; cx <= 72; cx += 1) for (let cz = 5; cz <= 7; cz += 1) expected.push(`${cx},${cz}`);
    assert.deepEqual(keys, expected.sort());
    // Markers show while the server works, and the region refreshes.
    assert.ok(await onApp((app) => app.loadingChunks.size) > 0);
    assert.ok(await eventually(async () => onApp((app) => {
      const entry = app.mapTileCache.get(`${app.selectedInstance.id}|2|0`);
      return !!entry && entry !== 'none';
    }), GENERATION_WAIT_MS), 'the painted region never appeared');
    const commands = fs.readFileSync(path.join(session.panel.serverFolder(freshId), 'fake-server-stdin.txt'), 'utf8');
    assert.match(commands, /^forceload add 10\d\d /m, 'the stroke reached no server console');
    await session.screenshot('world-map-painted');
  });

  await t.test('on a 390 px phone a finger pans, two fingers pinch and a drag paints', async () => {
    const phone = await session.browser.newPage(session.panel.origin, { width: 390, height: 844 }, { hasTouch: true, isMobile: true });
    phone.setDefaultTimeout(WAIT_MS);
    const painted = [];
    phone.on('request', (request) => {
      if (request.method() === 'POST' && request.url().endsWith('/world-map/generate-area')) painted.push(request.postDataJSON());
    });
    await session.logIn(phone);
    // The first list selects a server by itself, and that closes the menu:
    // opened before the list came (on a busy machine), it would be shut again.
    await phone.locator('[data-instance="World Two"]').waitFor({ state: 'attached' });
    await phone.tap('[data-role="menu"]');
    await phone.locator('[data-instance="World Two"]').tap();
    await phone.tap('[data-tab="world"]');
    await phone.locator('#worldMapCanvas').waitFor();
    await onApp((app) => {
      app.previewCenterX = 1200;
      app.previewCenterZ = 200;
      app.previewZoom = 1;
    }, undefined, phone);
    // The region's tile ends the standby card, which would take the touches.
    await phone.locator('[data-role="map-standby"]').waitFor({ state: 'detached' });
    // Real touches, as the screen reports them to the page, at offsets from
    // the map's middle where it is on the screen now.
    const cdp = await phone.context().newCDPSession(phone);
    const middle = async () => {
      await phone.locator('#worldMapCanvas').scrollIntoViewIfNeeded();
      const box = await phone.locator('#worldMapCanvas').boundingBox();
      return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    };
    const touch = async (type, offsets) => {
      const mid = await middle();
      const touchPoints = offsets.map(([dx, dy], id) => ({ x: Math.round(mid.x + dx), y: Math.round(mid.y + dy), id }));
      await cdp.send('Input.dispatchTouchEvent', { type, touchPoints });
    };
    const drag = async (from, to) => {
      await touch('touchStart', [from]);
      for (let step = 1; step <= 5; step += 1) {
        await touch('touchMove', [[from[0] + ((to[0] - from[0]) * step) / 5, from[1] + ((to[1] - from[1]) * step) / 5]]);
      }
      await touch('touchEnd', []);
    };
    const camera = () => onApp((app) => [app.previewCenterX, app.previewCenterZ, app.previewZoom], undefined, phone);

    // One finger 60 px left and 40 px up moves the camera 60 blocks right and 40 down (with some coasting).
    await drag([0, 0], [-60, -40]);
    const [x, z] = await camera();
    assert.ok(x >= 1260 && z >= 240, `the camera went to (${x}, ${z})`);
    const shown = phone.locator('[data-role="map-camera"]');
    assert.ok(await eventually(async () => {
      const [nowX, nowZ] = await camera();
      return (await shown.innerText()).includes(`(${nowX}, ${nowZ})`);
    }), 'the camera line does not follow the finger');

    // Two fingers spreading from 80 to 160 px apart double the zoom.
    await onApp((app) => {
      app.mapVelocityX = 0;
      app.mapVelocityZ = 0;
      app.previewCenterX = 1200;
      app.previewCenterZ = 200;
    }, undefined, phone);
    await touch('touchStart', [[-40, 0], [40, 0]]);
    for (let spread = 50; spread <= 80; spread += 10) await touch('touchMove', [[-spread, 0], [spread, 0]]);
    await touch('touchEnd', []);
    assert.deepEqual(await camera(), [1200, 200, 2], 'the pinch zooms about the fingers\' midpoint');

    // In paint mode a finger drag paints the chunks under it, once lifted.
    await phone.tap('[data-tool="brush"]');
    await phone.tap('[data-brush="1"]');
    await onApp((app) => { app.previewZoom = 1; }, undefined, phone);
    // Blocks (1110, 150) to (1130, 150): chunks (69, 9) and (70, 9).
    await drag([-90, -50], [-70, -50]);
    assert.ok(await eventually(async () => painted.some((body) => body && Array.isArray(body.chunks))), 'the stroke was never sent');
    const stroke = painted.find((body) => body && Array.isArray(body.chunks));
    assert.deepEqual(stroke.chunks.map(({ cx, cz }) => `${cx},${cz}`).sort(), ['69,9', '70,9']);
    await session.screenshot('world-map-phone', phone);
    await phone.context().close();
  });

  await t.test('a boot that fails says why on the map instead of booting on', async () => {
    await page.locator('[data-instance="World Three"]').click();
    const standby = page.locator('[data-role="map-standby"]');
    await standby.locator('[data-role="render-map"]:has-text("Start Server & Render Map")').click();
    const failure = page.locator('[data-role="map-boot-error"]');
    await failure.waitFor({ timeout: GENERATION_WAIT_MS });
    const view = await session.api('GET', `/api/instances/${failingId}`);
    assert.ok(view.startError, 'the panel keeps the failure in the instance view');
    assert.equal((await failure.locator('span').textContent()).trim(), `The server could not be started: ${view.startError}`);
    await page.locator('[data-role="map-booting"]').waitFor({ state: 'detached' });
    await standby.waitFor();
    await session.screenshot('world-map-boot-failed');
    await failure.locator('button[aria-label="Dismiss"]').click();
    await failure.waitFor({ state: 'detached' });
  });

  await t.test('no console error, no refused content, nothing off the panel', async () => {
    // Leaving the tab stops the session of the instance shown.
    await page.click('[data-tab="files"]');
    assert.ok(await eventually(async () => stopRequests().some((url) => url.includes(`/api/instances/${failingId}/`))));
    await Promise.all(session.browser.unsafeRequests.map((r) => r.settled));
    const { console: problems, foreign } = session.problems();
    assert.deepEqual(problems, []);
    assert.deepEqual(foreign, []);
  });
});
