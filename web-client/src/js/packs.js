// The packs screen: shader and resource packs of the instance, their
// platform search and installs, drops on a section, and the resource packs
// the server enforces, in priority order.

window.Dravik = window.Dravik || {};

// Per kind: the state fields the screen keeps for it.
const PACK_FIELDS = {
  shaderpack: {
    query: 'shaderSearchQuery', provider: 'shaderSearchProvider', allVersions: 'shaderSearchAllVersions', searching: 'shaderSearching',
    results: 'shaderSearchResults', seq: 'shaderSearchSeq', list: 'shaderpacks', ticks: 'selectedShaders',
  },
  resourcepack: {
    query: 'texturePackSearchQuery', provider: 'texturePackSearchProvider', allVersions: 'texturePackSearchAllVersions',
    searching: 'texturePackSearching', results: 'texturePackSearchResults', seq: 'texturePackSearchSeq', list: 'resourcepacks',
    ticks: 'selectedResourcePacks',
  },
};

// The enforced packs of a server-pack reply, in priority order.
function dravikEnforcedPacks(reply) {
  if (Array.isArray(reply.serverResourcePacks)) return reply.serverResourcePacks;
  return reply.serverResourcePack ? [reply.serverResourcePack] : [];
}

window.Dravik.packs = {
  packEndpoint(kind) {
    return kind === 'shaderpack' ? 'shaderpacks' : 'resourcepacks';
  },

  packFields(kind) {
    return PACK_FIELDS[kind];
  },

  packsBase() {
    return `/api/instances/${this.selectedInstance.id}`;
  },

  // Another instance's lists must never show under this one's name.
  clearPackLists() {
    this.shaderpacks = [];
    this.resourcepacks = [];
    this.serverResourcePacks = [];
    this.serverResourcePack = null;
    this.selectedShaders = {};
    this.selectedResourcePacks = {};
  },

  // Hits found for one server's game version; searches on their way are dropped.
  forgetPackSearches() {
    for (const fields of Object.values(PACK_FIELDS)) {
      this[fields.seq] = (this[fields.seq] || 0) + 1;
      this[fields.searching] = false;
      this[fields.results] = [];
    }
  },

  async loadShaders() {
    if (!this.selectedInstance) return;
    const instanceId = this.selectedInstance.id;
    const base = `/api/instances/${instanceId}`;
    const fetchList = async (path, read) => {
      try {
        return read(await this.api(path));
      } catch (error) {
        return [];
      }
    };
    const shaderpacks = await fetchList(`${base}/shaderpacks`, (reply) => reply.shaderpacks || []);
    const resourcepacks = await fetchList(`${base}/resourcepacks`, (reply) => reply.resourcepacks || []);
    const enforced = await fetchList(`${base}/resourcepacks/server-pack`, dravikEnforcedPacks);
    if (!this.selectedInstance || this.selectedInstance.id !== instanceId) return;
    this.shaderpacks = shaderpacks;
    this.resourcepacks = resourcepacks;
    this.serverResourcePacks = enforced;
    this.serverResourcePack = enforced[0] || null;
    this.selectedShaders = this.keptTicks(this.selectedShaders, shaderpacks);
    this.selectedResourcePacks = this.keptTicks(this.selectedResourcePacks, resourcepacks);
  },

  packSearchPlaceholder(kind) {
    const provider = this.providerLabel(this[PACK_FIELDS[kind].provider]);
    return `Search ${provider} ${kind === 'shaderpack' ? 'shaders' : 'resource packs'}...`;
  },

  setPackSearchProvider(kind, provider) {
    const fields = PACK_FIELDS[kind];
    this[fields.provider] = provider;
    if (String(this[fields.query] || '').trim()) this.searchPacks(kind);
  },

  packSearchType(kind, provider) {
    if (kind === 'resourcepack') return 'resourcepack';
    return provider === 'curseforge' ? 'shaderpack' : 'shader';
  },

  async searchPacks(kind) {
    if (!this.selectedInstance) return;
    const fields = PACK_FIELDS[kind];
    const provider = this[fields.provider] || 'modrinth';
    const seq = (this[fields.seq] || 0) + 1;
    this[fields.seq] = seq;
    this[fields.searching] = true;
    const query = new URLSearchParams({
      query: this[fields.query] || '',
      mcVersion: this[fields.allVersions] ? '' : this.instanceGameVersion(),
      origin: provider,
      type: this.packSearchType(kind, provider),
    });
    try {
      const reply = await this.api(`${this.packsBase()}/mods/search?${query}`);
      // A late reply never replaces the results of a newer search.
      if (seq !== this[fields.seq]) return;
      this[fields.results] = (reply.hits || []).map((hit) => ({ ...hit, versionOptions: [], selectedVersionId: '', versionsFailed: false }));
      this.attachPackVersionOptions(kind, this[fields.results], provider);
    } catch (error) {
      if (seq === this[fields.seq]) this.showAlert('failure', `Search failed: ${error.message}`);
    } finally {
      if (seq === this[fields.seq]) this[fields.searching] = false;
    }
  },

  attachPackVersionOptions(kind, hits, provider) {
    const fields = PACK_FIELDS[kind];
    const base = this.packsBase();
    const mcVersion = this[fields.allVersions] ? '' : this.instanceGameVersion();
    for (const hit of hits) {
      const projectId = this.projectIdOf(hit);
      const path = this.isCurseforgeHit(hit, provider)
        ? `${base}/mods/curseforge/files?${new URLSearchParams({ modId: projectId })}`
        : `${base}/mods/modrinth/versions?${new URLSearchParams({ projectId, mcVersion })}`;
      this.api(path).then((reply) => {
        const options = reply.files || reply.versions || [];
        hit.versionOptions = options;
        hit.selectedVersionId = options.length ? this.optionValue(options[0]) : '';
      }).catch(() => {
        hit.versionsFailed = true;
      });
    }
  },

  packHitPage(hit, kind) {
    const provider = this[PACK_FIELDS[kind].provider];
    let page = hit.projectUrl;
    if (!page && this.isCurseforgeHit(hit, provider)) page = `${CURSEFORGE_SITE}/projects/${this.projectIdOf(hit)}`;
    if (!page) page = `${MODRINTH_SITE}/${kind === 'shaderpack' ? 'shader' : 'resourcepack'}/${hit.slug || this.projectIdOf(hit)}`;
    return this.safeLinkUrl(page);
  },

  packInstalling(hit) {
    return this.selectedWork(`pack-install:${this.projectIdOf(hit)}`);
  },

  packInstallText(hit, kind) {
    if (this[PACK_FIELDS[kind].provider] === 'curseforge') return 'Get on CurseForge';
    return this.packInstalling(hit) ? '...' : 'Install';
  },

  async installPack(hit, kind) {
    const fields = PACK_FIELDS[kind];
    if (this.isCurseforgeHit(hit, this[fields.provider])) {
      this.openCurseforgeHandoff({ ...hit, name: undefined }, {
        packType: kind,
        defaultTitle: kind === 'shaderpack' ? 'CurseForge Shaderpack' : 'CurseForge Texture Pack',
        expectedName: (option) => option.fileName || option.filename || '',
      });
      return;
    }
    const projectId = this.projectIdOf(hit);
    const instance = this.selectedInstance;
    if (!instance) return;
    const body = { origin: 'modrinth', projectId };
    if (hit.selectedVersionId) body.versionId = hit.selectedVersionId;
    const path = `${this.packsBase()}/${this.packEndpoint(kind)}/install`;
    await this.sendOnce(`pack-install:${projectId}`, instance.id, async () => {
      try {
        await this.api(path, { method: 'POST', body });
        this[fields.results] = this[fields.results].filter((h) => this.projectIdOf(h) !== projectId);
        await this.loadShaders();
      } catch (error) {
        this.showAlertAbout(instance, 'failure', `Install failed: ${error.message}`);
      }
    });
  },

  packNoun(kind, count) {
    const noun = kind === 'shaderpack' ? 'shaderpack' : 'texture pack';
    return count === 1 ? noun : `${noun}s`;
  },

  packDeleteOnItsWay(pack, kind) {
    return this.selectedWork(`pack-delete:${kind}:${pack.filename}`);
  },

  async deletePack(pack, kind) {
    const instance = this.selectedInstance;
    if (!instance) return;
    const path = `${this.packsBase()}/${this.packEndpoint(kind)}/${encodeURIComponent(pack.filename)}`;
    await this.sendOnce(`pack-delete:${kind}:${pack.filename}`, instance.id, async () => {
      if (!confirm(`Permanently remove ${pack.title || pack.filename}? This action cannot be reverted.`)) return;
      try {
        await this.api(path, { method: 'DELETE' });
      } catch (error) {
        // The reload shows what remains.
      }
      await this.loadShaders();
    });
  },

  togglePackTick(kind, filename) {
    const ticks = this[PACK_FIELDS[kind].ticks];
    if (ticks[filename]) delete ticks[filename];
    else ticks[filename] = true;
  },

  toggleAllPackTicks(kind) {
    const fields = PACK_FIELDS[kind];
    const rows = this[fields.list];
    if (rows.length && rows.every((row) => this[fields.ticks][row.filename])) {
      this[fields.ticks] = {};
      return;
    }
    const all = {};
    for (const row of rows) all[row.filename] = true;
    this[fields.ticks] = all;
  },

  async bulkDeletePacks(kind) {
    const fields = PACK_FIELDS[kind];
    const instance = this.selectedInstance;
    const count = this.tickedNames(this[fields.ticks]).length;
    if (!count || !instance) return;
    const base = `${this.packsBase()}/${this.packEndpoint(kind)}`;
    await this.sendOnce(`packs-bulk:${kind}`, instance.id, async () => {
      if (!confirm(`Permanently remove ${count} ${this.packNoun(kind, count)}? This action cannot be reverted.`)) return;
      // The names confirmed, whatever the poll does to the ticks meanwhile.
      const names = this.tickedNames(this[fields.ticks]);
      for (const name of names) {
        try {
          await this.api(`${base}/${encodeURIComponent(name)}`, { method: 'DELETE' });
        } catch (error) {
          console.warn(`Could not delete ${name}: ${error.message}`);
        }
      }
      this[fields.ticks] = {};
      await this.loadShaders();
    });
  },

  toggleShaderSelected(filename) {
    this.togglePackTick('shaderpack', filename);
  },

  toggleSelectAllShaders() {
    this.toggleAllPackTicks('shaderpack');
  },

  bulkDeleteShaders() {
    return this.bulkDeletePacks('shaderpack');
  },

  toggleResourcePackSelected(filename) {
    this.togglePackTick('resourcepack', filename);
  },

  toggleSelectAllResourcePacks() {
    this.toggleAllPackTicks('resourcepack');
  },

  bulkDeleteResourcePacks() {
    return this.bulkDeletePacks('resourcepack');
  },

  async handlePackDrop(event, kind) {
    const files = Array.from((event.dataTransfer && event.dataTransfer.files) || []).filter((file) => file.name.toLowerCase().endsWith('.zip'));
    const instance = this.selectedInstance;
    if (!files.length || !instance) return;
    // Every file goes to the server it was dropped on.
    const target = `${this.packsBase()}/${this.packEndpoint(kind)}/upload`;
    for (const file of files) {
      try {
        const reply = await this.uploadForm(target, this.fileForm(file));
        if (!reply.ok) this.showAlertAbout(instance, 'failure', `Upload failed for ${file.name}: ${reply.message}`);
      } catch (error) {
        this.showAlertAbout(instance, 'failure', `Upload failed for ${file.name}: ${error.message}`);
      }
    }
    await this.loadShaders();
  },

  isServerEnforced(pack) {
    return this.serverResourcePacks.some((enforced) => enforced.filename === pack.filename);
  },

  async postServerPacks(filenames, base = this.packsBase()) {
    await this.api(`${base}/resourcepacks/server-pack`, { method: 'POST', body: { filenames } });
  },

  // Sends the server's new enforced list (made from the one shown) while
  // the list's buttons wait, for this server only.
  async changeServerPacks(next, failurePrefix) {
    const instance = this.selectedInstance;
    if (!instance) return;
    const base = this.packsBase();
    await this.sendOnce('server-packs', instance.id, async () => {
      try {
        await this.postServerPacks(next, base);
        await this.loadShaders();
      } catch (error) {
        this.showAlertAbout(instance, 'failure', `${failurePrefix}${error.message}`);
      }
    });
  },

  toggleServerResourcePack(pack) {
    const names = this.serverResourcePacks.map((enforced) => enforced.filename);
    const next = names.includes(pack.filename) ? names.filter((name) => name !== pack.filename) : [...names, pack.filename];
    return this.changeServerPacks(next, 'Failed to update server resource pack: ');
  },

  moveServerResourcePack(index, delta) {
    const names = this.serverResourcePacks.map((enforced) => enforced.filename);
    const target = index + delta;
    if (target < 0 || target >= names.length) return undefined;
    [names[index], names[target]] = [names[target], names[index]];
    return this.changeServerPacks(names, 'Failed to reorder server packs: ');
  },

  // The enforced list of the server at `base` as the panel has it now: the
  // one on screen may be another server's by the time an upload is done.
  async enforcedPackNames(base) {
    return dravikEnforcedPacks(await this.api(`${base}/resourcepacks/server-pack`)).map((enforced) => enforced.filename);
  },

  async handleDirectServerPackUpload(event) {
    const input = event.target;
    const files = Array.from(input.files || []).filter((file) => file.name.toLowerCase().endsWith('.zip'));
    const instance = this.selectedInstance;
    if (!files.length || !instance) return;
    const base = this.packsBase();
    try {
      await this.withWork('server-pack-upload', instance.id, async () => {
        for (const file of files) {
          try {
            const reply = await this.uploadForm(`${base}/resourcepacks/upload`, this.fileForm(file));
            if (!reply.ok) throw new Error(reply.message);
            const json = reply.json || {};
            const name = json.filename || (json.pack && json.pack.filename);
            const names = name ? await this.enforcedPackNames(base) : [];
            if (name && !names.includes(name)) {
              await this.postServerPacks([...names, name], base);
              await this.loadShaders();
            }
          } catch (error) {
            this.showAlertAbout(instance, 'failure', `Upload rejected for ${file.name}: ${error.message}`);
          }
        }
        await this.loadShaders();
      });
    } finally {
      input.value = '';
    }
  },

  packBadge(pack, kind) {
    if (pack.version) return pack.version;
    if (kind === 'resourcepack' && pack.packFormat) return `v${pack.packFormat}`;
    return 'Unknown';
  },

  enforcedBadge(pack) {
    if (pack.version) return pack.version;
    if (pack.packFormat) return `Format ${pack.packFormat}`;
    return 'Active';
  },
};

window.Dravik.computed = window.Dravik.computed || {};
Object.assign(window.Dravik.computed, {
  selectedShaderCount() {
    return Object.values(this.selectedShaders).filter(Boolean).length;
  },
  allShadersSelected() {
    return this.shaderpacks.length > 0 && this.shaderpacks.every((pack) => this.selectedShaders[pack.filename]);
  },
  selectedResourcePackCount() {
    return Object.values(this.selectedResourcePacks).filter(Boolean).length;
  },
  allResourcePacksSelected() {
    return this.resourcepacks.length > 0 && this.resourcepacks.every((pack) => this.selectedResourcePacks[pack.filename]);
  },
});
