// The file manager's text editor: a file opened from the listing, read,
// edited, formatted as JSON and saved back, and its launcher sync switch.
// The editor keeps the server it was opened from.

const FILES_SAVED_MS = 2500;

Object.assign(window.Dravik.files, {
  async openFile(entry) {
    if (dravikIsDir(entry)) {
      this.navigateToFolder(entry.path);
      return;
    }
    // The editor keeps the instance it was opened from, whatever is selected later.
    const { id: instanceId, name: instanceName } = this.selectedInstance;
    // A read answered after the editor was opened again is not this file's text.
    const opening = (this.editorOpenings || 0) + 1;
    this.editorOpenings = opening;
    Object.assign(this.editorModal, {
      open: true, instanceId, instanceName, path: entry.path, name: entry.name, content: '', originalContent: '', size: 0,
      loading: true, saving: false, saveSuccess: false, error: '', readFailed: false, canSyncConfig: dravikCanSync(entry),
      isSyncedConfig: dravikIsSynced(entry),
    });
    let reply;
    let failure = null;
    try {
      reply = await this.api(`${dravikInstanceFiles(instanceId)}/content?path=${encodeURIComponent(entry.path)}`);
      if (typeof reply.content !== 'string') failure = '';
    } catch (error) {
      failure = error.message || '';
    }
    if (opening !== this.editorOpenings) return;
    if (failure === null) {
      this.editorModal.content = reply.content;
      this.editorModal.originalContent = reply.content;
      this.editorModal.size = reply.size || 0;
    } else {
      // The empty text on screen is not the file: it stays read-only and is never saved.
      this.editorModal.readFailed = true;
      this.editorModal.error = failure || 'Failed to read file content (may be binary or too large)';
    }
    this.editorModal.loading = false;
  },

  // Only text read from the file may be written back: not while it loads,
  // and never after its read failed.
  editorCanSave() {
    const editor = this.editorModal;
    return !editor.loading && !editor.readFailed && !editor.saving;
  },

  async toggleEditorBomSync() {
    const server = { id: this.editorModal.instanceId, name: this.editorModal.instanceName };
    try {
      const reply = await this.api(`${dravikInstanceFiles(server.id)}/sync-toggle`, { method: 'POST', body: { path: this.editorModal.path } });
      this.editorModal.isSyncedConfig = !!reply.synced;
      const shown = this.fileManager.instanceId === server.id;
      const entry = shown && this.fileManager.files.find((f) => f.path === this.editorModal.path);
      if (entry) Object.assign(entry, { is_synced_config: !!reply.synced, isSyncedConfig: !!reply.synced });
    } catch (error) {
      this.showAlertAbout(server, 'failure', `Cannot toggle BOM sync: ${error.message}`);
    }
  },

  async saveFile() {
    if (!this.editorCanSave()) return;
    this.editorModal.saving = true;
    this.editorModal.error = '';
    this.editorModal.saveSuccess = false;
    try {
      const content = this.editorModal.content;
      const instanceId = this.editorModal.instanceId;
      await this.api(`${dravikInstanceFiles(instanceId)}/content`, { method: 'PUT', body: { path: this.editorModal.path, content } });
      this.editorModal.originalContent = content;
      // The footer shows the size of what was saved, in bytes as on disk.
      this.editorModal.size = new TextEncoder().encode(content).length;
      this.editorModal.saveSuccess = true;
      setTimeout(() => { this.editorModal.saveSuccess = false; }, FILES_SAVED_MS);
      if (this.fileManager.instanceId === instanceId) this.fetchFiles();
    } catch (error) {
      this.editorModal.error = error.message || 'Failed to save file';
    } finally {
      this.editorModal.saving = false;
    }
  },

  onEditorKey(event) {
    if ((event.ctrlKey || event.metaKey) && (event.key === 's' || event.key === 'S')) {
      event.preventDefault();
      this.saveFile();
    }
  },

  closeEditor() {
    if (this.editorModal.content !== this.editorModal.originalContent
      && !confirm('You have unsaved changes. Are you sure you want to close the editor?')) return;
    Object.assign(this.editorModal, { open: false, content: '', originalContent: '', isMaximized: false });
  },

  editorDirty() {
    return this.editorModal.content !== this.editorModal.originalContent;
  },

  editorBadge() {
    const name = this.editorModal.name || '';
    const dot = name.lastIndexOf('.');
    return (dot < 0 ? name : name.slice(dot + 1)).toUpperCase();
  },

  editorLineCount() {
    return Math.max(1, (this.editorModal.content || '').split('\n').length);
  },

  toggleEditorMaximize() {
    this.editorModal.isMaximized = !this.editorModal.isMaximized;
  },

  formatJsonContent() {
    try {
      this.editorModal.content = JSON.stringify(JSON.parse(this.editorModal.content), null, 2);
    } catch (error) {
      this.showAlert('failure', `Cannot format invalid JSON: ${error.message}`);
    }
  },
});

dravikSendsOnce(window.Dravik.files, {
  toggleEditorBomSync() { return [`file-sync:${this.editorModal.path}`, this.editorModal.instanceId]; },
});
