// The players tab: the whitelist switch, whitelist, operators, bans and the
// history of players who have joined.

const PLAYER_LISTS = ['whitelist', 'ops', 'bans', 'history'];

window.Dravik = window.Dravik || {};

function dravikPlayersBase(app) {
  return `/api/instances/${app.selectedInstance.id}/players`;
}

window.Dravik.players = {
  async loadPlayers() {
    if (!this.selectedInstance) return;
    const base = dravikPlayersBase(this);
    const id = this.selectedInstance.id;
    // Only the newest load ends the loading line (an older one may be another server's).
    const seq = (this.playersLoadSeq || 0) + 1;
    this.playersLoadSeq = seq;
    this.playersLoading = true;
    try {
      const [whitelist, ops, bans, history] = await Promise.all(PLAYER_LISTS.map((list) => this.api(`${base}/${list}`)));
      // A reply for an instance no longer selected is dropped.
      if (!this.selectedInstance || this.selectedInstance.id !== id) return;
      this.whitelistPlayers = whitelist.players || [];
      this.opPlayers = ops.players || [];
      this.bannedPlayers = bans.players || [];
      this.playerHistory = history.players || [];
      // A list file the panel could not read comes with its reason: shown
      // instead of "empty", which it is not.
      this.playerListErrors = {
        whitelist: whitelist.error || '', ops: ops.error || '', bans: bans.error || '', history: history.error || '',
      };
      this.playersLoaded = true;
    } catch (error) {
      // Every list stays as it was.
    } finally {
      if (seq === this.playersLoadSeq) this.playersLoading = false;
    }
  },

  // Only the switched pair is sent: the endpoint sets the pairs it gets, so
  // the rest of server.properties stays as the file has it.
  async toggleWhitelist() {
    const instance = this.selectedInstance;
    if (!instance) return;
    await this.sendOnce('whitelist-switch', instance.id, async () => {
      const enabled = !this.whitelistEnabled;
      try {
        const properties = { 'white-list': enabled ? 'true' : 'false' };
        await this.api(`/api/instances/${instance.id}/server-properties`, { method: 'POST', body: { properties } });
        // The switch on screen is another server's once the selection moved.
        if (this.selectedInstance && this.selectedInstance.id === instance.id) this.whitelistEnabled = enabled;
        this.showAlertAbout(instance, 'success', `Whitelist ${enabled ? 'enabled' : 'disabled'}. Restart the server to apply.`);
      } catch (error) {
        this.showAlertAbout(instance, 'failure', `Failed to toggle whitelist: ${error.message}`);
      }
    });
  },

  // The change of a player on a list ('whitelist', 'ops' or 'bans'): one
  // at a time per player and list.
  playerChange(list, name) {
    return `players:${list}:${name}`;
  },

  playerChangeOnItsWay(list, name) {
    return this.selectedWork(this.playerChange(list, name));
  },

  // One player command, sent once: the refusal's own sentence or the
  // default, then the lists again.
  async playerCommand(list, name, method, body, refusal, prefix) {
    const instance = this.selectedInstance;
    if (!instance) return;
    const path = `${dravikPlayersBase(this)}/${list}${method === 'DELETE' ? `/${encodeURIComponent(name)}` : ''}`;
    await this.sendOnce(this.playerChange(list, name), instance.id, async () => {
      try {
        const reply = await this.api(path, body ? { method, body } : { method });
        if (reply.sent === false) this.showAlertAbout(instance, 'failure', reply.error || refusal);
      } catch (error) {
        this.showAlertAbout(instance, 'failure', `${prefix}${error.message}`);
      }
      this.loadPlayers();
    });
  },

  async addWhitelist() {
    const name = this.playerForms.whitelist.trim();
    if (!name || !this.selectedInstance) return;
    this.playerForms.whitelist = '';
    await this.playerCommand('whitelist', name, 'POST', { name }, 'Could not add player', 'Failed: ');
  },

  async removeWhitelist(name) {
    await this.playerCommand('whitelist', name, 'DELETE', null, 'Could not remove player', 'Failed: ');
  },

  async addOp() {
    const name = this.playerForms.op.trim();
    if (!name || !this.selectedInstance) return;
    this.playerForms.op = '';
    await this.playerCommand('ops', name, 'POST', { name }, 'Could not op player', 'Failed: ');
  },

  async removeOp(name) {
    await this.playerCommand('ops', name, 'DELETE', null, 'Could not deop player', 'Failed: ');
  },

  async addBan() {
    const name = this.banForm.name.trim();
    if (!name || !this.selectedInstance) return;
    const reason = this.banForm.reason.trim();
    this.banForm = { name: '', reason: '' };
    await this.playerCommand('bans', name, 'POST', { name, reason }, 'Could not ban player', 'Ban failed: ');
  },

  async removeBan(name) {
    await this.playerCommand('bans', name, 'DELETE', null, 'Could not unban player', 'Unban failed: ');
  },

  joinCountText(entry) {
    const count = entry.joinCount || 0;
    return `${count} ${count === 1 ? 'join' : 'joins'}`;
  },
};
