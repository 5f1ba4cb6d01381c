// The file manager tab, one module (`window.Dravik.files`) in a script per
// job. This one: the listing of a folder, the trail, sorting and filtering,
// the actions menu, and where a change is aimed. The others add the text
// editor (files_editor.js), new items, rename, paste, delete and the sync
// switch (files_changes.js), upload and download (files_transfers.js), and
// the question asked when a name is taken (files_questions.js).

const FILES_COPIED_MS = 2000;
// The actions menu keeps this much room to the window's edges.
const MENU_MARGIN = 10;
const MENU_WIDTH = 220;
const MENU_HEIGHT = 300;

window.Dravik = window.Dravik || {};

function dravikInstanceFiles(instanceId) {
  return `/api/instances/${instanceId}/files`;
}

// The target of a new name in a folder: the bare name at the top.
function dravikJoinPath(folder, name) {
  return folder ? `${folder}/${name}` : name;
}

// The folder holding the entry at `path`: '' for one at the top.
function dravikParentFolder(path) {
  const slash = path.lastIndexOf('/');
  return slash < 0 ? '' : path.slice(0, slash);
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
  // Another instance's listing starts at its own root, and no row of the
  // last one stays meanwhile: its folders need not exist here.
  async fetchFiles(folder) {
    if (!this.selectedInstance) return;
    const instanceId = this.selectedInstance.id;
    // A refresh while another folder's listing is on its way reads that
    // folder: the user has left the one still shown.
    const wanted = this.fileListingFolder === null || this.fileListingFolder === undefined
      ? this.fileManager.currentPath : this.fileListingFolder;
    let target = folder === undefined ? wanted : folder;
    if (this.fileManager.instanceId !== instanceId) {
      target = '';
      this.showFileListing(instanceId, [], '', '');
    }
    // Only the newest listing is shown, and only it ends the loading line:
    // an older one may be another server's or another folder's.
    const seq = (this.fileListingSeq || 0) + 1;
    this.fileListingSeq = seq;
    this.fileListingFolder = target || '';
    this.fileManager.loading = true;
    try {
      const reply = await this.api(`${dravikInstanceFiles(instanceId)}?path=${encodeURIComponent(target || '')}`);
      if (!this.listingStillWanted(seq, instanceId)) return;
      this.showFileListing(instanceId, reply.files || [], reply.currentPath || '', '');
    } catch (error) {
      if (!this.listingStillWanted(seq, instanceId)) return;
      // The failure's sentence in place of the rows, never an older folder's.
      this.showFileListing(instanceId, [], target || '', error.message || 'Failed to list files');
    } finally {
      if (seq === this.fileListingSeq) {
        this.fileManager.loading = false;
        this.fileListingFolder = null;
      }
    }
  },

  listingStillWanted(seq, instanceId) {
    return seq === this.fileListingSeq && !!this.selectedInstance && this.selectedInstance.id === instanceId;
  },

  // The loading line: a listing on its way, or an upload to the server shown.
  filesBusy() {
    return !!this.fileManager.loading || this.workOn('file-upload', this.fileManager.instanceId);
  },

  // Dialogs about the files of a server no longer shown. A question about a
  // taken name closes as Cancel: it was about that server, and nothing is
  // sent for it.
  closeFileDialogs() {
    this.closeContextMenu();
    this.renameModal.open = false;
    this.createFileModal.open = false;
    if (this.fileConflict && this.fileConflict.open) this.answerFileConflict('cancel');
  },

  showFileListing(instanceId, files, currentPath, error) {
    // Each row keeps the folder it was listed in: a link's `path` names its
    // target's place, not the folder the user saw it in.
    for (const entry of files) entry.listedIn = currentPath;
    Object.assign(this.fileManager, { instanceId, files, currentPath, error });
    this.updateBreadcrumbs();
  },

  // Where a change begun now is aimed: the server whose listing is shown
  // (its id and its name as they are now) and the folder shown; null while
  // no server's listing is. Every request of the change, and any question it
  // asks, is about this place, whatever is shown by then.
  fileTarget() {
    const selected = this.selectedInstance;
    if (!selected || this.fileManager.instanceId !== selected.id) return null;
    return { server: { id: selected.id, name: selected.name }, folder: this.fileManager.currentPath || '' };
  },

  // Where a change to the listed `entry` is aimed: the folder it was listed
  // in, on the server shown. Another folder's listing may have replaced its
  // row since the user picked it (it was on its way then); the change still
  // belongs where the user saw the entry.
  entryTarget(entry) {
    const target = this.fileTarget();
    const folder = typeof entry.listedIn === 'string' ? entry.listedIn : dravikParentFolder(entry.path);
    return target && { server: target.server, folder };
  },

  showsServerFiles(server) {
    return !!this.selectedInstance && this.selectedInstance.id === server.id && this.fileManager.instanceId === server.id;
  },

  showsFolder(target) {
    return this.showsServerFiles(target.server) && (this.fileManager.currentPath || '') === target.folder;
  },

  // The listing is read again after a change, when it is still that server's.
  async refreshAfter(target) {
    if (this.showsServerFiles(target.server)) await this.fetchFiles();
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

  copyEntryPath(entry) {
    if (navigator.clipboard) navigator.clipboard.writeText(entry.path).catch(() => {});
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
};
