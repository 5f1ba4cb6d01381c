// The world map's own functions in node, without a browser: brush geometry
// and floor division, the camera's zoom bounds, the tile request and its
// cache rules, and the screen's generation and seed workflows on mocked
// timers and a recorded API.
'use strict';

const assert = require('node:assert/strict');
const { mock, test } = require('node:test');
const { loadClientScripts } = require('./support/client_scripts');

const SCRIPTS = ['core.js', 'map_canvas.js', 'preview.js'];

// The page's state with the core and world modules bound to it; `fetch`
// answers tile requests with `tileStatus(url)`; `api` calls are recorded and
// answered by `replies[path]` (a function may throw).
function worldApp(state = {}, { tileStatus = () => 204, replies: given = {}, stored = {} } = {}) {
  // The instance's EULA is accepted unless a test says otherwise.
  const replies = { '/api/instances/inst/eula': { accepted: true }, ...given };
  const fetched = [];
  // The scripts' clock and timers are node's, read at call time, so that
  // mocked timers reach them.
  const LiveDate = function LiveDate(...args) {
    return new globalThis.Date(...args);
  };
  LiveDate.now = () => globalThis.Date.now();
  const globals = {
    Date: LiveDate,
    window: { localStorage: { getItem: (key) => (key in stored ? stored[key] : null) } },
    setTimeout: (...args) => setTimeout(...args),
    clearTimeout: (...args) => clearTimeout(...args),
    setInterval: (...args) => setInterval(...args),
    clearInterval: (...args) => clearInterval(...args),
    createImageBitmap: async (blob) => ({ bitmapOf: blob.name }),
    fetch: async (url, init) => {
      fetched.push({ url, headers: (init && init.headers) || {} });
      const status = tileStatus(url);
      if (status instanceof Error) throw status;
      return { status, blob: async () => ({ name: url }) };
    },
  };
  const modules = loadClientScripts(SCRIPTS, globals);
  modules.core.isSelectedOnWorldTab = function isSelectedOnWorldTab() {
    return false;
  };
  const app = {
    activeTab: 'world', selectedInstance: { id: 'inst', running: false, booted: false }, actionLoading: {}, instanceWork: {}, jwtToken: 'tok',
    serverProps: {}, playerHistory: [], previewSeedInput: '', previewZoom: 1, previewCenterX: 0, previewCenterZ: 0,
    previewRadiusChunks: 24, selectedTerrainMods: [], previewShowGrid: true, mapTool: 'pan', brushSize: 1, ...state,
  };
  for (const key of ['core', 'preview']) {
    for (const [name, fn] of Object.entries(modules[key])) app[name] = fn.bind(app);
  }
  app.calls = [];
  app.fetched = fetched;
  app.api = async (path, options = {}) => {
    // Through JSON, as sent: the scripts' objects come from another realm.
    const body = options.body === undefined ? undefined : JSON.parse(JSON.stringify(options.body));
    app.calls.push({ path, method: options.method || 'GET', body });
    const reply = replies[path];
    return typeof reply === 'function' ? reply(options.body) : (reply || {});
  };
  app.ensureMapStores();
  return app;
}

// Runs the mocked clock forward in small steps, letting awaited work settle.
async function advance(ms, step = 100) {
  for (let passed = 0; passed < ms; passed += step) {
    mock.timers.tick(step);
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
  }
}

test('the brush: floor division for negative blocks, bounds and labels', () => {
  const app = worldApp();
  const cases = [
    // x, z, size, chunk x range, chunk z range, bounds, label
    [-1, -1, 1, [-1, -1], [-1, -1], { minX: -16, minZ: -16, maxX: -1, maxZ: -1 }, '1x1 Chunks (16m)'],
    [0, 0, 5, [-2, 2], [-2, 2], { minX: -32, minZ: -32, maxX: 47, maxZ: 47 }, '5x5 Chunks (80m)'],
    [600, -10, 32, [32, 63], [-32, -1], { minX: 512, minZ: -512, maxX: 1023, maxZ: -1 }, 'Region Stamp (r.1.-1)'],
    [-513, 511, 32, [-64, -33], [0, 31], { minX: -1024, minZ: 0, maxX: -513, maxZ: 511 }, 'Region Stamp (r.-2.0)'],
    [-16, 15.5, 3, [-2, 0], [-1, 1], { minX: -32, minZ: -16, maxX: 15, maxZ: 31 }, '3x3 Chunks (48m)'],
  ];
  for (const [x, z, size, xs, zs, bounds, label] of cases) {
    app.activePaintedChunks = new Map();
    app.addChunksAt(x, z, size);
    const chunks = Array.from(app.activePaintedChunks.values());
    const width = xs[1] - xs[0] + 1;
    const depth = zs[1] - zs[0] + 1;
    assert.equal(chunks.length, width * depth, `${x},${z}x${size}`);
    assert.deepEqual([Math.min(...chunks.map((c) => c.cx)), Math.max(...chunks.map((c) => c.cx))], xs);
    assert.deepEqual([Math.min(...chunks.map((c) => c.cz)), Math.max(...chunks.map((c) => c.cz))], zs);
    assert.deepEqual({ ...app.getBrushBounds(x, z, size) }, bounds);
    assert.equal(app.brushLabel(x, z, size), label);
  }
});

test('a fast stroke paints at evenly spaced points and leaves no gap', () => {
  const app = worldApp();
  app.activePaintedChunks = new Map();
  assert.equal(app.paintSegment({ x: 0, z: 0 }, { x: 100, z: 0 }), 13);
  const xs = Array.from(app.activePaintedChunks.values(), (c) => c.cx).sort((a, b) => a - b);
  assert.deepEqual(xs, [0, 1, 2, 3, 4, 5, 6]);
  app.activePaintedChunks = new Map();
  assert.equal(app.paintSegment({ x: 3, z: 3 }, { x: 3, z: 4 }), 1);
  assert.deepEqual(Array.from(app.activePaintedChunks.keys()), ['0|0']);
});

test('zoom stays within 0.15 and 6.0 on every path', () => {
  const app = worldApp();
  for (let i = 0; i < 30; i += 1) app.zoomIn();
  assert.equal(app.previewZoom, 6);
  for (let i = 0; i < 30; i += 1) app.zoomOut();
  assert.equal(app.previewZoom, 0.15);
  const canvas = { getBoundingClientRect: () => ({ left: 10, top: 20, width: 800, height: 600 }) };
  const wheel = (deltaY, clientX, clientY) => app.onMapWheel({ deltaY, clientX, clientY, preventDefault() {} }, canvas);
  app.previewZoom = 1;
  // The block under the pointer stays under it.
  wheel(-1, 10 + 600, 20 + 300);
  assert.equal(app.previewZoom, 1.25);
  assert.deepEqual([app.previewCenterX, app.previewCenterZ], [40, 0]);
  for (let i = 0; i < 40; i += 1) wheel(-1, 410, 320);
  assert.equal(app.previewZoom, 6);
  for (let i = 0; i < 40; i += 1) wheel(1, 410, 320);
  assert.equal(app.previewZoom, 0.15);
  app.previewZoom = 5;
  app.previewCenterX = 0;
  app.previewCenterZ = 0;
  app.onMapDoubleClick({ clientX: 10 + 400 + 50, clientY: 20 + 300 - 25 }, canvas);
  assert.deepEqual([app.previewZoom, app.previewCenterX, app.previewCenterZ], [6, 10, -5]);
  app.recenterMap();
  assert.deepEqual([app.previewZoom, app.previewCenterX, app.previewCenterZ], [1, 0, 0]);
});

test('tile requests: query order, seed and token', async () => {
  const cases = [
    // state, force, expected URL without the time, header
    [{}, false, '/api/instances/inst/world-map/tile?rx=-1&rz=2', 'Bearer tok'],
    [{ previewSeedInput: ' my seed' }, false, '/api/instances/inst/world-map/tile?rx=-1&rz=2&seed=%20my%20seed', 'Bearer tok'],
    [{ serverProps: { 'level-seed': '42' } }, true, '/api/instances/inst/world-map/tile?rx=-1&rz=2&force=true&seed=42&_t=', 'Bearer tok'],
    [{ mapForceTileRefresh: true }, false, '/api/instances/inst/world-map/tile?rx=-1&rz=2&force=true&_t=', 'Bearer tok'],
  ];
  for (const [state, force, url, auth] of cases) {
    const app = worldApp(state);
    await app.fetchRegionTile(-1, 2, force);
    const { url: sent, headers } = app.fetched[0];
    if (url.endsWith('_t=')) assert.match(sent, new RegExp(`^${url.replace(/[?.]/g, '\\$&')}\\d+$`));
    else assert.equal(sent, url);
    assert.equal(headers.Authorization, auth);
  }
  // Without the page's token, the stored one; with neither, no header.
  const stored = worldApp({ jwtToken: '' }, { stored: { 'dravik.adminToken': 'kept', dravik_jwt: 'other' } });
  await stored.fetchRegionTile(0, 0);
  assert.equal(stored.fetched[0].headers.Authorization, 'Bearer kept');
  const none = worldApp({ jwtToken: '' });
  await none.fetchRegionTile(0, 0);
  assert.equal(none.fetched[0].headers.Authorization, undefined);
  // Without an instance nothing is asked.
  const unselected = worldApp({ selectedInstance: null });
  await unselected.fetchRegionTile(0, 0);
  assert.equal(unselected.fetched.length, 0);
});

test('tile answers fill the cache: image, none, generating, failure', async () => {
  const now = Date.now();
  const app = worldApp({}, { tileStatus: (url) => (url.includes('rx=0&rz=0') ? 200 : url.includes('rx=5') ? new Error('down') : 204) });
  app.loadingChunks.set('1|1', { cx: 1, cz: 1, startTime: now - 4000 });
  app.loadingChunks.set('2|2', { cx: 2, cz: 2, startTime: now });
  app.loadingChunks.set('-1|-1', { cx: -1, cz: -1, startTime: now - 4000 });
  app.mapGeneratingTiles.add('inst|0|0');
  await app.fetchRegionTile(0, 0);
  assert.ok(app.mapTileCache.get('inst|0|0').bitmapOf, 'the image is cached');
  assert.equal(app.mapGeneratingTiles.has('inst|0|0'), false);
  // Old markers of the region go; young ones and other regions' stay.
  assert.deepEqual(Array.from(app.loadingChunks.keys()).sort(), ['-1|-1', '2|2']);
  assert.equal(app.hasRenderedWorldMap(), true);
  await app.fetchRegionTile(-1, -1);
  assert.equal(app.mapTileCache.get('inst|-1|-1'), 'none');
  app.mapGeneratingTiles.add('inst|3|3');
  app.mapTileCache.set('inst|3|3', 'none');
  await app.fetchRegionTile(3, 3);
  assert.equal(app.mapTileCache.has('inst|3|3'), false, 'a generating region is asked again');
  app.mapGeneratingTiles.add('inst|5|5');
  await app.fetchRegionTile(5, 5);
  assert.equal(app.mapTileCache.get('inst|5|5'), 'none', 'a failure is none, generating or not');
  assert.equal(app.mapPendingTiles.size, 0);
});

test('a region still generating is asked for again by the frames at most once a second', async (t) => {
  mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 1000000 });
  t.after(() => mock.timers.reset());
  // The four regions around (0, 0) generate and answer "nothing yet" meanwhile.
  const app = worldApp({ selectedInstance: { id: 'inst', running: true, booted: true } });
  for (const key of ['inst|-1|-1', 'inst|-1|0', 'inst|0|-1', 'inst|0|0']) app.mapGeneratingTiles.add(key);
  // A drawing context that draws nothing.
  const ctx = new Proxy({}, { get: (target, name) => (name in target ? target[name] : () => ({})) });
  // Four seconds of frames, 60 a second.
  for (let frame = 0; frame < 240; frame += 1) {
    app.drawMapTiles({ ctx, width: 800, height: 600, zoom: 1, cx: 0, cz: 0, t: Date.now() });
    await advance(16, 16);
  }
  const perRegion = new Map();
  for (const { url } of app.fetched) {
    const region = new URL(url, 'http://panel').searchParams;
    const key = `${region.get('rx')}|${region.get('rz')}`;
    perRegion.set(key, (perRegion.get(key) || 0) + 1);
  }
  assert.equal(perRegion.size, 4);
  for (const [region, count] of perRegion) assert.ok(count >= 3 && count <= 4, `${region} asked ${count} times in 3.84 s`);
});

// When each region was asked for, by "rx|rz".
function askTimes(asked) {
  const times = new Map();
  for (const [url, at] of asked) {
    const region = new URL(url, 'http://panel').searchParams;
    const key = `${region.get('rx')}|${region.get('rz')}`;
    times.set(key, [...(times.get(key) || []), at]);
  }
  return times;
}

test('one schedule per tile: the frames and the area poll together ask a region at most once a second', async (t) => {
  mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 1000000 });
  t.after(() => mock.timers.reset());
  const asked = [];
  const app = worldApp({ selectedInstance: { id: 'inst', running: true, booted: true } }, {
    tileStatus: (url) => { asked.push([url, Date.now()]); return 204; },
  });
  const ctx = new Proxy({}, { get: (target, name) => (name in target ? target[name] : () => ({})) });
  // The four regions around (0, 0) are generated while the frames draw them: eight seconds, 60 frames a second.
  const area = app.streamViewportArea(0, 0, 256);
  for (let frame = 0; frame < 480; frame += 1) {
    app.drawMapTiles({ ctx, width: 800, height: 600, zoom: 1, cx: 0, cz: 0, t: Date.now() });
    await advance(16, 16);
  }
  await advance(2000);
  await area;
  const times = askTimes(asked);
  assert.deepEqual(Array.from(times.keys()).sort(), ['-1|-1', '-1|0', '0|-1', '0|0']);
  for (const [region, at] of times) {
    const gaps = at.slice(1).map((time, index) => time - at[index]);
    assert.ok(gaps.every((gap) => gap >= 1000), `${region} asked again after ${gaps.join(', ')} ms`);
    assert.ok(at.length >= 5, `${region} asked only ${at.length} times in 7.7 s`);
  }
});

test('an ask sooner than the tile\'s turn waits for it, and the asks meanwhile share one forced request', async (t) => {
  mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 1000000 });
  t.after(() => mock.timers.reset());
  const asked = [];
  const app = worldApp({}, { tileStatus: (url) => { asked.push([url, Date.now()]); return 204; } });
  await app.fetchRegionTile(2, 3);
  await advance(200);
  // The preview's forced read and a poll's plain one, 200 ms after the last request.
  const waiting = [app.fetchRegionTile(2, 3, false), app.fetchRegionTile(2, 3, true), app.fetchRegionTile(2, 3)];
  await advance(700);
  assert.equal(asked.length, 1, 'asked again before its turn');
  await advance(200);
  await Promise.all(waiting);
  assert.equal(asked.length, 2, 'the waiting asks were sent once');
  assert.equal(asked[1][1] - asked[0][1], 1000);
  assert.match(asked[1][0], /rx=2&rz=3&force=true/, 'a forced ask among them makes the request forced');
  // Another instance opened meanwhile: the waiting ask is not sent for it.
  app.fetchRegionTile(2, 3);
  app.activeTab = 'mods';
  app.selectedInstance = { id: 'other', running: false, booted: false };
  app.resetWorldMapForInstance(app.selectedInstance);
  await advance(1500);
  assert.equal(asked.length, 2);
});

test('a tile answered after another instance was opened stays out of the cache', async () => {
  for (const status of [200, 204, new Error('down')]) {
    let app;
    app = worldApp({}, {
      tileStatus: () => {
        // The user opens another instance while the request is on its way.
        app.selectedInstance = { id: 'other', running: false, booted: false };
        return status;
      },
    });
    await app.fetchRegionTile(0, 0);
    assert.equal(app.fetched.length, 1);
    assert.equal(app.mapTileCache.size, 0, String(status));
    assert.equal(app.hasRenderedWorldMap(), false, 'the other instance shows no map of this one');
    assert.equal(app.mapPendingTiles.size, 0);
  }
});

test('the online test and the instance predicates', () => {
  const cases = [
    [{ running: true, booted: true }, true, false],
    [{ running: true, booted: false }, false, false],
    [{ running: true, booted: true, stopping: true }, false, false],
    [{ running: true, booted: true, booting: true }, false, false],
    [{ running: false, booted: false, wakeable: true }, false, true],
    [{ running: true, booted: true, stoppingReason: 'idle' }, false, true],
  ];
  for (const [instance, online, sleeping] of cases) {
    const app = worldApp({ selectedInstance: { id: 'inst', ...instance } });
    assert.equal(app.isServerOnline(), online, JSON.stringify(instance));
    assert.equal(app.isServerSleeping(), sleeping, JSON.stringify(instance));
  }
  assert.equal(worldApp({ selectedInstance: null }).isServerOnline(), false);
});

test('Apply Seed asks first only where a world would be lost', () => {
  const cases = [
    [{ previewSeedInput: '7' }, false],
    [{ previewSeedInput: ' 7 ', serverProps: { 'level-seed': '7' } }, false],
    [{ previewSeedInput: '7', serverProps: { 'level-seed': '8' } }, true],
    [{ previewSeedInput: '7', playerHistory: [{ name: 'Alex' }] }, true],
  ];
  for (const [state, asks] of cases) {
    const app = worldApp(state);
    app.confirmApplySeed = () => { app.confirmed = true; };
    app.applyPreviewSeed();
    assert.equal(!!app.showSeedWarningModal, asks, JSON.stringify(state));
    assert.equal(!!app.confirmed, !asks);
  }
  const cached = worldApp({ previewSeedInput: '7' });
  cached.mapTileCache.set('inst|0|0', { image: true });
  cached.applyPreviewSeed();
  assert.equal(cached.showSeedWarningModal, true);
  const wipe = worldApp();
  wipe.promptWipeAndResetWorld();
  assert.match(wipe.previewSeedInput, /^\d+$/);
  assert.ok(Number(wipe.previewSeedInput) <= 2 ** 53 - 2);
  assert.equal(wipe.showSeedWarningModal, true);
  const empty = worldApp();
  empty.applyPreviewSeed();
  assert.equal(!!empty.showSeedWarningModal, false);
});

test('painting while offline waits for the boot; the last stroke wins', async () => {
  const app = worldApp();
  let boots = 0;
  app.bootServerForExploration = () => { boots += 1; };
  await app.paintBatchChunks([{ cx: 1, cz: 1 }]);
  await app.paintBatchChunks([{ cx: 2, cz: 2 }]);
  assert.deepEqual(app.pendingChunksToGenerate, [{ cx: 2, cz: 2 }]);
  assert.equal(boots, 2);
  assert.equal(app.calls.length, 0);
});

test('a painted batch is generated and its regions re-read ten times', async (t) => {
  mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 1000000 });
  t.after(() => mock.timers.reset());
  const app = worldApp({ selectedInstance: { id: 'inst', running: true, booted: true } });
  app.loadInstances = async () => {};
  const chunks = [{ cx: -1, cz: 0 }, { cx: 40, cz: -3 }, { cx: -2, cz: 5 }];
  for (const { cx, cz } of chunks) app.loadingChunks.set(`${cx}|${cz}`, { cx, cz, startTime: Date.now() });
  const done = app.paintBatchChunks(chunks);
  await advance(0, 1);
  assert.deepEqual(app.calls, [{ path: '/api/instances/inst/world-map/generate-area', method: 'POST', body: { chunks } }]);
  // No regions in the reply: the painted chunks' own, first seen first.
  await advance(2400);
  assert.equal(app.fetched.length, 0, 'no read before 2.5 s');
  await advance(200);
  assert.deepEqual(app.fetched.map((f) => /rx=(-?\d+)&rz=(-?\d+)&force=true/.exec(f.url).slice(1).join(',')), ['-1,0', '1,-1']);
  await advance(9 * 1500 + 500);
  await done;
  assert.equal(app.fetched.length, 20, 'ten attempts of two regions');
  assert.equal(app.loadingChunks.size, 0, 'the markers go after the last attempt');
});

test('a failed batch drops its markers at once; a later stroke keeps its own', async () => {
  const path = '/api/instances/inst/world-map/generate-area';
  const app = worldApp({ selectedInstance: { id: 'inst', running: true, booted: true } }, {
    replies: { [path]: () => { throw new Error('Server is not running'); } },
  });
  app.loadingChunks.set('1|1', { cx: 1, cz: 1, startTime: 1 });
  const before = { cx: 2, cz: 2, startTime: 1 };
  app.loadingChunks.set('2|2', before);
  const failing = app.paintBatchChunks([{ cx: 1, cz: 1 }, { cx: 2, cz: 2 }]);
  app.loadingChunks.set('2|2', { cx: 2, cz: 2, startTime: 2 });
  await failing;
  assert.deepEqual(Array.from(app.loadingChunks.keys()), ['2|2']);
});

test('the area around the camera: generating marks, viewport body, at most four reads', async (t) => {
  mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 1000000 });
  t.after(() => mock.timers.reset());
  const app = worldApp({ selectedInstance: { id: 'inst', running: true, booted: true }, previewCenterX: -100, previewCenterZ: 10 });
  app.mapTileCache.set('inst|0|0', { image: true });
  const done = app.streamViewportArea(-100, 10, 384);
  await advance(0, 1);
  assert.deepEqual(app.calls[0].body, { minX: -484, minZ: -374, maxX: 284, maxZ: 394 });
  assert.deepEqual(Array.from(app.mapGeneratingTiles).sort(), ['inst|-1|-1', 'inst|-1|0', 'inst|0|-1']);
  await advance(1600 + 3 * 1500 + 500);
  await done;
  assert.equal(app.fetched.length, 12, 'three regions, four attempts');
  assert.equal(app.mapGeneratingTiles.size, 0);
  // Nothing left to do: no request at all.
  const again = worldApp({ selectedInstance: { id: 'inst', running: true, booted: true } });
  again.mapGeneratingTiles.add('inst|0|0');
  for (const key of ['inst|-1|-1', 'inst|-1|0', 'inst|0|-1']) again.mapTileCache.set(key, { image: true });
  await again.streamViewportArea(0, 0, 256);
  assert.equal(again.calls.length, 0);
});

// A stopped instance's world app on mocked timers, its list loads counted.
function pollingApp(t) {
  mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'], now: 1000000 });
  t.after(() => mock.timers.reset());
  const instance = { id: 'inst', running: false, booted: false };
  const app = worldApp({ selectedInstance: instance });
  const counted = { loads: 0 };
  app.loadInstances = async () => { counted.loads += 1; };
  app.refreshSelectedInstance = async () => {};
  return { app, instance, counted };
}

test('the boot poll: every 2 s until online, then the waiting chunks', async (t) => {
  const { app, instance, counted } = pollingApp(t);
  const painted = [];
  app.paintBatchChunks = async (chunks) => { painted.push(chunks); };
  app.pendingChunksToGenerate = [{ cx: 0, cz: 0 }];
  await app.bootServerForExploration();
  assert.deepEqual(app.calls.slice(0, 2), [
    { path: '/api/instances/inst/eula', method: 'GET', body: undefined },
    { path: '/api/instances/inst/world-map/boot-and-explore', method: 'POST', body: {} },
  ]);
  assert.equal(app.previewStage, 'Booting server for live exploration...');
  assert.equal(app.isMapBooting(), true);
  await advance(4000);
  assert.equal(counted.loads, 2);
  Object.assign(instance, { running: true, booted: true });
  await advance(2000);
  assert.deepEqual(painted, [[{ cx: 0, cz: 0 }]]);
  assert.equal(app.pendingChunksToGenerate, null);
  assert.deepEqual([app.warmWorkerReady, app.mapStudioActive, app.isMapBooting()], [true, true, false]);
  await advance(6000);
  assert.equal(counted.loads, 3, 'the poll stopped');
});

test('the boot poll gives up after 60 attempts and stops when the tab is left', async (t) => {
  mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'], now: 1000000 });
  t.after(() => mock.timers.reset());
  const app = worldApp({ previewSeedInput: ' 99 ' });
  let loads = 0;
  app.loadInstances = async () => { loads += 1; };
  app.refreshSelectedInstance = async () => {};
  await app.bootServerForExploration();
  assert.deepEqual(app.calls[1].body, { seed: '99' });
  await advance(130000, 500);
  assert.equal(loads, 60);
  assert.equal(app.isMapBooting(), false);
  await app.bootServerForExploration();
  app.activeTab = 'files';
  await advance(2000);
  assert.equal(app.isMapBooting(), false);
  assert.equal(loads, 60);
});

test('a boot asks for the EULA first; only its acceptance boots', async () => {
  const app = worldApp({}, { replies: { '/api/instances/inst/eula': { accepted: false } } });
  const dialogs = [];
  app.openEulaDialog = (instance, then) => dialogs.push({ id: instance.id, then });
  await app.bootServerForExploration();
  assert.deepEqual(app.calls.map((c) => `${c.method} ${c.path}`), ['GET /api/instances/inst/eula']);
  assert.equal(dialogs.length, 1);
  assert.equal(app.isMapBooting(), false);
  // Accepted meanwhile: the dialog's continuation boots.
  app.api = async (path, options = {}) => {
    app.calls.push({ path, method: options.method || 'GET' });
    return path.endsWith('/eula') ? { accepted: true } : {};
  };
  app.startBootPoll = () => {};
  await dialogs[0].then();
  assert.equal(app.calls.at(-1).path, '/api/instances/inst/world-map/boot-and-explore');
  // Not after the user has gone to another tab.
  app.activeTab = 'files';
  const before = app.calls.length;
  await dialogs[0].then();
  assert.equal(app.calls.length, before);
});

test('a boot whose start fails ends at the first poll that shows the failure', async (t) => {
  const { app, instance, counted } = pollingApp(t);
  await app.bootServerForExploration();
  await advance(2000);
  assert.equal(app.isMapBooting(), true, 'no failure yet');
  instance.startError = 'Failed to download the server: HTTP 404';
  await advance(2000);
  assert.equal(app.worldBootError, 'Failed to download the server: HTTP 404');
  assert.equal(app.isMapBooting(), false);
  await advance(6000);
  assert.equal(counted.loads, 2, 'the poll stopped');
  // A refused boot request says why too; a new boot clears the old sentence.
  app.api = async (path) => {
    if (path.endsWith('/eula')) return { accepted: true };
    throw new Error('Instance not found: inst');
  };
  await app.bootServerForExploration();
  assert.equal(app.worldBootError, 'Instance not found: inst');
});

test('leaving the tab and changing instance stop the warm session once per instance', () => {
  const app = worldApp({ activeTab: 'files' });
  app.stopWarmMapSession();
  app.resetWorldMapForInstance({ id: 'a' });
  app.resetWorldMapForInstance({ id: 'a' });
  app.mapTileCache.set('a|0|0', { image: true });
  app.previewCenterX = 50;
  app.resetWorldMapForInstance({ id: 'b', running: true });
  assert.deepEqual(app.calls.map((c) => `${c.method} ${c.path}`), [
    'POST /api/instances/inst/world-map/session/stop', 'POST /api/instances/a/world-map/session/stop',
  ]);
  assert.equal(app.mapTileCache.size, 0);
  assert.deepEqual([app.previewCenterX, app.mapStudioActive, app.warmWorkerReady], [0, true, true]);
});

test('the seed reset empties the map, posts the trimmed seed once and boots a second later', async (t) => {
  mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 1000000 });
  t.after(() => mock.timers.reset());
  const app = worldApp({ previewSeedInput: ' new-seed ', previewCenterX: 300, showSeedWarningModal: true });
  app.mapTileCache.set('inst|0|0', { image: true });
  app.loadingChunks.set('0|0', { cx: 0, cz: 0, startTime: 0 });
  let boots = 0;
  app.bootServerForExploration = () => { boots += 1; };
  // Confirmed twice before the panel answers: the world is wiped once.
  await Promise.all([app.confirmApplySeed(), app.confirmApplySeed()]);
  assert.deepEqual(app.calls, [{ path: '/api/instances/inst/world-map/reset-world-seed', method: 'POST', body: { seed: 'new-seed', reboot: true } }]);
  assert.deepEqual([app.mapTileCache.size, app.loadingChunks.size, app.previewCenterX, app.showSeedWarningModal], [0, 0, 0, false]);
  assert.equal(app.serverProps['level-seed'], 'new-seed');
  await advance(900);
  assert.equal(boots, 0);
  await advance(200);
  assert.equal(boots, 1);
});

test('the seed preview: none entries asked again, its body, forced reads for 3 s after', async (t) => {
  mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 1000000 });
  t.after(() => mock.timers.reset());
  const path = '/api/instances/inst/preview-seed';
  const reply = { render_time_ms: 5, biomes_found: ['plains'], min_elevation: 60, max_elevation: 90 };
  const app = worldApp({ previewCenterX: -700, previewCenterZ: 20, selectedTerrainMods: ['terra.jar'] }, { replies: { [path]: () => reply } });
  app.mapTileCache.set('inst|5|5', 'none');
  app.mapTileCache.set('inst|0|0', { image: true });
  await app.generatePreview();
  assert.deepEqual(app.calls[0].body, { seed: '', center_x: -700, center_z: 20, radius_chunks: 24, selected_mods: ['terra.jar'] });
  assert.deepEqual(Array.from(app.mapTileCache.keys()), ['inst|0|0', 'inst|-2|0'], 'the none entry went and the camera region was read');
  assert.match(app.fetched[0].url, /rx=-2&rz=0&force=true/);
  assert.equal(app.previewResult.biomes_found[0], 'plains');
  assert.deepEqual([app.previewLoading, app.previewStage, app.mapForceTileRefresh], [false, '', true]);
  await app.fetchRegionTile(7, 7);
  assert.match(app.fetched[1].url, /force=true/, 'reads in the window are forced');
  await advance(3100);
  assert.equal(app.mapForceTileRefresh, false);
  assert.equal(app.worldMapError, '');
  // A failed preview keeps the last reply and shows the panel's sentence.
  const refusal = 'World generation needs a headless server, which runs only with the native execution driver; '
    + 'under the Docker driver the map shows the terrain the server has already generated.';
  const failing = worldApp({ previewResult: reply }, { replies: { [path]: () => { throw new Error(refusal); } } });
  await failing.generatePreview();
  assert.deepEqual([failing.previewResult, failing.previewLoading], [reply, false]);
  assert.equal(failing.worldMapError, refusal);
});

test('drag, inertia and a brush stroke through the pointer handlers', () => {
  const app = worldApp();
  const canvas = { style: {}, getBoundingClientRect: () => ({ left: 0, top: 0, width: 800, height: 600 }) };
  const at = (clientX, clientY, button = 0) => ({ clientX, clientY, button, preventDefault() {} });
  app.previewZoom = 2;
  app.onMapPress(at(400, 300), canvas);
  assert.equal(canvas.style.cursor, 'grabbing');
  app.onMapMove(at(430, 280), canvas);
  assert.deepEqual([app.previewCenterX, app.previewCenterZ, app.mapVelocityX, app.mapVelocityZ], [-15, 10, 30, -20]);
  app.onMapRelease(canvas);
  assert.equal(canvas.style.cursor, 'grab');
  app.applyMapInertia();
  assert.deepEqual([app.previewCenterX, app.previewCenterZ], [-30, 20]);
  assert.ok(Math.abs(app.mapVelocityX - 27.3) < 1e-9);
  // The right button pans whatever the tool; the left one paints with the brush.
  app.mapTool = 'brush';
  app.mapVelocityX = 0;
  app.mapVelocityZ = 0;
  app.onMapPress(at(400, 300, 2), canvas);
  assert.equal(app.mapIsDragging, true);
  app.onMapRelease(canvas);
  assert.equal(canvas.style.cursor, 'crosshair');
  const batches = [];
  app.paintBatchChunks = (chunks) => batches.push(chunks);
  app.previewZoom = 1;
  app.previewCenterX = 0;
  app.previewCenterZ = 0;
  app.onMapPress(at(400 - 1, 300 - 1), canvas);
  app.onMapMove(at(400 + 20, 300 - 1), canvas);
  assert.equal(app.loadingChunks.size, 0, 'no marker before the release');
  app.onMapRelease(canvas);
  assert.deepEqual(JSON.parse(JSON.stringify(batches)), [[{ cx: -1, cz: -1 }, { cx: 0, cz: -1 }, { cx: 1, cz: -1 }]]);
  const starts = new Set(Array.from(app.loadingChunks.values(), (m) => m.startTime));
  assert.deepEqual([app.loadingChunks.size, starts.size, app.activePaintedChunks.size], [3, 1, 0]);
  // Off the world tab the map ignores the pointer.
  app.activeTab = 'files';
  app.onMapMove(at(0, 0), canvas);
  assert.deepEqual([app.previewHoverX, app.previewHoverZ], [20, -1]);
});

test('pointers: a finger pans, two pinch about their midpoint, a tap paints, a cancelled stroke is dropped', () => {
  const app = worldApp();
  const captured = [];
  const canvas = {
    style: {}, getBoundingClientRect: () => ({ left: 0, top: 0, width: 800, height: 600 }),
    setPointerCapture: (id) => captured.push(id),
  };
  const finger = (pointerId, clientX, clientY) => ({ pointerId, clientX, clientY, button: 0, pointerType: 'touch', preventDefault() {} });
  const batches = [];
  app.paintBatchChunks = (chunks) => batches.push(JSON.parse(JSON.stringify(chunks)));

  // One finger: a pan, as a mouse drag.
  app.onMapPointerDown(finger(1, 400, 300), canvas);
  app.onMapPointerMove(finger(1, 340, 260), canvas);
  app.onMapPointerUp(finger(1, 340, 260), canvas, false);
  assert.deepEqual([app.previewCenterX, app.previewCenterZ, app.mapIsDragging], [60, 40, false]);
  assert.deepEqual(captured, [1]);

  // Two fingers spreading from 100 to 200 px apart around (500, 300):
  // the zoom doubles and block (160, 40) stays under their midpoint.
  app.mapVelocityX = 0;
  app.mapVelocityZ = 0;
  app.onMapPointerDown(finger(2, 450, 300), canvas);
  app.onMapPointerDown(finger(3, 550, 300), canvas);
  app.onMapPointerMove(finger(2, 400, 300), canvas);
  app.onMapPointerMove(finger(3, 600, 300), canvas);
  assert.deepEqual([app.previewZoom, app.previewCenterX, app.previewCenterZ], [2, 110, 40]);
  // Both fingers moving together pan while pinched.
  app.onMapPointerMove(finger(2, 400, 340), canvas);
  app.onMapPointerMove(finger(3, 600, 340), canvas);
  assert.deepEqual([app.previewZoom, app.previewCenterX, app.previewCenterZ], [2, 110, 20]);
  // A third finger is ignored; the one left after the pinch pans on from where it is.
  app.onMapPointerDown(finger(4, 10, 10), canvas);
  app.onMapPointerUp(finger(4, 10, 10), canvas, false);
  app.onMapPointerUp(finger(3, 600, 340), canvas, false);
  app.onMapPointerMove(finger(2, 420, 340), canvas);
  assert.deepEqual([app.previewCenterX, app.previewCenterZ], [100, 20]);
  app.onMapPointerUp(finger(2, 420, 340), canvas, false);
  assert.equal(app.mapIsDragging, false);
  assert.deepEqual(batches, [], 'panning and pinching paint nothing');

  // Paint mode: a tap paints the chunk under the finger.
  app.mapTool = 'brush';
  app.previewZoom = 1;
  app.previewCenterX = 0;
  app.previewCenterZ = 0;
  app.mapVelocityX = 0;
  app.mapVelocityZ = 0;
  app.onMapPointerDown(finger(5, 400 + 20, 300 + 40), canvas);
  app.onMapPointerUp(finger(5, 400 + 20, 300 + 40), canvas, false);
  assert.deepEqual(batches, [[{ cx: 1, cz: 2 }]]);
  // A second finger during a stroke turns it into a pinch: the stroke is dropped.
  app.onMapPointerDown(finger(6, 400, 300), canvas);
  app.onMapPointerMove(finger(6, 440, 300), canvas);
  app.onMapPointerDown(finger(7, 500, 300), canvas);
  app.onMapPointerUp(finger(7, 500, 300), canvas, false);
  app.onMapPointerUp(finger(6, 440, 300), canvas, false);
  // A stroke the browser cancels is dropped too.
  app.onMapPointerDown(finger(8, 400, 300), canvas);
  app.onMapPointerMove(finger(8, 440, 300), canvas);
  app.onMapPointerUp(finger(8, 440, 300), canvas, true);
  assert.deepEqual(batches, [[{ cx: 1, cz: 2 }]]);
  assert.equal(app.activePaintedChunks.size, 0);
  // A release of a pointer the map never saw changes nothing.
  app.onMapPointerUp(finger(9, 0, 0), canvas, false);
  assert.equal(app.isPaintingStroke, false);
});

test('Render Map on a running server has it generate the area around the camera', async (t) => {
  mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 1000000 });
  t.after(() => mock.timers.reset());
  const app = worldApp({ selectedInstance: { id: 'inst', running: true, booted: true }, previewCenterX: 100, previewCenterZ: -20 },
    { tileStatus: () => 200 });
  assert.equal(app.isMapStandby(), true);
  const done = app.renderMapFromCenter();
  await advance(1, 1);
  // Not the headless preview, which the panel refuses for a running instance.
  assert.deepEqual(app.calls.map((c) => `${c.method} ${c.path}`), ['POST /api/instances/inst/world-map/generate-area']);
  assert.deepEqual(app.calls[0].body, { minX: -284, minZ: -404, maxX: 484, maxZ: 364 });
  // The click shows at once: the loading line in place of the standby card.
  assert.deepEqual([app.previewLoading, app.isMapStandby(), app.mapStudioActive], [true, false, true]);
  await advance(2000);
  await done;
  assert.deepEqual(['inst|-1|-1', 'inst|-1|0', 'inst|0|-1', 'inst|0|0'].map((key) => !!app.mapTileCache.get(key).bitmapOf), [true, true, true, true]);
  assert.deepEqual([app.previewLoading, app.previewStage, app.isMapStandby(), app.worldMapError], [false, '', false, '']);
});

test('what the panel refuses on the world tab is said over the map, for the instance it was asked for', async (t) => {
  mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 1000000 });
  t.after(() => mock.timers.reset());
  const online = { id: 'inst', running: true, booted: true };
  const refusals = [
    ['Render Map', '/world-map/generate-area', (app) => app.renderMapFromCenter()],
    ['a brush stroke', '/world-map/generate-area', (app) => app.paintBatchChunks([{ cx: 1, cz: 1 }])],
    ['a seed reset', '/world-map/reset-world-seed', (app) => app.confirmApplySeed()],
    ['a seed preview', '/preview-seed', (app) => app.generatePreview()],
  ];
  const sentence = "Instance 'inst' is running; stop it before generating terrain with a headless engine.";
  for (const [what, suffix, act] of refusals) {
    let answer;
    const app = worldApp({ selectedInstance: { ...online }, previewSeedInput: 'seed' }, {
      replies: { [`/api/instances/inst${suffix}`]: () => new Promise((resolve, reject) => { answer = reject; }) },
    });
    app.worldMapError = 'an older sentence';
    const acting = act(app);
    await advance(1, 1);
    assert.equal(app.worldMapError, '', `${what}: a new request clears the old sentence`);
    answer(new Error(sentence));
    await acting;
    await advance(1, 1);
    assert.equal(app.worldMapError, sentence, what);
    assert.equal(!!app.previewLoading, false, what);
    // A refusal that comes after the user has gone elsewhere is not shown there.
    const left = worldApp({ selectedInstance: { ...online }, previewSeedInput: 'seed' }, {
      replies: { [`/api/instances/inst${suffix}`]: () => new Promise((resolve, reject) => { answer = reject; }) },
    });
    const leaving = act(left);
    await advance(1, 1);
    left.activeTab = 'files';
    answer(new Error(sentence));
    await leaving;
    assert.equal(left.worldMapError, '', `${what} after leaving the tab`);
  }
});
