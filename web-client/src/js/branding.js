// The branding section of the settings tab: the server icon and the hero
// banner, which also decorates the selected instance's card.

const MAX_ICON_BYTES = 2 * 1024 * 1024;
const MAX_BANNER_BYTES = 10 * 1024 * 1024;
const BRANDING_KINDS = {
  icon: { limit: MAX_ICON_BYTES, tooLarge: 'Server icon must be under 2 MiB.', input: 'server-icon-upload-input', noun: 'icon' },
  banner: { limit: MAX_BANNER_BYTES, tooLarge: 'Server banner must be under 10 MiB.', input: 'server-banner-upload-input', noun: 'banner' },
};

window.Dravik = window.Dravik || {};

function dravikBrandingBase(app) {
  return `/api/instances/${app.selectedInstance.id}/branding`;
}

window.Dravik.branding = {
  // The images load by the session cookie; a fresh `t` keeps the browser
  // from showing a cached picture after a change.
  async loadBranding() {
    if (!this.selectedInstance) return;
    const base = dravikBrandingBase(this);
    try {
      const reply = await this.api(base);
      // A reply for an instance no longer selected is dropped.
      if (!this.selectedInstance || dravikBrandingBase(this) !== base) return;
      const t = Date.now();
      this.branding = {
        hasIcon: !!reply.hasIcon,
        hasBanner: !!reply.hasBanner,
        bannerIsAnimated: !!reply.bannerIsAnimated,
        iconSha1: reply.iconSha1 || null,
        bannerSha1: reply.bannerSha1 || null,
        iconUrl: reply.hasIcon ? `${base}/icon?t=${t}` : null,
        bannerUrl: reply.hasBanner ? `${base}/banner?t=${t}` : null,
      };
    } catch (error) {
      console.warn(`Could not load the branding: ${error.message}`);
    }
  },

  // The banner behind an instance's card: the selected one's, once its own
  // branding has loaded (the state may still hold the previous instance's).
  cardBanner(instance) {
    const url = this.branding.bannerUrl;
    if (!url || !this.selectedInstance || this.selectedInstance.id !== instance.id) return null;
    return url.startsWith(`/api/instances/${instance.id}/`) ? url : null;
  },

  triggerIconUpload() {
    document.getElementById(BRANDING_KINDS.icon.input).click();
  },

  triggerBannerUpload() {
    document.getElementById(BRANDING_KINDS.banner.input).click();
  },

  uploadIcon(event) {
    return this.uploadBrandingImage('icon', event.target);
  },

  uploadBanner(event) {
    return this.uploadBrandingImage('banner', event.target);
  },

  // Too large a file is refused here, before any request.
  async uploadBrandingImage(kind, input) {
    const spec = BRANDING_KINDS[kind];
    const file = input.files && input.files[0];
    const instance = this.selectedInstance;
    if (!file || !instance) return;
    if (file.size > spec.limit) {
      this.showAlert('required', spec.tooLarge);
      input.value = '';
      return;
    }
    const base = dravikBrandingBase(this);
    try {
      await this.sendOnce('branding', instance.id, async () => {
        const reply = await this.uploadForm(`${base}/${kind}`, this.fileForm(file));
        if (!reply.ok) {
          this.showAlertAbout(instance, 'failure', `Error uploading ${spec.noun}: ${reply.message}`);
        } else {
          await this.loadBranding();
        }
      });
    } catch (error) {
      this.showAlertAbout(instance, 'failure', `Error uploading ${spec.noun}: ${error.message || `Failed to upload ${spec.noun}`}`);
    } finally {
      input.value = '';
    }
  },

  removeIcon() {
    return this.removeBrandingImage('icon');
  },

  removeBanner() {
    return this.removeBrandingImage('banner');
  },

  async removeBrandingImage(kind) {
    const noun = BRANDING_KINDS[kind].noun;
    const instance = this.selectedInstance;
    if (!instance) return;
    const base = dravikBrandingBase(this);
    await this.sendOneOf('branding', `branding-remove:${kind}`, instance.id, async () => {
      if (!confirm(`Are you sure you want to remove the custom server ${noun}?`)) return;
      try {
        await this.api(`${base}/${kind}`, { method: 'DELETE' });
        await this.loadBranding();
      } catch (error) {
        this.showAlertAbout(instance, 'failure', `Error removing ${noun}: ${error.message}`);
      }
    });
  },
};
