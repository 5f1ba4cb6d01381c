// The world tab around the map canvas (js/map_canvas.js): the seed box and
// its commands, the seed preview, booting the server for exploration, the
// generation of painted chunks and of the area around the camera, the
// world-seed reset, and the warm session's stop when the tab is left.

const WORLD_BOOT_POLL_MS = 2000;
const WORLD_BOOT_POLL_ATTEMPTS = 60;
// Painted chunks: the server flushes them 2.5 s after accepting the batch.
const WORLD_PAINT_FIRST_POLL_MS = 2500;
const WORLD_PAINT_POLL_GAP_MS = 1500;
const WORLD_PAINT_POLL_ATTEMPTS = 10;
const WORLD_MARKER_EXPIRY_MS = 20000;
const WORLD_AREA_FIRST_POLL_MS = 1600;
const WORLD_AREA_POLL_GAP_MS = 1500;
const WORLD_AREA_POLL_ATTEMPTS = 4;
const WORLD_STREAM_RADIUS = 384;
const WORLD_FORCED_READ_WINDOW_MS = 3000;
const WORLD_BOOT_AFTER_RESET_MS = 1000;
// The dice gives a whole number from 0 to 2^53 - 2.
const WORLD_DICE_RANGE = 9007199254740991;

function dravikWorldLog(...parts) {
  console.log('[Dravik WorldGen]', ...parts);
}

function dravikWorldDelay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// One region per distinct (floor(cx / 32), floor(cz / 32)), first seen first.
function dravikWorldRegionsOfChunks(chunks) {
  const seen = new Map();
  for (const { cx, cz } of chunks) {
    const rx = dravikMapFloorDiv(cx * MAP_CHUNK_BLOCKS, MAP_REGION_BLOCKS);
    const rz = dravikMapFloorDiv(cz * MAP_CHUNK_BLOCKS, MAP_REGION_BLOCKS);
    const key = `${rx}|${rz}`;
    if (!seen.has(key)) seen.set(key, { rx, rz });
  }
  return Array.from(seen.values());
}

function dravikWorldReplyRegions(reply) {
  const regions = reply && Array.isArray(reply.regions) ? reply.regions : [];
  return regions.filter((r) => r && Number.isInteger(r.rx) && Number.isInteger(r.rz)).map(({ rx, rz }) => ({ rx, rz }));
}

window.Dravik = window.Dravik || {};
window.Dravik.preview = window.Dravik.preview || {};

Object.assign(window.Dravik.preview, {
  // ---- Tests the template and the operations share ------------------------

  isServerOnline() {
    const instance = this.selectedInstance;
    if (!instance || !instance.running || !instance.booted) return false;
    if (instance.stopping || instance.booting || instance.wakeable) return false;
    return !this.isFallingAsleep(instance) && !this.isStopping(instance);
  },

  isServerSleeping() {
    const instance = this.selectedInstance;
    return !!instance && (!!instance.wakeable || this.isFallingAsleep(instance));
  },

  // Live for drawing and streaming.
  isMapLive() {
    const instance = this.selectedInstance;
    if (instance && (instance.booted || instance.running)) return true;
    return !!(this.warmWorkerReady || this.mapStudioActive);
  },

  hasExistingPlayers() {
    return Array.isArray(this.playerHistory) && this.playerHistory.length > 0;
  },

  loadedLevelSeed() {
    const seed = this.serverProps && this.serverProps['level-seed'];
    return typeof seed === 'string' ? seed : '';
  },

  activeMapSeed() {
    return this.previewSeedInput || this.loadedLevelSeed() || '';
  },

  isMapBooting() {
    const instance = this.selectedInstance;
    if (this.warmWorkerBooting || this.previewBooting) return true;
    return !!instance && (!!instance.booting || (!!instance.running && !instance.booted));
  },

  isMapStandby() {
    const instance = this.selectedInstance;
    if (this.warmWorkerBooting || this.previewBooting || this.previewLoading) return false;
    if (instance && instance.booting) return false;
    return !this.hasRenderedWorldMap();
  },

  worldPath(suffix) {
    return `/api/instances/${encodeURIComponent(this.selectedInstance.id)}${suffix}`;
  },

  clearMapBooting() {
    this.previewBooting = false;
    this.warmWorkerBooting = false;
  },

  // ---- Entering, leaving, changing instance -------------------------------

  async enterWorldMap() {
    const instance = this.selectedInstance;
    // What was refused or failed before is no truth about the server now
    // (it may have been started since): entering reads its state afresh.
    this.worldMapError = '';
    this.worldBootError = '';
    this.loadPlayers();
    this.fetchTerrainMods();
    if (instance && (instance.booted || instance.running)) {
      this.mapStudioActive = true;
      this.warmWorkerReady = true;
      this.clearMapBooting();
    } else if (instance && instance.booting) {
      this.warmWorkerBooting = true;
    }
    this.$nextTick(() => this.initWorldMapEngine());
    await this.loadServerProperties();
    const seed = this.loadedLevelSeed();
    if (seed && instance && this.activeTab === 'world' && this.selectedInstance && this.selectedInstance.id === instance.id) {
      this.previewSeedInput = seed;
    }
  },

  stopWarmMapSession(instanceId) {
    this.stopBootPoll();
    this.clearMapBooting();
    const id = instanceId || (this.selectedInstance && this.selectedInstance.id);
    if (!id) return;
    this.api(`/api/instances/${encodeURIComponent(id)}/world-map/session/stop`, { method: 'POST' }).catch(() => {});
  },

  // Once per distinct instance: the shell may call it twice for one change.
  resetWorldMapForInstance(instance) {
    if (!instance || instance.id === this._lastResetInstanceId) return;
    const previous = this._lastResetInstanceId;
    this._lastResetInstanceId = instance.id;
    this.ensureMapStores();
    this.mapTileCache.clear();
    this.mapPendingTiles.clear();
    this.mapGeneratingTiles.clear();
    this._mapTileAskedAt.clear();
    this._mapTileNextAsk.clear();
    this.previewCenterX = 0;
    this.previewCenterZ = 0;
    this.previewZoom = 1.0;
    this.mapVelocityX = 0;
    this.mapVelocityZ = 0;
    this.previewResult = null;
    this.previewLoading = false;
    this.previewStage = '';
    this.worldBootError = '';
    this.worldMapError = '';
    // What was painted or asked for on the last server (its waiting chunks,
    // their markers, a wipe to confirm) is never carried out on this one.
    this.showSeedWarningModal = false;
    this.pendingChunksToGenerate = null;
    this.activePaintedChunks.clear();
    this.loadingChunks.clear();
    this.clearMapBooting();
    const live = !!(instance.booted || instance.running);
    this.mapStudioActive = live;
    this.warmWorkerReady = live;
    // The properties on the page may still be the last instance's: the box
    // is filled once this instance's own have loaded.
    this.previewSeedInput = '';
    if (previous) this.stopWarmMapSession(previous);
    if (this.activeTab !== 'world') return;
    this.fetchTerrainMods();
    this.$nextTick(() => this.initWorldMapEngine());
    this.loadServerProperties().then(() => {
      if (this.selectedInstance && this.selectedInstance.id === instance.id && !this.previewSeedInput) {
        this.previewSeedInput = this.loadedLevelSeed();
      }
    });
  },

  // The server shown was deleted: its boot poll and map go, and nothing
  // more is asked of it (not even the stop of its warm session).
  forgetWorldMapInstance(instanceId) {
    if (this._lastResetInstanceId !== instanceId) return;
    this._lastResetInstanceId = null;
    this.stopBootPoll();
    this.clearMapBooting();
    this.ensureMapStores();
    this.mapTileCache.clear();
    this.mapGeneratingTiles.clear();
    this.loadingChunks.clear();
    this.pendingChunksToGenerate = null;
    this.showSeedWarningModal = false;
  },

  async fetchTerrainMods() {
    if (!this.selectedInstance) return;
    try {
      const reply = await this.api(this.worldPath('/terrain-mods'));
      const candidates = Array.isArray(reply.candidates) ? reply.candidates : [];
      this.previewTerrainMods = candidates;
      if (!this.selectedTerrainMods.length) {
        this.selectedTerrainMods = candidates.filter((c) => c.is_likely_terrain === true).map((c) => c.file_name);
      }
    } catch (error) {
      this.previewTerrainMods = [];
    }
  },

  // ---- Refusals -------------------------------------------------------------

  // What the panel refused on this screen is said over the map, in its own
  // words, while the screen still shows the instance it was asked for.
  showWorldRefusal(instance, what, error) {
    dravikWorldLog(what, error.message);
    if (this.isWorldTabOf(instance)) this.worldMapError = error.message;
  },

  // ---- Render Map, preview, boot -------------------------------------------

  renderMapFromCenter() {
    if (!this.selectedInstance || this.previewLoading || this.previewBooting || this.warmWorkerBooting) return;
    this.worldMapError = '';
    return this.startMapStudio();
  },

  // A running server renders the area around the camera itself (the panel's
  // headless preview refuses an instance that runs); otherwise it is booted
  // first. While the area is asked for, the standby card gives way to the
  // loading line.
  async startMapStudio() {
    if (!this.isServerOnline()) {
      this.bootServerForExploration();
      return;
    }
    this.mapStudioActive = true;
    this.warmWorkerReady = true;
    this.clearMapBooting();
    const run = (this._mapRenderRun || 0) + 1;
    this._mapRenderRun = run;
    this.previewLoading = true;
    this.previewStage = 'Rendering the terrain around the camera...';
    try {
      await this.streamViewportArea(this.previewCenterX, this.previewCenterZ, WORLD_STREAM_RADIUS);
    } finally {
      if (this._mapRenderRun === run) {
        this.previewLoading = false;
        this.previewStage = '';
      }
    }
  },

  async generatePreview() {
    if (!this.selectedInstance || this.previewLoading) return;
    const instance = this.selectedInstance;
    this.worldMapError = '';
    this.previewLoading = true;
    this.previewStage = 'Scanning world region chunks...';
    this.ensureMapStores();
    for (const [key, entry] of Array.from(this.mapTileCache.entries())) {
      if (entry === MAP_NO_TILE) this.mapTileCache.delete(key);
    }
    this.mapForceTileRefresh = true;
    const body = {
      seed: this.previewSeedInput || '',
      center_x: this.previewCenterX,
      center_z: this.previewCenterZ,
      radius_chunks: this.previewRadiusChunks,
      selected_mods: this.selectedTerrainMods,
    };
    try {
      const reply = await this.api(this.worldPath('/preview-seed'), { method: 'POST', body });
      dravikWorldLog('preview rendered in', reply.render_time_ms, 'ms');
      if (this.selectedInstance && this.selectedInstance.id === instance.id) {
        this.previewResult = reply;
        await this.fetchRegionTile(dravikMapFloorDiv(this.previewCenterX, MAP_REGION_BLOCKS),
          dravikMapFloorDiv(this.previewCenterZ, MAP_REGION_BLOCKS), true);
      }
    } catch (error) {
      this.showWorldRefusal(instance, 'preview failed:', error);
    } finally {
      this.previewLoading = false;
      this.previewStage = '';
      setTimeout(() => {
        this.mapForceTileRefresh = false;
      }, WORLD_FORCED_READ_WINDOW_MS);
    }
  },

  async bootServerForExploration() {
    const instance = this.selectedInstance;
    if (!instance || this.previewBooting) return;
    this.previewBooting = true;
    this.warmWorkerBooting = true;
    this.warmWorkerReady = false;
    this.worldBootError = '';
    this.previewStage = this.isServerSleeping() ? 'Waking server from sleep...' : 'Booting server for live exploration...';
    // The boot accepts the EULA for the instance: the user is asked first, as Start does.
    if (!await this.worldEulaAccepted(instance)) {
      if (!this.isWorldTabOf(instance)) return;
      this.clearMapBooting();
      this.previewStage = '';
      this.openEulaDialog(instance, () => this.isWorldTabOf(instance) && this.bootServerForExploration());
      return;
    }
    // Left meanwhile: this server is not booted for a map no longer shown.
    if (!this.isWorldTabOf(instance)) return;
    const seed = this.activeMapSeed().trim();
    try {
      await this.api(this.worldPath('/world-map/boot-and-explore'), { method: 'POST', body: seed ? { seed } : {} });
    } catch (error) {
      dravikWorldLog('boot failed:', error.message);
      if (!this.isWorldTabOf(instance)) return;
      this.clearMapBooting();
      this.worldBootError = error.message;
      return;
    }
    this.startBootPoll(instance.id);
  },

  isWorldTabOf(instance) {
    return this.activeTab === 'world' && !!this.selectedInstance && this.selectedInstance.id === instance.id;
  },

  // A reply that cannot be read counts as not accepted: asking again only rewrites eula.txt.
  async worldEulaAccepted(instance) {
    try {
      const reply = await this.api(`/api/instances/${encodeURIComponent(instance.id)}/eula`);
      return reply.accepted === true;
    } catch (error) {
      return false;
    }
  },

  stopBootPoll() {
    if (this._bootPollInterval) clearInterval(this._bootPollInterval);
    this._bootPollInterval = null;
  },

  // Every 2 s until the server is online, at most 60 attempts; an attempt
  // still waiting for its replies is not overlapped by the next.
  startBootPoll(instanceId) {
    this.stopBootPoll();
    let attempts = 0;
    let busy = false;
    const timer = setInterval(async () => {
      if (busy || this._bootPollInterval !== timer) return;
      busy = true;
      attempts += 1;
      try {
        await this.bootPollAttempt(instanceId, timer);
      } catch (error) {
        // The next attempt tries again.
      } finally {
        busy = false;
      }
      if (this._bootPollInterval === timer && attempts >= WORLD_BOOT_POLL_ATTEMPTS) {
        this.stopBootPoll();
        this.clearMapBooting();
        dravikWorldLog('the server did not come online in time');
      }
    }, WORLD_BOOT_POLL_MS);
    this._bootPollInterval = timer;
  },

  async bootPollAttempt(instanceId, timer) {
    if (this.activeTab !== 'world' || !this.selectedInstance) {
      this.stopBootPoll();
      this.clearMapBooting();
      return;
    }
    if (this.selectedInstance.id !== instanceId) {
      this.stopBootPoll();
      return;
    }
    await this.loadInstances();
    await this.refreshSelectedInstance();
    if (this._bootPollInterval !== timer || !this.selectedInstance || this.selectedInstance.id !== instanceId) return;
    const instance = this.selectedInstance;
    // The boot's start failed: the panel keeps its sentence until another start.
    if (instance.startError && !instance.starting && !instance.running) {
      this.stopBootPoll();
      this.clearMapBooting();
      this.worldBootError = instance.startError;
      return;
    }
    if (!this.isServerOnline()) return;
    this.stopBootPoll();
    this.clearMapBooting();
    this.warmWorkerReady = true;
    this.mapStudioActive = true;
    const waiting = this.pendingChunksToGenerate;
    this.pendingChunksToGenerate = null;
    if (waiting && waiting.length) this.paintBatchChunks(waiting);
    else this.streamViewportArea(this.previewCenterX, this.previewCenterZ, WORLD_STREAM_RADIUS);
  },

  // ---- Generation on the running server ------------------------------------

  // Removes the batch's markers, unless a later stroke marked the chunk anew.
  dropBatchMarkers(marks) {
    for (const [key, marker] of marks) {
      if (this.loadingChunks.get(key) === marker) this.loadingChunks.delete(key);
    }
  },

  async paintBatchChunks(chunks) {
    const instance = this.selectedInstance;
    if (!instance || this.activeTab !== 'world' || !Array.isArray(chunks) || !chunks.length) return;
    this.ensureMapStores();
    if (!this.isServerOnline()) {
      this.pendingChunksToGenerate = chunks;
      this.bootServerForExploration();
      return;
    }
    const marks = chunks.map(({ cx, cz }) => {
      const key = dravikMapChunkKey(cx, cz);
      return [key, this.loadingChunks.get(key)];
    }).filter(([, marker]) => marker);
    this.worldMapError = '';
    let reply;
    try {
      reply = await this.api(this.worldPath('/world-map/generate-area'), {
        method: 'POST', body: { chunks: chunks.map(({ cx, cz }) => ({ cx, cz })) },
      });
    } catch (error) {
      this.showWorldRefusal(instance, 'generating painted chunks failed:', error);
      this.dropBatchMarkers(marks);
      return;
    }
    const listed = dravikWorldReplyRegions(reply);
    const regions = listed.length ? listed : dravikWorldRegionsOfChunks(chunks);
    dravikWorldLog('generating', chunks.length, 'chunks in', regions.length, 'regions');
    setTimeout(() => this.dropBatchMarkers(marks), WORLD_MARKER_EXPIRY_MS);
    await dravikWorldDelay(WORLD_PAINT_FIRST_POLL_MS);
    for (let attempt = 1; attempt <= WORLD_PAINT_POLL_ATTEMPTS; attempt += 1) {
      if (!this.selectedInstance || this.selectedInstance.id !== instance.id) return;
      for (const { rx, rz } of regions) await this.fetchRegionTile(rx, rz, true);
      if (attempt < WORLD_PAINT_POLL_ATTEMPTS) await dravikWorldDelay(WORLD_PAINT_POLL_GAP_MS);
    }
    this.dropBatchMarkers(marks);
  },

  async streamViewportArea(centerX, centerZ, radius = 256) {
    const instance = this.selectedInstance;
    if (!instance || this.activeTab !== 'world' || !this.isMapLive()) return;
    this.ensureMapStores();
    const bounds = {
      minX: Math.round(centerX - radius), minZ: Math.round(centerZ - radius),
      maxX: Math.round(centerX + radius), maxZ: Math.round(centerZ + radius),
    };
    const todo = [];
    for (let rx = dravikMapFloorDiv(bounds.minX, MAP_REGION_BLOCKS); rx <= dravikMapFloorDiv(bounds.maxX, MAP_REGION_BLOCKS); rx += 1) {
      for (let rz = dravikMapFloorDiv(bounds.minZ, MAP_REGION_BLOCKS); rz <= dravikMapFloorDiv(bounds.maxZ, MAP_REGION_BLOCKS); rz += 1) {
        const key = dravikMapTileKey(instance.id, rx, rz);
        if (!dravikMapIsImage(this.mapTileCache.get(key)) && !this.mapGeneratingTiles.has(key)) todo.push({ rx, rz, key });
      }
    }
    if (!todo.length) return;
    for (const { key } of todo) this.mapGeneratingTiles.add(key);
    try {
      await this.api(this.worldPath('/world-map/generate-area'), { method: 'POST', body: bounds });
    } catch (error) {
      this.showWorldRefusal(instance, 'generating the area failed:', error);
      for (const { key } of todo) this.mapGeneratingTiles.delete(key);
      return;
    }
    let pending = todo;
    await dravikWorldDelay(WORLD_AREA_FIRST_POLL_MS);
    for (let attempt = 1; ; attempt += 1) {
      if (!this.selectedInstance || this.selectedInstance.id !== instance.id) return;
      const still = [];
      for (const region of pending) {
        if (!dravikMapIsImage(this.mapTileCache.get(region.key))) await this.fetchRegionTile(region.rx, region.rz, true);
        if (dravikMapIsImage(this.mapTileCache.get(region.key))) this.mapGeneratingTiles.delete(region.key);
        else still.push(region);
      }
      pending = still;
      if (!pending.length || attempt >= WORLD_AREA_POLL_ATTEMPTS) break;
      await dravikWorldDelay(WORLD_AREA_POLL_GAP_MS);
    }
    for (const { key } of todo) this.mapGeneratingTiles.delete(key);
  },

  // ---- Seed commands ----------------------------------------------------

  copyActiveSeed() {
    const seed = this.activeMapSeed();
    if (!seed) return;
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(seed).catch(() => this.fallbackCopyText(seed));
    } else {
      this.fallbackCopyText(seed);
    }
  },

  randomizePreviewSeed() {
    this.previewSeedInput = String(Math.floor(Math.random() * WORLD_DICE_RANGE));
  },

  applyPreviewSeed() {
    if (!this.previewSeedInput) return;
    const next = this.previewSeedInput.trim();
    const current = this.loadedLevelSeed();
    if (this.hasExistingPlayers() || this.hasRenderedWorldMap() || (current && current !== next)) {
      this.showSeedWarningModal = true;
    } else {
      this.confirmApplySeed();
    }
  },

  promptWipeAndResetWorld() {
    this.randomizePreviewSeed();
    this.showSeedWarningModal = true;
  },

  cancelApplySeed() {
    this.showSeedWarningModal = false;
  },

  // Wipes the world on the server and starts it again on the new seed;
  // once while the request is on its way.
  async confirmApplySeed() {
    this.showSeedWarningModal = false;
    const instance = this.selectedInstance;
    const seed = (this.previewSeedInput || '').trim();
    if (!instance || !seed) return;
    await this.sendOnce('seed-reset', instance.id, () => this.resetWorldSeed(instance, seed));
  },

  async resetWorldSeed(instance, seed) {
    this.ensureMapStores();
    this.mapTileCache.clear();
    this.mapPendingTiles.clear();
    this.mapGeneratingTiles.clear();
    this.activePaintedChunks.clear();
    this.loadingChunks.clear();
    this.previewCenterX = 0;
    this.previewCenterZ = 0;
    this.worldMapError = '';
    try {
      await this.api(this.worldPath('/world-map/reset-world-seed'), { method: 'POST', body: { seed, reboot: true } });
    } catch (error) {
      this.showWorldRefusal(instance, 'the world-seed reset failed:', error);
      // The world tab left meanwhile: what became of a world wipe is still said.
      if (!this.isWorldTabOf(instance)) this.showAlertAbout(instance, 'failure', `The world-seed reset failed: ${error.message}`);
      return;
    }
    if (this.selectedInstance && this.selectedInstance.id === instance.id) {
      this.serverProps = { ...this.serverProps, 'level-seed': seed };
    }
    setTimeout(() => {
      if (this.selectedInstance && this.selectedInstance.id === instance.id) this.bootServerForExploration();
    }, WORLD_BOOT_AFTER_RESET_MS);
  },
});
