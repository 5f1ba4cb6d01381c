// The mods screen: platform search and installs, the CurseForge hand-off
// dialog (shared with the packs screen), server-only uploads, and the
// installed mods list.

const MODRINTH_SITE = 'https://modrinth.com';
const CURSEFORGE_SITE = 'https://www.curseforge.com';
const HANDOFF_COUNTDOWN = 3;
const HANDOFF_TICK_MS = 1000;
const HANDOFF_CLOSE_MS = 3000;
const SERVER_CUSTOM_ORIGIN = 'server_custom';

window.Dravik = window.Dravik || {};

// Platform data decides these addresses, so only the expected schemes pass:
// an image must be https (the page's policy refuses others anyway), a link
// http or https (never javascript: or data:).
function dravikUrlWithScheme(value, schemes) {
  if (typeof value !== 'string' || !value) return '';
  try {
    return schemes.includes(new URL(value).protocol) ? value : '';
  } catch (error) {
    return '';
  }
}

// Keeps the ticks of names still listed, so a reload never drops them.
function dravikKeptTicks(ticks, rows) {
  const listed = new Set(rows.map((row) => row.filename));
  const kept = {};
  for (const [name, ticked] of Object.entries(ticks || {})) {
    if (ticked && listed.has(name)) kept[name] = true;
  }
  return kept;
}

function dravikTickedNames(ticks) {
  return Object.keys(ticks || {}).filter((name) => ticks[name]);
}

function dravikProjectId(hit) {
  return hit.projectId || hit.id;
}

function dravikOptionValue(option) {
  return option.id || option.fileId;
}

window.Dravik.mods = {
  safeImageUrl(value) {
    return dravikUrlWithScheme(value, ['https:']);
  },

  safeLinkUrl(value) {
    return dravikUrlWithScheme(value, ['http:', 'https:']);
  },

  keptTicks(ticks, rows) {
    return dravikKeptTicks(ticks, rows);
  },

  tickedNames(ticks) {
    return dravikTickedNames(ticks);
  },

  projectIdOf(hit) {
    return dravikProjectId(hit);
  },

  optionValue(option) {
    return dravikOptionValue(option);
  },

  optionLabel(option) {
    return option.versionNumber || option.displayName || option.name;
  },

  modsBase() {
    return `/api/instances/${this.selectedInstance.id}/mods`;
  },

  instanceLoader() {
    const loader = (this.selectedInstance && this.selectedInstance.modLoader && this.selectedInstance.modLoader.type) || '';
    return loader === 'vanilla' ? '' : loader;
  },

  instanceGameVersion() {
    return (this.selectedInstance && this.selectedInstance.minecraftVersion) || '';
  },

  providerLabel(provider) {
    return provider === 'curseforge' ? 'CurseForge' : 'Modrinth';
  },

  modSearchPlaceholder() {
    return `Search ${this.providerLabel(this.searchProvider)} ${this.searchType === 'modpack' ? 'modpacks' : 'mods'}...`;
  },

  isCurseforgeHit(hit, provider) {
    return provider === 'curseforge' || hit.origin === 'curseforge';
  },

  hitProjectPage(hit) {
    const page = hit.projectUrl || hit.websiteUrl || `${MODRINTH_SITE}/project/${hit.slug || dravikProjectId(hit)}`;
    return this.safeLinkUrl(page);
  },

  setSearchProvider(provider) {
    this.searchProvider = provider;
    this.rerunModSearch();
  },

  setSearchType(type) {
    this.searchType = type;
    this.rerunModSearch();
  },

  rerunModSearch() {
    if (!this.searchQuery.trim()) {
      this.forgetModSearch();
      return;
    }
    this.searchMods();
  },

  // Hits found for one server's game version and loader; a search still on
  // its way is dropped with them.
  forgetModSearch() {
    this.searchSeq += 1;
    this.searching = false;
    this.searchResults = [];
  },

  async searchMods() {
    if (!this.selectedInstance || !this.searchQuery.trim()) return;
    const seq = this.searchSeq + 1;
    this.searchSeq = seq;
    this.searching = true;
    const query = new URLSearchParams({
      query: this.searchQuery,
      mcVersion: this.searchAllVersions ? '' : this.instanceGameVersion(),
      loader: this.instanceLoader(),
      type: this.searchType,
      origin: this.searchProvider,
    });
    const provider = this.searchProvider;
    const type = this.searchType;
    try {
      const reply = await this.api(`${this.modsBase()}/search?${query}`);
      if (seq !== this.searchSeq) return;
      const hits = reply.hits || [];
      if (reply.notice && !hits.length) this.showAlert('info', reply.notice);
      this.searchResults = hits.map((hit) => ({ ...hit, versionOptions: [], selectedVersionId: '', versionsFailed: false }));
      if (type !== 'modpack') this.attachVersionOptions(this.searchResults, provider);
    } catch (error) {
      if (seq === this.searchSeq) this.showAlert('failure', `Search failed: ${error.message}`);
    } finally {
      if (seq === this.searchSeq) this.searching = false;
    }
  },

  attachVersionOptions(hits, provider) {
    const base = this.modsBase();
    const mcVersion = this.searchAllVersions ? '' : this.instanceGameVersion();
    const loader = this.instanceLoader();
    for (const hit of hits) {
      hit.versionOptions = [];
      hit.selectedVersionId = '';
      const projectId = dravikProjectId(hit);
      const path = this.isCurseforgeHit(hit, provider)
        ? `${base}/curseforge/files?${new URLSearchParams({ modId: projectId })}`
        : `${base}/modrinth/versions?${new URLSearchParams({ projectId, mcVersion, loader })}`;
      this.api(path).then((reply) => {
        const options = reply.files || reply.versions || [];
        hit.versionOptions = options;
        hit.selectedVersionId = options.length ? dravikOptionValue(options[0]) : '';
      }).catch(() => {
        hit.versionsFailed = true;
      });
    }
  },

  modInstalling(hit) {
    return this.selectedWork(`mod-install:${dravikProjectId(hit)}`);
  },

  installButtonText(hit) {
    if (this.searchProvider === 'curseforge') return 'Get on CurseForge';
    if (this.modInstalling(hit)) return 'Installing...';
    return this.searchType === 'modpack' ? 'Install Pack' : 'Install';
  },

  installSearchHit(hit) {
    if (this.searchType === 'modpack') this.installModpack(hit);
    else this.installMod(hit);
  },

  dropSearchHit(projectId) {
    this.searchResults = this.searchResults.filter((hit) => dravikProjectId(hit) !== projectId);
  },

  async installMod(hit) {
    if (this.isCurseforgeHit(hit, this.searchProvider)) {
      this.openCurseforgeHandoff(hit, { searchType: this.searchType });
      return;
    }
    const projectId = dravikProjectId(hit);
    const instance = this.selectedInstance;
    if (!instance) return;
    // Every step goes to the server the install was asked for.
    const base = this.modsBase();
    const gameVersion = this.instanceGameVersion();
    const loader = this.instanceLoader();
    await this.sendOnce(`mod-install:${projectId}`, instance.id, async () => {
      try {
        let versionId = hit.selectedVersionId;
        if (!versionId) {
          const query = new URLSearchParams({ projectId, mcVersion: gameVersion, loader });
          const reply = await this.api(`${base}/modrinth/versions?${query}`);
          const first = (reply.versions || [])[0];
          if (!first) {
            this.showAlertAbout(instance, 'failure', `No compatible version found for ${gameVersion}`);
            return;
          }
          versionId = dravikOptionValue(first);
        }
        await this.api(`${base}/install`, { method: 'POST', body: { origin: 'modrinth', projectId, versionId } });
        this.dropSearchHit(projectId);
        await this.loadMods();
      } catch (error) {
        this.showAlertAbout(instance, 'failure', `Install failed: ${error.message}`);
      }
    });
  },

  async installModpack(hit) {
    if (this.isCurseforgeHit(hit, this.searchProvider)) {
      this.openCurseforgeHandoff(hit, { searchType: 'modpack' });
      return;
    }
    const projectId = dravikProjectId(hit);
    const instance = this.selectedInstance;
    if (!instance) return;
    await this.sendOnce(`mod-install:${projectId}`, instance.id, async () => {
      try {
        const reply = await this.api(`/api/instances/${instance.id}/modpacks/install`, { method: 'POST', body: { projectId } });
        this.showAlertAbout(instance, 'success', reply.message || 'Modpack installed successfully!');
        this.dropSearchHit(projectId);
        await this.loadMods();
      } catch (error) {
        this.showAlertAbout(instance, 'failure', `Modpack install failed: ${error.message}`);
      }
    });
  },

  curseforgeCategory(hit, searchType) {
    if (searchType === 'modpack' || hit.projectType === 'modpack') return 'modpacks';
    if (searchType === 'shaderpack') return 'shaders';
    if (searchType === 'resourcepack') return 'texture-packs';
    return 'mc-mods';
  },

  // The page the browser downloads the chosen file from.
  curseforgePage(hit, option, searchType) {
    const fileId = option ? (option.fileId || option.id || hit.selectedVersionId) : hit.selectedVersionId;
    const base = String(hit.websiteUrl || hit.projectUrl || '').replace(/\/$/, '');
    if (base) return fileId ? `${base}/files/${fileId}` : base;
    const category = this.curseforgeCategory(hit, searchType);
    if (hit.slug && fileId) return `${CURSEFORGE_SITE}/minecraft/${category}/${hit.slug}/files/${fileId}`;
    if (hit.slug) return `${CURSEFORGE_SITE}/minecraft/${category}/${hit.slug}`;
    return `${CURSEFORGE_SITE}/projects/${dravikProjectId(hit)}`;
  },

  // `how` holds searchType (the mods screen's) or packType, defaultTitle and
  // expectedName (the packs screen's).
  openCurseforgeHandoff(hit, how) {
    const chosen = String(hit.selectedVersionId || '');
    const option = chosen ? (hit.versionOptions || []).find((o) => String(o.id) === chosen || String(o.fileId) === chosen) : undefined;
    const searchType = how.packType || how.searchType;
    const page = this.curseforgePage(hit, option, searchType);
    const defaultTitle = how.defaultTitle || (searchType === 'modpack' ? 'CurseForge Modpack' : 'CurseForge Mod');
    const expected = option ? (how.expectedName ? how.expectedName(option) : option.fileName || option.displayName || '') : '';
    this.stopHandoffTimers();
    const record = {
      open: true,
      // The download is taken back by the server the dialog was opened for.
      instanceId: this.selectedInstance ? this.selectedInstance.id : null,
      modId: dravikProjectId(hit) || '',
      modTitle: hit.title || hit.name || defaultTitle,
      modSlug: hit.slug,
      modFileId: hit.selectedVersionId || null,
      targetFileName: expected || '',
      projectUrl: this.safeLinkUrl(page),
      iconUrl: hit.iconUrl,
      summary: hit.description || hit.summary,
      author: hit.author,
      countdown: HANDOFF_COUNTDOWN,
      redirectTriggered: false,
      uploading: false,
      uploadSuccess: false,
      successTitle: '',
      error: '',
      timer: null,
      countdownInterval: null,
    };
    if (how.packType) record.packType = how.packType;
    this.curseforgeDropModal = record;
    this.curseforgeDropModal.countdownInterval = setInterval(() => {
      if (this.curseforgeDropModal.countdown > 1) this.curseforgeDropModal.countdown -= 1;
      else this.triggerCurseforgeDownload();
    }, HANDOFF_TICK_MS);
  },

  stopHandoffTimers() {
    const modal = this.curseforgeDropModal;
    if (modal.countdownInterval) clearInterval(modal.countdownInterval);
    if (modal.timer) clearTimeout(modal.timer);
    modal.countdownInterval = null;
    modal.timer = null;
  },

  triggerCurseforgeDownload() {
    const modal = this.curseforgeDropModal;
    if (modal.countdownInterval) clearInterval(modal.countdownInterval);
    modal.countdownInterval = null;
    modal.countdown = 0;
    modal.redirectTriggered = true;
    if (modal.projectUrl) window.open(modal.projectUrl, '_blank', 'noopener,noreferrer');
  },

  handoffKind() {
    const modal = this.curseforgeDropModal;
    if (modal.packType === 'shaderpack') return 'shader';
    if (modal.packType === 'resourcepack') return 'texture';
    return this.searchType === 'modpack' ? 'modpack' : 'mod';
  },

  handoffSuccessTitle() {
    const modal = this.curseforgeDropModal;
    if (modal.successTitle) return modal.successTitle;
    return { shader: 'Shader Installed', texture: 'Texture Installed', modpack: 'Modpack Installed', mod: 'Mod Installed' }[this.handoffKind()];
  },

  async handleModFileDrop(event) {
    this.isDraggingMod = false;
    const source = event.dataTransfer || event.target;
    const files = Array.from((source && source.files) || []);
    for (const file of files) await this.uploadModFile(file);
    if (event.target && event.target.value !== undefined && event.target.type === 'file') event.target.value = '';
  },

  async uploadModFile(file) {
    const modal = this.curseforgeDropModal;
    if (!file.name.endsWith('.jar') && !file.name.endsWith('.zip')) {
      modal.error = 'Please upload a .jar or .zip file';
      return;
    }
    modal.uploading = true;
    modal.uploadSuccess = false;
    modal.error = '';
    const endpoint = modal.packType ? this.packEndpoint(modal.packType) : 'mods';
    const query = new URLSearchParams({
      origin: 'curseforge',
      expectedModId: modal.modId || '',
      expectedFileId: modal.modFileId || '',
      iconUrl: modal.iconUrl || '',
      title: modal.modTitle || '',
      projectUrl: modal.projectUrl || '',
    });
    try {
      const instanceId = modal.instanceId || this.selectedInstance.id;
      const reply = await this.uploadForm(`/api/instances/${instanceId}/${endpoint}/upload?${query}`, this.fileForm(file));
      if (!reply.ok) {
        modal.error = reply.message;
        return;
      }
      const entry = reply.json || {};
      if (modal.packType) await this.loadShaders();
      else await this.loadMods();
      modal.uploadSuccess = true;
      modal.successTitle = entry.title || modal.modTitle;
      if (modal.timer) clearTimeout(modal.timer);
      modal.timer = setTimeout(() => this.closeCurseforgeDropModal(), HANDOFF_CLOSE_MS);
    } catch (error) {
      modal.error = error.message;
    } finally {
      modal.uploading = false;
    }
  },

  closeCurseforgeDropModal() {
    this.stopHandoffTimers();
    Object.assign(this.curseforgeDropModal, { open: false, uploading: false, uploadSuccess: false, error: '' });
  },

  triggerServerModUpload() {
    const input = document.getElementById('server-mod-upload-input');
    if (input) input.click();
  },

  async handleServerModSelect(event) {
    await this.uploadServerMods(Array.from(event.target.files || []));
    event.target.value = '';
  },

  async handleServerModDrop(event) {
    this.isDraggingServerMod = false;
    await this.uploadServerMods(Array.from((event.dataTransfer && event.dataTransfer.files) || []));
  },

  // One line per chosen file, in order: its own success or refusal, kept
  // with the server the files went to.
  async uploadServerMods(files) {
    if (!this.selectedInstance) return;
    const instanceId = this.selectedInstance.id;
    this.serverModResults[instanceId] = [];
    const results = this.serverModResults[instanceId];
    for (const file of files) results.push(await this.uploadCustomServerMod(file, instanceId));
  },

  // The selected server's upload lines.
  shownServerModResults() {
    return (this.selectedInstance && this.serverModResults[this.selectedInstance.id]) || [];
  },

  // The file's result as { name, ok, message }. A version is shown only
  // when the panel found one in the file.
  async uploadCustomServerMod(file, instanceId) {
    const result = (ok, message) => ({ name: file.name, ok, message });
    // A refusal names its file, once: the panel's sentence may already.
    const refused = (message) => result(false, message.startsWith(file.name) ? message : `${file.name}: ${message}`);
    if (!file.name.toLowerCase().endsWith('.jar')) {
      return refused('Only .jar mod files are supported for server-side mods');
    }
    return this.withWork('server-mod-upload', instanceId, async () => {
      try {
        const reply = await this.uploadForm(`/api/instances/${instanceId}/mods/upload-server`, this.fileForm(file));
        if (!reply.ok) {
          return refused(reply.message);
        }
        const entry = reply.json || {};
        const version = typeof entry.version === 'string' && entry.version.trim() ? ` (${entry.version.trim()})` : '';
        this.modsRestartNeeded[instanceId] = true;
        await this.loadMods();
        return result(true, `Installed server-side mod: ${entry.title || file.name}${version}`);
      } catch (error) {
        return refused(error.message);
      }
    });
  },

  async loadMods() {
    if (!this.selectedInstance) return;
    const instanceId = this.selectedInstance.id;
    let mods = [];
    try {
      mods = (await this.api(`/api/instances/${instanceId}/mods`)).mods || [];
    } catch (error) {
      mods = [];
    }
    // A reply for an instance no longer shown is not this screen's.
    if (!this.selectedInstance || this.selectedInstance.id !== instanceId) return;
    // Ticks carry over a reload of the same instance's list only.
    const sameList = this.installedModsInstanceId === instanceId;
    this.installedModsInstanceId = instanceId;
    this.installedMods = mods;
    this.selectedMods = sameList ? dravikKeptTicks(this.selectedMods, mods) : {};
  },

  isServerCustomMod(mod) {
    return mod.origin === SERVER_CUSTOM_ORIGIN;
  },

  modSide(mod) {
    return mod.side || 'both';
  },

  sidePills() {
    return [
      { value: 'both', label: 'Both', hint: 'Universal (Client & Server): Loaded by server, downloaded by client' },
      { value: 'client', label: 'Client', hint: 'Client-Only: Downloaded by client launcher, isolated from dedicated server to prevent crashes' },
      { value: 'server', label: 'Server', hint: 'Server-Only: Loaded on dedicated server, omitted from client BOM download' },
    ];
  },

  modBadge(mod) {
    if (this.isServerCustomMod(mod)) return 'Server Mod';
    return mod.compatible === true ? 'OK' : 'Incompatible';
  },

  // A change of one installed mod (enable, disable, side, delete) goes one
  // at a time, its row's buttons waiting; the control it came from
  // (`control`: 'enabled', 'delete' or 'side:' and the side) shows it is busy.
  modChangeOnItsWay(mod) {
    return this.selectedWork(`mod:${mod.filename}`);
  },

  modChangeShown(mod, control) {
    return this.selectedWork(`mod-${control}:${mod.filename}`);
  },

  changeMod(mod, control, send) {
    const instance = this.selectedInstance;
    if (!instance) return undefined;
    return this.sendOneOf(`mod:${mod.filename}`, `mod-${control}:${mod.filename}`, instance.id, () => send(instance, this.modsBase()));
  },

  deleteMod(mod) {
    return this.changeMod(mod, 'delete', async (instance, base) => {
      if (!confirm(`Permanently remove ${mod.title || mod.filename}? This action cannot be reverted.`)) return;
      try {
        await this.api(`${base}/${encodeURIComponent(mod.filename)}`, { method: 'DELETE' });
        await this.loadMods();
      } catch (error) {
        // The list stays as it was.
      }
    });
  },

  toggleModSelected(filename) {
    if (this.selectedMods[filename]) delete this.selectedMods[filename];
    else this.selectedMods[filename] = true;
  },

  toggleSelectAllMods() {
    if (this.allModsSelected) {
      this.selectedMods = {};
      return;
    }
    const all = {};
    for (const mod of this.installedMods) all[mod.filename] = true;
    this.selectedMods = all;
  },

  toggleModEnabled(mod) {
    return this.changeMod(mod, 'enabled', async (instance, base) => {
      const action = mod.enabled ? 'disable' : 'enable';
      try {
        await this.api(`${base}/${action}`, { method: 'POST', body: { filenames: [mod.filename] } });
        this.modsRestartNeeded[instance.id] = true;
        await this.loadMods();
      } catch (error) {
        this.showAlertAbout(instance, 'failure', `Failed to update mod: ${error.message || 'Unknown error'}`);
      }
    });
  },

  bulkEnableMods() {
    return this.setSelectedModsEnabled(true);
  },

  bulkDisableMods() {
    return this.setSelectedModsEnabled(false);
  },

  // The bulk actions on the ticked mods go one at a time; the button of the
  // one on its way (`action`) shows it is busy.
  changeTickedMods(action, send) {
    const instance = this.selectedInstance;
    if (!instance || !dravikTickedNames(this.selectedMods).length) return undefined;
    return this.sendOneOf('mods-bulk', `mods-bulk:${action}`, instance.id, () => send(instance, this.modsBase()));
  },

  setSelectedModsEnabled(enabled) {
    const action = enabled ? 'enable' : 'disable';
    return this.changeTickedMods(action, async (instance, base) => {
      const filenames = dravikTickedNames(this.selectedMods);
      try {
        await this.api(`${base}/${action}`, { method: 'POST', body: { filenames } });
        this.modsRestartNeeded[instance.id] = true;
        await this.loadMods();
      } catch (error) {
        this.showAlertAbout(instance, 'failure', `Failed to ${action} mods: ${error.message || 'Unknown error'}`);
      }
    });
  },

  bulkDeleteMods() {
    return this.changeTickedMods('delete', async (instance, base) => {
      const count = dravikTickedNames(this.selectedMods).length;
      if (!confirm(`Permanently remove ${count} ${count === 1 ? 'mod' : 'mods'}? This action cannot be reverted.`)) return;
      // The names confirmed, whatever a reload does to the ticks meanwhile.
      const filenames = dravikTickedNames(this.selectedMods);
      try {
        await this.api(`${base}/bulk-delete`, { method: 'POST', body: { filenames } });
        this.selectedMods = {};
        await this.loadMods();
      } catch (error) {
        this.showAlertAbout(instance, 'failure', `Failed to delete mods: ${error.message || 'Unknown error'}`);
      }
    });
  },

  // The banner belongs to the server whose mods changed; it shows while
  // that server runs and restarts that one.
  modsRestartShown() {
    const instance = this.selectedInstance;
    return !!instance && !!instance.running && !!this.modsRestartNeeded[instance.id];
  },

  dismissModsRestartBanner(instanceId) {
    const id = instanceId || (this.selectedInstance && this.selectedInstance.id);
    if (id) delete this.modsRestartNeeded[id];
  },

  setModSide(mod, side) {
    return this.changeMod(mod, `side:${side}`, async (instance, base) => {
      const previous = this.installedMods.map((row) => ({ ...row }));
      const listOf = this.installedModsInstanceId;
      const shown = this.installedMods.find((row) => row.filename === mod.filename);
      if (shown) shown.side = side;
      try {
        await this.api(`${base}/${encodeURIComponent(mod.filename)}/side`, { method: 'PATCH', body: { side } });
      } catch (error) {
        // Put back only over the list it was taken from.
        if (this.installedModsInstanceId === listOf) this.installedMods = previous;
        this.showAlertAbout(instance, 'failure', `Failed to update mod environment: ${error.message}`);
        await this.loadMods();
      }
    });
  },
};

window.Dravik.computed = window.Dravik.computed || {};
Object.assign(window.Dravik.computed, {
  selectedModCount() {
    return dravikTickedNames(this.selectedMods).length;
  },
  allModsSelected() {
    return this.installedMods.length > 0 && this.installedMods.every((mod) => this.selectedMods[mod.filename]);
  },
});
