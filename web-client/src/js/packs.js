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
    const enforced = await fetchList(`${base}/resourcepacks/server-pack`, (reply) => {
      if (Array.isArray(reply.serverResourcePacks)) return reply.serverResourcePacks;
      return reply.serverResourcePack ? [reply.serverResourcePack] : [];
    });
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
      if (seq === this[fields.seq]) alert(`Search failed: ${error.message}`);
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

  packInstallText(hit, kind) {
    if (this[PACK_FIELDS[kind].provider] === 'curseforge') return 'Get on CurseForge';
    return this.installingPacks[this.projectIdOf(hit)] ? '...' : 'Install';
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
    if (this.installingPacks[projectId]) return;
    this.installingPacks[projectId] = true;
    const body = { origin: 'modrinth', projectId };
    if (hit.selectedVersionId) body.versionId = hit.selectedVersionId;
    try {
      await this.api(`${this.packsBase()}/${this.packEndpoint(kind)}/install`, { method: 'POST', body });
      this[fields.results] = this[fields.results].filter((h) => this.projectIdOf(h) !== projectId);
      await this.loadShaders();
    } catch (error) {
      alert(`Install failed: ${error.message}`);
    } finally {
      delete this.installingPacks[projectId];
    }
  },

  packNoun(kind, count) {
    const noun = kind === 'shaderpack' ? 'shaderpack' : 'texture pack';
    return count === 1 ? noun : `${noun}s`;
  },

  async deletePack(pack, kind) {
    if (!confirm(`Permanently remove ${pack.title || pack.filename}? This action cannot be reverted.`)) return;
    try {
      await this.api(`${this.packsBase()}/${this.packEndpoint(kind)}/${encodeURIComponent(pack.filename)}`, { method: 'DELETE' });
    } catch (error) {
      // The reload shows what remains.
    }
    await this.loadShaders();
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
    const count = this.tickedNames(this[fields.ticks]).length;
    if (!count) return;
    if (!confirm(`Permanently remove ${count} ${this.packNoun(kind, count)}? This action cannot be reverted.`)) return;
    // The names confirmed, whatever the poll does to the ticks meanwhile.
    const names = this.tickedNames(this[fields.ticks]);
    for (const name of names) {
      try {
        await this.api(`${this.packsBase()}/${this.packEndpoint(kind)}/${encodeURIComponent(name)}`, { method: 'DELETE' });
      } catch (error) {
        console.warn(`Could not delete ${name}: ${error.message}`);
      }
    }
    this[fields.ticks] = {};
    await this.loadShaders();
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
    if (!files.length) return;
    for (const file of files) {
      try {
        const reply = await this.uploadForm(`${this.packsBase()}/${this.packEndpoint(kind)}/upload`, this.fileForm(file));
        if (!reply.ok) alert(`Upload failed for ${file.name}: ${reply.message}`);
      } catch (error) {
        alert(`Upload failed for ${file.name}: ${error.message}`);
      }
    }
    await this.loadShaders();
  },

  isServerEnforced(pack) {
    return this.serverResourcePacks.some((enforced) => enforced.filename === pack.filename);
  },

  async postServerPacks(filenames) {
    await this.api(`${this.packsBase()}/resourcepacks/server-pack`, { method: 'POST', body: { filenames } });
  },

  async toggleServerResourcePack(pack) {
    const names = this.serverResourcePacks.map((enforced) => enforced.filename);
    const next = names.includes(pack.filename) ? names.filter((name) => name !== pack.filename) : [...names, pack.filename];
    this.serverPackLoading = true;
    try {
      await this.postServerPacks(next);
      await this.loadShaders();
    } catch (error) {
      alert(`Failed to update server resource pack: ${error.message}`);
    } finally {
      this.serverPackLoading = false;
    }
  },

  async moveServerResourcePack(index, delta) {
    const names = this.serverResourcePacks.map((enforced) => enforced.filename);
    const target = index + delta;
    if (target < 0 || target >= names.length) return;
    [names[index], names[target]] = [names[target], names[index]];
    this.serverPackLoading = true;
    try {
      await this.postServerPacks(names);
      await this.loadShaders();
    } catch (error) {
      alert(`Failed to reorder server packs: ${error.message}`);
    } finally {
      this.serverPackLoading = false;
    }
  },

  async handleDirectServerPackUpload(event) {
    const input = event.target;
    const files = Array.from(input.files || []).filter((file) => file.name.toLowerCase().endsWith('.zip'));
    if (!files.length) return;
    this.serverPackUploading = true;
    try {
      for (const file of files) {
        try {
          const reply = await this.uploadForm(`${this.packsBase()}/resourcepacks/upload`, this.fileForm(file));
          if (!reply.ok) throw new Error(reply.message);
          const json = reply.json || {};
          const name = json.filename || (json.pack && json.pack.filename);
          const names = this.serverResourcePacks.map((enforced) => enforced.filename);
          if (name && !names.includes(name)) {
            await this.postServerPacks([...names, name]);
            await this.loadShaders();
          }
        } catch (error) {
          alert(`Upload rejected for ${file.name}: ${error.message}`);
        }
      }
      await this.loadShaders();
    } finally {
      this.serverPackUploading = false;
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
