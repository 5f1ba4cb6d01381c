// The file manager tab: listing, sorting and filtering, upload and
// download, new items, rename, copy, cut and paste, delete, the text editor
// and the switch that adds a file to the set synchronised to launchers.

const FILES_COPIED_MS = 2000;
const FILES_SAVED_MS = 2500;
// The actions menu keeps this much room to the window's edges.
const MENU_MARGIN = 10;
const MENU_WIDTH = 220;
const MENU_HEIGHT = 300;
// "Keep both" tries the next free name by itself when the panel finds the
// last one taken, this many times before it asks again.
const FILES_KEEP_BOTH_TRIES = 10;

window.Dravik = window.Dravik || {};

function dravikFilesBase(app) {
  return dravikInstanceFiles(app.selectedInstance.id);
}

function dravikInstanceFiles(instanceId) {
  return `/api/instances/${instanceId}/files`;
}

// "notes.txt" -> "notes (copy).txt", then "notes (copy 2).txt", ...: the
// first such name not in `taken`. A folder's name keeps its dots.
function dravikFreeName(name, taken, isDir) {
  const dot = isDir ? -1 : name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const extension = dot > 0 ? name.slice(dot) : '';
  for (let n = 1; ; n += 1) {
    const candidate = `${stem} (copy${n > 1 ? ` ${n}` : ''})${extension}`;
    if (!taken.has(candidate)) return candidate;
  }
}

// The target of a new name in the current folder: the bare name at the top.
function dravikJoinPath(folder, name) {
  return folder ? `${folder}/${name}` : name;
}

// The panel's refusal of a change asked not to replace (409): the target's
// path, as the request named it, is taken.
function dravikTakenSentence(target) {
  return `${target} already exists.`;
}

// A copy or move that replaces what is at `to` only when the user chose so.
function dravikCopyMoveBody(from, to, replace) {
  return replace ? { from, to } : { from, to, replace: false };
}

// The file of an upload plan, under the name the plan settled on.
function dravikPlannedFile(plan) {
  const { file, name } = plan;
  return name === file.name ? file : new File([file], name, { type: file.type, lastModified: file.lastModified });
}

function dravikIsDir(entry) {
  return !!(entry && (entry.is_dir || entry.isDir));
}

function dravikCanSync(entry) {
  return !!(entry && (entry.can_sync_config || entry.canSyncConfig));
}

function dravikIsSynced(entry) {
  return !!(entry && (entry.is_synced_config || entry.isSyncedConfig));
}

window.Dravik.files = {
  // A plain request carrying only the page's token, for downloads; a 401 is
  // this request's own failure, not a logout.
  async tokenRequest(path, init = {}) {
    return fetch(path, { ...init, headers: { Authorization: `Bearer ${this.jwtToken}` } });
  },

  // Another instance's listing starts at its own root, and no row of the
  // last one stays meanwhile: its folders need not exist here.
  async fetchFiles(folder) {
    if (!this.selectedInstance) return;
    const instanceId = this.selectedInstance.id;
    let target = folder === undefined ? this.fileManager.currentPath : folder;
    if (this.fileManager.instanceId !== instanceId) {
      target = '';
      this.showFileListing(instanceId, [], '', '');
    }
    // Only the newest listing is shown, and only it ends the loading line:
    // an older one may be another server's or another folder's.
    const seq = (this.fileListingSeq || 0) + 1;
    this.fileListingSeq = seq;
    this.fileManager.loading = true;
    try {
      const base = dravikFilesBase(this);
      const reply = await this.api(`${base}?path=${encodeURIComponent(target || '')}`);
      if (!this.listingStillWanted(seq, instanceId)) return;
      this.showFileListing(instanceId, reply.files || [], reply.currentPath || '', '');
    } catch (error) {
      if (!this.listingStillWanted(seq, instanceId)) return;
      // The failure's sentence in place of the rows, never an older folder's.
      this.showFileListing(instanceId, [], target || '', error.message || 'Failed to list files');
    } finally {
      if (seq === this.fileListingSeq) this.fileManager.loading = false;
    }
  },

  listingStillWanted(seq, instanceId) {
    return seq === this.fileListingSeq && !!this.selectedInstance && this.selectedInstance.id === instanceId;
  },

  // Dialogs about the files of a server no longer shown.
  closeFileDialogs() {
    this.closeContextMenu();
    this.renameModal.open = false;
    this.createFileModal.open = false;
  },

  showFileListing(instanceId, files, currentPath, error) {
    Object.assign(this.fileManager, { instanceId, files, currentPath, error });
    this.updateBreadcrumbs();
  },

  updateBreadcrumbs() {
    const segments = (this.fileManager.currentPath || '').split('/').filter(Boolean);
    const crumbs = [{ name: 'server', path: '' }];
    segments.forEach((segment, index) => crumbs.push({ name: segment, path: segments.slice(0, index + 1).join('/') }));
    this.fileManager.breadcrumbs = crumbs;
  },

  navigateBreadcrumb(crumb) {
    this.fetchFiles(crumb.path);
  },

  navigateToFolder(path) {
    this.fetchFiles(path);
  },

  navigateUp() {
    const segments = (this.fileManager.currentPath || '').split('/').filter(Boolean);
    if (!segments.length) return;
    this.fetchFiles(segments.slice(0, -1).join('/'));
  },

  isDirEntry(entry) {
    return dravikIsDir(entry);
  },

  canSyncEntry(entry) {
    return dravikCanSync(entry);
  },

  isSyncedEntry(entry) {
    return dravikIsSynced(entry);
  },

  async openFile(entry) {
    if (dravikIsDir(entry)) {
      this.navigateToFolder(entry.path);
      return;
    }
    // The editor keeps the instance it was opened from, whatever is selected later.
    const instanceId = this.selectedInstance.id;
    // A read answered after the editor was opened again is not this file's text.
    const opening = (this.editorOpenings || 0) + 1;
    this.editorOpenings = opening;
    Object.assign(this.editorModal, {
      open: true, instanceId, path: entry.path, name: entry.name, content: '', originalContent: '', size: 0, loading: true,
      saving: false, saveSuccess: false, error: '', readFailed: false, canSyncConfig: dravikCanSync(entry),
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
    try {
      const instanceId = this.editorModal.instanceId;
      const reply = await this.api(`${dravikInstanceFiles(instanceId)}/sync-toggle`, { method: 'POST', body: { path: this.editorModal.path } });
      this.editorModal.isSyncedConfig = !!reply.synced;
      const shown = this.fileManager.instanceId === instanceId;
      const entry = shown && this.fileManager.files.find((f) => f.path === this.editorModal.path);
      if (entry) Object.assign(entry, { is_synced_config: !!reply.synced, isSyncedConfig: !!reply.synced });
    } catch (error) {
      this.showAlert('failure', `Cannot toggle BOM sync: ${error.message}`);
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

  openCreateModal(isDir) {
    Object.assign(this.createFileModal, { open: true, isDir: !!isDir, name: '', error: '', loading: false });
  },

  async createItem() {
    const name = this.createFileModal.name.trim();
    if (!name) return;
    this.createFileModal.loading = true;
    this.createFileModal.error = '';
    try {
      const body = { path: dravikJoinPath(this.fileManager.currentPath, name), is_dir: this.createFileModal.isDir, content: '' };
      await this.api(`${dravikFilesBase(this)}/create`, { method: 'POST', body });
      this.createFileModal.open = false;
      this.fetchFiles();
    } catch (error) {
      this.createFileModal.error = error.message || 'Failed to create item';
    } finally {
      this.createFileModal.loading = false;
    }
  },

  async deleteFile(entry) {
    const kind = dravikIsDir(entry) ? 'folder' : 'file';
    if (!confirm(`Are you sure you want to delete the ${kind} '${entry.name}'?`)) return;
    try {
      await this.api(`${dravikFilesBase(this)}/delete`, { method: 'POST', body: { path: entry.path } });
      this.fetchFiles();
    } catch (error) {
      this.showAlert('failure', `Error deleting file: ${error.message}`);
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
    if (!this.canPaste()) return;
    const folder = this.fileManager.currentPath;
    const taken = this.listedNames();
    let plan = this.namePlan(clip.name, clip.isDir);
    const inPlace = clip.path === dravikJoinPath(folder, clip.name);
    if (inPlace && !clip.isCut) {
      // A copy beside its original, under a free name.
      Object.assign(plan, { keepBoth: true, name: this.freeFileName(clip.name, clip.isDir, taken) });
    } else if (!inPlace) {
      plan = await this.planName(plan, taken);
      if (!plan) return;
    }
    const route = `${dravikFilesBase(this)}/${clip.isCut ? 'move' : 'copy'}`;
    try {
      const written = await this.writePlanned(plan, folder, taken, (to, replace) => this.api(route, {
        method: 'POST', body: dravikCopyMoveBody(clip.path, to, replace),
      }));
      if (written && clip.isCut) this.fileClipboard = null;
    } catch (error) {
      this.showAlert('failure', `Failed to paste: ${error.message}`);
    }
    this.fetchFiles();
  },

  // The names of the current folder's listing, what the page knows of it.
  listedNames() {
    return new Set(this.fileManager.files.map((f) => f.name));
  },

  freeFileName(name, isDir, taken = this.listedNames()) {
    return dravikFreeName(name, taken, isDir);
  },

  // How to write an item named `name` into a folder: under `name`, asking
  // the panel not to replace what is there, until the user decides otherwise.
  namePlan(name, isDir) {
    return { original: name, name, isDir, replace: false, keepBoth: false, tries: 0 };
  },

  // The plan judged first from the listing: a listed name is asked about at
  // once. Null on Cancel. The panel still refuses a name taken since.
  async planName(plan, taken = this.listedNames()) {
    if (!taken.has(plan.name)) return plan;
    return (await this.askAboutTakenName(plan, taken)) ? plan : null;
  },

  // Asks about the taken `plan.name`: Replace makes the plan replace it,
  // Keep both moves it to a free name; false on Cancel. A folder on either
  // side is never replaced (a copy would merge into it and a move fails), so
  // only "Keep both" and "Cancel" are offered then.
  async askAboutTakenName(plan, taken) {
    const existing = this.fileManager.files.find((f) => f.name === plan.name);
    const canReplace = !plan.isDir && !dravikIsDir(existing);
    const choice = await this.askFileConflict(plan.name, canReplace);
    if (choice === 'replace' && canReplace) {
      plan.replace = true;
      return true;
    }
    if (choice !== 'keep') return false;
    Object.assign(plan, { keepBoth: true, tries: 0, name: this.freeFileName(plan.original, plan.isDir, taken) });
    return true;
  },

  // The panel refused `plan.name` as taken. Keep both goes on to the next
  // free name by itself; otherwise the folder is listed again, so the user
  // sees what is there, and asked. False on Cancel.
  async answerTakenName(plan, taken) {
    taken.add(plan.name);
    if (plan.keepBoth && plan.tries < FILES_KEEP_BOTH_TRIES) {
      plan.tries += 1;
      plan.name = this.freeFileName(plan.original, plan.isDir, taken);
      return true;
    }
    await this.fetchFiles();
    this.listedNames().forEach((name) => taken.add(name));
    return this.askAboutTakenName(plan, taken);
  },

  // Writes `plan` into `folder` through `send(target, replace)`, which
  // throws the panel's sentence: again after each refusal of a taken name,
  // as the user decides. True once written, false on Cancel; other failures
  // throw.
  async writePlanned(plan, folder, taken, send) {
    for (;;) {
      const target = dravikJoinPath(folder, plan.name);
      try {
        await send(target, plan.replace);
        return true;
      } catch (error) {
        if (plan.replace || error.message !== dravikTakenSentence(target)) throw error;
      }
      if (!(await this.answerTakenName(plan, taken))) return false;
    }
  },

  // Opens the question and resolves to 'replace', 'keep' or 'cancel'.
  askFileConflict(name, canReplace) {
    if (this.fileConflict.resolve) this.fileConflict.resolve('cancel');
    return new Promise((resolve) => {
      Object.assign(this.fileConflict, { open: true, name, canReplace, resolve });
      this.$nextTick(() => {
        const first = document.querySelector('[data-dialog="file-conflict"] [data-choice="cancel"]');
        if (first) first.focus();
      });
    });
  },

  answerFileConflict(choice) {
    const { resolve } = this.fileConflict;
    Object.assign(this.fileConflict, { open: false, name: '', resolve: null });
    if (resolve) resolve(choice);
  },

  triggerUpload() {
    const input = document.getElementById('file-upload-input');
    if (input) input.click();
  },

  async uploadSelectedFiles(event) {
    const input = event && event.target;
    await this.uploadFileList(input && input.files);
    if (input) input.value = '';
  },

  // Every file in one multipart request, each under the field name `file`,
  // asking the panel not to replace. A name the listing holds is asked about
  // first; Cancel there uploads nothing.
  async uploadFileList(list) {
    const chosen = Array.from(list || []);
    if (!chosen.length || !this.selectedInstance) return;
    const folder = this.fileManager.currentPath || '';
    const url = `${dravikFilesBase(this)}/upload?path=${encodeURIComponent(folder)}`;
    const taken = this.listedNames();
    const plans = [];
    for (const file of chosen) {
      const plan = await this.planName(this.namePlan(file.name, false), taken);
      if (!plan) return;
      taken.add(plan.name);
      plans.push(Object.assign(plan, { file }));
    }
    this.fileManager.loading = true;
    try {
      const failure = await this.uploadPlanned(url, folder, plans, taken);
      if (failure) this.showAlert('failure', `Upload failed: ${failure}`);
    } catch (error) {
      this.showAlert('failure', `Upload failed: ${error.message}`);
    } finally {
      this.fileManager.loading = false;
    }
    // Files of requests before a failure or a Cancel stay written.
    await this.fetchFiles();
  },

  // Sends the planned files in order: consecutive ones that replace in one
  // request without the option, the others in one asking the panel not to
  // replace. When the panel refuses a taken name it writes none of that
  // request's files; the user decides about that one and the request goes
  // again. Resolves to a failure's sentence, or '' once all went up or the
  // user cancelled.
  async uploadPlanned(url, folder, plans, taken) {
    let pending = plans;
    while (pending.length) {
      const { replace } = pending[0];
      const end = pending.findIndex((plan) => plan.replace !== replace);
      const batch = end < 0 ? pending : pending.slice(0, end);
      const reply = await this.uploadForm(replace ? url : `${url}&replace=false`, this.fileForm(...batch.map(dravikPlannedFile)));
      if (reply.ok) {
        pending = pending.slice(batch.length);
        continue;
      }
      const refused = replace || reply.status !== 409 ? -1
        : batch.findIndex((plan) => reply.message === dravikTakenSentence(dravikJoinPath(folder, plan.name)));
      if (refused < 0) return reply.message;
      // A refused request writes none of its files: all of them go again.
      if (!(await this.answerTakenName(batch[refused], taken))) return '';
      this.fileManager.loading = true;
    }
    return '';
  },

  async toggleBomSync(entry) {
    try {
      const reply = await this.api(`${dravikFilesBase(this)}/sync-toggle`, { method: 'POST', body: { path: entry.path } });
      Object.assign(entry, { is_synced_config: !!reply.synced, isSyncedConfig: !!reply.synced });
    } catch (error) {
      this.showAlert('failure', `Cannot toggle config sync: ${error.message}`);
    }
  },

  formatFileDate(seconds) {
    if (!seconds) return '\u2014';
    const date = new Date(seconds * 1000);
    const time = date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    return `${date.toLocaleDateString()} ${time}`;
  },

  openContextMenu(event, entry) {
    event.preventDefault();
    const x = Math.max(MENU_MARGIN, Math.min(event.clientX, window.innerWidth - MENU_WIDTH));
    const y = Math.max(MENU_MARGIN, Math.min(event.clientY, window.innerHeight - MENU_HEIGHT));
    this.fileContextMenu = { open: true, x, y, file: entry };
  },

  closeContextMenu() {
    if (this.fileContextMenu.open) this.fileContextMenu = { open: false, x: 0, y: 0, file: null };
  },

  // Runs a menu item on the menu's entry and closes the menu.
  contextAction(action) {
    const entry = this.fileContextMenu.file;
    this.closeContextMenu();
    if (entry) this[action](entry);
  },

  async downloadFile(entry) {
    if (dravikIsDir(entry)) return;
    try {
      const response = await this.tokenRequest(`${dravikFilesBase(this)}/download?path=${encodeURIComponent(entry.path)}`);
      if (!response.ok) {
        const text = await response.text();
        this.showAlert('failure', `Download error: ${dravikReplyMessage(text, `Download failed with status ${response.status}`)}`);
        return;
      }
      const url = URL.createObjectURL(await response.blob());
      const link = document.createElement('a');
      link.href = url;
      link.download = entry.name;
      document.body.appendChild(link);
      link.click();
      link.remove();
      URL.revokeObjectURL(url);
    } catch (error) {
      this.showAlert('failure', `Download error: ${error.message}`);
    }
  },

  copyEntryPath(entry) {
    if (navigator.clipboard) navigator.clipboard.writeText(entry.path).catch(() => {});
  },

  openRenameModal(entry) {
    Object.assign(this.renameModal, { open: true, file: entry, newName: entry.name, error: '', loading: false });
  },

  async submitRename() {
    const entry = this.renameModal.file;
    const name = this.renameModal.newName.trim();
    if (!entry || !name) return;
    if (name === entry.name.trim()) {
      this.renameModal.open = false;
      return;
    }
    const folder = this.fileManager.currentPath;
    const taken = this.listedNames();
    const plan = await this.planName(this.namePlan(name, dravikIsDir(entry)), taken);
    // Cancel leaves the dialog open with the name typed.
    if (plan === null) return;
    this.renameModal.loading = true;
    this.renameModal.error = '';
    try {
      const route = `${dravikFilesBase(this)}/move`;
      const written = await this.writePlanned(plan, folder, taken, (to, replace) => this.api(route, {
        method: 'POST', body: dravikCopyMoveBody(entry.path, to, replace),
      }));
      if (written) {
        this.renameModal.open = false;
        this.fetchFiles();
      }
    } catch (error) {
      this.renameModal.error = error.message || 'Failed to rename item';
    } finally {
      this.renameModal.loading = false;
    }
  },

  async copyBreadcrumbPath() {
    try {
      await navigator.clipboard.writeText(this.fileManager.currentPath || '/');
      this.fileManager.pathCopied = true;
      setTimeout(() => { this.fileManager.pathCopied = false; }, FILES_COPIED_MS);
    } catch (error) {
      // A refused clipboard write shows nothing.
    }
  },

  sortFiles(column) {
    if (this.fileManager.sortColumn === column) {
      this.fileManager.sortDirection = this.fileManager.sortDirection === 'asc' ? 'desc' : 'asc';
    } else {
      this.fileManager.sortColumn = column;
      this.fileManager.sortDirection = 'asc';
    }
  },

  sortMark(column) {
    if (this.fileManager.sortColumn !== column) return '\u21c5';
    return this.fileManager.sortDirection === 'asc' ? '\u25b2' : '\u25bc';
  },

  // Folders before files whatever the order; then the column, reversed for descending.
  getSortedFiles() {
    const query = this.fileManager.searchQuery.toLowerCase();
    const column = this.fileManager.sortColumn;
    const sign = this.fileManager.sortDirection === 'desc' ? -1 : 1;
    const compare = (a, b) => {
      if (column === 'size') return (a.size || 0) - (b.size || 0);
      if (column === 'modified') return (a.modified || 0) - (b.modified || 0);
      return String(a.name).localeCompare(String(b.name));
    };
    return this.fileManager.files
      .filter((f) => String(f.name).toLowerCase().includes(query))
      .sort((a, b) => {
        const dirs = Number(dravikIsDir(b)) - Number(dravikIsDir(a));
        return dirs || sign * compare(a, b);
      });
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

  handleFileDragOver(event) {
    event.preventDefault();
    this.fileManager.isDragging = true;
  },

  handleFileDragLeave() {
    this.fileManager.isDragging = false;
  },

  handleFileDrop(event) {
    event.preventDefault();
    this.fileManager.isDragging = false;
    return this.uploadFileList(event.dataTransfer && event.dataTransfer.files);
  },
};
