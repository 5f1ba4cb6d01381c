// The file manager's question when a paste, upload or rename meets a name
// the folder holds ("Replace", "Keep both" or "Cancel"), and the plans that
// write an item under the name the user settled on.
//
// A question belongs to the server and folder its change was aimed at (the
// plan's `target`): it names them, its answer acts there, and it is asked
// only while that server is selected. Once another one is (the user moved
// on, or the server was deleted elsewhere) an open question closes as
// Cancel, and a refusal that comes back later is reported, not asked.

// "Keep both" tries the next free name by itself when the panel finds the
// last one taken, this many times before it asks again.
const FILES_KEEP_BOTH_TRIES = 10;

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

// The panel's refusal of a change asked not to replace (409): the target's
// path, as the request named it, is taken.
function dravikTakenSentence(target) {
  return `${target} already exists.`;
}

// A folder as the question and its alerts name it.
function dravikFolderWords(folder) {
  return folder ? `the folder ${folder}` : 'the server folder';
}

Object.assign(window.Dravik.files, {
  // The names of the current folder's listing, what the page knows of it.
  listedNames() {
    return new Set(this.fileManager.files.map((f) => f.name));
  },

  freeFileName(name, isDir, taken = this.listedNames()) {
    return dravikFreeName(name, taken, isDir);
  },

  // How to write an item named `name` into `target` (a server and folder,
  // see fileTarget): under `name`, asking the panel not to replace what is
  // there, until the user decides otherwise.
  namePlan(target, name, isDir) {
    return { target, original: name, name, isDir, replace: false, keepBoth: false, tries: 0 };
  },

  // The plan judged first from the listing shown: a listed name is asked
  // about at once. Null on Cancel. The panel still refuses a name taken since.
  async planName(plan, taken = this.listedNames()) {
    if (!taken.has(plan.name)) return plan;
    return (await this.askAboutTakenName(plan, taken, this.fileManager.files)) ? plan : null;
  },

  // Asks about the taken `plan.name`, `entries` being its folder's listing:
  // Replace makes the plan replace it, Keep both moves it to a free name;
  // false on Cancel. A folder on either side is never replaced (a copy would
  // merge into it and a move fails), so only "Keep both" and "Cancel" are
  // offered then.
  async askAboutTakenName(plan, taken, entries) {
    const existing = entries.find((f) => f.name === plan.name);
    const canReplace = !plan.isDir && !dravikIsDir(existing);
    const choice = await this.askFileConflict(plan.name, canReplace, plan.target);
    if (choice === 'replace' && canReplace) {
      plan.replace = true;
      return true;
    }
    if (choice !== 'keep') return false;
    Object.assign(plan, { keepBoth: true, tries: 0, name: this.freeFileName(plan.original, plan.isDir, taken) });
    return true;
  },

  // The panel refused `plan.name` as taken. Keep both goes on to the next
  // free name by itself; otherwise the folder is read again, so the user
  // sees what is there, and asked. False on Cancel. With its server no
  // longer selected nothing is asked: the refusal throws, naming the
  // folder, or ends quietly when the server is gone.
  async answerTakenName(plan, taken) {
    taken.add(plan.name);
    if (plan.keepBoth && plan.tries < FILES_KEEP_BOTH_TRIES) {
      plan.tries += 1;
      plan.name = this.freeFileName(plan.original, plan.isDir, taken);
      return true;
    }
    if (!this.mayAskAbout(plan)) return this.leftUnasked(plan);
    const entries = await this.folderEntries(plan.target);
    if (!this.mayAskAbout(plan)) return this.leftUnasked(plan);
    entries.forEach((entry) => taken.add(entry.name));
    return this.askAboutTakenName(plan, taken, entries);
  },

  mayAskAbout(plan) {
    return !!this.selectedInstance && this.selectedInstance.id === plan.target.server.id;
  },

  leftUnasked(plan) {
    const { server, folder } = plan.target;
    if (!(this.instances || []).some((instance) => instance.id === server.id)) return false;
    throw new Error(`“${plan.name}” already exists in ${dravikFolderWords(folder)}; nothing was replaced.`);
  },

  // The entries of `target`'s folder as they are now: the listing shown,
  // read again, when it is that folder; else read without showing it.
  async folderEntries(target) {
    if (this.showsFolder(target)) {
      await this.fetchFiles(target.folder);
      if (this.showsFolder(target)) {
        if (this.fileManager.error) throw new Error(this.fileManager.error);
        return this.fileManager.files;
      }
    }
    const reply = await this.api(`${dravikInstanceFiles(target.server.id)}?path=${encodeURIComponent(target.folder)}`);
    return reply.files || [];
  },

  // Writes `plan` into its folder through `send(target, replace)`, which
  // throws the panel's sentence: again after each refusal of a taken name,
  // as the user decides. True once written, false on Cancel; other failures
  // throw.
  async writePlanned(plan, taken, send) {
    for (;;) {
      const target = dravikJoinPath(plan.target.folder, plan.name);
      try {
        await send(target, plan.replace);
        return true;
      } catch (error) {
        if (plan.replace || error.message !== dravikTakenSentence(target)) throw error;
      }
      if (!(await this.answerTakenName(plan, taken))) return false;
    }
  },

  // Opens the question about `name` in `target`'s folder and resolves to
  // 'replace', 'keep' or 'cancel'.
  askFileConflict(name, canReplace, target) {
    if (this.fileConflict.resolve) this.fileConflict.resolve('cancel');
    const server = (this.instances || []).find((instance) => instance.id === target.server.id) || target.server;
    return new Promise((resolve) => {
      Object.assign(this.fileConflict, {
        open: true, name, canReplace, resolve, serverId: server.id, serverName: server.name || server.id, folder: target.folder,
      });
    });
  },

  // Where the open question is about, in words: "On Alpha, in the folder world".
  fileConflictPlace() {
    return `On ${this.fileConflict.serverName}, in ${dravikFolderWords(this.fileConflict.folder)}.`;
  },

  answerFileConflict(choice) {
    const { resolve } = this.fileConflict;
    Object.assign(this.fileConflict, { open: false, name: '', resolve: null, serverId: null, serverName: '', folder: '' });
    if (resolve) resolve(choice);
  },
});
