// The server import wizard (and the create dialog's import tab): an archive
// uploaded and analysed, reviewed, then committed as a new server; and a
// modpack found on Modrinth made into a new server.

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

window.Dravik.serverImport = {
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

  // A server made from this modpack hit is on its way.
  modpackServerOnItsWay(hit) {
    return this.workOn(`modpack-server:${hit.projectId || hit.id}`);
  },

  async installModpackAsNewServer(hit) {
    const id = hit.projectId || hit.id;
    const options = hit.versionOptions || [];
    const chosen = options.find((v) => v.id === this.selectedModpackVersions[id]) || options[0] || null;
    const gameVersion = (chosen && (chosen.gameVersions || [])[0]) || IMPORT_DEFAULT_VERSION;
    const loader = ((chosen && chosen.loaders) || []).find((l) => ['fabric', 'neoforge', 'forge', 'quilt'].includes(String(l).toLowerCase())) || 'fabric';
    const name = hit.title || hit.name || 'New Modpack Server';
    await this.sendOnce(`modpack-server:${id}`, null, async () => {
      const askedAt = this.screenTurns;
      try {
        const created = await this.api('/api/instances', {
          method: 'POST', body: { name, mcVersion: gameVersion, loaderType: loader, loaderVersion: '', autoStart: false },
        });
        await this.api(`/api/instances/${created.id}/modpacks/install`, {
          method: 'POST', body: { projectId: id, versionId: chosen ? chosen.id : null },
        });
        await this.takeMadeServer(created.id, askedAt, {
          name, leaveAsker: () => this.closeAddServerModal(), done: `Server "${name}" created and modpack installed successfully!`,
        });
      } catch (error) {
        this.showAlert('failure', `Failed to create server from modpack: ${error.message}`);
      }
    });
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

  // A vanilla server is made a Fabric one (acceptImportReport): the create
  // dialog's tab, which offers no choice of loader, says so.
  importVanillaSetUpWithFabric(report) {
    return !!report && report.detectedLoader === 'vanilla' && this.importForm.loaderType === 'fabric';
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

  commitServerImport() {
    const report = this.importReport;
    if (!report || !this.importMayContinue()) return undefined;
    return this.sendOnce('import-commit', null, () => this.sendImportCommit(report));
  },

  // The wizard, or the create dialog's tab, that asked stays open on a
  // failure; left meanwhile, the failure is said in an alert and the staged
  // upload discarded.
  async sendImportCommit(report) {
    const form = this.importForm;
    const askedAt = this.screenTurns;
    // An upload picked since has the busy mark from then on.
    const upload = this.importUploadSeq;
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
      if (this.importReport === report) this.importReport = null;
      // Started from the create dialog's tab, that dialog stays open.
      await this.takeMadeServer(created.id, askedAt, { name: form.name, leaveAsker: () => { this.showImportServerModal = false; } });
    } catch (error) {
      const failure = `Import commit failed: ${error.message}`;
      if (this.screenTurns === askedAt) {
        this.importError = failure;
        this.addImportLog(`ERROR: ${failure}`);
      } else {
        this.showAlert('failure', failure);
        this.discardImport(report.importId);
        if (this.importReport === report) this.importReport = null;
      }
    } finally {
      if (upload === this.importUploadSeq) this.importUploading = false;
    }
  },

  // A staged upload being committed is left to its commit.
  cancelServerImport() {
    const report = this.importReport;
    if (report && report.importId && !this.workOn('import-commit')) this.discardImport(report.importId);
    this.screenTurns += 1;
    this.showImportServerModal = false;
    this.importReport = null;
    this.importStep = 1;
    this.importError = '';
    this.importLogs = [];
  },
};

window.Dravik.computed = window.Dravik.computed || {};
// The project id of a modpack being made into a server, or empty: read from
// the shared mark of sendOnce.
window.Dravik.computed.modpackInstallingId = function modpackInstallingId() {
  const prefix = 'modpack-server:';
  const key = Object.keys(this.instanceWork || {}).find((k) => k.startsWith(prefix));
  return key ? key.slice(prefix.length, key.lastIndexOf('|')) : '';
};
