// Creates the one application: every feature module's functions merged into
// its methods, all sharing one state object.
(function () {
  'use strict';

  const MODULE_ORDER = [
    'core', 'auth', 'instances', 'settings', 'mods', 'packs', 'players', 'backups', 'files', 'branding', 'console',
  ];

  function mergedMethods() {
    const methods = {};
    for (const key of MODULE_ORDER) {
      const module = (window.Dravik || {})[key] || {};
      for (const [name, value] of Object.entries(module)) {
        if (typeof value === 'function') methods[name] = value;
      }
    }
    return methods;
  }

  function initialState() {
    return {
      // Shell
      authenticated: false,
      sessionRestoring: true,
      jwtToken: '',
      instances: [],
      selectedInstance: null,
      activeTab: 'mods',
      pollTimer: null,
      idleTicker: null,
      pollInFlight: false,
      // No answer from the panel at the last request or console connection.
      connectionLost: false,
      // The sidebar shown over the page on narrow screens.
      sidebarOpen: false,
      // Login and profile
      loginForm: { username: 'admin', password: '', totpCode: '' },
      loginNeedsCode: false,
      currentUser: { username: 'admin', icon: 'emerald' },
      showProfileModal: false,
      profileForm: { username: 'admin', currentPassword: '', newPassword: '' },
      // Instances
      actionLoading: {},
      copiedIp: false,
      showAddServerModal: false,
      addServerTab: 'scratch',
      newServerForm: window.Dravik.instances.initialNewServerForm(),
      newServerLoaderVersions: [],
      newServerLoaderLoading: false,
      cloneServerForm: { sourceInstanceId: '', name: '', loaderType: 'fabric', loaderVersion: '', copyWorld: true, copyMods: true },
      cloneLoaderVersions: [],
      cloneLoaderLoading: false,
      cloningServer: false,
      minecraftVersions: [],
      minecraftVersionsLoading: false,
      minecraftVersionsError: '',
      newServerLoaderError: '',
      showEulaModal: false,
      eulaInstance: null,
      showDeleteModal: false,
      // Settings
      settingsForm: {
        name: '', mcVersion: '', loaderVersion: '', javaArgs: '', externalPort: null, ramAuto: false, ramGB: 4,
        extraJvmArgs: '', idleShutdownEnabled: false, idleShutdownMinutes: 5, autoStart: false,
      },
      settingsMemoryTouched: false,
      settingsLoaderVersions: [],
      settingsLoaderLoading: false,
      settingsLoaderError: '',
      // Field key to the sentence shown under it when a check before sending fails.
      settingsErrors: {},
      propertyErrors: {},
      showSettingsMcVersionDropdown: false,
      showSettingsLoaderDropdown: false,
      serverProps: {},
      savedServerProps: {},
      // Statistics
      systemStats: {},
      statsSelectedInstanceId: null,
      showStatsDropdown: false,
      serverCurrentVersion: DRAVIK_FALLBACK_VERSION,
      serverUpdateChecking: false,
      serverUpdateApplying: false,
      serverUpdateAvailable: false,
      serverUpdateManifest: null,
      serverUpdateStatus: '',
      serverUpdateError: '',
      windowsAutostartEnabled: false,
      windowsAutostartSupported: true,
      windowsAutostartLoading: false,
      // Console
      consoleLines: [],
      command: '',
      consoleWs: null,
      currentConsoleInstanceId: null,
      autoScroll: true,
      consoleFilters: { info: true, warnings: true, errors: true },
      commandNotice: '',
      consoleReconnectTimer: null,
      consoleReconnectDelay: 0,
      // Mods
      searchQuery: '',
      searchType: 'mod',
      searchProvider: 'modrinth',
      searchAllVersions: false,
      searching: false,
      searchSeq: 0,
      searchResults: [],
      installingMods: {},
      curseforgeDropModal: { open: false, countdown: 3, countdownInterval: null, timer: null },
      isDraggingMod: false,
      isDraggingServerMod: false,
      serverModUpload: { uploading: false, successMessage: '', error: '' },
      installedMods: [],
      // The instance whose list installedMods holds.
      installedModsInstanceId: null,
      selectedMods: {},
      modsRestartNeeded: false,
      // Packs
      selectedShaders: {},
      selectedResourcePacks: {},
      shaderpacks: [],
      resourcepacks: [],
      shaderSearchQuery: '',
      texturePackSearchQuery: '',
      shaderSearchProvider: 'modrinth',
      texturePackSearchProvider: 'modrinth',
      shaderSearchAllVersions: false,
      texturePackSearchAllVersions: false,
      shaderSearching: false,
      texturePackSearching: false,
      shaderSearchSeq: 0,
      texturePackSearchSeq: 0,
      shaderSearchResults: [],
      texturePackSearchResults: [],
      installingPacks: {},
      serverResourcePack: null,
      serverResourcePacks: [],
      serverPackLoading: false,
      serverPackUploading: false,
    };
  }

  const app = Vue.createApp({
    render: window.DravikRender,
    data: initialState,
    methods: mergedMethods(),
    computed: window.Dravik.computed,
    watch: {
      activeTab(tab) {
        this.onTabEntered(tab);
      },
    },
    created() {
      document.addEventListener('keydown', (event) => this.onGlobalKey(event));
      this.restoreSession();
    },
  });
  app.mount('#app');
})();
