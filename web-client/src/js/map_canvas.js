// The world map's canvas: the camera (drag, pinch, inertia, wheel, buttons), one
// frame of drawing, the region tile cache with its loading rules, and the
// chunk brush whose strokes the world screen turns into generation requests.
// Part of window.Dravik.preview; js/preview.js holds the screen around it.

const MAP_REGION_BLOCKS = 512;
const MAP_CHUNK_BLOCKS = 16;
const MAP_REGION_CHUNKS = 32;
const MAP_MIN_ZOOM = 0.15;
const MAP_MAX_ZOOM = 6.0;
// Overlays further outside the canvas than this are not drawn.
const MAP_CULL_MARGIN = 40;
// A painted chunk's marker outlives tiles read before the server flushed it.
const MAP_MARKER_MIN_AGE_MS = 3500;
const MAP_STROKE_STEP_BLOCKS = 8;
const MAP_INERTIA_DECAY = 0.91;
const MAP_INERTIA_MIN = 0.05;
const MAP_NO_TILE = 'none';
// One tile is asked for at most this often, whichever path asks (the frame
// loop, the area and painted-chunk polls, the preview): a region still
// generating answers "nothing yet" at once, and generation takes longer.
const MAP_TILE_RETRY_MS = 1000;

// Floor division: block -1 lies in chunk -1 and region -1.
function dravikMapFloorDiv(value, size) {
  return Math.floor(value / size);
}

function dravikMapRound2(value) {
  return Math.round(value * 100) / 100;
}

function dravikMapClampZoom(zoom) {
  return Math.min(MAP_MAX_ZOOM, Math.max(MAP_MIN_ZOOM, zoom));
}

function dravikMapClamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

function dravikMapTileKey(instanceId, rx, rz) {
  return `${instanceId}|${rx}|${rz}`;
}

function dravikMapChunkKey(cx, cz) {
  return `${cx}|${cz}`;
}

function dravikMapIsImage(entry) {
  return !!entry && entry !== MAP_NO_TILE;
}

// How long a tile last asked for at `askedAt` waits for its next turn.
function dravikMapTileWait(askedAt, now) {
  return askedAt === undefined ? 0 : Math.max(0, askedAt + MAP_TILE_RETRY_MS - now);
}

// Whether a tile last asked for at `askedAt` may be asked for now.
function dravikMapTileDue(askedAt, now) {
  return dravikMapTileWait(askedAt, now) === 0;
}

function dravikMapSleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Decoded once into a drawable picture; a bitmap where the browser can.
async function dravikMapDecodeTile(blob) {
  if (typeof createImageBitmap === 'function') return createImageBitmap(blob);
  const url = URL.createObjectURL(blob);
  try {
    const image = new Image();
    image.src = url;
    await image.decode();
    return image;
  } finally {
    URL.revokeObjectURL(url);
  }
}

// The tile request's own token: it is a plain GET, not the API helper.
function dravikMapToken(app) {
  if (app.jwtToken) return app.jwtToken;
  try {
    return window.localStorage.getItem('dravik.adminToken') || '';
  } catch (error) {
    return '';
  }
}

function dravikMapTextInput(target) {
  if (!target) return false;
  const tag = (target.tagName || '').toLowerCase();
  return tag === 'input' || tag === 'textarea' || !!target.isContentEditable;
}

// A grid of lines every `step` pixels inside the square at (x, y) of side s.
function dravikMapGridLines(ctx, x, y, s, step, colour) {
  ctx.strokeStyle = colour;
  ctx.lineWidth = 1;
  ctx.beginPath();
  for (let offset = step; offset < s; offset += step) {
    ctx.moveTo(x + offset, y);
    ctx.lineTo(x + offset, y + s);
    ctx.moveTo(x, y + offset);
    ctx.lineTo(x + s, y + offset);
  }
  ctx.stroke();
}

function dravikMapCross(ctx, x, y, arm, colour, width) {
  ctx.strokeStyle = colour;
  ctx.lineWidth = width;
  ctx.beginPath();
  ctx.moveTo(x - arm, y);
  ctx.lineTo(x + arm, y);
  ctx.moveTo(x, y - arm);
  ctx.lineTo(x, y + arm);
  ctx.stroke();
}

window.Dravik = window.Dravik || {};
window.Dravik.preview = window.Dravik.preview || {};

Object.assign(window.Dravik.preview, {
  // ---- Set-up -----------------------------------------------------------

  ensureMapStores() {
    if (!(this.mapTileCache instanceof Map)) this.mapTileCache = new Map();
    if (!(this.mapPendingTiles instanceof Set)) this.mapPendingTiles = new Set();
    if (!(this.mapGeneratingTiles instanceof Set)) this.mapGeneratingTiles = new Set();
    if (!(this.activePaintedChunks instanceof Map)) this.activePaintedChunks = new Map();
    if (!(this.loadingChunks instanceof Map)) this.loadingChunks = new Map();
    // When each tile was last asked for, the request on its way and the one
    // waiting for the tile's next turn; not drawn from, so not watched.
    if (!(this._mapTileAskedAt instanceof Map)) this._mapTileAskedAt = new Map();
    if (!(this._mapTileInFlight instanceof Map)) this._mapTileInFlight = new Map();
    if (!(this._mapTileNextAsk instanceof Map)) this._mapTileNextAsk = new Map();
  },

  initWorldMapEngine() {
    const canvas = document.getElementById('worldMapCanvas');
    if (!canvas) return;
    this.ensureMapStores();
    this.mapVelocityX = 0;
    this.mapVelocityZ = 0;
    if (this.mapTool !== 'pan' && this.mapTool !== 'brush') this.mapTool = 'pan';
    if (![1, 3, 5, MAP_REGION_CHUNKS].includes(this.brushSize)) this.brushSize = 1;
    this.isPaintingStroke = false;
    this.isSpacePressed = false;
    this.mapIsDragging = false;
    if (typeof this._mapCleanup === 'function') this._mapCleanup();
    this._mapCleanup = this.attachMapInput(canvas);
    this.updateMapCursor(canvas);
    const frame = () => {
      if (this.activeTab !== 'world') {
        this._mapRafId = null;
        return;
      }
      const current = document.getElementById('worldMapCanvas');
      if (current) this.renderWorldMapFrame(current);
      this._mapRafId = window.requestAnimationFrame(frame);
    };
    this._mapRafId = window.requestAnimationFrame(frame);
  },

  // Listens for the map's input; returns the remover of every listener,
  // which also cancels the pending frame.
  attachMapInput(canvas) {
    this._mapPointers = new Map();
    this._mapPinch = null;
    const onCanvas = [
      ['wheel', (event) => this.onMapWheel(event, canvas), { passive: false }],
      ['pointerdown', (event) => this.onMapPointerDown(event, canvas)],
      ['contextmenu', (event) => event.preventDefault()],
      ['dblclick', (event) => this.onMapDoubleClick(event, canvas)],
    ];
    // Moves and releases outside the canvas still end a drag or a stroke.
    const onWindow = [
      ['pointermove', (event) => this.onMapPointerMove(event, canvas)],
      ['pointerup', (event) => this.onMapPointerUp(event, canvas, false)],
      ['pointercancel', (event) => this.onMapPointerUp(event, canvas, true)],
      ['keydown', (event) => this.onMapKey(event, true, canvas)],
      ['keyup', (event) => this.onMapKey(event, false, canvas)],
    ];
    for (const [name, handler, options] of onCanvas) canvas.addEventListener(name, handler, options);
    for (const [name, handler] of onWindow) window.addEventListener(name, handler);
    return () => {
      for (const [name, handler, options] of onCanvas) canvas.removeEventListener(name, handler, options);
      for (const [name, handler] of onWindow) window.removeEventListener(name, handler);
      if (this._mapRafId) window.cancelAnimationFrame(this._mapRafId);
      this._mapRafId = null;
    };
  },

  // ---- Camera -----------------------------------------------------------

  // The pointer in CSS pixels from the canvas's top-left corner, and the
  // canvas's half size.
  mapPointer(event, canvas) {
    const rect = canvas.getBoundingClientRect();
    return { x: event.clientX - rect.left, y: event.clientY - rect.top, halfW: rect.width / 2, halfH: rect.height / 2 };
  },

  onMapWheel(event, canvas) {
    event.preventDefault();
    const p = this.mapPointer(event, canvas);
    const zoom = this.previewZoom;
    const factor = event.deltaY < 0 ? 1.25 : 0.8;
    const next = dravikMapClampZoom(zoom * factor);
    const blockX = this.previewCenterX + (p.x - p.halfW) / zoom;
    const blockZ = this.previewCenterZ + (p.y - p.halfH) / zoom;
    this.previewCenterX = Math.round(blockX - (p.x - p.halfW) / next);
    this.previewCenterZ = Math.round(blockZ - (p.y - p.halfH) / next);
    this.previewZoom = dravikMapClampZoom(dravikMapRound2(next));
  },

  onMapDoubleClick(event, canvas) {
    const p = this.mapPointer(event, canvas);
    const zoom = this.previewZoom;
    this.previewCenterX = Math.round(this.previewCenterX + (p.x - p.halfW) / zoom);
    this.previewCenterZ = Math.round(this.previewCenterZ + (p.y - p.halfH) / zoom);
    this.previewZoom = dravikMapRound2(Math.min(zoom * 1.5, MAP_MAX_ZOOM));
  },

  zoomIn() {
    this.previewZoom = Math.min(dravikMapRound2(this.previewZoom * 1.3), MAP_MAX_ZOOM);
  },

  zoomOut() {
    this.previewZoom = Math.max(dravikMapRound2(this.previewZoom / 1.3), MAP_MIN_ZOOM);
  },

  recenterMap() {
    this.previewCenterX = 0;
    this.previewCenterZ = 0;
    this.previewZoom = 1.0;
  },

  toggleGrid() {
    this.previewShowGrid = !this.previewShowGrid;
  },

  setMapTool(tool) {
    this.mapTool = tool === 'brush' ? 'brush' : 'pan';
    this.updateMapCursor(document.getElementById('worldMapCanvas'));
  },

  setBrushSize(size) {
    this.brushSize = [1, 3, 5, MAP_REGION_CHUNKS].includes(size) ? size : 1;
  },

  mapCursor() {
    if (this.mapIsDragging) return 'grabbing';
    if (this.mapTool === 'brush') return this.isSpacePressed ? 'grab' : 'crosshair';
    return 'grab';
  },

  updateMapCursor(canvas) {
    if (canvas) canvas.style.cursor = this.mapCursor();
  },

  onMapPress(event, canvas) {
    const pans = event.button === 1 || event.button === 2
      || (event.button === 0 && (this.mapTool === 'pan' || this.isSpacePressed));
    if (pans) {
      event.preventDefault();
      this.mapIsDragging = true;
      this.mapVelocityX = 0;
      this.mapVelocityZ = 0;
      this._mapLastPointer = { x: event.clientX, y: event.clientY };
    } else if (event.button === 0 && this.mapTool === 'brush') {
      event.preventDefault();
      this.ensureMapStores();
      this.setMapHover(this.mapPointer(event, canvas));
      this.isPaintingStroke = true;
      this.activePaintedChunks.clear();
      this._mapLastPainted = { x: this.previewHoverX, z: this.previewHoverZ };
      this.addChunksAt(this.previewHoverX, this.previewHoverZ, this.brushSize);
    }
    this.updateMapCursor(canvas);
  },

  setMapHover(p) {
    const zoom = this.previewZoom;
    this.previewHoverX = Math.round(this.previewCenterX + (p.x - p.halfW) / zoom);
    this.previewHoverZ = Math.round(this.previewCenterZ + (p.y - p.halfH) / zoom);
    this.previewHoverRx = dravikMapFloorDiv(this.previewHoverX, MAP_REGION_BLOCKS);
    this.previewHoverRz = dravikMapFloorDiv(this.previewHoverZ, MAP_REGION_BLOCKS);
  },

  onMapMove(event, canvas) {
    // The listeners outlive the tab until the next set-up.
    if (this.activeTab !== 'world') return;
    this.setMapHover(this.mapPointer(event, canvas));
    if (this.mapIsDragging && this._mapLastPointer) {
      const dx = event.clientX - this._mapLastPointer.x;
      const dy = event.clientY - this._mapLastPointer.y;
      this._mapLastPointer = { x: event.clientX, y: event.clientY };
      this.previewCenterX = Math.round(this.previewCenterX - dx / this.previewZoom);
      this.previewCenterZ = Math.round(this.previewCenterZ - dy / this.previewZoom);
      this.mapVelocityX = dx;
      this.mapVelocityZ = dy;
    } else if (this.isPaintingStroke && this._mapLastPainted) {
      this.paintSegment(this._mapLastPainted, { x: this.previewHoverX, z: this.previewHoverZ });
      this._mapLastPainted = { x: this.previewHoverX, z: this.previewHoverZ };
    }
  },

  // Paints every 8 blocks or closer along the segment, so a fast pointer
  // leaves no gap; the start point itself is already painted.
  paintSegment(from, to) {
    const distance = Math.hypot(to.x - from.x, to.z - from.z);
    const steps = Math.max(1, Math.ceil(distance / MAP_STROKE_STEP_BLOCKS));
    for (let i = 1; i <= steps; i += 1) {
      const t = i / steps;
      this.addChunksAt(from.x + (to.x - from.x) * t, from.z + (to.z - from.z) * t, this.brushSize);
    }
    return steps;
  },

  onMapRelease(canvas) {
    if (this.mapIsDragging) {
      this.mapIsDragging = false;
      this._mapLastPointer = null;
    }
    if (this.isPaintingStroke) {
      this.isPaintingStroke = false;
      this._mapLastPainted = null;
      this.finishStroke();
    }
    this.updateMapCursor(canvas);
  },

  // The stroke's chunks become loading markers with one start time and go
  // to the screen, in the order they were painted.
  finishStroke() {
    this.ensureMapStores();
    const chunks = Array.from(this.activePaintedChunks.values(), ({ cx, cz }) => ({ cx, cz }));
    this.activePaintedChunks.clear();
    if (!chunks.length) return;
    const startTime = Date.now();
    for (const { cx, cz } of chunks) this.loadingChunks.set(dravikMapChunkKey(cx, cz), { cx, cz, startTime });
    this.paintBatchChunks(chunks);
  },

  onMapKey(event, down, canvas) {
    if (event.code !== 'Space' && event.key !== ' ') return;
    if (down) {
      if (dravikMapTextInput(event.target)) return;
      // Held over the page or the map, Space pans instead of scrolling.
      const target = event.target;
      if (this.activeTab === 'world' && (target === canvas || target === document.body)) event.preventDefault();
      this.isSpacePressed = true;
    } else {
      this.isSpacePressed = false;
    }
    this.updateMapCursor(canvas);
  },

  // ---- Pointers -----------------------------------------------------------
  // A mouse, a pen and a finger alike: one pointer pans or paints as the
  // press handlers decide; a second finger turns the gesture into a pinch,
  // which zooms about the fingers' midpoint and drops the stroke begun.

  onMapPointerDown(event, canvas) {
    if (!(this._mapPointers instanceof Map)) this._mapPointers = new Map();
    if (this._mapPointers.size >= 2) return;
    try {
      canvas.setPointerCapture(event.pointerId);
    } catch (error) {
      // A pointer the browser no longer tracks: the window still hears it.
    }
    this._mapPointers.set(event.pointerId, { x: event.clientX, y: event.clientY });
    if (this._mapPointers.size === 1) this.onMapPress(event, canvas);
    else this.beginMapPinch(canvas);
  },

  onMapPointerMove(event, canvas) {
    const pointers = this._mapPointers;
    const tracked = pointers instanceof Map && pointers.has(event.pointerId);
    if (tracked) pointers.set(event.pointerId, { x: event.clientX, y: event.clientY });
    if (!this._mapPinch) this.onMapMove(event, canvas);
    else if (tracked) this.moveMapPinch(canvas);
  },

  // `cancelled`: the browser took the pointer away; a stroke is dropped.
  onMapPointerUp(event, canvas, cancelled) {
    const pointers = this._mapPointers;
    if (!(pointers instanceof Map) || !pointers.delete(event.pointerId)) return;
    if (this._mapPinch) {
      if (pointers.size >= 2) return;
      this._mapPinch = null;
      // The finger left on the glass pans on, from where it is now.
      const [rest] = pointers.values();
      if (rest && this.mapTool === 'pan') {
        this.mapIsDragging = true;
        this._mapLastPointer = { x: rest.x, y: rest.y };
      }
      if (!rest) this.onMapRelease(canvas);
      return;
    }
    if (pointers.size) return;
    if (cancelled && this.activePaintedChunks instanceof Map) this.activePaintedChunks.clear();
    this.onMapRelease(canvas);
  },

  // The block under the midpoint of the two fingers stays under it while
  // they spread, close or move together.
  beginMapPinch(canvas) {
    this.isPaintingStroke = false;
    this._mapLastPainted = null;
    if (this.activePaintedChunks instanceof Map) this.activePaintedChunks.clear();
    this.mapIsDragging = false;
    this._mapLastPointer = null;
    this.mapVelocityX = 0;
    this.mapVelocityZ = 0;
    const [a, b] = this._mapPointers.values();
    const p = this.mapPointer({ clientX: (a.x + b.x) / 2, clientY: (a.y + b.y) / 2 }, canvas);
    const zoom = this.previewZoom;
    this._mapPinch = {
      distance: Math.max(1, Math.hypot(b.x - a.x, b.y - a.y)),
      zoom,
      blockX: this.previewCenterX + (p.x - p.halfW) / zoom,
      blockZ: this.previewCenterZ + (p.y - p.halfH) / zoom,
    };
    this.updateMapCursor(canvas);
  },

  moveMapPinch(canvas) {
    const pinch = this._mapPinch;
    const [a, b] = this._mapPointers.values();
    if (!pinch || !a || !b) return;
    const distance = Math.max(1, Math.hypot(b.x - a.x, b.y - a.y));
    const zoom = dravikMapClampZoom(dravikMapRound2(pinch.zoom * (distance / pinch.distance)));
    const p = this.mapPointer({ clientX: (a.x + b.x) / 2, clientY: (a.y + b.y) / 2 }, canvas);
    this.previewZoom = zoom;
    this.previewCenterX = Math.round(pinch.blockX - (p.x - p.halfW) / zoom);
    this.previewCenterZ = Math.round(pinch.blockZ - (p.y - p.halfH) / zoom);
  },

  // ---- Brush ------------------------------------------------------------

  // The chunks the brush covers at block (x, z), and their bounds in blocks.
  brushChunks(x, z, size) {
    const bx = Math.floor(x);
    const bz = Math.floor(z);
    let minCx;
    let minCz;
    let maxCx;
    let maxCz;
    if (size === MAP_REGION_CHUNKS) {
      minCx = dravikMapFloorDiv(bx, MAP_REGION_BLOCKS) * MAP_REGION_CHUNKS;
      minCz = dravikMapFloorDiv(bz, MAP_REGION_BLOCKS) * MAP_REGION_CHUNKS;
      maxCx = minCx + MAP_REGION_CHUNKS - 1;
      maxCz = minCz + MAP_REGION_CHUNKS - 1;
    } else {
      const r = Math.floor(size / 2);
      const cx = dravikMapFloorDiv(bx, MAP_CHUNK_BLOCKS);
      const cz = dravikMapFloorDiv(bz, MAP_CHUNK_BLOCKS);
      [minCx, maxCx, minCz, maxCz] = [cx - r, cx + r, cz - r, cz + r];
    }
    return { minCx, minCz, maxCx, maxCz };
  },

  getBrushBounds(x, z, size) {
    const c = this.brushChunks(x, z, size);
    return {
      minX: c.minCx * MAP_CHUNK_BLOCKS,
      minZ: c.minCz * MAP_CHUNK_BLOCKS,
      maxX: (c.maxCx + 1) * MAP_CHUNK_BLOCKS - 1,
      maxZ: (c.maxCz + 1) * MAP_CHUNK_BLOCKS - 1,
    };
  },

  addChunksAt(x, z, size) {
    if (!(this.activePaintedChunks instanceof Map)) this.activePaintedChunks = new Map();
    const c = this.brushChunks(x, z, size);
    for (let cx = c.minCx; cx <= c.maxCx; cx += 1) {
      for (let cz = c.minCz; cz <= c.maxCz; cz += 1) {
        const key = dravikMapChunkKey(cx, cz);
        if (!this.activePaintedChunks.has(key)) this.activePaintedChunks.set(key, { cx, cz });
      }
    }
  },

  brushLabel(x, z, size) {
    if (size === MAP_REGION_CHUNKS) {
      return `Region Stamp (r.${dravikMapFloorDiv(Math.floor(x), MAP_REGION_BLOCKS)}.${dravikMapFloorDiv(Math.floor(z), MAP_REGION_BLOCKS)})`;
    }
    return `${size}x${size} Chunks (${MAP_CHUNK_BLOCKS * size}m)`;
  },

  hasRenderedWorldMap() {
    if (!(this.mapTileCache instanceof Map)) return false;
    for (const entry of this.mapTileCache.values()) if (dravikMapIsImage(entry)) return true;
    return false;
  },

  // ---- Tiles ------------------------------------------------------------

  mapTileUrl(instanceId, rx, rz, forced) {
    let url = `/api/instances/${encodeURIComponent(instanceId)}/world-map/tile?rx=${rx}&rz=${rz}`;
    if (forced) url += '&force=true';
    const seed = this.activeMapSeed();
    if (seed) url += `&seed=${encodeURIComponent(seed)}`;
    if (forced) url += `&_t=${Date.now()}`;
    return url;
  },

  // One schedule per tile: an ask sooner than the tile's next turn, or while
  // its request is on the way, is not sent at once nor dropped. It waits for
  // that turn, and every ask made meanwhile (forced if any was) shares the
  // one request then sent.
  fetchRegionTile(rx, rz, force = false) {
    const instance = this.selectedInstance;
    if (!instance) return Promise.resolve();
    this.ensureMapStores();
    const key = dravikMapTileKey(instance.id, rx, rz);
    const waiting = this._mapTileNextAsk.get(key);
    if (waiting) {
      waiting.force = waiting.force || force;
      return waiting.done;
    }
    const onTheWay = this._mapTileInFlight.get(key);
    if (!onTheWay && dravikMapTileDue(this._mapTileAskedAt.get(key), Date.now())) return this.sendRegionTile(instance, rx, rz, force);
    const next = { force };
    next.done = (async () => {
      if (onTheWay) await onTheWay;
      const wait = dravikMapTileWait(this._mapTileAskedAt.get(key), Date.now());
      if (wait > 0) await dravikMapSleep(wait);
      // Emptied meanwhile (another instance opened, the world reset): nothing is asked.
      if (this._mapTileNextAsk.get(key) !== next) return;
      this._mapTileNextAsk.delete(key);
      if (!this.selectedInstance || this.selectedInstance.id !== instance.id) return;
      await this.sendRegionTile(instance, rx, rz, next.force);
    })();
    this._mapTileNextAsk.set(key, next);
    return next.done;
  },

  sendRegionTile(instance, rx, rz, force) {
    const key = dravikMapTileKey(instance.id, rx, rz);
    const request = this.readRegionTile(instance, key, rx, rz, force);
    this._mapTileInFlight.set(key, request);
    return request;
  },

  // The request itself; only one is on its way per tile (see fetchRegionTile).
  async readRegionTile(instance, key, rx, rz, force) {
    this.mapPendingTiles.add(key);
    this._mapTileAskedAt.set(key, Date.now());
    const url = this.mapTileUrl(instance.id, rx, rz, force || this.mapForceTileRefresh);
    const token = dravikMapToken(this);
    const headers = token ? { Authorization: `Bearer ${token}` } : {};
    // A reply that arrives after another instance was opened is dropped: the
    // cache was emptied for that instance, and an image of this one would
    // count as its rendered map.
    const stillShown = () => !!this.selectedInstance && this.selectedInstance.id === instance.id;
    try {
      const response = await fetch(url, { headers });
      if (!stillShown()) return;
      if (response.status === 200) {
        const image = await dravikMapDecodeTile(await response.blob());
        if (!stillShown()) return;
        this.mapTileCache.set(key, image);
        this.mapGeneratingTiles.delete(key);
        this.dropSeenMarkers(rx, rz);
      } else if (!this.mapGeneratingTiles.has(key)) {
        this.mapTileCache.set(key, MAP_NO_TILE);
      } else if (this.mapTileCache.get(key) === MAP_NO_TILE) {
        // Still generating: the next frame asks again.
        this.mapTileCache.delete(key);
      }
    } catch (error) {
      if (stillShown()) this.mapTileCache.set(key, MAP_NO_TILE);
      console.log('[Dravik WorldGen] tile', rx, rz, 'failed:', error && error.message);
    } finally {
      this.mapPendingTiles.delete(key);
      this._mapTileInFlight.delete(key);
    }
  },

  // Markers of a region whose tile arrived, once past the flush window.
  dropSeenMarkers(rx, rz) {
    const now = Date.now();
    for (const [key, marker] of this.loadingChunks) {
      if (dravikMapFloorDiv(marker.cx, MAP_REGION_CHUNKS) !== rx || dravikMapFloorDiv(marker.cz, MAP_REGION_CHUNKS) !== rz) continue;
      if (now - marker.startTime >= MAP_MARKER_MIN_AGE_MS) this.loadingChunks.delete(key);
    }
  },

  // ---- Drawing ----------------------------------------------------------

  renderWorldMapFrame(canvas) {
    const width = canvas.clientWidth;
    const height = canvas.clientHeight;
    if (!width || !height) return;
    this.ensureMapStores();
    const ratio = window.devicePixelRatio || 1;
    const backW = Math.round(width * ratio);
    const backH = Math.round(height * ratio);
    if (canvas.width !== backW) canvas.width = backW;
    if (canvas.height !== backH) canvas.height = backH;
    const ctx = canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    this.applyMapInertia();
    const view = {
      ctx, width, height, zoom: this.previewZoom, cx: this.previewCenterX, cz: this.previewCenterZ, t: Date.now(),
    };
    ctx.fillStyle = '#0c1017';
    ctx.fillRect(0, 0, width, height);
    this.drawMapTiles(view);
    if (this.previewShowGrid && view.zoom >= 0.7) this.drawChunkLines(view);
    this.drawOriginMarker(view);
    dravikMapCross(ctx, width / 2, height / 2, 6, 'rgba(71, 210, 201, 0.7)', 1.5);
    this.drawLoadingChunks(view);
    this.drawStrokeChunks(view);
    if (this.mapTool === 'brush' && !this.mapIsDragging) this.drawBrush(view);
    else if (!this.mapIsDragging && this.mapExplorationLive()) this.drawExplorationRing(view);
  },

  applyMapInertia() {
    if (this.mapIsDragging) return;
    const vx = this.mapVelocityX || 0;
    const vz = this.mapVelocityZ || 0;
    if (Math.abs(vx) <= MAP_INERTIA_MIN && Math.abs(vz) <= MAP_INERTIA_MIN) return;
    this.previewCenterX = Math.round(this.previewCenterX - vx / this.previewZoom);
    this.previewCenterZ = Math.round(this.previewCenterZ - vz / this.previewZoom);
    this.mapVelocityX = vx * MAP_INERTIA_DECAY;
    this.mapVelocityZ = vz * MAP_INERTIA_DECAY;
  },

  screenX(view, x) {
    return view.width / 2 + (x - view.cx) * view.zoom;
  },

  screenY(view, z) {
    return view.height / 2 + (z - view.cz) * view.zoom;
  },

  drawMapTiles(view) {
    const halfW = view.width / (2 * view.zoom);
    const halfH = view.height / (2 * view.zoom);
    const minRx = dravikMapFloorDiv(view.cx - halfW, MAP_REGION_BLOCKS);
    const maxRx = dravikMapFloorDiv(view.cx + halfW, MAP_REGION_BLOCKS);
    const minRz = dravikMapFloorDiv(view.cz - halfH, MAP_REGION_BLOCKS);
    const maxRz = dravikMapFloorDiv(view.cz + halfH, MAP_REGION_BLOCKS);
    const instance = this.selectedInstance;
    const s = MAP_REGION_BLOCKS * view.zoom;
    for (let rx = minRx; rx <= maxRx; rx += 1) {
      for (let rz = minRz; rz <= maxRz; rz += 1) {
        const x = this.screenX(view, rx * MAP_REGION_BLOCKS);
        const y = this.screenY(view, rz * MAP_REGION_BLOCKS);
        const key = instance ? dravikMapTileKey(instance.id, rx, rz) : '';
        const entry = instance ? this.mapTileCache.get(key) : undefined;
        const generating = !!instance && this.mapGeneratingTiles.has(key);
        if (dravikMapIsImage(entry)) this.drawTileImage(view, entry, x, y, s, rx, rz, generating);
        else if (generating) this.drawTileGenerating(view, x, y, s, rx, rz);
        else this.drawTileUnexplored(view, x, y, s, rx, rz);
        if (instance && entry === undefined && !this.mapPendingTiles.has(key) && dravikMapTileDue(this._mapTileAskedAt.get(key), view.t)) {
          this.fetchRegionTile(rx, rz);
        }
      }
    }
  },

  drawTileImage(view, image, x, y, s, rx, rz, generating) {
    const { ctx } = view;
    ctx.imageSmoothingEnabled = view.zoom < 1;
    ctx.drawImage(image, x, y, s, s);
    if (generating) {
      ctx.strokeStyle = 'rgba(6, 182, 212, 0.45)';
      ctx.lineWidth = 1.5;
      ctx.strokeRect(x, y, s, s);
    }
    if (!this.previewShowGrid) return;
    ctx.strokeStyle = 'rgba(56, 189, 248, 0.35)';
    ctx.lineWidth = 1.5;
    ctx.strokeRect(x, y, s, s);
    if (s > 40) {
      ctx.font = '10px monospace';
      ctx.fillStyle = 'rgba(56, 189, 248, 0.85)';
      ctx.textAlign = 'left';
      ctx.fillText(`r.${rx}.${rz}`, x + 6, y + 14);
    }
  },

  drawTileGenerating(view, x, y, s, rx, rz) {
    const { ctx, t } = view;
    ctx.fillStyle = 'rgba(6, 36, 46, 0.88)';
    ctx.fillRect(x, y, s, s);
    dravikMapGridLines(ctx, x, y, s, Math.max(32 * view.zoom, 24), 'rgba(6, 182, 212, 0.16)');
    ctx.strokeStyle = 'rgba(34, 211, 238, 0.65)';
    ctx.lineWidth = 1.5;
    ctx.strokeRect(x, y, s, s);
    if (s <= 40) return;
    const centerX = x + s / 2;
    const centerY = y + s / 2;
    const radius = dravikMapClamp(0.1 * s, 14, 28);
    const start = (t * 0.005) % (2 * Math.PI);
    ctx.lineWidth = 2.5;
    ctx.lineCap = 'round';
    ctx.strokeStyle = 'rgba(6, 182, 212, 0.25)';
    ctx.beginPath();
    ctx.arc(centerX, centerY, radius, 0, 2 * Math.PI);
    ctx.stroke();
    ctx.strokeStyle = '#22d3ee';
    ctx.beginPath();
    ctx.arc(centerX, centerY, radius, start, start + 1.2 * Math.PI);
    ctx.stroke();
    ctx.lineCap = 'butt';
    ctx.fillStyle = '#38bdf8';
    ctx.beginPath();
    ctx.arc(centerX, centerY, 3 + 1.5 * (0.5 + 0.5 * Math.sin(t * 0.008)), 0, 2 * Math.PI);
    ctx.fill();
    if (s <= 70) return;
    ctx.textAlign = 'center';
    ctx.font = 'bold 10px monospace';
    ctx.fillStyle = '#67e8f9';
    ctx.fillText('RENDERING...', centerX, centerY + radius + 16);
    ctx.font = '8px monospace';
    ctx.fillStyle = 'rgba(148, 163, 184, 0.7)';
    ctx.fillText(`r.${rx}.${rz}`, centerX, centerY + radius + 28);
    ctx.textAlign = 'left';
  },

  drawTileUnexplored(view, x, y, s, rx, rz) {
    const { ctx } = view;
    const hovered = rx === this.previewHoverRx && rz === this.previewHoverRz;
    ctx.fillStyle = hovered ? 'rgba(15, 26, 38, 0.85)' : 'rgba(10, 16, 24, 0.72)';
    ctx.fillRect(x, y, s, s);
    dravikMapGridLines(ctx, x, y, s, Math.max(32 * view.zoom, 24), hovered ? 'rgba(56, 189, 248, 0.12)' : 'rgba(56, 189, 248, 0.05)');
    ctx.strokeStyle = hovered ? 'rgba(34, 211, 238, 0.45)' : 'rgba(100, 116, 139, 0.2)';
    ctx.lineWidth = hovered ? 1.5 : 1;
    ctx.strokeRect(x, y, s, s);
    if (s <= 40) return;
    ctx.font = '10px monospace';
    ctx.textAlign = 'left';
    ctx.fillStyle = hovered ? '#38bdf8' : 'rgba(148, 163, 184, 0.5)';
    ctx.fillText(`r.${rx}.${rz}`, x + 8, y + 16);
  },

  drawChunkLines(view) {
    const { ctx, width, height, zoom } = view;
    const minX = view.cx - width / (2 * zoom);
    const minZ = view.cz - height / (2 * zoom);
    ctx.strokeStyle = 'rgba(255, 255, 255, 0.04)';
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (let bx = Math.ceil(minX / MAP_CHUNK_BLOCKS) * MAP_CHUNK_BLOCKS; this.screenX(view, bx) <= width; bx += MAP_CHUNK_BLOCKS) {
      const x = Math.round(this.screenX(view, bx)) + 0.5;
      ctx.moveTo(x, 0);
      ctx.lineTo(x, height);
    }
    for (let bz = Math.ceil(minZ / MAP_CHUNK_BLOCKS) * MAP_CHUNK_BLOCKS; this.screenY(view, bz) <= height; bz += MAP_CHUNK_BLOCKS) {
      const y = Math.round(this.screenY(view, bz)) + 0.5;
      ctx.moveTo(0, y);
      ctx.lineTo(width, y);
    }
    ctx.stroke();
  },

  drawOriginMarker(view) {
    const { ctx, width, height } = view;
    const x = this.screenX(view, 0);
    const y = this.screenY(view, 0);
    if (x < -MAP_CULL_MARGIN || y < -MAP_CULL_MARGIN || x > width + MAP_CULL_MARGIN || y > height + MAP_CULL_MARGIN) return;
    ctx.strokeStyle = '#ef4444';
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.arc(x, y, 6, 0, 2 * Math.PI);
    ctx.stroke();
    dravikMapCross(ctx, x, y, 12, '#ef4444', 2);
    ctx.font = 'bold 11px sans-serif';
    ctx.fillStyle = '#ef4444';
    ctx.textAlign = 'left';
    ctx.fillText('Spawn (0, 0)', x + 10, y - 8);
  },

  // The chunk's square on screen, or null when it lies outside the margin.
  chunkSquare(view, cx, cz) {
    const side = MAP_CHUNK_BLOCKS * view.zoom;
    const x = this.screenX(view, cx * MAP_CHUNK_BLOCKS);
    const y = this.screenY(view, cz * MAP_CHUNK_BLOCKS);
    if (x + side < -MAP_CULL_MARGIN || y + side < -MAP_CULL_MARGIN) return null;
    if (x > view.width + MAP_CULL_MARGIN || y > view.height + MAP_CULL_MARGIN) return null;
    return { x, y, side };
  },

  drawLoadingChunks(view) {
    const { ctx, t } = view;
    for (const { cx, cz } of this.loadingChunks.values()) {
      const square = this.chunkSquare(view, cx, cz);
      if (!square) continue;
      const { x, y, side } = square;
      const wave = Math.max(0, Math.sin((cx + cz) * 0.45 - t * 0.0055));
      ctx.fillStyle = 'rgba(6, 36, 46, 0.88)';
      ctx.fillRect(x, y, side, side);
      ctx.fillStyle = `rgba(34, 211, 238, ${0.12 + 0.38 * wave})`;
      ctx.fillRect(x, y, side, side);
      ctx.strokeStyle = 'rgba(6, 182, 212, 0.75)';
      ctx.lineWidth = 1;
      ctx.strokeRect(x, y, side, side);
      if (side >= 4) {
        ctx.fillStyle = '#38bdf8';
        ctx.beginPath();
        ctx.arc(x + side / 2, y + side / 2, dravikMapClamp(0.15 * side, 1.2, 3.5) * (0.8 + 0.45 * wave), 0, 2 * Math.PI);
        ctx.fill();
      }
    }
  },

  drawStrokeChunks(view) {
    const { ctx } = view;
    ctx.fillStyle = 'rgba(34, 211, 238, 0.45)';
    ctx.strokeStyle = 'rgba(103, 232, 249, 0.85)';
    ctx.lineWidth = 1;
    for (const { cx, cz } of this.activePaintedChunks.values()) {
      const square = this.chunkSquare(view, cx, cz);
      if (!square) continue;
      ctx.fillRect(square.x, square.y, square.side, square.side);
      ctx.strokeRect(square.x, square.y, square.side, square.side);
    }
  },

  drawBrush(view) {
    const { ctx } = view;
    const bounds = this.getBrushBounds(this.previewHoverX, this.previewHoverZ, this.brushSize);
    const x = this.screenX(view, bounds.minX);
    const y = this.screenY(view, bounds.minZ);
    const w = (bounds.maxX - bounds.minX + 1) * view.zoom;
    const h = (bounds.maxZ - bounds.minZ + 1) * view.zoom;
    ctx.fillStyle = 'rgba(34, 211, 238, 0.16)';
    ctx.fillRect(x, y, w, h);
    ctx.setLineDash([4, 3]);
    ctx.strokeStyle = '#38bdf8';
    ctx.lineWidth = 1.5;
    ctx.strokeRect(x, y, w, h);
    ctx.setLineDash([]);
    dravikMapCross(ctx, x + w / 2, y + h / 2, 5, '#22d3ee', 1.5);
    const label = this.brushLabel(this.previewHoverX, this.previewHoverZ, this.brushSize);
    ctx.font = 'bold 9px monospace';
    const boxW = ctx.measureText(label).width + 14;
    ctx.fillStyle = 'rgba(12, 18, 28, 0.88)';
    ctx.fillRect(x, y - 20, boxW, 16);
    ctx.strokeStyle = 'rgba(56, 189, 248, 0.4)';
    ctx.lineWidth = 1;
    ctx.strokeRect(x, y - 20, boxW, 16);
    ctx.fillStyle = '#38bdf8';
    ctx.textAlign = 'left';
    ctx.fillText(label, x + 7, y - 9);
  },

  drawExplorationRing(view) {
    const { ctx } = view;
    const x = this.screenX(view, this.previewHoverX);
    const y = this.screenY(view, this.previewHoverZ);
    ctx.setLineDash([4, 4]);
    ctx.strokeStyle = 'rgba(56, 189, 248, 0.45)';
    ctx.lineWidth = 1.25;
    ctx.beginPath();
    ctx.arc(x, y, dravikMapClamp(144 * view.zoom, 28, 240), 0, 2 * Math.PI);
    ctx.stroke();
    ctx.setLineDash([]);
    dravikMapCross(ctx, x, y, 5, 'rgba(56, 189, 248, 0.75)', 1.25);
  },

  // The ring's own test: the instance itself, or both of the screen's flags.
  mapExplorationLive() {
    const instance = this.selectedInstance;
    if (instance && (instance.booted || instance.running)) return true;
    return !!(this.mapStudioActive && this.warmWorkerReady);
  },
});
