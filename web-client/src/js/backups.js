// The backups tab: back up now, the schedule and retention form, the
// history with its log dialog, and restore.

const RUNNING_BACKUP_CONFIRM = 'Server is Currently Running\n\nCreating a backup will announce a 10-second warning in-game, temporarily stop the server, create the archive, and restart it automatically (~1 minute downtime).\n\nDo you want to proceed?';
const RUNNING_RESTORE_NOTICE = 'The server is running: the restore will stop it, and every player on it will be disconnected. Start it again once the restore is done.';
const MIN_RETENTION = 1;
const MAX_RETENTION = 100;
const DEFAULT_RETENTION = 10;
const FREQUENCY_LABELS = { daily: 'Every day', weekly: 'Every week', monthly: 'Every month' };

window.Dravik = window.Dravik || {};

window.Dravik.backups = {
  // The schedule form shows the selected instance's own settings.
  fillBackupForm(instance) {
    this.backupForm = {
      frequency: instance.backupFrequency || 'off',
      time: instance.backupTime || '02:00',
      retention: instance.backupRetention || DEFAULT_RETENTION,
    };
  },

  async loadBackups() {
    if (!this.selectedInstance) return;
    const id = this.selectedInstance.id;
    try {
      const reply = await this.api(`/api/instances/${id}/backups`);
      // A reply for an instance no longer selected is dropped.
      if (!this.selectedInstance || this.selectedInstance.id !== id) return;
      this.backupsList = reply.backups || [];
    } catch (error) {
      if (this.selectedInstance && this.selectedInstance.id === id) this.backupsList = [];
    }
  },

  // The server's card says "backing up" from the click on (the panel's own
  // word comes with the next list), so that Stop is not offered meanwhile.
  async triggerBackup() {
    const instance = this.selectedInstance;
    if (!instance) return;
    await this.sendOnce('backup', instance.id, async () => {
      if (instance.running && !confirm(RUNNING_BACKUP_CONFIRM)) return;
      try {
        await this.api(`/api/instances/${instance.id}/backups`, { method: 'POST' });
        await this.loadBackups();
        this.showAlertAbout(instance, 'success', 'Backup created successfully!');
      } catch (error) {
        this.showAlertAbout(instance, 'failure', `Backup failed: ${error.message}`);
      }
    });
    // The card's start and stop come back as soon as the backup lets go.
    this.loadInstances();
  },

  async saveBackupSchedule() {
    const instance = this.selectedInstance;
    if (!instance) return;
    const body = { backupFrequency: this.backupForm.frequency, backupTime: this.backupForm.time };
    await this.sendOnce('backup-schedule', instance.id, async () => {
      try {
        await this.api(`/api/instances/${instance.id}`, { method: 'PATCH', body });
        this.showAlertAbout(instance, 'success', 'Backup schedule saved!');
        this.loadInstances();
      } catch (error) {
        this.showAlertAbout(instance, 'failure', `Failed to save schedule: ${error.message}`);
      }
    });
  },

  async saveRetention() {
    const instance = this.selectedInstance;
    if (!instance) return;
    const limit = Number(this.backupForm.retention);
    if (!Number.isInteger(limit) || limit < MIN_RETENTION || limit > MAX_RETENTION) {
      this.showAlert('required', 'Keep backups must be a whole number between 1 and 100.');
      return;
    }
    await this.sendOnce('backup-retention', instance.id, async () => {
      const count = this.backupsList.length;
      if (count > limit && !confirm(`This will delete ${count - limit} of your ${count} backups, keeping only the ${limit} most recent. Continue?`)) return;
      try {
        const reply = await this.api(`/api/instances/${instance.id}/backups/retention`, { method: 'POST', body: { retention: limit } });
        if (reply.deletedBackups > 0) this.showAlertAbout(instance, 'success', `Retention set to ${reply.retention}. ${reply.deletedBackups} old backup(s) deleted.`);
        else this.showAlertAbout(instance, 'success', 'Retention saved.');
        this.loadBackups();
        this.loadInstances();
      } catch (error) {
        this.showAlertAbout(instance, 'failure', `Failed to save retention: ${error.message}`);
      }
    });
  },

  showLogsModal(backup) {
    this.selectedLogBackup = backup;
  },

  // One restore of the server at a time: every Restore button waits for it,
  // and the backup's own shows it is busy.
  async confirmRestore(backup) {
    const instance = this.selectedInstance;
    if (!instance) return;
    await this.sendOneOf('restore', `restore:${backup.id}`, instance.id, async () => {
      let question = `Are you sure you want to restore the backup from ${this.formatDate(backup.timestamp)}? The current server state will be overwritten!`;
      // The restore stops a running server first, and leaves it stopped.
      if (instance.running) question += `\n\n${RUNNING_RESTORE_NOTICE}`;
      if (!confirm(question)) return;
      try {
        await this.api(`/api/instances/${instance.id}/backups/${encodeURIComponent(backup.id)}/restore`, { method: 'POST' });
        this.showAlertAbout(instance, 'success', 'Backup restored successfully!');
        this.loadInstances();
        this.loadBackups();
      } catch (error) {
        this.showAlertAbout(instance, 'failure', `Restore failed: ${error.message}`);
      }
    });
  },
};

window.Dravik.computed = window.Dravik.computed || {};
window.Dravik.computed.scheduleLabel = function scheduleLabel() {
  const frequency = this.backupForm.frequency;
  if (!frequency || frequency === 'off') return 'Manual backups only';
  return `${FREQUENCY_LABELS[frequency] || frequency} at ${this.backupForm.time || '--:--'}`;
};
