// The server.properties editor of the settings tab.

// The keys the game reads as whole numbers (the server refuses other text too).
const NUMERIC_PROPERTY_KEYS = ['max-players', 'view-distance', 'spawn-protection'];
const WHOLE_NUMBER = /^[0-9]{1,9}$/;

window.Dravik = window.Dravik || {};

window.Dravik.settings = {
  // A field that differs from the file as the form last showed it (`shown`:
  // what the form held when its save was sent) is an edit not saved yet,
  // made before the reading or while it was on its way: the reading keeps
  // it, and every other field shows the file as it is. An empty field is
  // no edit of a key the file lacked: typed and erased, it takes the file's
  // value.
  async loadServerProperties(shown = null) {
    if (!this.selectedInstance) return;
    const id = this.selectedInstance.id;
    // A reply for a server no longer selected is dropped: saved, it would
    // write one server's properties into another's file.
    const stillShown = () => !!this.selectedInstance && this.selectedInstance.id === id;
    try {
      const reply = await this.api(`/api/instances/${id}/server-properties`);
      if (!stillShown()) return;
      // Empty curated fields show the game's default as a hint only.
      const file = { ...(reply.properties || {}) };
      const base = shown || this.savedServerProps || {};
      const typed = Object.entries(this.serverProps).filter(([key, value]) => value !== (base[key] ?? ''));
      this.serverProps = { ...file, ...Object.fromEntries(typed) };
      this.savedServerProps = file;
      this.whitelistEnabled = file['white-list'] === 'true';
      this.propertiesReadError = '';
    } catch (error) {
      // A failed reading leaves the file as it was: the form keeps what it
      // showed and what was typed, and says the file could not be read.
      if (stillShown()) this.propertiesReadError = `server.properties could not be read: ${error.message}`;
    }
  },

  // Keys the file lacked and the user left empty are not written. Numbers
  // are checked first: the game would silently ignore any other text.
  async saveServerProperties() {
    this.propertyErrors = {};
    for (const key of NUMERIC_PROPERTY_KEYS) {
      const value = this.serverProps[key];
      if (value !== undefined && value !== '' && !WHOLE_NUMBER.test(String(value))) {
        this.propertyErrors = { [key]: `${this.propertyLabel(key)} must be a whole number.` };
        return;
      }
    }
    const properties = {};
    for (const [key, value] of Object.entries(this.serverProps)) {
      if (value !== '' || key in (this.savedServerProps || {})) properties[key] = value;
    }
    const instance = this.selectedInstance;
    const form = this.serverProps;
    const sent = { ...form };
    await this.sendOnce('properties', instance.id, async () => {
      try {
        await this.api(`/api/instances/${instance.id}/server-properties`, { method: 'POST', body: { properties } });
        this.showAlertAbout(instance, 'success', 'server.properties saved \u2014 restart the server to apply changes.');
        // Only this server's form is read again. One filled afresh since
        // (the user left and came back) is compared with what its reading showed.
        if (!this.selectedInstance || this.selectedInstance.id !== instance.id) return;
        await this.loadServerProperties(this.serverProps === form ? sent : null);
      } catch (error) {
        this.showAlertAbout(instance, 'failure', `Could not save server.properties: ${error.message}`);
      }
    });
  },
};

window.Dravik.computed = window.Dravik.computed || {};
window.Dravik.computed.advancedPropertyKeys = function advancedPropertyKeys() {
  return Object.keys(this.serverProps).filter((key) => !CURATED_PROPERTY_KEYS.includes(key)).sort();
};

window.Dravik.settings.propertyLabel = function propertyLabel(key) {
  const field = this.curatedFields().find((f) => f.key === key);
  return field ? field.label : key;
};

window.Dravik.settings.isNumericProperty = function isNumericProperty(key) {
  return NUMERIC_PROPERTY_KEYS.includes(key);
};

window.Dravik.settings.propertyDefault = function propertyDefault(key) {
  return DEFAULT_SERVER_PROPERTIES[key] || '';
};

window.Dravik.settings.curatedFields = function curatedFields() {
  const yesNo = [{ value: 'true', label: 'Yes' }, { value: 'false', label: 'No' }];
  return [
    { key: 'motd', label: 'Message of the Day (motd)' },
    { key: 'difficulty', label: 'Difficulty', choices: ['peaceful', 'easy', 'normal', 'hard'].map((v) => ({ value: v, label: v[0].toUpperCase() + v.slice(1) })) },
    { key: 'gamemode', label: 'Gamemode', choices: ['survival', 'creative', 'adventure', 'spectator'].map((v) => ({ value: v, label: v[0].toUpperCase() + v.slice(1) })) },
    { key: 'pvp', label: 'PvP', choices: [{ value: 'true', label: 'Enabled' }, { value: 'false', label: 'Disabled' }] },
    { key: 'max-players', label: 'Max Players' },
    { key: 'view-distance', label: 'View Distance' },
    { key: 'online-mode', label: 'Online Mode', choices: yesNo },
    { key: 'enable-command-block', label: 'Enable Command Blocks', choices: yesNo },
    { key: 'hardcore', label: 'Hardcore', choices: yesNo },
    { key: 'spawn-protection', label: 'Spawn Protection' },
  ];
};
