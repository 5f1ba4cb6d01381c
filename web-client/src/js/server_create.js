// The create dialog: a new server from scratch or a clone of one listed
// (its import tab is js/server_import.js), and the game versions and
// loader builds its forms and the settings form offer.

window.Dravik = window.Dravik || {};

window.Dravik.serverCreate = {
  initialNewServerForm() {
    return { name: '', mcVersion: '1.21.4', loaderType: 'fabric', loaderVersion: '', ramAuto: true, ramGB: 4, autoStart: false };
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
  // tab but not committed has its staged upload discarded, not left to
  // expire (one being committed is the commit's). A server made for the
  // dialog after it closed no longer takes the screen.
  closeAddServerModal() {
    this.showAddServerModal = false;
    this.screenTurns += 1;
    if (this.showImportServerModal || !this.importReport || this.workOn('import-commit')) return;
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

  createNewServer() {
    if (!String(this.newServerForm.name || '').trim()) return undefined;  // the field is required
    return this.sendOnce('create', null, async () => {
      const form = this.newServerForm;
      const askedAt = this.screenTurns;
      const asked = JSON.stringify(form);
      try {
        const created = await this.api('/api/instances', {
          method: 'POST',
          body: {
            name: form.name, mcVersion: form.mcVersion, loaderType: form.loaderType, loaderVersion: form.loaderVersion,
            javaArgs: this.buildJavaArgs(form), autoStart: form.autoStart,
          },
        });
        // A form typed in since is the user's next server, kept.
        if (JSON.stringify(this.newServerForm) === asked) this.newServerForm = this.initialNewServerForm();
        await this.takeMadeServer(created.id, askedAt, { name: form.name, leaveAsker: () => this.closeAddServerModal() });
      } catch (error) {
        this.showAlert('failure', `Create failed: ${error.message}`);
      }
    });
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

  // The clone of the source chosen in the dialog is on its way.
  cloneOnItsWay() {
    return this.workOn('clone', this.cloneServerForm.sourceInstanceId);
  },

  async executeCloneServer() {
    const form = this.cloneServerForm;
    const source = this.selectedCloneSource();
    if (!source || !form.name.trim()) return;
    const name = form.name.trim();
    const body = { name, loaderType: form.loaderType, loaderVersion: form.loaderVersion, copyWorld: form.copyWorld, copyMods: form.copyMods };
    await this.sendOnce('clone', source.id, async () => {
      const askedAt = this.screenTurns;
      try {
        const reply = await this.api(`/api/instances/${source.id}/clone`, { method: 'POST', body });
        await this.takeMadeServer(reply.id, askedAt, { name, leaveAsker: () => this.closeAddServerModal() });
      } catch (error) {
        // The dialog may have been closed and another server opened meanwhile.
        this.showAlertAbout(source, 'failure', `Clone failed: ${error.message}`);
      }
    });
  },
};

window.Dravik.computed = window.Dravik.computed || {};
// The clone of the source chosen in the dialog is on its way (kept by the
// shared mark of sendOnce, read here under the dialog's own name).
window.Dravik.computed.cloningServer = function cloningServer() {
  return this.cloneOnItsWay();
};
