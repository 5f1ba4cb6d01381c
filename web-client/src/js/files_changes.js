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
  // Each opening is a new dialog: the answer to a change sent from an
  // earlier one closes that one only.
  openCreateModal(isDir) {
    this.createFileModal = { open: true, isDir: !!isDir, name: '', error: '' };
  },

  // The change the create dialog sends: the path it makes. Another path is
  // another change, sent while the first is on its way.
  createChange(dialog = this.createFileModal) {
    return `file-create:${dravikJoinPath(this.fileManager.currentPath || '', dialog.name.trim())}`;
  },

  // The change the rename dialog sends: its entry and the name it gives.
  renameChange(dialog = this.renameModal) {
    return `file-rename:${JSON.stringify([dialog.file ? dialog.file.path : '', dialog.newName.trim()])}`;
  },

  // Whether `dialog`, from which the change `what` went to `server`, still
  // asks for it: it is the dialog shown, open over that server's files, and
  // would send that change again. Only then does the answer close it or show
  // its failure in it; the user may have opened another since, or typed.
  stillAsks(dialog, server, what) {
    let shown = null;
    if (dialog === this.createFileModal) shown = this.createChange(dialog);
    else if (dialog === this.renameModal) shown = this.renameChange(dialog);
    return shown === what && dialog.open && this.showsServerFiles(server);
  },

  async createItem() {
    const dialog = this.createFileModal;
    const name = dialog.name.trim();
    const target = this.fileTarget();
    if (!name || !target) return;
    const what = this.createChange(dialog);
    dialog.error = '';
    try {
      const body = { path: dravikJoinPath(target.folder, name), is_dir: dialog.isDir, content: '' };
      await this.api(`${dravikInstanceFiles(target.server.id)}/create`, { method: 'POST', body });
      if (this.stillAsks(dialog, target.server, what)) dialog.open = false;
      this.refreshAfter(target);
    } catch (error) {
      this.reportInDialog(dialog, what, target, 'Failed to create item', error);
    }
  },

  // A change's failure in its dialog while that still asks for it;
  // otherwise as an alert that names the server when another one is shown.
  reportInDialog(dialog, what, target, fallback, error) {
    const sentence = error.message || '';
    if (this.stillAsks(dialog, target.server, what)) dialog.error = sentence || fallback;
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
    this.renameModal = { open: true, file: entry, newName: entry.name, error: '' };
  },

  async submitRename() {
    const dialog = this.renameModal;
    const entry = dialog.file;
    const name = dialog.newName.trim();
    const target = entry && this.entryTarget(entry);
    if (!entry || !name || !target) return;
    if (name === entry.name.trim()) {
      dialog.open = false;
      return;
    }
    const what = this.renameChange(dialog);
    // Another folder's listing says nothing of the entry's folder: the
    // panel then judges the name alone.
    const taken = this.showsFolder(target) ? this.listedNames() : new Set();
    const plan = await this.planName(this.namePlan(target, name, dravikIsDir(entry)), taken);
    // Cancel leaves the dialog open with the name typed.
    if (plan === null) return;
    dialog.error = '';
    try {
      const route = `${dravikInstanceFiles(target.server.id)}/move`;
      const written = await this.writePlanned(plan, taken, (to, replace) => this.api(route, {
        method: 'POST', body: dravikCopyMoveBody(entry.path, to, replace),
      }));
      if (written) {
        if (this.stillAsks(dialog, target.server, what)) dialog.open = false;
        this.refreshAfter(target);
      }
    } catch (error) {
      this.reportInDialog(dialog, what, target, 'Failed to rename item', error);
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
  createItem() { return [this.createChange(), this.fileManager.instanceId]; },
  deleteFile(entry) { return [`file-delete:${entry.path}`, this.fileManager.instanceId]; },
  pasteFile() { return ['file-paste', this.fileManager.instanceId]; },
  submitRename() { return [this.renameChange(), this.fileManager.instanceId]; },
  toggleBomSync(entry) { return [`file-sync:${entry.path}`, this.fileManager.instanceId]; },
});
