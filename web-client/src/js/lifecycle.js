// A server's lifecycle buttons: start (its card followed while it runs),
// stop, restart, the EULA dialog a start may need, and delete. Each goes
// once while its request is on its way (sendOnce): start, stop, restart and
// Accept & Start are one change of the server's power, so none of them
// follows another into the same server before it has been answered.

// While a start request runs (an installation can take minutes) the list is
// read this often, so the card follows it; the first read comes sooner.
const START_FOLLOW_FIRST_MS = 250;
const START_FOLLOW_MS = 1000;

window.Dravik = window.Dravik || {};

window.Dravik.lifecycle = {
  async startInstance(instance) {
    const target = instance || this.selectedInstance;
    if (!target || this.actionLoading[target.id] !== undefined) return;
    const failure = await this.sendOnce('power', target.id, () => this.runStart(target));
    if (!failure) return;
    if (failure.toLowerCase().includes('eula')) {
      this.openEulaDialog(target);
    } else {
      this.showAlertAbout(target, 'failure', `Start failed: ${failure}`);
    }
  },

  // One start request with the instance marked busy and its card followed
  // while it runs; the failure's sentence, or nothing.
  async runStart(target) {
    this.actionLoading[target.id] = true;
    let follow = setTimeout(function next() {
      this.loadInstances();
      follow = setTimeout(next.bind(this), START_FOLLOW_MS);
    }.bind(this), START_FOLLOW_FIRST_MS);
    try {
      await this.api(`/api/instances/${target.id}/start`, { method: 'POST' });
      return null;
    } catch (error) {
      return error.message;
    } finally {
      clearTimeout(follow);
      // The card stays busy until the list tells how the start ended: the
      // view from before it would show the state the start replaced.
      await this.loadInstances();
      delete this.actionLoading[target.id];
    }
  },

  async stopInstance(instance) {
    const target = instance || this.selectedInstance;
    if (!target) return;
    await this.sendOnce('power', target.id, async () => {
      this.actionLoading[target.id] = 'manual';
      try {
        await this.api(`/api/instances/${target.id}/stop`, { method: 'POST' });
      } catch (error) {
        this.showAlertAbout(target, 'failure', `Stop failed: ${error.message}`);
      }
      delete this.actionLoading[target.id];
      await this.loadInstances();
    });
  },

  async restartInstance(instance) {
    const target = instance || this.selectedInstance;
    if (!target) return;
    await this.sendOnce('power', target.id, async () => {
      this.dismissModsRestartBanner(target.id);
      this.actionLoading[target.id] = 'manual';
      // The panel answers once the start has gone through or been refused.
      try {
        await this.api(`/api/instances/${target.id}/restart`, { method: 'POST' });
      } catch (error) {
        this.showAlertAbout(target, 'failure', `Restart failed: ${error.message}`);
      } finally {
        delete this.actionLoading[target.id];
        this.loadInstances();
      }
    });
  },

  // The EULA dialog for `instance`; `then`, when given, runs once it is
  // accepted in place of the plain start.
  openEulaDialog(instance, then = null) {
    this.eulaInstance = instance;
    this.eulaThen = then;
    this.showEulaModal = true;
  },

  // The acceptance and the start fail for different reasons, and each says
  // its own. The dialog's button is busy from the click until the start
  // has been answered.
  async acceptAndStart() {
    const target = this.eulaInstance;
    if (!target || this.actionLoading[target.id] !== undefined) return;
    await this.sendOnce('power', target.id, async () => {
      try {
        await this.api(`/api/instances/${target.id}/eula`, { method: 'POST', body: { accepted: true } });
      } catch (error) {
        this.showAlertAbout(target, 'failure', `Could not accept EULA: ${error.message}`);
        return;
      }
      const then = this.eulaThen;
      this.showEulaModal = false;
      this.eulaInstance = null;
      this.eulaThen = null;
      if (then) {
        then();
        return;
      }
      const failure = await this.runStart(target);
      if (failure) this.showAlertAbout(target, 'failure', `Could not start: ${failure}`);
      await this.refreshSelectedInstance();
    });
  },

  // Whether the EULA dialog's server has its acceptance or start on the way.
  eulaOnItsWay() {
    return !!this.eulaInstance && this.workOn('power', this.eulaInstance.id);
  },

  async confirmDeleteInstance() {
    const target = this.selectedInstance;
    if (!target) return;
    await this.sendOnce('delete', target.id, async () => {
      try {
        await this.api(`/api/instances/${target.id}`, { method: 'DELETE' });
        // A list asked for before the delete would bring the server back.
        this.dropListsInFlight();
        this.instances = this.instances.filter((i) => i.id !== target.id);
        this.dropSelection(target);
        this.showAlert('success', `Deleted "${target.name}".`);
      } catch (error) {
        this.showAlertAbout(target, 'failure', `Delete failed: ${error.message}`);
      }
    });
  },
};
