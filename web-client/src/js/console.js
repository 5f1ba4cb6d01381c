// The live console: one WebSocket to the selected instance's console (or the
// panel's own server's), coloured lines, filters, commands and clearing.

const CONSOLE_MAX_LINES = 1000;
const CONSOLE_CLEAR_FRAME = '__CLEAR__';
const CONSOLE_AUTH_PREFIX = 'AUTH ';
// Reconnection after a lost socket: the first try soon, then less often.
const CONSOLE_RETRY_FIRST_MS = 1000;
const CONSOLE_RETRY_MAX_MS = 5000;
const COMMAND_KEPT_NOTICE = 'Not connected to the server console — your command is kept; press Send once the connection is back.';
// First rule that holds gives a line's colour.
const CONSOLE_COLOURS = [
  { test: (l) => l === '', color: '#94a3b8' },
  { test: (l) => ['[ERROR]', 'ERROR', 'Exception', 'Error:'].some((s) => l.includes(s)), color: '#f87171', bold: true },
  { test: (l) => l.includes('[WARN]') || l.includes('WARN'), color: '#fbbf24' },
  { test: (l) => l.includes('[INFO]') || l.includes('INFO'), color: '#38bdf8' },
  { test: (l) => l.includes('[wrapper]') || l.startsWith('/') || l.includes('issued server command:'), color: '#34d399' },
  { test: (l) => l.includes('<') && l.includes('>'), color: '#a7f3d0' },
];
const CONSOLE_DEFAULT_COLOUR = '#cbd5e1';
// Console lines that mean the server crashed: they ask for the analysis.
const CRASH_MARKERS = [
  'exited unexpectedly',
  // The container driver's words for the same end.
  '[wrapper] Minecraft server container exited',
  '---- Minecraft Crash Report ----',
  'ModResolutionException',
  'ModLoadingIssue',
  'MissingMandatoryDependenciesException',
];
const CRASH_LOG_COPIED_MS = 2000;
// The crash kinds as the panel names them, in words for the tag.
const CRASH_CATEGORY_LABELS = {
  missingDependency: 'Missing Dependency',
  outdatedDependency: 'Outdated Dependency',
  modIncompatibility: 'Mod Incompatibility',
  duplicateMods: 'Duplicate Mods',
  javaVersionMismatch: 'Java Version Mismatch',
  outOfMemory: 'Out of Memory',
  corruptedConfig: 'Corrupted Config',
  corruptedWorld: 'Corrupted World',
  mixinFailure: 'Mixin Failure',
  clientOnlyModOnServer: 'Client-Only Mod',
  eulaNotAccepted: 'EULA Not Accepted',
  genericCrashReport: 'Crash Report',
  unknown: 'Unknown',
};
// Fixes that remove or change what the user has: asked for first.
const CRASH_FIX_CONFIRMS = {
  removeDuplicateMod: (p) => `Delete the mod file '${p.file_name}' and keep '${p.keep_file_name}'?`,
  updateMod: (p) => `Replace the mod file '${p.old_file_name}' with '${p.new_file_name}'?`,
  disableMod: (p) => `Disable the mod '${p.mod_name}' (${p.file_name})? The server will no longer load it.`,
  resetConfigFile: (p) => `Reset '${p.file_path}'? A copy is kept and the file is deleted, so the mod writes its defaults again.`,
  acceptEula: () => 'Accept the Minecraft EULA (https://aka.ms/MinecraftEULA) for this server?',
};

window.Dravik = window.Dravik || {};

function dravikConsoleKind(line) {
  const upper = line.toUpperCase();
  if (upper.includes('ERROR') || upper.includes('EXCEPTION') || upper.includes('AT JAVA.')) return 'errors';
  if (upper.includes('WARN') || upper.includes('WARNING:')) return 'warnings';
  return 'info';
}

window.Dravik.console = {
  consoleAddress(instanceId) {
    const scheme = window.location.protocol === 'https:' ? 'wss' : 'ws';
    const path = instanceId ? `/api/instances/${encodeURIComponent(instanceId)}/console` : '/api/console';
    return `${scheme}://${window.location.host}${path}`;
  },

  // Without an instance there is no console to show: the page invites the
  // user to create a server instead.
  connectConsole() {
    const target = this.selectedInstance ? this.selectedInstance.id : null;
    const open = this.consoleWs && (this.consoleWs.readyState === WebSocket.OPEN || this.consoleWs.readyState === WebSocket.CONNECTING);
    if (open && this.currentConsoleInstanceId === target) return;
    this.closeConsole();
    if (this.currentConsoleInstanceId !== target) this.swapCommandDraft(this.currentConsoleInstanceId, target);
    this.currentConsoleInstanceId = target;
    // Every connection starts empty; the server's replay fills it. A marker
    // of the previous server asks nothing of this one.
    this.consoleLines = [];
    this.crashMarkerPending = false;
    if (!target) return;
    const socket = new WebSocket(this.consoleAddress(target));
    socket.onopen = () => {
      if (this.jwtToken) socket.send(CONSOLE_AUTH_PREFIX + this.jwtToken);
      this.consoleReconnectDelay = 0;
      this.connectionLost = false;
      this.commandNotice = '';
    };
    socket.onmessage = (event) => this.receiveConsoleLine(String(event.data));
    socket.onclose = () => {
      if (this.consoleWs !== socket) return;
      this.consoleWs = null;
      this.onConsoleLost();
    };
    this.consoleWs = socket;
  },

  // A command typed for one server is never sent to another: each keeps its
  // own draft, and a notice about the last one's connection goes.
  swapCommandDraft(from, to) {
    if (!this.commandDrafts) this.commandDrafts = {};
    if (from) this.commandDrafts[from] = this.command;
    this.command = (to && this.commandDrafts[to]) || '';
    this.commandNotice = '';
  },

  // A socket that ended by itself: ask the panel (a failed request raises
  // the banner) and connect again while the console tab stays open.
  onConsoleLost() {
    if (!this.authenticated) return;
    this.loadInstances();
    this.consoleReconnectDelay = Math.min(CONSOLE_RETRY_MAX_MS, this.consoleReconnectDelay ? this.consoleReconnectDelay * 2 : CONSOLE_RETRY_FIRST_MS);
    clearTimeout(this.consoleReconnectTimer);
    this.consoleReconnectTimer = setTimeout(() => {
      this.consoleReconnectTimer = null;
      if (this.authenticated && this.activeTab === 'console' && !this.consoleWs) this.connectConsole();
    }, this.consoleReconnectDelay);
  },

  // Detached first, so a late close event cannot clear its successor.
  closeConsole() {
    clearTimeout(this.consoleReconnectTimer);
    this.consoleReconnectTimer = null;
    const socket = this.consoleWs;
    if (!socket) return;
    socket.onclose = null;
    socket.onmessage = null;
    socket.close();
    this.consoleWs = null;
  },

  receiveConsoleLine(text) {
    if (text === CONSOLE_CLEAR_FRAME) {
      this.consoleLines = [];
      return;
    }
    this.consoleLines.push(text);
    if (this.consoleLines.length > CONSOLE_MAX_LINES) this.consoleLines.shift();
    if (CRASH_MARKERS.some((marker) => text.includes(marker))) {
      this.crashMarkerPending = true;
      this.fetchCrashAnalysis();
    }
    this.$nextTick(() => this.scrollConsoleToBottom());
  },

  // The crash panel: the analysis of the selected instance, its fix and its
  // cleaned log.
  async fetchCrashAnalysis() {
    const instance = this.selectedInstance;
    if (!instance) return;
    this.crashAnalysisLoading = true;
    try {
      const reply = await this.api(`/api/instances/${encodeURIComponent(instance.id)}/crash-analysis`);
      // The analysis of a server no longer shown would replace the one on screen.
      if (!this.selectedInstance || this.selectedInstance.id !== instance.id) return;
      this.crashAnalysis = reply;
      this.crashAnalysisInstanceId = instance.id;
      // A crash seen anew may be fixed anew: the last fix's outcome goes.
      if (reply && reply.isCrash) {
        this.crashMarkerPending = false;
        this.crashFixSuccess = '';
        this.crashFixError = '';
      }
    } catch (error) {
      // The previous analysis stays; the next marker asks again.
    } finally {
      this.crashAnalysisLoading = false;
    }
  },

  // A marker can arrive a moment before the server counts as stopped, when
  // the analysis still answers "running": once the instance list shows the
  // stop, the analysis is asked for again.
  onSelectedRunningChanged(running) {
    if (running || !this.crashMarkerPending) return;
    this.crashMarkerPending = false;
    this.fetchCrashAnalysis();
  },

  crashBannerVisible() {
    const instance = this.selectedInstance;
    const analysis = this.crashAnalysis;
    return !!(analysis && analysis.isCrash && instance && !instance.running && this.crashAnalysisInstanceId === instance.id);
  },

  // The diagnostics dialog shows the selected server's analysis only.
  crashDialogVisible() {
    return this.showCrashModal && !!this.crashAnalysis && !!this.selectedInstance && this.crashAnalysisInstanceId === this.selectedInstance.id;
  },

  // A fix's progress and outcome belong to the server it was applied to:
  // leaving that server drops them, and a reply that comes after is said
  // in an alert naming that server.
  forgetCrashFix() {
    this.crashFixRun = (this.crashFixRun || 0) + 1;
    this.crashFixApplying = false;
    this.crashFixSuccess = '';
    this.crashFixError = '';
  },

  crashCategoryLabel(category) {
    return CRASH_CATEGORY_LABELS[category] || String(category || '');
  },

  // A fix on its way to the server shows so, even after a visit elsewhere.
  crashFixBusy() {
    return this.crashFixApplying || this.selectedWork('crash-fix');
  },

  // A fix that succeeded is not offered again for the same crash, nor one
  // on its way sent again.
  crashFixDisabled() {
    return this.crashFixBusy() || !!this.crashFixSuccess;
  },

  crashFixConfirmText(action) {
    const ask = action && CRASH_FIX_CONFIRMS[action.actionType];
    return ask ? ask(action.payload || {}) : '';
  },

  // The browser's own confirmation, for the fixes that have a question.
  confirmCrashFix(action) {
    const question = this.crashFixConfirmText(action);
    return !question || confirm(question);
  },

  async applyCrashFix(action, autoRestart) {
    const instance = this.selectedInstance;
    if (!instance || !action) return;
    await this.sendOnce('crash-fix', instance.id, async () => {
      if (!this.confirmCrashFix(action)) return;
      this.forgetCrashFix();
      const run = this.crashFixRun;
      this.crashFixApplying = true;
      try {
        const reply = await this.api(`/api/instances/${encodeURIComponent(instance.id)}/crash-fix`, {
          method: 'POST',
          body: { action, autoRestart: !!autoRestart },
        });
        const message = (reply && reply.message) || '';
        if (run === this.crashFixRun) this.crashFixSuccess = message;
        else this.showAlertAbout(instance, 'success', message || 'The fix was applied.');
      } catch (error) {
        if (run === this.crashFixRun) this.crashFixError = error.message;
        else this.showAlertAbout(instance, 'failure', `The fix failed: ${error.message}`);
      } finally {
        if (run === this.crashFixRun) this.crashFixApplying = false;
      }
    });
  },

  async copySanitizedCrashLog() {
    const text = (this.crashAnalysis && this.crashAnalysis.sanitizedLog) || '';
    const copied = () => this.flagCopiedSanitizedLog();
    try {
      if (!navigator.clipboard) throw new Error('no clipboard');
      await navigator.clipboard.writeText(text);
      copied();
    } catch (error) {
      this.fallbackCopyText(text, copied);
    }
  },

  flagCopiedSanitizedLog() {
    this.copiedSanitizedLog = true;
    setTimeout(() => {
      this.copiedSanitizedLog = false;
    }, CRASH_LOG_COPIED_MS);
  },

  scrollConsoleToBottom() {
    const box = this.$refs.consoleBox;
    if (box) box.scrollTop = box.scrollHeight;
  },

  consoleOpen() {
    return !!this.consoleWs && this.consoleWs.readyState === WebSocket.OPEN;
  },

  clearConsole() {
    if (this.consoleOpen()) this.consoleWs.send(CONSOLE_CLEAR_FRAME);
  },

  sendCommand() {
    const text = this.command.trim();
    if (!text) return;
    if (!this.consoleOpen()) {
      this.commandNotice = COMMAND_KEPT_NOTICE;
      return;
    }
    this.consoleWs.send(text);
    this.command = '';
    this.commandNotice = '';
  },

  sendQuickCommand(text) {
    if (this.consoleOpen()) {
      this.consoleWs.send(text.trim());
      return;
    }
    this.command = text;
    this.sendCommand();
  },

  consoleColor(line) {
    const rule = CONSOLE_COLOURS.find((r) => r.test(line));
    return { color: rule ? rule.color : CONSOLE_DEFAULT_COLOUR, fontWeight: rule && rule.bold ? 600 : 400 };
  },
};

window.Dravik.computed = window.Dravik.computed || {};
window.Dravik.computed.filteredConsoleLines = function filteredConsoleLines() {
  return this.consoleLines.filter((line) => this.consoleFilters[dravikConsoleKind(line)]);
};

window.Dravik.console.quickCommands = function quickCommands() {
  return [
    { label: '/tps', text: '/tps' },
    { label: '/list', text: '/list' },
    { label: '/reload', text: '/reload confirm' },
    { label: '/say notice', text: '/say Server notice: maintenance' },
    { label: '/stop', text: '/stop' },
  ];
};
