// The instance settings form (name, version and loader build, memory,
// public port, idle shutdown, start with the panel), the memory controls
// the create and import forms share, and starting the panel with the host.

const AUTO_HEAP_ARGS = '-XX:InitialRAMPercentage=25.0 -XX:MaxRAMPercentage=75.0';
const DEFAULT_HEAP_GB = 4;
const MAX_HEAP_GB = 64;
const DEFAULT_IDLE_MINUTES = 5;
const MIN_PORT = 1;
const MAX_PORT = 65535;
const PORT_RANGE_MESSAGE = 'Server Port must be a whole number from 1 to 65535.';
// A heap size's unit letter as a power of 1024 below a gigabyte.
const HEAP_UNIT_TO_GB = { k: 1024 ** -2, m: 1024 ** -1, g: 1, t: 1024 };

window.Dravik = window.Dravik || {};

function dravikHeapGb(value) {
  const number = Number(value);
  if (!Number.isFinite(number)) return DEFAULT_HEAP_GB;
  return Math.min(MAX_HEAP_GB, Math.max(1, Math.round(number)));
}

window.Dravik.instanceSettings = {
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
    const instance = this.selectedInstance;
    const body = {
      name: form.name, mcVersion: form.mcVersion, loaderType: form.loaderType, loaderVersion: form.loaderVersion,
      javaArgs: this.settingsJavaArgs(), externalPort: blankPort ? 0 : port,
      idleShutdownEnabled: form.idleShutdownEnabled, idleShutdownMinutes: Number.isFinite(minutes) && minutes ? minutes : DEFAULT_IDLE_MINUTES,
      autoStart: form.autoStart,
    };
    await this.sendOnce('settings', instance.id, async () => {
      try {
        const reply = await this.api(`/api/instances/${instance.id}`, { method: 'PATCH', body });
        this.showAlertAbout(instance, 'success', `Instance updated! ${reply.updatedCount || 0} mods auto-updated, ${reply.incompatibleCount || 0} flagged incompatible.`);
        await this.loadInstances();
        await this.loadMods();
      } catch (error) {
        this.showAlertAbout(instance, 'failure', `Update failed: ${error.message}`);
      }
    });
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

  toggleWindowsAutostart() {
    return this.sendOnce('autostart', null, async () => {
      try {
        const reply = await this.api('/api/system/autostart', { method: 'POST', body: { enabled: !this.windowsAutostartEnabled } });
        this.windowsAutostartEnabled = reply.enabled === true;
      } catch (error) {
        this.showAlert('failure', `Failed to update Windows startup settings: ${error.message}`);
      }
    });
  },
};

window.Dravik.computed = window.Dravik.computed || {};
// A start-on-boot toggle is on its way (the shared mark of sendOnce).
window.Dravik.computed.windowsAutostartLoading = function windowsAutostartLoading() {
  return this.workOn('autostart');
};
