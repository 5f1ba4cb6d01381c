// The instance list and cards, selection, the create and clone dialog, the
// EULA and delete dialogs, the instance settings form, start on boot, and
// the server import wizard.

const AUTO_HEAP_ARGS = '-XX:InitialRAMPercentage=25.0 -XX:MaxRAMPercentage=75.0';
const DEFAULT_HEAP_GB = 4;
const MAX_HEAP_GB = 64;
const DEFAULT_PUBLIC_PORT = 25565;
const DEFAULT_IDLE_MINUTES = 5;
const COPIED_MS = 2000;
// While a start request runs (an installation can take minutes) the list is
// read this often, so the card follows it; the first read comes sooner.
const START_FOLLOW_FIRST_MS = 250;
const START_FOLLOW_MS = 1000;
const MIN_PORT = 1;
const MAX_PORT = 65535;
const PORT_RANGE_MESSAGE = 'Server Port must be a whole number from 1 to 65535.';
// The card's words for the long operation holding an instance (the view's
// `operation`); start, stop and restart wait until it ends.
const OPERATION_LABELS = {
  backup: 'backing up…', restore: 'restoring…', clone: 'cloning…', 'world generation': 'generating world…',
  'crash fix': 'applying fix…',
};
// A heap size's unit letter as a power of 1024 below a gigabyte.
const HEAP_UNIT_TO_GB = { k: 1024 ** -2, m: 1024 ** -1, g: 1, t: 1024 };

// Wizard defaults when the archive says nothing of its own.
const IMPORT_DEFAULT_VERSION = '1.21.4';
const IMPORT_DEFAULT_NAME = 'Imported Server';
const IMPORT_SPEED_SAMPLE_MS = 500;
const IMPORT_NO_SERVER_TEXT = 'No Minecraft server was found in the archive: no server.properties, server jar, world or mods.';

window.Dravik = window.Dravik || {};

function dravikImportNameFromFile(fileName) {
  const base = fileName.replace(/\.(zip|mrpack)$/i, '').replace(/[-_]/g, ' ');
  return base.charAt(0).toUpperCase() + base.slice(1);
}

function dravikTimeStamp(date) {
  return [date.getHours(), date.getMinutes(), date.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
}

// The sidebar's order: by name as people read it, then by id.
function dravikByName(a, b) {
  return String(a.name || '').localeCompare(String(b.name || ''), undefined, { sensitivity: 'base', numeric: true })
    || String(a.id).localeCompare(String(b.id));
}

function dravikHeapGb(value) {
  const number = Number(value);
  if (!Number.isFinite(number)) return DEFAULT_HEAP_GB;
  return Math.min(MAX_HEAP_GB, Math.max(1, Math.round(number)));
}

window.Dravik.instances = {
  initialNewServerForm() {
    return { name: '', mcVersion: '1.21.4', loaderType: 'fabric', loaderVersion: '', ramAuto: true, ramGB: 4, autoStart: false };
  },

  async loadInstances() {
    // Replies may cross on the way: one asked for before the list on screen
    // was is older than it, and is dropped.
    const seq = (this.instancesAsked || 0) + 1;
    this.instancesAsked = seq;
    try {
      const reply = await this.api('/api/instances');
      if (seq <= (this.instancesShown || 0)) return;
      this.instancesShown = seq;
      this.instances = (reply.instances || []).sort(dravikByName);
      const listed = (id) => this.instances.find((i) => i.id === id);
      if (this.statsSelectedInstanceId && !listed(this.statsSelectedInstanceId)) this.statsSelectedInstanceId = null;
      const selected = this.selectedInstance;
      if (selected && !listed(selected.id)) {
        this.dropSelection(selected);
        this.showAlert('info', `The server "${selected.name}" was deleted in another session.`);
      } else if (selected) {
        Object.assign(selected, listed(selected.id));
      } else if (this.instances.length) {
        this.selectInstance(this.instances[0]);
      }
    } catch (error) {
      // The next poll tries again.
    }
  },

  // Lists asked for until now are older than what is about to be shown.
  dropListsInFlight() {
    this.instancesShown = this.instancesAsked || 0;
  },

  // The selected server is gone (deleted here or elsewhere): nothing more is
  // asked of it, no dialog about it stays open, and the selection moves on
  // to the first server listed, on the tab shown, or to none.
  dropSelection(gone) {
    this.selectedInstance = null;
    // Its delete confirmation would delete the next server shown.
    this.showDeleteModal = false;
    this.callIfPresent('forgetWorldMapInstance', gone.id);
    if (this.statsSelectedInstanceId === gone.id) this.statsSelectedInstanceId = null;
    if (this.currentConsoleInstanceId === gone.id) this.connectConsole();
    if (this.eulaInstance && this.eulaInstance.id === gone.id) {
      Object.assign(this, { showEulaModal: false, eulaInstance: null, eulaThen: null });
    }
    if (this.editorModal.open && this.editorModal.instanceId === gone.id) this.editorModal.open = false;
    if (this.instances.length) {
      this.selectInstance(this.instances[0], { stayOnTab: true });
    } else {
      this.leaveInstanceScreens();
    }
  },

  // Nothing the pages held of the server left stays while the next one's
  // loads (saved meanwhile, its properties would go into the other's file):
  // its lists, hits searched for its game version, a fix's outcome, notices,
  // and the dialogs about it.
  leaveInstanceScreens() {
    Object.assign(this, {
      installedMods: [], installedModsInstanceId: null, selectedMods: {}, whitelistPlayers: [], opPlayers: [], bannedPlayers: [],
      playerHistory: [], playersLoaded: false, whitelistEnabled: false, serverProps: {}, savedServerProps: {}, backupsList: [],
    });
    this.clearPackLists();
    this.showFileListing(null, [], '', '');
    this.branding = { hasIcon: false, hasBanner: false, bannerIsAnimated: false, iconUrl: null, bannerUrl: null };
    this.forgetModSearch();
    this.forgetPackSearches();
    this.forgetCrashFix();
    this.commandNotice = '';
    this.showCrashModal = false;
    this.showDeleteModal = false;
    this.selectedLogBackup = null;
    this.closeFileDialogs();
  },

  // `stayOnTab`: the selection moved by itself (its server was deleted), so
  // the statistics view stays shown.
  selectInstance(instance, { stayOnTab = false } = {}) {
    const changed = !this.selectedInstance || this.selectedInstance.id !== instance.id;
    this.selectedInstance = instance;
    if (changed) this.leaveInstanceScreens();
    this.sidebarOpen = false;
    this.fillSettingsForm(instance);
    this.fillBackupForm(instance);
    this.playersLoaded = false;
    // The game versions and builds are asked for when a form that offers
    // them shows, not on every switch.
    this.settingsLoaderVersions = [];
    this.settingsLoaderError = '';
    if (this.activeTab === 'settings') {
      this.loadMinecraftVersions();
      this.loadSettingsLoaderVersions();
    }
    this.loadServerProperties();
    this.loadMods();
    this.clearPackLists();
    this.loadShaders();
    for (const loader of ['loadPlayers', 'loadBackups', 'fetchFiles', 'loadBranding']) {
      this.callIfPresent(loader);
    }
    if (this.activeTab === 'console') this.connectConsole();
    this.callIfPresent('resetWorldMapForInstance', instance);
    if (this.activeTab === 'stats' && !stayOnTab) this.activeTab = 'mods';
  },

  fillSettingsForm(instance) {
    const loader = instance.modLoader || {};
    const memory = this.parseJavaArgs(instance.javaArgs || '');
    this.settingsForm = {
      name: instance.name,
      mcVersion: instance.minecraftVersion,
      loaderType: loader.type || 'fabric',
      loaderVersion: loader.version || '',
      javaArgs: instance.javaArgs || '',
      externalPort: instance.externalMcPort || null,
      ramAuto: memory.auto,
      ramGB: memory.gb,
      extraJvmArgs: memory.extra,
      idleShutdownEnabled: !!instance.idleShutdownEnabled,
      idleShutdownMinutes: instance.idleShutdownMinutes || DEFAULT_IDLE_MINUTES,
      autoStart: !!instance.autoStart,
    };
    this.settingsMemoryTouched = false;
  },

  async refreshSelectedInstance() {
    if (!this.selectedInstance) return;
    try {
      Object.assign(this.selectedInstance, await this.api(`/api/instances/${this.selectedInstance.id}`));
    } catch (error) {
      // Deleted meanwhile: the next list load tells.
    }
  },

  async openAddServerModal(tab, source) {
    this.sidebarOpen = false;
    this.addServerTab = tab;
    this.showAddServerModal = true;
    await this.loadMinecraftVersions();
    if (tab === 'scratch') await this.onNewServerVersionOrLoaderChange();
    else if (tab === 'clone') this.initCloneTab(source);
  },

  // Every way out of the create dialog: an archive analysed on its import
  // tab but not committed has its staged upload discarded, not left to expire.
  closeAddServerModal() {
    this.showAddServerModal = false;
    if (this.showImportServerModal || !this.importReport) return;
    this.discardImport(this.importReport.importId);
    this.importReport = null;
  },

  // Once per session: a list that came, or a refusal, whose sentence stays
  // next to the field. A panel out of reach is no answer: the next form asks again.
  async loadMinecraftVersions() {
    if (this.minecraftVersions.length || this.minecraftVersionsRefused || this.minecraftVersionsLoading) return;
    this.minecraftVersionsLoading = true;
    try {
      const reply = await this.api('/api/versions/minecraft');
      this.minecraftVersions = reply.versions || [];
      this.minecraftVersionsError = '';
    } catch (error) {
      // Said next to the field, which takes a typed version meanwhile.
      this.minecraftVersions = [];
      this.minecraftVersionsError = `Could not load the game versions: ${error.message} — type a version instead.`;
      if (!this.connectionLost) this.minecraftVersionsRefused = true;
    } finally {
      this.minecraftVersionsLoading = false;
    }
  },

  loaderLabel(loader) {
    const choice = this.loaderChoices().find((c) => c.value === loader);
    return choice ? choice.label : loader;
  },

  loaderBuildsError(loader, version, error) {
    return `Could not fetch the ${this.loaderLabel(loader)} builds for ${version}: ${error.message} — type a build instead.`;
  },

  loaderBuildsPath(loader, version) {
    return `/api/versions/loaders?loader=${encodeURIComponent(loader)}&mcVersion=${encodeURIComponent(version)}`;
  },

  async onNewServerVersionOrLoaderChange() {
    const form = this.newServerForm;
    if (!form.mcVersion || !form.loaderType) return;
    this.newServerLoaderError = '';
    if (form.loaderType === 'vanilla') {
      this.newServerLoaderVersions = [];
      form.loaderVersion = '';
      return;
    }
    this.newServerLoaderLoading = true;
    try {
      const reply = await this.api(this.loaderBuildsPath(form.loaderType, form.mcVersion));
      this.newServerLoaderVersions = reply.versions || [];
      form.loaderVersion = reply.recommended || this.newServerLoaderVersions[0] || '';
    } catch (error) {
      this.newServerLoaderVersions = [];
      this.newServerLoaderError = this.loaderBuildsError(form.loaderType, form.mcVersion, error);
    } finally {
      this.newServerLoaderLoading = false;
    }
  },

  async createNewServer() {
    const form = this.newServerForm;
    if (!String(form.name || '').trim()) return;  // the field is required
    try {
      await this.api('/api/instances', {
        method: 'POST',
        body: {
          name: form.name, mcVersion: form.mcVersion, loaderType: form.loaderType, loaderVersion: form.loaderVersion,
          javaArgs: this.buildJavaArgs(form), autoStart: form.autoStart,
        },
      });
      this.closeAddServerModal();
      this.newServerForm = this.initialNewServerForm();
      await this.loadInstances();
    } catch (error) {
      this.showAlert('failure', `Create failed: ${error.message}`);
    }
  },

  selectedCloneSource() {
    return this.instances.find((i) => i.id === this.cloneServerForm.sourceInstanceId) || null;
  },

  initCloneTab(source) {
    const chosen = source || this.selectedInstance || this.instances[0];
    if (!chosen) return;
    this.cloneServerForm.copyWorld = true;
    this.cloneServerForm.copyMods = true;
    this.takeCloneSource(chosen);
  },

  takeCloneSource(source) {
    const loader = source.modLoader || {};
    Object.assign(this.cloneServerForm, {
      sourceInstanceId: source.id,
      name: `${source.name || 'Server'} (Copy)`,
      loaderType: loader.type || 'fabric',
      loaderVersion: loader.version || '',
    });
    this.loadCloneLoaderVersions();
  },

  onCloneSourceChange() {
    const source = this.selectedCloneSource();
    if (source) this.takeCloneSource(source);
  },

  onCloneLoaderChange() {
    this.loadCloneLoaderVersions();
  },

  async loadCloneLoaderVersions() {
    const source = this.selectedCloneSource();
    const form = this.cloneServerForm;
    if (!source || form.loaderType === 'vanilla') {
      this.cloneLoaderVersions = [];
      return;
    }
    this.cloneLoaderLoading = true;
    try {
      const reply = await this.api(`/api/versions/loaders?mcVersion=${source.minecraftVersion}&loader=${form.loaderType}`);
      this.cloneLoaderVersions = reply.versions || [];
      if (this.cloneLoaderVersions.length && !this.cloneLoaderVersions.includes(form.loaderVersion)) {
        form.loaderVersion = this.cloneLoaderVersions[0];
      }
    } catch (error) {
      this.cloneLoaderVersions = [];
    } finally {
      this.cloneLoaderLoading = false;
    }
  },

  isCloneLoaderChanged() {
    const source = this.selectedCloneSource();
    const sourceLoader = (source && source.modLoader && source.modLoader.type) || 'vanilla';
    return (this.cloneServerForm.loaderType || 'fabric') !== sourceLoader;
  },

  async executeCloneServer() {
    const form = this.cloneServerForm;
    if (!this.selectedCloneSource() || !form.name.trim()) return;
    this.cloningServer = true;
    try {
      const reply = await this.api(`/api/instances/${form.sourceInstanceId}/clone`, {
        method: 'POST',
        body: { name: form.name.trim(), loaderType: form.loaderType, loaderVersion: form.loaderVersion, copyWorld: form.copyWorld, copyMods: form.copyMods },
      });
      this.closeAddServerModal();
      await this.loadInstances();
      const created = this.instances.find((i) => i.id === reply.id);
      if (created) this.selectInstance(created);
    } catch (error) {
      this.showAlert('failure', `Clone failed: ${error.message}`);
    } finally {
      this.cloningServer = false;
    }
  },

  // A start in progress, its installation included, keeps the card busy.
  isBooting(instance) {
    return !!instance.booting || !!instance.starting || !!instance.installing || (instance.running && !instance.booted) ||
      this.actionLoading[instance.id] !== undefined;
  },

  // What the operation holding the instance is called on its card; none when free.
  instanceOperationLabel(instance) {
    if (!instance) return null;
    // A backup asked for here holds the server before the panel's list says so.
    const operation = instance.operation || (this.workOn('backup', instance.id) ? 'backup' : null);
    if (!operation) return null;
    return OPERATION_LABELS[operation] || `${operation}…`;
  },

  // The sentence of the instance's last start when it failed before the game
  // ran (download, installation, a refusal): shown instead of any earlier
  // crash until another start begins.
  startFailure(instance) {
    if (!instance || !instance.startError || instance.running || this.isBooting(instance)) return null;
    return instance.startError;
  },

  instanceStatus(instance) {
    const operation = this.instanceOperationLabel(instance);
    if (operation) return { text: operation, dot: 'bg-sky-400 animate-pulse', color: 'text-sky-300' };
    if (this.isFallingAsleep(instance)) return { text: 'falling asleep...', dot: 'bg-amber-400 animate-pulse', color: 'text-amber-300' };
    if (this.isShuttingDown(instance)) return { text: 'shutting down...', dot: 'bg-rose-400 animate-pulse', color: 'text-rose-300' };
    if (instance.installing) return { text: 'installing...', dot: 'bg-sky-400 animate-pulse', color: 'text-sky-300' };
    if (this.isBooting(instance)) return { text: 'booting...', dot: 'bg-amber-400 animate-pulse', color: 'text-amber-300' };
    if (instance.running) return { text: `${instance.playerCount || 0} online`, dot: 'bg-green-400', color: 'text-green-300' };
    if (this.startFailure(instance)) return { text: 'start failed', dot: 'bg-rose-500', color: 'text-rose-300' };
    if (instance.wakeable) return { text: 'sleeping', dot: 'bg-amber-400', color: 'text-amber-300' };
    if (instance.crashed) return { text: 'crashed', dot: 'bg-rose-500', color: 'text-rose-300' };
    return { text: 'offline', dot: 'bg-slate-500', color: 'text-slate-400' };
  },

  // The card's ring: green only for a server that is up and free; an
  // operation holding it (a backup stops it meanwhile) pulses as its label does.
  statusRingClass(instance) {
    if (this.instanceOperationLabel(instance)) return 'ring-sky-400 animate-pulse';
    if (this.isBooting(instance) || this.isStopping(instance)) return 'ring-amber-400 animate-pulse';
    return instance.running ? 'ring-green-400' : 'ring-slate-500';
  },

  async startInstance(instance) {
    const target = instance || this.selectedInstance;
    if (!target || this.actionLoading[target.id] !== undefined) return;
    const failure = await this.runStart(target);
    if (!failure) return;
    if (failure.toLowerCase().includes('eula')) {
      this.openEulaDialog(target);
    } else {
      this.showAlert('failure', `Start failed: ${failure}`);
    }
  },

  // One start request with the instance marked busy and its card followed
  // while it runs; the failure's sentence, or nothing.
  async runStart(target) {
    this.actionLoading[target.id] = true;
    let follow = setTimeout(function next() {
      this.loadInstances();
      follow = setTimeout(next.bind(this), START_FOLLOW_MS);
    }.bind(this), START_FOLLOW_FIRST_MS);
    try {
      await this.api(`/api/instances/${target.id}/start`, { method: 'POST' });
      return null;
    } catch (error) {
      return error.message;
    } finally {
      clearTimeout(follow);
      // The card stays busy until the list tells how the start ended: the
      // view from before it would show the state the start replaced.
      await this.loadInstances();
      delete this.actionLoading[target.id];
    }
  },

  async stopInstance(instance) {
    const target = instance || this.selectedInstance;
    if (!target) return;
    this.actionLoading[target.id] = 'manual';
    try {
      await this.api(`/api/instances/${target.id}/stop`, { method: 'POST' });
    } catch (error) {
      this.showAlert('failure', `Stop failed: ${error.message}`);
    }
    delete this.actionLoading[target.id];
    await this.loadInstances();
  },

  async restartInstance(instance) {
    const target = instance || this.selectedInstance;
    if (!target) return;
    this.dismissModsRestartBanner(target.id);
    this.actionLoading[target.id] = 'manual';
    // The panel answers once the start has gone through or been refused.
    try {
      await this.api(`/api/instances/${target.id}/restart`, { method: 'POST' });
    } catch (error) {
      this.showAlert('failure', `Restart failed: ${error.message}`);
    } finally {
      delete this.actionLoading[target.id];
      this.loadInstances();
    }
  },

  // The EULA dialog for `instance`; `then`, when given, runs once it is
  // accepted in place of the plain start.
  openEulaDialog(instance, then = null) {
    this.eulaInstance = instance;
    this.eulaThen = then;
    this.showEulaModal = true;
  },

  // The acceptance and the start fail for different reasons, and each says its own.
  async acceptAndStart() {
    const target = this.eulaInstance;
    if (!target || this.actionLoading[target.id] !== undefined) return;
    try {
      await this.api(`/api/instances/${target.id}/eula`, { method: 'POST', body: { accepted: true } });
    } catch (error) {
      this.showAlert('failure', `Could not accept EULA: ${error.message}`);
      return;
    }
    const then = this.eulaThen;
    this.showEulaModal = false;
    this.eulaInstance = null;
    this.eulaThen = null;
    if (then) {
      then();
      return;
    }
    const failure = await this.runStart(target);
    if (failure) this.showAlert('failure', `Could not start: ${failure}`);
    await this.refreshSelectedInstance();
  },

  async confirmDeleteInstance() {
    const target = this.selectedInstance;
    if (!target) return;
    try {
      await this.api(`/api/instances/${target.id}`, { method: 'DELETE' });
      this.showDeleteModal = false;
      // A list asked for before the delete would bring the server back.
      this.dropListsInFlight();
      this.instances = this.instances.filter((i) => i.id !== target.id);
      this.dropSelection(target);
      this.showAlert('success', `Deleted "${target.name}".`);
    } catch (error) {
      this.showAlert('failure', `Delete failed: ${error.message}`);
    }
  },

  // The memory controls' view of a JVM argument text: heap sizes are read
  // with their unit, so -Xmx2048M is 2 GB.
  parseJavaArgs(text) {
    const result = { auto: false, gb: DEFAULT_HEAP_GB, extra: '' };
    const extra = [];
    for (const piece of String(text || '').split(/\s+/).filter(Boolean)) {
      const lower = piece.toLowerCase();
      if (lower.startsWith('-xmx')) {
        const match = /^(\d+(?:\.\d+)?)([kmgt]?)/.exec(lower.slice(4));
        if (match) {
          const gb = Number(match[1]) * (match[2] ? HEAP_UNIT_TO_GB[match[2]] : 1024 ** -3);
          if (Number.isFinite(gb) && gb > 0) result.gb = dravikHeapGb(gb);
        }
      } else if (lower.startsWith('-xms')) {
        // derived from the maximum
      } else if (lower.includes('maxrampercentage') || lower.includes('initialrampercentage')) {
        result.auto = true;
      } else {
        extra.push(piece);
      }
    }
    result.extra = extra.join(' ');
    return result;
  },

  buildJavaArgs(form) {
    const gb = dravikHeapGb(form.ramGB);
    const heap = form.ramAuto ? AUTO_HEAP_ARGS : `-Xms${Math.min(gb, 2)}G -Xmx${gb}G`;
    const extra = String(form.extraJvmArgs || '').trim();
    return extra ? `${heap} ${extra}` : heap;
  },

  // The address a player types: the host the page was reached under and the
  // instance's public port.
  directAddress(instance) {
    const port = instance && instance.externalMcPort > 0 ? instance.externalMcPort : DEFAULT_PUBLIC_PORT;
    return `${window.location.hostname || 'localhost'}:${port}`;
  },

  async copyServerIp(instance) {
    const text = this.directAddress(instance || this.selectedInstance);
    try {
      await navigator.clipboard.writeText(text);
      this.flagCopiedIp();
    } catch (error) {
      this.fallbackCopyText(text);
    }
  },

  flagCopiedIp() {
    this.copiedIp = true;
    setTimeout(() => {
      this.copiedIp = false;
    }, COPIED_MS);
  },

  // Copies through an invisible text area where the clipboard interface is
  // missing or refuses; `copied` runs after a copy (the address flag by default).
  fallbackCopyText(text, copied = () => this.flagCopiedIp()) {
    const area = document.createElement('textarea');
    area.value = text;
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    try {
      area.select();
      document.execCommand('copy');
      copied();
    } catch (error) {
      // Nothing more to try.
    }
    area.remove();
  },

  // Untouched memory controls keep the instance's own JVM arguments, so a
  // save never changes the heap by itself.
  settingsJavaArgs() {
    return this.settingsMemoryTouched ? this.buildJavaArgs(this.settingsForm) : this.settingsForm.javaArgs;
  },

  async saveInstanceSettings() {
    const form = this.settingsForm;
    const blankPort = form.externalPort === '' || form.externalPort === null || form.externalPort === undefined;
    const port = Number(form.externalPort);
    const minutes = Number(form.idleShutdownMinutes);
    this.settingsErrors = {};
    if (!blankPort && !(Number.isInteger(port) && port >= MIN_PORT && port <= MAX_PORT)) {
      this.settingsErrors = { externalPort: PORT_RANGE_MESSAGE };
      return;
    }
    try {
      const reply = await this.api(`/api/instances/${this.selectedInstance.id}`, {
        method: 'PATCH',
        body: {
          name: form.name, mcVersion: form.mcVersion, loaderType: form.loaderType, loaderVersion: form.loaderVersion,
          javaArgs: this.settingsJavaArgs(), externalPort: blankPort ? 0 : port,
          idleShutdownEnabled: form.idleShutdownEnabled, idleShutdownMinutes: Number.isFinite(minutes) && minutes ? minutes : DEFAULT_IDLE_MINUTES,
          autoStart: form.autoStart,
        },
      });
      this.showAlert('success', `Instance updated! ${reply.updatedCount || 0} mods auto-updated, ${reply.incompatibleCount || 0} flagged incompatible.`);
      await this.loadInstances();
      await this.loadMods();
    } catch (error) {
      this.showAlert('failure', `Update failed: ${error.message}`);
    }
  },

  settingsLoader() {
    return this.settingsForm.loaderType || (this.selectedInstance && this.selectedInstance.modLoader && this.selectedInstance.modLoader.type) || 'fabric';
  },

  // The builds for the form's version; an untouched build stays as it is.
  async loadSettingsLoaderVersions() {
    const loader = this.settingsLoader();
    if (!this.settingsForm.mcVersion || loader === 'vanilla') {
      this.settingsLoaderVersions = [];
      return;
    }
    await this.fetchSettingsBuilds(loader, false);
  },

  // A list that could not be fetched is not asked for again this session:
  // its sentence is shown again instead.
  async fetchSettingsBuilds(loader, pick) {
    const version = this.settingsForm.mcVersion;
    const key = `${loader}|${version}`;
    if (!this.loaderBuildsFailures) this.loaderBuildsFailures = new Map();
    if (this.loaderBuildsFailures.has(key)) {
      this.settingsLoaderVersions = [];
      this.settingsLoaderError = this.loaderBuildsFailures.get(key);
      return false;
    }
    this.settingsLoaderLoading = true;
    this.settingsLoaderError = '';
    // A list that comes back once the form shows another version or loader is not its list.
    const current = () => this.settingsForm.mcVersion === version && this.settingsLoader() === loader;
    try {
      const reply = await this.api(this.loaderBuildsPath(loader, version));
      if (!current()) return false;
      this.settingsLoaderVersions = reply.versions || [];
      if (pick) this.settingsForm.loaderVersion = reply.recommended || this.settingsLoaderVersions[0] || this.settingsForm.loaderVersion;
      return true;
    } catch (error) {
      const sentence = this.loaderBuildsError(loader, version, error);
      // A panel out of reach is no answer about the builds.
      if (!this.connectionLost) this.loaderBuildsFailures.set(key, sentence);
      if (!current()) return false;
      this.settingsLoaderVersions = [];
      this.settingsLoaderError = sentence;
      return false;
    } finally {
      this.settingsLoaderLoading = false;
    }
  },

  async onSettingsMinecraftVersionChange() {
    const loader = this.settingsLoader();
    if (!this.settingsForm.mcVersion || loader === 'vanilla') {
      this.settingsLoaderVersions = [];
      this.settingsForm.loaderVersion = '';
      return;
    }
    await this.fetchSettingsBuilds(loader, true);
  },

  async onSettingsLoaderTypeChange() {
    const loader = this.settingsForm.loaderType || 'fabric';
    if (!this.settingsForm.mcVersion || loader === 'vanilla') {
      this.settingsLoaderVersions = [];
      this.settingsForm.loaderVersion = '';
      return;
    }
    this.settingsForm.loaderVersion = '';
    await this.fetchSettingsBuilds(loader, true);
  },

  async loadAutostartStatus() {
    try {
      const reply = await this.api('/api/system/autostart');
      this.windowsAutostartEnabled = reply.enabled === true;
      this.windowsAutostartSupported = reply.supported !== false;
    } catch (error) {
      // Best-effort.
    }
  },

  async toggleWindowsAutostart() {
    if (this.windowsAutostartLoading) return;
    this.windowsAutostartLoading = true;
    try {
      const reply = await this.api('/api/system/autostart', { method: 'POST', body: { enabled: !this.windowsAutostartEnabled } });
      this.windowsAutostartEnabled = reply.enabled === true;
    } catch (error) {
      this.showAlert('failure', `Failed to update Windows startup settings: ${error.message}`);
    } finally {
      this.windowsAutostartLoading = false;
    }
  },
  // The server import wizard: upload and analysis, review, then commit.
  initialImportForm() {
    return {
      name: '', mcVersion: IMPORT_DEFAULT_VERSION, loaderType: 'fabric', loaderVersion: '',
      ramAuto: true, ramGB: DEFAULT_HEAP_GB, convertDimensions: true, externalPort: null, acceptNoServer: false,
    };
  },

  // An analysed archive with nothing of a server in it: no server.properties,
  // server jar, world or mods, and no loader or game version named by a pack.
  importFoundNoServer(report) {
    if (!report) return false;
    return !report.serverPropertiesFound && !report.serverJarFound && !report.world && !(report.mods || []).length &&
      (!report.detectedLoader || report.detectedLoader === 'vanilla') && !report.minecraftVersion;
  },

  // Such an archive goes on only once the user has said to import it anyway.
  importMayContinue() {
    return !!this.importReport && (!this.importFoundNoServer(this.importReport) || !!this.importForm.acceptNoServer);
  },

  resetImportState() {
    this.importStep = 1;
    this.importUploading = false;
    this.importUploadProgress = 0;
    this.importUploadLoadedText = '';
    this.importUploadTotalText = '';
    this.importUploadSpeed = '';
    this.importStatusMessage = '';
    this.importLogs = [];
    this.importError = '';
    this.importReport = null;
    this.importForm = this.initialImportForm();
  },

  openImportModal() {
    this.sidebarOpen = false;
    this.resetImportState();
    this.showImportServerModal = true;
    this.addImportLog('Ready. Select or drop a server .zip archive to begin.');
  },

  // The wizard, or the create dialog's import tab, which shares its upload.
  importViewOpen() {
    return this.showImportServerModal || (this.showAddServerModal && this.addServerTab === 'import');
  },

  toggleImportMode() {
    this.importMode = this.importMode === 'archive' ? 'discovery' : 'archive';
    if (this.importMode === 'discovery' && !this.modpackSearchResults.length) this.searchServerModpacks('');
  },

  async searchServerModpacks(text) {
    const query = text || this.modpackSearchQuery || '';
    this.modpackSearching = true;
    try {
      const parameters = new URLSearchParams({ query, type: 'modpack', origin: 'modrinth' });
      const reply = await this.api(`/api/mods/search?${parameters}`);
      this.modpackSearchResults = reply.hits || [];
      for (const hit of this.modpackSearchResults) this.loadModpackVersionOptions(hit);
    } catch (error) {
      console.warn('Modpack search failed:', error.message);
    } finally {
      this.modpackSearching = false;
    }
  },

  async loadModpackVersionOptions(hit) {
    const id = hit.projectId || hit.id;
    hit.versionsLoading = true;
    try {
      const reply = await this.api(`/api/mods/modrinth/versions?projectId=${encodeURIComponent(id)}`);
      hit.versionOptions = reply.versions || [];
      if (hit.versionOptions.length) this.selectedModpackVersions[id] = hit.versionOptions[0].id;
    } catch (error) {
      hit.versionOptions = [];
    } finally {
      hit.versionsLoading = false;
    }
  },

  async installModpackAsNewServer(hit) {
    const id = hit.projectId || hit.id;
    const options = hit.versionOptions || [];
    const chosen = options.find((v) => v.id === this.selectedModpackVersions[id]) || options[0] || null;
    const gameVersion = (chosen && (chosen.gameVersions || [])[0]) || IMPORT_DEFAULT_VERSION;
    const loader = ((chosen && chosen.loaders) || []).find((l) => ['fabric', 'neoforge', 'forge', 'quilt'].includes(String(l).toLowerCase())) || 'fabric';
    const name = hit.title || hit.name || 'New Modpack Server';
    this.modpackInstallingId = id;
    try {
      const created = await this.api('/api/instances', {
        method: 'POST', body: { name, mcVersion: gameVersion, loaderType: loader, loaderVersion: '', autoStart: false },
      });
      await this.api(`/api/instances/${created.id}/modpacks/install`, {
        method: 'POST', body: { projectId: id, versionId: chosen ? chosen.id : null },
      });
      this.closeAddServerModal();
      await this.loadInstances();
      const listed = this.instances.find((i) => i.id === created.id);
      if (listed) this.selectInstance(listed);
      this.showAlert('success', `Server "${name}" created and modpack installed successfully!`);
    } catch (error) {
      this.showAlert('failure', `Failed to create server from modpack: ${error.message}`);
    } finally {
      this.modpackInstallingId = '';
    }
  },

  addImportLog(message) {
    this.importLogs.push(`[${dravikTimeStamp(new Date())}] ${message}`);
    this.$nextTick(() => {
      const panel = document.getElementById('import-log-container');
      if (panel) panel.scrollTop = panel.scrollHeight;
    });
  },

  importLogClass(line) {
    if (line.includes('ERROR')) return 'text-rose-400 font-bold';
    if (line.includes('WARNING')) return 'text-amber-300';
    if (line.includes('complete') || line.includes('verified') || line.includes('Ready')) return 'text-cyan-300';
    return 'text-slate-400';
  },

  importLoaderBadgeClass(loader) {
    if (loader === 'neoforge') return 'bg-orange-900/60 text-orange-300';
    if (loader === 'forge') return 'bg-amber-900/60 text-amber-300';
    if (loader === 'quilt') return 'bg-purple-900/60 text-purple-300';
    return 'bg-cyan-900/60 text-cyan-300';
  },

  importLayoutBadge(report) {
    if (!report.world) return 'Fresh World';
    if (report.world.detectedLayout === 'unified_26') return 'Modern 26.x';
    if (report.world.detectedLayout === 'bukkit_split') return 'Paper/Bukkit';
    return 'Legacy 1.21';
  },

  handleImportDrop(event) {
    const list = (event.dataTransfer && event.dataTransfer.files) || (event.target && event.target.files);
    const file = list && list[0];
    if (file) this.handleZipFileSelect(file);
    if (event.target && 'value' in event.target) event.target.value = '';
  },

  importProgress(event, sample) {
    if (!event.lengthComputable) return;
    this.importUploadProgress = Math.round((event.loaded / event.total) * 100);
    this.importUploadLoadedText = this.formatFileSize(event.loaded);
    this.importUploadTotalText = this.formatFileSize(event.total);
    const now = Date.now();
    if (now - sample.at >= IMPORT_SPEED_SAMPLE_MS) {
      const perSecond = (event.loaded - sample.loaded) / ((now - sample.at) / 1000);
      this.importUploadSpeed = `${this.formatFileSize(perSecond)}/s`;
      sample.at = now;
      sample.loaded = event.loaded;
    }
    if (this.importUploadProgress === 100) {
      this.importStatusMessage = 'Upload complete! Decompressing & inspecting world NBT on server...';
      this.addImportLog('100% Uploaded. Server is unpacking archive and analyzing level.dat & mods...');
    }
  },

  async handleZipFileSelect(file) {
    const lower = file.name.toLowerCase();
    if (!lower.endsWith('.zip') && !lower.endsWith('.mrpack')) {
      this.importError = 'Please select a valid Minecraft server .zip or .mrpack archive';
      this.addImportLog('ERROR: Selected file is not a .zip or .mrpack archive');
      return;
    }
    // An analysis left staged ("← Back", then another file) is discarded as ✕ would.
    if (this.importReport) {
      this.discardImport(this.importReport.importId);
      this.importReport = null;
    }
    if (!this.importForm.name) this.importForm.name = dravikImportNameFromFile(file.name);
    const size = this.formatFileSize(file.size);
    this.importError = '';
    this.importUploading = true;
    this.importUploadProgress = 0;
    this.importUploadLoadedText = '0 MB';
    this.importUploadTotalText = size;
    this.importUploadSpeed = '0 MB/s';
    this.importStatusMessage = 'Uploading archive to server staging...';
    this.addImportLog(`Selected archive: "${file.name}" (${size})`);
    this.addImportLog('Initiating streaming upload to /api/instances/import/analyze...');
    // A reply to an upload the user has since left (closed, or replaced by a
    // newer one) is not shown; its staged files are discarded at once.
    this.importUploadSeq = (this.importUploadSeq || 0) + 1;
    const seq = this.importUploadSeq;
    const current = () => seq === this.importUploadSeq && this.importViewOpen();
    const sample = { at: Date.now(), loaded: 0 };
    try {
      const reply = await this.uploadForm('/api/instances/import/analyze', this.fileForm(file), (event) => {
        if (current()) this.importProgress(event, sample);
      });
      if (!reply.ok) {
        throw new Error(reply.message);
      }
      if (!reply.json) throw new Error('Invalid response from server');
      if (!current()) {
        this.discardImport(reply.json.importId);
        return;
      }
      this.acceptImportReport(reply.json);
    } catch (error) {
      if (!current()) return;
      this.importError = error.message || 'Import analysis failed';
      this.addImportLog(`ERROR: ${this.importError}`);
    } finally {
      if (seq === this.importUploadSeq) this.importUploading = false;
    }
  },

  acceptImportReport(report) {
    this.importReport = report;
    const form = this.importForm;
    form.name = report.suggestedName || IMPORT_DEFAULT_NAME;
    if (report.minecraftVersion) form.mcVersion = report.minecraftVersion;
    form.loaderType = !report.detectedLoader || report.detectedLoader === 'vanilla' ? 'fabric' : report.detectedLoader;
    if (report.detectedLoaderVersion) form.loaderVersion = report.detectedLoaderVersion;
    form.convertDimensions = !!report.bukkitDimensionsDetected;
    form.acceptNoServer = false;
    const world = report.world;
    const worldText = world
      ? `World "${(world.levelDat && world.levelDat.levelName) || world.folderName}" (${world.totalChunks} chunks, ${world.playerCount} players)`
      : 'No existing world found';
    this.addImportLog(`Inspection complete: ${worldText}, ${(report.mods || []).length} mods indexed.`);
    if (this.importFoundNoServer(report)) this.addImportLog(`WARNING: ${IMPORT_NO_SERVER_TEXT}`);
    if (report.bukkitDimensionsDetected) {
      this.addImportLog('Bukkit/Paper multi-folder dimension layout detected (world_nether, world_the_end).');
    }
    if (report.downgradeWarning) this.addImportLog(`WARNING: ${report.downgradeWarning}`);
    else this.addImportLog(`Target version compatibility verified (${report.minecraftVersion || IMPORT_DEFAULT_VERSION}).`);
    this.importStep = 2;
  },

  discardImport(importId) {
    if (!importId) return;
    this.api(`/api/instances/import/${encodeURIComponent(importId)}`, { method: 'DELETE' }).catch(() => {});
  },

  async commitServerImport() {
    const report = this.importReport;
    if (!report || !this.importMayContinue()) return;
    const form = this.importForm;
    this.importUploading = true;
    this.importError = '';
    this.addImportLog(`Assembling server instance "${form.name}" (${form.loaderType} ${form.mcVersion})...`);
    try {
      const port = form.externalPort === null || form.externalPort === '' ? null : Number.parseInt(String(form.externalPort), 10);
      const created = await this.api('/api/instances/import/commit', {
        method: 'POST',
        body: {
          importId: report.importId, name: form.name, mcVersion: form.mcVersion, loaderType: form.loaderType,
          loaderVersion: form.loaderVersion, javaArgs: this.buildJavaArgs(form),
          externalPort: Number.isNaN(port) ? null : port, convertDimensions: form.convertDimensions,
        },
      });
      this.addImportLog(`Instance created successfully (ID: ${created.id}).`);
      this.showImportServerModal = false;
      this.importReport = null;
      await this.loadInstances();
      const listed = this.instances.find((i) => i.id === created.id);
      if (listed) this.selectInstance(listed);
    } catch (error) {
      this.importError = `Import commit failed: ${error.message}`;
      this.addImportLog(`ERROR: ${this.importError}`);
    } finally {
      this.importUploading = false;
    }
  },

  cancelServerImport() {
    if (this.importReport && this.importReport.importId) this.discardImport(this.importReport.importId);
    this.showImportServerModal = false;
    this.importReport = null;
    this.importStep = 1;
    this.importError = '';
    this.importLogs = [];
  },
};
