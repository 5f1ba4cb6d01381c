// The instance list and its cards: loading it, the selection and what a
// change of selection leaves behind, each card's status, and the address
// a player types.

const DEFAULT_PUBLIC_PORT = 25565;
const COPIED_MS = 2000;
// The card's words for the long operation holding an instance (the view's
// `operation`); start, stop and restart wait until it ends.
const OPERATION_LABELS = {
  backup: 'backing up…', restore: 'restoring…', clone: 'cloning…', 'world generation': 'generating world…',
  'crash fix': 'applying fix…', deletion: 'deleting…',
};

window.Dravik = window.Dravik || {};

// The sidebar's order: by name as people read it, then by id.
function dravikByName(a, b) {
  return String(a.name || '').localeCompare(String(b.name || ''), undefined, { sensitivity: 'base', numeric: true })
    || String(a.id).localeCompare(String(b.id));
}

window.Dravik.instances = {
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
      if (selected && listed(selected.id)) {
        Object.assign(selected, listed(selected.id));
      } else if (selected) {
        // A delete sent from this page is on its way: its answer says so
        // and moves the selection on.
        if (this.workOn('delete', selected.id)) return;
        this.dropSelection(selected);
        this.showAlert('info', `The server "${selected.name}" was deleted in another session.`);
      } else if (this.instances.length) {
        // Shown by itself, not a turn of the user's: a server made here
        // whose answer is still on its way is shown as the user waits for it.
        this.selectInstance(this.instances[0], { turn: false });
      }
    } catch (error) {
      // The next poll tries again.
    }
  },

  // Lists asked for until now are older than what is about to be shown.
  dropListsInFlight() {
    this.instancesShown = this.instancesAsked || 0;
  },

  // A server is gone (deleted here or elsewhere): nothing more is asked of
  // it and no dialog about it stays open. When it is still the one selected
  // the selection moves on to the first server listed, on the tab shown, or
  // to none; a delete answered after the user turned to another server
  // leaves that one, and what was typed there, alone.
  dropSelection(gone) {
    const wasSelected = !!this.selectedInstance && this.selectedInstance.id === gone.id;
    if (wasSelected) {
      this.selectedInstance = null;
      // Its delete confirmation would delete the next server shown.
      this.showDeleteModal = false;
    }
    this.callIfPresent('forgetWorldMapInstance', gone.id);
    if (this.statsSelectedInstanceId === gone.id) this.statsSelectedInstanceId = null;
    if (this.currentConsoleInstanceId === gone.id) this.connectConsole();
    if (this.eulaInstance && this.eulaInstance.id === gone.id) {
      Object.assign(this, { showEulaModal: false, eulaInstance: null, eulaThen: null });
    }
    if (this.editorModal.open && this.editorModal.instanceId === gone.id) this.editorModal.open = false;
    if (!wasSelected) return;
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
      installedMods: [], installedModsInstanceId: null, selectedMods: {}, whitelistPlayers: [], opPlayers: [], bannedPlayers: [], playerListErrors: {},
      playerHistory: [], playersLoaded: false, whitelistEnabled: false, serverProps: {}, savedServerProps: {}, propertiesReadError: '', backupsList: [],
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
  // the statistics view stays shown. `turn`: false when the first server
  // listed is shown because none was (screenTurns counts the user's turns).
  selectInstance(instance, { stayOnTab = false, turn = true } = {}) {
    const changed = !this.selectedInstance || this.selectedInstance.id !== instance.id;
    if (turn) this.screenTurns += 1;
    this.selectedInstance = instance;
    // The server shown selected again (its card clicked, the phone's menu
    // closed by it) keeps what was typed in its forms.
    if (changed) {
      this.leaveInstanceScreens();
      this.fillSettingsForm(instance);
      this.fillBackupForm(instance);
    }
    this.sidebarOpen = false;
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

  // A server just made here (created, cloned, imported) is shown next while
  // the user still waits for it: no turn (screenTurns) since `askedAt`, the
  // count when it was asked for. Then `leaveAsker` closes the dialog that
  // asked, and `done` (when given) is said. Once the user has turned to
  // something else, that stays as it is, with whatever was typed there: the
  // list takes the new server and an alert names it.
  async takeMadeServer(id, askedAt, { name, leaveAsker = () => {}, done = '' }) {
    const waiting = this.screenTurns === askedAt;
    if (waiting) leaveAsker();
    const turn = this.screenTurns;
    await this.loadInstances();
    const made = this.instances.find((i) => i.id === id);
    if (made && waiting && this.screenTurns === turn) this.selectInstance(made);
    if (made && this.selectedInstance && this.selectedInstance.id === id) {
      if (done) this.showAlert('success', done);
      return;
    }
    const told = done || `Server "${(made && made.name) || name}" is ready.`;
    this.showAlert('success', `${told} Select it in the server list to open it.`);
  },

  async refreshSelectedInstance() {
    if (!this.selectedInstance) return;
    try {
      Object.assign(this.selectedInstance, await this.api(`/api/instances/${this.selectedInstance.id}`));
    } catch (error) {
      // Deleted meanwhile: the next list load tells.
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
};
