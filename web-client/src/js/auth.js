// Login, the stored session, logout and the profile dialog.

const TOKEN_STORAGE_KEY = 'dravik.adminToken';
const LOGIN_REFUSED_MESSAGE = 'Invalid credentials';
// The server's answer to a password that needs its account's second factor.
const TOTP_REQUIRED_MESSAGE = 'Invalid TOTP two-factor code';
const HTTP_TOO_MANY_REQUESTS = 429;
const HTTP_UNAUTHORIZED = 401;
// The panel's sentence for a profile change whose current password it refuses.
const PANEL_CREDENTIALS_REFUSED = 'Invalid credentials';
const WRONG_CURRENT_PASSWORD_MESSAGE = 'The current password is wrong.';

window.Dravik = window.Dravik || {};

// Local storage may be blocked; the session then lasts until the page closes.
function dravikStorage(action) {
  try {
    return action(window.localStorage);
  } catch (error) {
    return null;
  }
}

window.Dravik.auth = {
  // A second Log In while the first is on its way sends nothing: a second
  // factor's code would be refused as used once the first has signed in.
  login() {
    return this.sendOnce('sign-in', null, () => this.sendLogin());
  },

  async sendLogin() {
    const body = { username: this.loginForm.username, password: this.loginForm.password };
    if (this.loginNeedsCode) body.totp_code = this.loginForm.totpCode.trim();
    let response;
    try {
      response = await fetch('/api/auth/login', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    } catch (error) {
      // The form stays as it is, for a try once the panel runs again.
      showDravikAlert(PANEL_UNREACHABLE_MESSAGE, { kind: 'failure', title: 'Panel Unreachable' });
      return;
    }
    if (!response.ok) {
      const message = await response.text().catch(() => '');
      if (response.status === 401 && message === TOTP_REQUIRED_MESSAGE && !this.loginNeedsCode) {
        this.loginNeedsCode = true;
        return;
      }
      this.loginForm.password = '';
      const text = response.status === HTTP_TOO_MANY_REQUESTS && message ? message : LOGIN_REFUSED_MESSAGE;
      // Not awaited: the sign-in ends here, and Log In is offered again at once.
      showDravikAlert(text, { kind: 'failure', title: 'Sign-in Refused' }).then(() => this.focusLoginPassword());
      return;
    }
    const reply = await response.json();
    this.jwtToken = reply.token;
    this.currentUser.username = reply.username;
    this.authenticated = true;
    this.sessionRestoring = false;
    this.loginForm.password = '';
    this.loginForm.totpCode = '';
    this.loginNeedsCode = false;
    dravikStorage((s) => s.setItem(TOKEN_STORAGE_KEY, reply.token));
    await this.loadAuthMe();
    this.afterSignIn();
  },

  // Ready for the next try once the refusal card is gone.
  focusLoginPassword() {
    this.$nextTick(() => {
      const field = this.$refs.loginPassword;
      if (field) field.focus();
    });
  },

  afterSignIn() {
    this.loadInstances();
    this.loadHostStorage();
    this.startPolling();
    this.checkServerUpdate();
    if (this.activeTab === 'console') this.connectConsole();
  },

  async restoreSession() {
    const stored = dravikStorage((s) => s.getItem(TOKEN_STORAGE_KEY));
    if (!stored) {
      this.sessionRestoring = false;
      return;
    }
    this.jwtToken = stored;
    try {
      const me = await this.api('/api/auth/me');
      this.adoptUser(me);
      this.authenticated = true;
    } catch (error) {
      this.authenticated = false;
    }
    this.sessionRestoring = false;
    if (this.authenticated) this.afterSignIn();
  },

  adoptUser(me) {
    this.currentUser = { username: me.username, icon: me.icon };
    this.profileForm = { username: me.username, currentPassword: '', newPassword: '' };
  },

  async loadAuthMe() {
    try {
      this.adoptUser(await this.api('/api/auth/me'));
    } catch (error) {
      // The name from the login reply stays.
    }
  },

  logout() {
    const token = this.jwtToken;
    this.authenticated = false;
    this.connectionLost = false;
    this.sidebarOpen = false;
    this.jwtToken = '';
    this.selectedInstance = null;
    this.showProfileModal = false;
    this.loginForm.password = '';
    this.loginForm.totpCode = '';
    this.loginNeedsCode = false;
    this.profileForm.currentPassword = '';
    this.profileForm.newPassword = '';
    dravikStorage((s) => s.removeItem(TOKEN_STORAGE_KEY));
    if (this.pollTimer) clearInterval(this.pollTimer);
    if (this.idleTicker) clearInterval(this.idleTicker);
    this.pollTimer = null;
    this.idleTicker = null;
    this.closeConsole();
    if (token) {
      fetch('/api/auth/logout', { method: 'POST', headers: { Authorization: `Bearer ${token}` } }).catch(() => {});
    }
  },

  // Sent once while on its way: a second request would carry the token a
  // new password revokes, and sign the user out.
  saveProfile() {
    return this.sendOnce('profile', null, () => this.sendProfile());
  },

  async sendProfile() {
    const current = this.currentUser.username;
    const asked = this.profileForm.username;
    try {
      const reply = await this.api('/api/auth/profile', {
        method: 'POST',
        unauthorizedIsAnswer: true,
        body: {
          currentUsername: current,
          newUsername: asked,
          currentPassword: this.profileForm.currentPassword,
          newPassword: this.profileForm.newPassword,
        },
      });
      // The panel names the account's user name after the change: a rename
      // is what it did, whatever the page would make of the names.
      const kept = reply.username;
      const renamed = kept !== current;
      // The panel ends the sessions of the old name, and gives this page a
      // new one only with a new password: without one, the user signs in
      // again under the new name (the sign-out is not sent: it would be refused).
      if (renamed && !reply.token) {
        this.jwtToken = '';
        this.logout();
        this.loginForm.username = kept;
        // The card gives the focus back there once it is closed.
        this.focusLoginPassword();
        this.showAlert('success', `Profile updated. Sign in again as ${kept}.`);
        return;
      }
      this.currentUser.username = kept;
      this.profileForm.username = kept;
      if (reply.token) {
        this.jwtToken = reply.token;
        dravikStorage((s) => s.setItem(TOKEN_STORAGE_KEY, reply.token));
      }
      const passwordChanged = !!this.profileForm.newPassword;
      this.profileForm.currentPassword = '';
      this.profileForm.newPassword = '';
      this.showProfileModal = false;
      // Another name asked for that the panel kept the old one for differs
      // in letter case alone: said so, never shown as a change.
      const caseOnly = !renamed && asked.trim() !== '' && asked.trim() !== current;
      const note = `The user name stays ${kept}: names that differ only in letter case are the same name.`;
      if (!caseOnly) this.showAlert('success', 'Profile updated successfully!');
      else if (passwordChanged) this.showAlert('success', `Profile updated successfully! ${note}`);
      else this.showAlert('info', `Nothing changed. ${note}`);
    } catch (error) {
      this.showAlert('failure', `Update failed: ${await this.profileRefusal(error)}`);
    }
  },

  // The profile route answers 401 both to a current password it refuses
  // and to a session that has ended: the session's own check tells them
  // apart, and signs out (as any request would) only when it has ended.
  async profileRefusal(error) {
    if (error.status !== HTTP_UNAUTHORIZED) return error.message;
    try {
      await this.api('/api/auth/me');
    } catch (checkError) {
      return checkError.message;
    }
    return error.message === PANEL_CREDENTIALS_REFUSED ? WRONG_CURRENT_PASSWORD_MESSAGE : error.message;
  },
};
