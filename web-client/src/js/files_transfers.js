// The file manager's transfers: upload by the chooser or by dropping files
// on the table, and download. An upload belongs to the server and folder it
// was aimed at: it shows as work on that server only, and its result, when
// another server is shown by then, names the one it is about.

// The file of an upload plan, under the name the plan settled on.
function dravikPlannedFile(plan) {
  const { file, name } = plan;
  return name === file.name ? file : new File([file], name, { type: file.type, lastModified: file.lastModified });
}

Object.assign(window.Dravik.files, {
  // A plain request carrying only the page's token, for downloads; a 401 is
  // this request's own failure, not a logout.
  async tokenRequest(path, init = {}) {
    return fetch(path, { ...init, headers: { Authorization: `Bearer ${this.jwtToken}` } });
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
    const target = this.fileTarget();
    if (!chosen.length || !target) return;
    const url = `${dravikInstanceFiles(target.server.id)}/upload?path=${encodeURIComponent(target.folder)}`;
    const taken = this.listedNames();
    const plans = [];
    for (const file of chosen) {
      const plan = await this.planName(this.namePlan(target, file.name, false), taken);
      if (!plan) return;
      taken.add(plan.name);
      plans.push(Object.assign(plan, { file }));
    }
    await this.withWork('file-upload', target.server.id, async () => {
      try {
        const failure = await this.uploadPlanned(url, plans, taken);
        if (failure) this.showAlertAbout(target.server, 'failure', `Upload failed: ${failure}`);
      } catch (error) {
        this.showAlertAbout(target.server, 'failure', `Upload failed: ${error.message}`);
      }
    });
    // Files of requests before a failure or a Cancel stay written.
    await this.refreshAfter(target);
  },

  // Sends the planned files in order: consecutive ones that replace in one
  // request without the option, the others in one asking the panel not to
  // replace. When the panel refuses a taken name it writes none of that
  // request's files; the user decides about that one and the request goes
  // again. Resolves to a failure's sentence, or '' once all went up or the
  // user cancelled.
  async uploadPlanned(url, plans, taken) {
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
        : batch.findIndex((plan) => reply.message === dravikTakenSentence(dravikJoinPath(plan.target.folder, plan.name)));
      if (refused < 0) return reply.message;
      // A refused request writes none of its files: all of them go again.
      if (!(await this.answerTakenName(batch[refused], taken))) return '';
    }
    return '';
  },

  async downloadFile(entry) {
    const target = this.fileTarget();
    if (dravikIsDir(entry) || !target) return;
    const failed = (sentence) => this.showAlertAbout(target.server, 'failure', `Download error: ${sentence}`);
    try {
      const response = await this.tokenRequest(`${dravikInstanceFiles(target.server.id)}/download?path=${encodeURIComponent(entry.path)}`);
      if (!response.ok) {
        failed(dravikReplyMessage(await response.text(), `Download failed with status ${response.status}`));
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
      failed(error.message);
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
});
