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
    this.currentConsoleInstanceId = target;
    // Every connection starts empty; the server's replay fills it.
    this.consoleLines = [];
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
    this.$nextTick(() => this.scrollConsoleToBottom());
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
