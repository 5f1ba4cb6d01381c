// Creates the one application: every feature module's functions merged into
// its methods, all sharing one state object.
(function () {
  'use strict';

  const MODULE_ORDER = [
    'core', 'auth', 'instances', 'serverCreate', 'lifecycle', 'instanceSettings', 'serverImport', 'settings', 'mods', 'packs',
    'players', 'backups', 'files', 'branding', 'console', 'preview',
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
      // Work under way on a server, by what it is and the server's id, and
      // the panel's own without an id (see workOn and sendOnce).
      instanceWork: {},
      // The user's turns to something else: a server selected, the dialog
      // that asked for a new server closed (see takeMadeServer).
      screenTurns: 0,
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
      newServerForm: window.Dravik.serverCreate.initialNewServerForm(),
      newServerLoaderVersions: [],
      newServerLoaderLoading: false,
      cloneServerForm: { sourceInstanceId: '', name: '', loaderType: 'fabric', loaderVersion: '', copyWorld: true, copyMods: true },
      cloneLoaderVersions: [],
      cloneLoaderLoading: false,
      minecraftVersions: [],
      minecraftVersionsLoading: false,
      minecraftVersionsError: '',
      // The panel refused the list once: it is not asked again this session.
      minecraftVersionsRefused: false,
      newServerLoaderError: '',
      showEulaModal: false,
      eulaInstance: null,
      // What "Accept & Start" does instead of a plain start (the world tab's boot).
      eulaThen: null,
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
      // Why the selected server's properties could not be read, shown over its form.
      propertiesReadError: '',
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
      // The host's disk for the sidebar's meter: { total, free } in bytes.
      hostStorage: null,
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
      // Crash panel
      crashAnalysis: null,
      // The instance the analysis belongs to: it is never shown for another.
      crashAnalysisInstanceId: null,
      crashAnalysisLoading: false,
      crashMarkerPending: false,
      crashFixApplying: false,
      crashFixSuccess: '',
      crashFixError: '',
      showCrashModal: false,
      showSanitizedLog: false,
      copiedSanitizedLog: false,
      // Mods
      searchQuery: '',
      searchType: 'mod',
      searchProvider: 'modrinth',
      searchAllVersions: false,
      searching: false,
      searchSeq: 0,
      searchResults: [],
      curseforgeDropModal: { open: false, countdown: 3, countdownInterval: null, timer: null },
      isDraggingMod: false,
      isDraggingServerMod: false,
      // Instance id to the result lines of its last server-mod upload.
      serverModResults: {},
      installedMods: [],
      // The instance whose list installedMods holds.
      installedModsInstanceId: null,
      selectedMods: {},
      // Instance id to true while its mod changes wait for a restart.
      modsRestartNeeded: {},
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
      serverResourcePack: null,
      serverResourcePacks: [],
      // File manager
      fileManager: {
        files: [], currentPath: '', breadcrumbs: [{ name: 'server', path: '' }], loading: false, error: '', searchQuery: '',
        sortColumn: 'name', sortDirection: 'asc', isDragging: false, pathCopied: false, instanceId: null,
      },
      fileClipboard: null,
      // The question asked before a paste, upload or rename replaces a name,
      // about one server's folder (its id and name, and the folder's path).
      fileConflict: { open: false, name: '', canReplace: true, resolve: null, serverId: null, serverName: '', folder: '' },
      createFileModal: { open: false, isDir: false, name: '', error: '' },
      renameModal: { open: false, file: null, newName: '', error: '' },
      editorModal: {
        open: false, path: '', name: '', content: '', originalContent: '', size: 0, loading: false, saving: false,
        saveSuccess: false, error: '', isMaximized: false, canSyncConfig: false, isSyncedConfig: false, instanceId: null, instanceName: '',
        // The file's text never arrived: nothing shown may be saved over it.
        readFailed: false,
      },
      fileContextMenu: { open: false, x: 0, y: 0, file: null },
      // Players
      whitelistEnabled: false,
      whitelistPlayers: [],
      opPlayers: [],
      bannedPlayers: [],
      // Why a list shows nothing when its file could not be read, by list.
      playerListErrors: {},
      playerHistory: [],
      playersLoading: false,
      playersLoaded: false,
      playerForms: { whitelist: '', op: '' },
      banForm: { name: '', reason: '' },
      // Backups
      backupForm: { frequency: 'off', time: '02:00', retention: 10 },
      backupsList: [],
      selectedLogBackup: null,
      // Server import wizard
      showImportServerModal: false,
      importStep: 1,
      importUploading: false,
      importUploadProgress: 0,
      importUploadLoadedText: '',
      importUploadTotalText: '',
      importUploadSpeed: '',
      importStatusMessage: '',
      importLogs: [],
      importError: '',
      importReport: null,
      importForm: window.Dravik.serverImport.initialImportForm(),
      importMode: 'archive',
      modpackSearchQuery: '',
      modpackSearchResults: [],
      modpackSearching: false,
      selectedModpackVersions: {},
      // Numbers uploads, so a reply to one the user has left is told apart.
      importUploadSeq: 0,
      // World map: the screen around the map...
      previewSeedInput: '',
      previewRadiusChunks: 24,
      previewTerrainMods: [],
      selectedTerrainMods: [],
      previewResult: null,
      previewLoading: false,
      previewStage: '',
      warmWorkerReady: false,
      mapStudioActive: false,
      warmWorkerBooting: false,
      previewBooting: false,
      // The sentence of the last boot for exploration that failed.
      worldBootError: '',
      // The sentence of the last request the panel refused on the world tab.
      worldMapError: '',
      showSeedWarningModal: false,
      pendingChunksToGenerate: null,
      // ...and its canvas: the camera, the tools, and the tile and chunk
      // stores the template watches (standby ends with the first tile image).
      previewCenterX: 0,
      previewCenterZ: 0,
      previewZoom: 1.0,
      previewShowGrid: true,
      previewHoverX: 0,
      previewHoverZ: 0,
      previewHoverRx: 0,
      previewHoverRz: 0,
      mapTool: 'pan',
      brushSize: 1,
      mapTileCache: new Map(),
      mapPendingTiles: new Set(),
      mapGeneratingTiles: new Set(),
      activePaintedChunks: new Map(),
      loadingChunks: new Map(),
      mapForceTileRefresh: false,
      mapVelocityX: 0,
      mapVelocityZ: 0,
      mapIsDragging: false,
      isPaintingStroke: false,
      isSpacePressed: false,
      // Branding
      branding: { hasIcon: false, hasBanner: false, bannerIsAnimated: false, iconUrl: null, bannerUrl: null },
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
      'selectedInstance.running'(running) {
        this.onSelectedRunningChanged(running);
      },
    },
    created() {
      document.addEventListener('keydown', (event) => this.onGlobalKey(event));
      this.restoreSession();
    },
  });
  app.mount('#app');
})();
