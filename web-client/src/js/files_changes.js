// The file manager's changes to a folder: new file or folder, delete, copy,
// cut and paste, rename, and the launcher sync switch of the table. Each is
// aimed when it begins (fileTarget): its requests go to that server and
// folder, and a result that comes back while another server is shown names
// the one it is about.

// A copy or move that replaces what is at `to` only when the user chose so.
function dravikCopyMoveBody(from, to, replace) {
  return replace ? { from, to } : { from, to, replace: false };
}

Object.assign(window.Dravik.files, {
  openCreateModal(isDir) {
    Object.assign(this.createFileModal, { open: true, isDir: !!isDir, name: '', error: '', loading: false });
  },

  async createItem() {
    const name = this.createFileModal.name.trim();
    const target = this.fileTarget();
    if (!name || !target) return;
    this.createFileModal.loading = true;
    this.createFileModal.error = '';
    try {
      const body = { path: dravikJoinPath(target.folder, name), is_dir: this.createFileModal.isDir, content: '' };
      await this.api(`${dravikInstanceFiles(target.server.id)}/create`, { method: 'POST', body });
      this.createFileModal.open = false;
      this.refreshAfter(target);
    } catch (error) {
      this.reportInDialog(this.createFileModal, target, 'Failed to create item', error);
    } finally {
      this.createFileModal.loading = false;
    }
  },

  // A change's failure in its dialog while that server's files are still
  // shown; once another server's are (the dialog closed with the switch),
  // as an alert that names the server.
  reportInDialog(dialog, target, fallback, error) {
    const sentence = error.message || '';
    if (dialog.open && this.showsServerFiles(target.server)) dialog.error = sentence || fallback;
    else this.showAlertAbout(target.server, 'failure', sentence ? `${fallback}: ${sentence}` : fallback);
  },

  async deleteFile(entry) {
    const kind = dravikIsDir(entry) ? 'folder' : 'file';
    const target = this.fileTarget();
    if (!target || !confirm(`Are you sure you want to delete the ${kind} '${entry.name}'?`)) return;
    try {
      await this.api(`${dravikInstanceFiles(target.server.id)}/delete`, { method: 'POST', body: { path: entry.path } });
      this.refreshAfter(target);
    } catch (error) {
      this.showAlertAbout(target.server, 'failure', `Error deleting file: ${error.message}`);
    }
  },

  copyFile(entry) {
    this.fileClipboard = { path: entry.path, name: entry.name, isCut: false, isDir: dravikIsDir(entry), instanceId: this.fileManager.instanceId };
  },

  cutFile(entry) {
    this.fileClipboard = { path: entry.path, name: entry.name, isCut: true, isDir: dravikIsDir(entry), instanceId: this.fileManager.instanceId };
  },

  // A copied path means something only in its own instance's folder.
  canPaste() {
    const clip = this.fileClipboard;
    return !!clip && !!this.selectedInstance && clip.instanceId === this.selectedInstance.id;
  },

  async pasteFile() {
    const clip = this.fileClipboard;
    const target = this.fileTarget();
    if (!this.canPaste() || !target) return;
    const taken = this.listedNames();
    let plan = this.namePlan(target, clip.name, clip.isDir);
    const inPlace = clip.path === dravikJoinPath(target.folder, clip.name);
    if (inPlace && !clip.isCut) {
      // A copy beside its original, under a free name.
      Object.assign(plan, { keepBoth: true, name: this.freeFileName(clip.name, clip.isDir, taken) });
    } else if (!inPlace) {
      plan = await this.planName(plan, taken);
      if (!plan) return;
    }
    const route = `${dravikInstanceFiles(target.server.id)}/${clip.isCut ? 'move' : 'copy'}`;
    try {
      const written = await this.writePlanned(plan, taken, (to, replace) => this.api(route, {
        method: 'POST', body: dravikCopyMoveBody(clip.path, to, replace),
      }));
      if (written && clip.isCut && this.fileClipboard === clip) this.fileClipboard = null;
    } catch (error) {
      this.showAlertAbout(target.server, 'failure', `Failed to paste: ${error.message}`);
    }
    await this.refreshAfter(target);
  },

  openRenameModal(entry) {
    Object.assign(this.renameModal, { open: true, file: entry, newName: entry.name, error: '', loading: false });
  },

  async submitRename() {
    const entry = this.renameModal.file;
    const name = this.renameModal.newName.trim();
    const target = entry && this.entryTarget(entry);
    if (!entry || !name || !target) return;
    if (name === entry.name.trim()) {
      this.renameModal.open = false;
      return;
    }
    // Another folder's listing says nothing of the entry's folder: the
    // panel then judges the name alone.
    const taken = this.showsFolder(target) ? this.listedNames() : new Set();
    const plan = await this.planName(this.namePlan(target, name, dravikIsDir(entry)), taken);
    // Cancel leaves the dialog open with the name typed.
    if (plan === null) return;
    this.renameModal.loading = true;
    this.renameModal.error = '';
    try {
      const route = `${dravikInstanceFiles(target.server.id)}/move`;
      const written = await this.writePlanned(plan, taken, (to, replace) => this.api(route, {
        method: 'POST', body: dravikCopyMoveBody(entry.path, to, replace),
      }));
      if (written) {
        if (this.renameModal.file === entry) this.renameModal.open = false;
        this.refreshAfter(target);
      }
    } catch (error) {
      this.reportInDialog(this.renameModal, target, 'Failed to rename item', error);
    } finally {
      this.renameModal.loading = false;
    }
  },

  async toggleBomSync(entry) {
    const target = this.fileTarget();
    if (!target) return;
    try {
      const reply = await this.api(`${dravikInstanceFiles(target.server.id)}/sync-toggle`, { method: 'POST', body: { path: entry.path } });
      Object.assign(entry, { is_synced_config: !!reply.synced, isSyncedConfig: !!reply.synced });
    } catch (error) {
      this.showAlertAbout(target.server, 'failure', `Cannot toggle config sync: ${error.message}`);
    }
  },
});

// Each change goes once while its request (and any question before it) is
// on its way; its buttons wait meanwhile.
dravikSendsOnce(window.Dravik.files, {
  createItem() { return ['file-create', this.fileManager.instanceId]; },
  deleteFile(entry) { return [`file-delete:${entry.path}`, this.fileManager.instanceId]; },
  pasteFile() { return ['file-paste', this.fileManager.instanceId]; },
  submitRename() { return ['file-rename', this.fileManager.instanceId]; },
  toggleBomSync(entry) { return [`file-sync:${entry.path}`, this.fileManager.instanceId]; },
});
