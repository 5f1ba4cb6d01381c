// The shell: the request function, polling, tab changes, instance state
// predicates, formatting, and the statistics view's functions.

// Without js/alerts.js (it failed to load) alerts still never block.
if (!window.__dravikAlertInitialized) {
  window.__dravikAlertInitialized = true;
  window.nativeAlert = window.alert.bind(window);
  window.showDravikAlert = (message) => {
    console.warn(String(message));
    return Promise.resolve(true);
  };
  window.dravikAlert = window.showDravikAlert;
  window.alert = (message) => window.showDravikAlert(message);
}

const CURATED_PROPERTY_KEYS = [
  'motd', 'difficulty', 'gamemode', 'pvp', 'max-players', 'view-distance', 'online-mode', 'enable-command-block',
  'hardcore', 'spawn-protection',
];
const DEFAULT_SERVER_PROPERTIES = {
  motd: 'A Minecraft Server',
  difficulty: 'easy',
  gamemode: 'survival',
  pvp: 'true',
  'max-players': '20',
  'view-distance': '10',
  'online-mode': 'true',
  'enable-command-block': 'false',
  hardcore: 'false',
  'spawn-protection': '16',
};
// The server's own version, filled in by the build.
const DRAVIK_FALLBACK_VERSION = '@DRAVIK_VERSION@';
const POLL_PERIOD_MS = 5000;
const IDLE_TICK_MS = 1000;
// The sidebar's storage meter is read again every this many polls (a minute).
const STORAGE_POLL_TICKS = 12;
const SESSION_EXPIRED_MESSAGE = 'Session expired. Please log in again.';
// A request that got no answer at all: the panel is stopped or unreachable.
const PANEL_UNREACHABLE_MESSAGE = 'Cannot reach the panel. Check that Dravik Server is running, then try again.';
const UPDATE_RELOAD_DELAY_MS = 4000;
const UPDATE_CONFIRM_TEXT = 'Applying this update will stop all running Minecraft server instances, update the Dravik Server executable, and restart the server daemon. Proceed?';
const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
const CHART = { width: 600, height: 160, padding: 8 };
const TPS_LEVELS = [
  { min: 19.5, status: 'optimal', label: 'Optimal (20 TPS)', color: '#4ade80', text: 'text-green-400' },
  { min: 15.0, status: 'moderate', label: 'Moderate Load', color: '#fbbf24', text: 'text-amber-400' },
  { min: -Infinity, status: 'critical', label: 'Severe Tick Bottleneck', color: '#f87171', text: 'text-rose-400' },
];
const TPS_OFFLINE = { status: 'offline', label: 'Offline', color: '#64748b', text: 'text-slate-400' };

window.Dravik = window.Dravik || {};

// The panel's own sentence in a refusal's body, whether it came as plain
// text or as a JSON object's `error` (or `message`); `fallback` for an empty body.
function dravikReplyMessage(text, fallback) {
  const body = String(text || '').trim();
  if (body.startsWith('{')) {
    try {
      const json = JSON.parse(body);
      for (const key of ['error', 'message']) {
        if (typeof json[key] === 'string' && json[key].trim()) return json[key];
      }
    } catch (error) {
      // Not JSON after all: the text is the sentence.
    }
  }
  return body || fallback;
}

// The multipart upload every screen uses: only the session token goes with
// it, and a 401 is this upload's own failure, not a logout. The reply's
// status, its JSON (or null), its text and, when refused, the panel's
// sentence (`message`) come back. Sent by XMLHttpRequest so that a caller
// may follow the upload's progress.
function dravikUpload(token, url, form, onProgress) {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open('POST', url);
    request.setRequestHeader('Authorization', `Bearer ${token}`);
    if (onProgress) request.upload.onprogress = onProgress;
    request.onload = () => {
      const text = request.responseText || '';
      let json = null;
      try {
        json = JSON.parse(text);
      } catch (error) {
        json = null;
      }
      const ok = request.status >= 200 && request.status < 300;
      const message = ok ? '' : dravikReplyMessage(text, `Upload failed with HTTP ${request.status}`);
      resolve({ ok, status: request.status, json, text, message });
    };
    request.onerror = () => reject(new Error('Network error during upload'));
    request.onabort = () => reject(new Error('Upload aborted'));
    request.send(form);
  });
}

// A byte count in the largest unit that keeps it at or above 1, rounded to
// 1/`scale` (10: one decimal, 100: two).
function dravikByteSize(bytes, scale) {
  if (!bytes) return '0 B';
  let unit = 0;
  let value = bytes;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${String(Math.round(value * scale) / scale)} ${BYTE_UNITS[unit]}`;
}

// The key of work under way: what it is and the server it is about (none
// for the panel's own, such as a server being made or the profile).
function dravikWorkKey(what, instanceId) {
  return `${what}|${instanceId || ''}`;
}

// Makes methods of a feature module send their change once (see sendOnce),
// without touching their bodies: `changes` maps a method's name to a
// function of the method's arguments, called on the application, that names
// the change as [what, server id].
function dravikSendsOnce(module, changes) {
  for (const [name, change] of Object.entries(changes)) {
    const send = module[name];
    module[name] = function sendsOnce(...args) {
      const [what, instanceId] = change.apply(this, args);
      return this.sendOnce(what, instanceId, () => send.apply(this, args));
    };
  }
}

function dravikNumber(value) {
  return typeof value === 'number' && Number.isFinite(value);
}

function dravikRound1(value) {
  return (Math.round(value * 10) / 10).toFixed(1);
}

window.Dravik.core = {
  // The one request function of the JSON API: the session token and JSON
  // content type on every request, the server's sentence as the failure
  // (with the answer's `status`). A 401 ends the session, unless the caller
  // says with `unauthorizedIsAnswer` that its route refuses what it was
  // sent that way and reads the refusal itself.
  async api(path, options = {}) {
    const { unauthorizedIsAnswer, ...init } = options;
    if (init.body !== undefined && init.body !== null && typeof init.body === 'object' && !(init.body instanceof FormData)) {
      init.body = JSON.stringify(init.body);
    }
    init.headers = { ...(options.headers || {}), Authorization: `Bearer ${this.jwtToken}`, 'Content-Type': 'application/json' };
    let response;
    try {
      response = await fetch(path, init);
    } catch (error) {
      this.connectionLost = true;
      throw new Error(PANEL_UNREACHABLE_MESSAGE);
    }
    this.connectionLost = false;
    if (response.status === 401 && !unauthorizedIsAnswer) {
      this.logout();
      throw new Error(SESSION_EXPIRED_MESSAGE);
    }
    if (!response.ok) {
      const refusal = new Error(dravikReplyMessage(await response.text(), `The panel answered HTTP ${response.status}`));
      refusal.status = response.status;
      throw refusal;
    }
    if (response.status === 204) return {};
    return response.json();
  },

  // Posts `form` (a FormData) through the one upload helper; `onProgress`
  // hears the upload's progress events.
  uploadForm(url, form, onProgress) {
    return dravikUpload(this.jwtToken, url, form, onProgress);
  },

  // A form with every file under the field name `file`, as the upload
  // endpoints read it.
  fileForm(...files) {
    const form = new FormData();
    for (const file of files) form.append('file', file, file.name);
    return form;
  },

  // Every alert of the screens: `kind` ('success', 'failure', 'required' or
  // 'info') says what it reports, whatever its words.
  showAlert(kind, message) {
    return window.showDravikAlert(message, kind);
  },

  // An alert reporting what happened on one server (`server`: its id and
  // name as they were when the work began). Shown while another server is
  // selected, or after it was deleted, the message names the server it is
  // about.
  showAlertAbout(server, kind, message) {
    const shown = !!server && !!this.selectedInstance && this.selectedInstance.id === server.id;
    if (!server || shown) return this.showAlert(kind, message);
    const listed = (this.instances || []).find((instance) => instance.id === server.id);
    const name = (listed && listed.name) || server.name || server.id;
    return this.showAlert(kind, `${name}: ${message}`);
  },

  // Work under way on one server (an upload, a backup, an install), by what
  // it is and the server's id: shown with that server only, whichever one
  // is selected meanwhile. Without an id: the panel's own work.
  workOn(what, instanceId) {
    return !!(this.instanceWork && this.instanceWork[dravikWorkKey(what, instanceId)]);
  },

  selectedWork(what) {
    return !!this.selectedInstance && this.workOn(what, this.selectedInstance.id);
  },

  // Runs `run` (an async function) as work `what` on the server `instanceId`.
  async withWork(what, instanceId, run) {
    const key = dravikWorkKey(what, instanceId);
    this.instanceWork[key] = (this.instanceWork[key] || 0) + 1;
    try {
      return await run();
    } finally {
      const left = this.instanceWork[key] - 1;
      if (left > 0) this.instanceWork[key] = left;
      else delete this.instanceWork[key];
    }
  },

  // Sends a change once while its request is on its way: a second click on
  // its button (shown busy and disabled meanwhile through workOn with the
  // same `what` and `instanceId`) sends nothing. `what` names the change,
  // `instanceId` the server it is about (none for the panel's own); `send`
  // (an async function) asks any question and sends the change. Resolves
  // to what `send` gives, or to undefined when the change was on its way.
  sendOnce(what, instanceId, send) {
    if (this.workOn(what, instanceId)) return Promise.resolve(undefined);
    return this.withWork(what, instanceId, send);
  },

  // sendOnce for one of the changes that wait for each other (every Restore
  // button waits for the restore on its way): `lock` names what they share,
  // `shown` this one, whose button alone shows it is busy.
  sendOneOf(lock, shown, instanceId, send) {
    return this.sendOnce(lock, instanceId, () => this.withWork(shown, instanceId, send));
  },

  // Calls a method of a feature module that may not be part of this client.
  callIfPresent(name, ...args) {
    const method = this[name];
    return typeof method === 'function' ? method.apply(this, args) : undefined;
  },

  startPolling() {
    if (this.pollTimer) clearInterval(this.pollTimer);
    if (this.idleTicker) clearInterval(this.idleTicker);
    this.pollTimer = setInterval(() => this.pollTick(), POLL_PERIOD_MS);
    this.idleTicker = setInterval(() => this.idleTick(), IDLE_TICK_MS);
  },

  // A tick whose predecessor still waits for its replies is skipped.
  async pollTick() {
    if (!this.authenticated || document.hidden || this.pollInFlight) return;
    this.pollInFlight = true;
    try {
      await this.loadInstances();
      this.storagePolls = ((this.storagePolls || 0) + 1) % STORAGE_POLL_TICKS;
      if (this.activeTab === 'stats') await this.loadStats();
      else if (!this.storagePolls) this.loadHostStorage();
      if (this.activeTab === 'shaders') await this.loadShaders();
      else if (this.activeTab === 'players') await this.loadPlayers();
      else if (this.activeTab === 'backups') await this.loadBackups();
    } catch (error) {
      // The next tick tries again.
    } finally {
      this.pollInFlight = false;
    }
  },

  idleTick() {
    if (!this.authenticated) return;
    for (const instance of this.instances) {
      if (this.activeTab === 'world' && this.selectedInstance && this.selectedInstance.id === instance.id) continue;
      if (instance.running && !instance.stopping && instance.playerCount === 0 && dravikNumber(instance.idleRemainingSeconds) && instance.idleRemainingSeconds > 0) {
        instance.idleRemainingSeconds -= 1;
      }
    }
  },

  onTabEntered(tab) {
    if (tab === 'mods') {
      this.loadMods();
    } else if (tab === 'shaders') {
      this.loadShaders();
    } else if (tab === 'files') {
      // The game writes its folder while it runs: the listing shown is read now.
      this.callIfPresent('fetchFiles');
    } else if (tab === 'console') {
      this.connectConsole();
      this.$nextTick(() => this.scrollConsoleToBottom());
    } else if (tab === 'settings') {
      this.loadMinecraftVersions();
      this.loadSettingsLoaderVersions();
      this.loadServerProperties();
      this.loadStats();
      this.checkServerUpdate();
    } else if (tab === 'stats') {
      if (this.selectedInstance && !this.statsSelectedInstanceId) this.statsSelectedInstanceId = this.selectedInstance.id;
      this.loadStats();
      this.loadAutostartStatus();
    } else if (tab === 'players') {
      this.loadPlayers();
    } else if (tab === 'backups') {
      this.loadBackups();
    } else if (tab === 'world') {
      this.callIfPresent('enterWorldMap');
    }
    if (tab !== 'world') this.callIfPresent('stopWarmMapSession');
  },

  // Escape closes the dialog on top (an alert card handles its own first).
  // The editor closes through closeEditor, which asks before dropping edits.
  onGlobalKey(event) {
    if (event.key !== 'Escape' || event.defaultPrevented) return;
    if (this.fileContextMenu && this.fileContextMenu.open) this.closeContextMenu();
    else if (this.curseforgeDropModal && this.curseforgeDropModal.open) this.closeCurseforgeDropModal();
    else if (this.renameModal && this.renameModal.open) this.renameModal.open = false;
    else if (this.createFileModal && this.createFileModal.open) this.createFileModal.open = false;
    else if (this.editorModal && this.editorModal.open) this.closeEditor();
    else if (this.selectedLogBackup) this.selectedLogBackup = null;
    else if (this.showCrashModal) this.showCrashModal = false;
    else if (this.showEulaModal) this.showEulaModal = false;
    else if (this.showDeleteModal) this.showDeleteModal = false;
    else if (this.showAddServerModal) this.closeAddServerModal();
    else if (this.showImportServerModal) this.cancelServerImport();
    else if (this.showProfileModal) this.showProfileModal = false;
    else if (this.sidebarOpen) this.sidebarOpen = false;
  },

  isSelectedOnWorldTab(instance) {
    return this.activeTab === 'world' && !!this.selectedInstance && this.selectedInstance.id === instance.id;
  },

  idleExpired(instance) {
    return instance.running && instance.playerCount === 0 && dravikNumber(instance.idleRemainingSeconds) && instance.idleRemainingSeconds <= 0;
  },

  isStopping(instance) {
    if (!instance || this.isSelectedOnWorldTab(instance)) return false;
    const loading = this.actionLoading[instance.id];
    return !!instance.stopping || loading === 'manual' || loading === 'stopping' || this.idleExpired(instance);
  },

  isFallingAsleep(instance) {
    if (!instance || this.isSelectedOnWorldTab(instance)) return false;
    if (instance.stoppingReason === 'idle') return true;
    return !instance.stopping && this.idleExpired(instance);
  },

  isShuttingDown(instance) {
    return !!instance && this.isStopping(instance) && !this.isFallingAsleep(instance);
  },

  formatBytes(bytes) {
    return dravikByteSize(bytes, 10);
  },

  // Like formatBytes, to two decimals: progress and transfer figures.
  formatFileSize(bytes) {
    return dravikByteSize(bytes, 100);
  },

  formatDate(timestamp) {
    if (!timestamp) return '\u2014';
    return new Date(timestamp).toLocaleString();
  },

  formatIdleTime(seconds) {
    const whole = Math.max(0, Math.floor(Number(seconds) || 0));
    return `${Math.floor(whole / 60)}m ${String(whole % 60).padStart(2, '0')}s`;
  },

  async loadStats(instanceId) {
    const id = instanceId || this.statsSelectedInstanceId || (this.selectedInstance && this.selectedInstance.id);
    try {
      const query = id ? `?instanceId=${encodeURIComponent(id)}` : '';
      const reply = await this.api(`/api/stats${query}`);
      this.takeHostStorage(reply);
      // The ticks of a server no longer chosen are never drawn under another's name.
      if (id && this.statsSelectedInstanceId && this.statsSelectedInstanceId !== id) return;
      this.systemStats = reply;
      if (!this.statsSelectedInstanceId && reply.activeInstanceId) this.statsSelectedInstanceId = reply.activeInstanceId;
    } catch (error) {
      // Statistics are best-effort.
    }
  },

  // The sidebar's storage meter reads the host's disk itself, from sign-in
  // on, not only once Stats or Settings has been opened.
  async loadHostStorage() {
    try {
      this.takeHostStorage(await this.api('/api/stats'));
    } catch (error) {
      // The meter keeps its last figures.
    }
  },

  takeHostStorage(reply) {
    const current = (reply && reply.current) || {};
    if (!dravikNumber(current.totalDiskBytes) || current.totalDiskBytes <= 0) return;
    this.hostStorage = { total: current.totalDiskBytes, free: dravikNumber(current.freeDiskBytes) ? current.freeDiskBytes : 0 };
  },

  selectStatsInstance(id) {
    if (this.statsSelectedInstanceId === id) return;
    this.statsSelectedInstanceId = id;
    const current = { ...(this.systemStats.current || {}), tps: null, mspt: null, pingLatencyMs: null };
    this.systemStats = { ...this.systemStats, current, tps: null, mspt: null, pingLatencyMs: null, tpsHistory: [], msptHistory: [] };
    this.loadStats(id);
  },

  async checkServerUpdate() {
    this.serverUpdateChecking = true;
    this.serverUpdateStatus = 'checking';
    this.serverUpdateError = '';
    try {
      const reply = await this.api('/api/system/update/check');
      this.serverCurrentVersion = reply.currentVersion || DRAVIK_FALLBACK_VERSION;
      if (reply.updateAvailable === true && reply.manifest) {
        this.serverUpdateAvailable = true;
        this.serverUpdateManifest = reply.manifest;
        this.serverUpdateStatus = 'available';
      } else {
        this.serverUpdateAvailable = false;
        this.serverUpdateManifest = null;
        this.serverUpdateStatus = 'up-to-date';
      }
    } catch (error) {
      this.serverUpdateStatus = 'error';
      this.serverUpdateError = error.message;
    } finally {
      this.serverUpdateChecking = false;
    }
  },

  // Applying stays shown after the answer, until the page reloads.
  async applyServerUpdate() {
    if (this.serverUpdateApplying) return;
    await this.sendOnce('update', null, async () => {
      if (!confirm(UPDATE_CONFIRM_TEXT)) return;
      this.serverUpdateApplying = true;
      this.serverUpdateStatus = 'applying';
      this.serverUpdateError = '';
      try {
        const reply = await this.api('/api/system/update/apply', { method: 'POST' });
        this.serverUpdateStatus = 'restarting';
        this.showAlert('success', reply.message || 'Server updated. Restarting daemon...');
        setTimeout(() => window.location.reload(), UPDATE_RELOAD_DELAY_MS);
      } catch (error) {
        this.serverUpdateApplying = false;
        this.serverUpdateStatus = 'error';
        this.serverUpdateError = error.message;
        this.showAlert('failure', `Update failed: ${error.message}`);
      }
    });
  },

  // A Catmull-Rom curve through the points, as cubic Bezier segments of an
  // SVG path; for an area, closed along the bottom.
  buildSvgSpline(points, width = CHART.width, height = CHART.height, max = 100, min = 0, area = false, padBottom = CHART.padding, padTop = CHART.padding) {
    if (!points || !points.length) return `M 0,${height} L ${width},${height}${area ? ' Z' : ''}`;
    const usable = height - padTop - padBottom;
    const range = max - min || 1;
    const xy = points.map((raw, index) => {
      const value = Math.min(max, Math.max(min, Number(raw) || 0));
      const x = points.length === 1 ? width : (index / (points.length - 1)) * width;
      return { x, y: padTop + usable - ((value - min) / range) * usable };
    });
    const f = (n) => n.toFixed(1);
    if (xy.length === 1) {
      const y = f(xy[0].y);
      return `M 0,${y} L ${width},${y}${area ? ` V ${height} H 0 Z` : ''}`;
    }
    let path = `M ${f(xy[0].x)},${f(xy[0].y)}`;
    for (let i = 0; i + 1 < xy.length; i += 1) {
      const p0 = xy[i - 1] || xy[i];
      const p1 = xy[i];
      const p2 = xy[i + 1];
      const p3 = xy[i + 2] || p2;
      const c1 = { x: p1.x + (p2.x - p0.x) / 6, y: p1.y + (p2.y - p0.y) / 6 };
      const c2 = { x: p2.x - (p3.x - p1.x) / 6, y: p2.y - (p3.y - p1.y) / 6 };
      path += ` C ${f(c1.x)},${f(c1.y)} ${f(c2.x)},${f(c2.y)} ${f(p2.x)},${f(p2.y)}`;
    }
    if (area) path += ` V ${height} H ${f(xy[0].x)} Z`;
    return path;
  },

  getTpsInfo(tps, offline) {
    if (offline || !dravikNumber(tps) || tps <= 0) return TPS_OFFLINE;
    return TPS_LEVELS.find((level) => tps >= level.min);
  },

  getMsptInfo(mspt) {
    if (!dravikNumber(mspt)) return { label: '\u2014', text: 'text-slate-400' };
    const text = mspt <= 30 ? 'text-green-400' : mspt <= 50 ? 'text-amber-400' : 'text-rose-400';
    return { label: `${dravikRound1(mspt)} ms`, text };
  },

  formatTps(tps) {
    return !dravikNumber(tps) || tps <= 0 ? '0.0' : dravikRound1(tps);
  },

  formatMspt(mspt) {
    return this.getMsptInfo(mspt).label;
  },

  gaugeOffset(fraction) {
    const clamped = Math.min(1, Math.max(0, Number(fraction) || 0));
    return (113.1 * (1 - clamped)).toFixed(1);
  },

  clampPercent(value, low) {
    return Math.min(100, Math.max(low, Number(value) || 0));
  },
};

// Shared computed values of the shell and the statistics view.
window.Dravik.computed = {
  ramTotalGb() {
    const max = this.systemStats.current && this.systemStats.current.maxMemoryBytes;
    if (!max) return null;
    return Math.max(1, Math.floor(max / 1024 ** 3));
  },
  ramSliderMax() {
    return Math.max(4, Math.min(64, this.ramTotalGb === null ? 16 : this.ramTotalGb - 2));
  },
  statsSelectedInstance() {
    const candidates = [this.statsSelectedInstanceId, this.systemStats.activeInstanceId, this.selectedInstance && this.selectedInstance.id];
    for (const id of candidates) {
      const found = id && this.instances.find((i) => i.id === id);
      if (found) return found;
    }
    return this.instances[0] || null;
  },
  statsActiveInstanceName() {
    const chosen = this.statsSelectedInstance;
    return (chosen && chosen.name) || 'Server Instance';
  },
  runningInstancesCount() {
    return this.instances.filter((i) => i.running).length;
  },
  isStatsInstanceRunning() {
    if (!this.instances.length) return false;
    return !!(this.statsSelectedInstance && this.statsSelectedInstance.running);
  },
  statsCurrent() {
    return this.systemStats.current || {};
  },
  currentTps() {
    if (!this.isStatsInstanceRunning) return 0;
    const value = dravikNumber(this.statsCurrent.tps) ? this.statsCurrent.tps : this.systemStats.tps;
    return dravikNumber(value) ? value : 0;
  },
  currentMspt() {
    if (!this.isStatsInstanceRunning) return null;
    const value = dravikNumber(this.statsCurrent.mspt) ? this.statsCurrent.mspt : this.systemStats.mspt;
    return dravikNumber(value) ? value : null;
  },
  currentPing() {
    if (!this.isStatsInstanceRunning) return null;
    const value = dravikNumber(this.statsCurrent.pingLatencyMs) ? this.statsCurrent.pingLatencyMs : this.systemStats.pingLatencyMs;
    return dravikNumber(value) ? value : null;
  },
  tpsHealth() {
    return this.getTpsInfo(this.currentTps, !this.isStatsInstanceRunning);
  },
  msptHealth() {
    return this.getMsptInfo(this.currentMspt);
  },
  cpuHistoryPoints() {
    return (this.systemStats.history || []).map((s) => Number(s.systemCpuLoad) || 0);
  },
  processCpuHistoryPoints() {
    return (this.systemStats.history || []).map((s) => Number(s.processCpuLoad) || 0);
  },
  tpsHistoryPoints() {
    if (!this.isStatsInstanceRunning) return new Array(60).fill(0);
    const history = this.systemStats.tpsHistory;
    if (!history || !history.length) return new Array(60).fill(this.currentTps);
    return history;
  },
  memoryPercent() {
    const c = this.statsCurrent;
    if (!c.maxMemoryBytes) return 0;
    return Math.min(100, Math.round(((c.usedMemoryBytes || 0) / c.maxMemoryBytes) * 100));
  },
  hostStorageUsedPercent() {
    const storage = this.hostStorage;
    if (!storage) return 0;
    return Math.min(100, Math.max(0, 100 - Math.round((storage.free / storage.total) * 100)));
  },
  diskUsedPercent() {
    const c = this.statsCurrent;
    if (!c.totalDiskBytes) return 0;
    return 100 - Math.round(((c.freeDiskBytes || 0) / c.totalDiskBytes) * 100);
  },
};

// Fixed lists the template iterates over.
Object.assign(window.Dravik.core, {
  tabKeys() {
    return ['mods', 'shaders', 'files', 'console', 'players', 'backups', 'world', 'settings'];
  },
  fallbackVersion() {
    return DRAVIK_FALLBACK_VERSION;
  },
  loaderChoices() {
    return [
      { value: 'fabric', label: 'Fabric' },
      { value: 'neoforge', label: 'NeoForge' },
      { value: 'forge', label: 'Forge' },
      { value: 'quilt', label: 'Quilt' },
      { value: 'vanilla', label: 'Vanilla' },
    ];
  },
});
