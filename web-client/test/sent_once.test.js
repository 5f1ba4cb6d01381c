// A change goes once, in Chromium against the real panel: a double click on
// Create Server, Accept & Start, Delete Forever and Save Profile (with a new
// password) sends one request and shows one outcome; a change button shows
// it is busy while its request is on its way; a clone answered after the
// user turned to another server and typed in its settings leaves that
// server, its form and what was typed alone, and says by name that the clone
// is ready; and a refused current password in the profile dialog is said
// there without signing out, its notice closed by Enter or Escape held down
// sending nothing and closing nothing more, while a session that has ended
// still signs out; a change of the name alone asks the user to sign in again
// under it, with the focus in the password field once the notice, which
// takes what is typed meanwhile, is closed; a change of its letter case
// alone changes nothing, and the page goes on under the name the panel keeps,
// beyond ASCII too; a notice closed over the dialog it closed gives the focus
// back to the profile button. The keyboard alone selects a server by its
// card, and nothing more; a dialog opened from the keyboard takes the focus,
// keeps Tab in and gives the focus back to its opener.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { ScreenSession, eventually, holdFirstRequest, skipAll } = require('./support/screen_steps');
const { fileMenu, fileRow } = require('./support/file_screen');

const NEW_PASSWORD = 'another-admin-password';
const THIRD_PASSWORD = 'a-third-admin-password';
const STEVE_UUID = '8667ba71-b85a-4004-af54-457a9734eed7';
const TYPED_NAME = 'Bravo typed, not saved';

let session;
let page;
const ids = {};

// The requests the page sent so far with `method` to a path `pattern` matches.
function sent(method, pattern) {
  return session.requests.filter((r) => r.method === method && pattern.test(new URL(r.url).pathname)).length;
}

// Every change the page sent has its answer, and the page has done what the
// answers started, up to a poll of the list after them.
async function quiet() {
  await Promise.all(session.browser.unsafeRequests.map((r) => r.settled));
  const reads = session.listReads();
  assert.ok(await eventually(async () => session.listReads() > reads), 'the list is not polled');
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

// Holds `key` down as a keyboard does: the press, then after 500 ms a
// repeat every 33 ms for 300 ms, then the release.
async function holdKey(key) {
  await page.keyboard.down(key);
  await page.waitForTimeout(500);
  for (let held = 0; held < 300; held += 33) {
    await page.keyboard.down(key);
    await page.waitForTimeout(33);
  }
  await page.keyboard.up(key);
}

async function noAlert() {
  await quiet();
  assert.equal(await page.locator('.dravik-alert-card').count(), 0, 'an alert is shown');
}

before(async () => {
  if (skipAll) return;
  session = await ScreenSession.open();
  page = session.page;
  ids.Alpha = await session.createInstance('Alpha');
  ids.Bravo = await session.createInstance('Bravo');
  await session.panel.moveToFreePorts([ids.Alpha, ids.Bravo]);
  // Started on the fake game server, once its EULA is accepted on the page.
  fs.writeFileSync(path.join(session.panel.serverFolder(ids.Bravo), 'server.jar'), '');
});

after(async () => {
  if (session) await session.close();
});

test('a change goes once, and a server made meanwhile waits its turn', { skip: skipAll }, async (t) => {
  await t.test('a double click on Create Server makes one server, and shows it', async () => {
    await session.logIn();
    await page.locator('[data-instance="Alpha"].dravik-server-selected').waitFor();
    await page.click('[data-role="sidebar"] button:has-text("Create Server")');
    const form = page.locator('[data-form="create"]');
    await form.locator('input[name="name"]').fill('Echo');
    await form.locator('select[name="loaderType"]').selectOption('vanilla');
    const creates = sent('POST', /^\/api\/instances$/);
    await form.locator('button[type="submit"]').dblclick();
    await page.locator('[data-dialog="create"]').waitFor({ state: 'detached' });
    await page.locator('[data-instance="Echo"].dravik-server-selected').waitFor();
    await noAlert();
    assert.equal(sent('POST', /^\/api\/instances$/) - creates, 1, 'create requests');
    const listed = (await session.api('GET', '/api/instances')).instances.filter((i) => i.name === 'Echo');
    assert.equal(listed.length, 1, 'servers named Echo');
    ids.Echo = listed[0].id;
    assert.equal(await session.card('Echo').count(), 1);
  });

  await t.test('a double click on Accept & Start accepts once and starts once', async () => {
    await session.select('Bravo');
    // The start before the acceptance is refused: that refusal opens the dialog.
    const stopExpecting = session.browser.expectError(/409 \(Conflict\)/);
    await session.card('Bravo').locator('button:has-text("Start Server")').click();
    const dialog = page.locator('[data-dialog="eula"]');
    await dialog.waitFor();
    await quiet();
    stopExpecting();
    const accepts = sent('POST', /\/eula$/);
    const starts = sent('POST', /\/start$/);
    await dialog.locator('button:has-text("Accept & Start")').dblclick();
    await dialog.waitFor({ state: 'detached' });
    await session.card('Bravo').locator('[data-role="status"]:has-text("online")').waitFor();
    await noAlert();
    assert.deepEqual([sent('POST', /\/eula$/) - accepts, sent('POST', /\/start$/) - starts], [1, 1], 'acceptances and starts');
    await session.screenshot('sent-once-started');
  });

  await t.test('a clone answered after the user turned to another server leaves it, and what was typed, alone', async () => {
    await session.select('Alpha');
    await session.card('Alpha').locator('button[title="Clone Server Instance"]').click();
    const form = page.locator('[data-form="clone"]');
    assert.ok(await eventually(async () => (await form.locator('input[name="name"]').inputValue()) === 'Alpha (Copy)'));
    // The clone is held on its way while the user moves on.
    const hold = await holdFirstRequest(page, '**/api/instances/*/clone');
    await form.locator('button:has-text("Clone Instance")').click();
    const held = await hold.route;
    const busy = form.locator('button:has-text("Cloning...")');
    await busy.waitFor();
    assert.ok(await busy.isDisabled());
    await form.locator('button:has-text("Cancel")').click();
    await page.locator('[data-dialog="create"]').waitFor({ state: 'detached' });
    await session.select('Bravo');
    await page.click('[data-tab="settings"]');
    const name = page.locator('[data-screen="settings"] input[name="name"]');
    await name.fill(TYPED_NAME);
    const answered = page.waitForResponse((response) => response.request() === held.request());
    await held.continue();
    await (await answered).finished();
    await hold.release();
    assert.equal(await session.dismissAlert(), 'Server "Alpha (Copy)" is ready. Select it in the server list to open it.');
    await session.card('Alpha (Copy)').waitFor();
    await quiet();
    await page.locator('[data-instance="Bravo"].dravik-server-selected').waitFor();
    assert.equal(await page.locator('.dravik-server-selected[data-instance]').count(), 1);
    assert.equal(await name.inputValue(), TYPED_NAME);
    await session.screenshot('sent-once-clone-announced');
    await name.fill('Bravo');
  });

  await t.test('a double click on Delete Forever deletes once and says so once', async () => {
    await session.select('Echo');
    await page.click('[data-tab="settings"]');
    await page.locator('button:has-text("Delete Server Instance")').click();
    const dialog = page.locator('[data-dialog="delete"]');
    await dialog.waitFor();
    const deletes = sent('DELETE', new RegExp(`^/api/instances/${ids.Echo}$`));
    await dialog.locator('button:has-text("Delete Forever")').dblclick();
    assert.equal(await session.dismissAlert(), 'Deleted "Echo".');
    await noAlert();
    assert.equal(sent('DELETE', new RegExp(`^/api/instances/${ids.Echo}$`)) - deletes, 1, 'delete requests');
    await session.card('Echo').waitFor({ state: 'detached' });
  });

  await t.test('a change button shows it is busy while its request is on its way, and is free once answered', async () => {
    // On Alpha (stopped): a file to copy and to sync, and an operator, as the game leaves them.
    const folder = session.panel.serverFolder(ids.Alpha);
    fs.writeFileSync(path.join(folder, 'busy.json'), '{}\n');
    fs.writeFileSync(path.join(folder, 'ops.json'), JSON.stringify([{ uuid: STEVE_UUID, name: 'Steve', level: 4, bypassesPlayerLimit: false }]));
    await session.select('Alpha');
    // Each button, the request it sends, and the alert its answer brings (none for a quiet success).
    const cases = [
      ['Paste', 'files', async () => {
        await page.click('button[title="Refresh files"]');
        await fileMenu(page, 'busy.json', 'Copy');
        return page.locator('[data-role="paste"]');
      }, 'POST', /\/files\/copy$/, null],
      ['Sync', 'files', async () => fileRow(page, 'busy.json').locator('[data-role="sync"]'), 'POST', /\/files\/sync-toggle$/, null],
      ['the whitelist switch', 'players', async () => page.locator('[data-role="whitelist-switch"]'), 'POST', /\/server-properties$/,
        'Whitelist enabled. Restart the server to apply.'],
      ['Deop', 'players', async () => page.locator('[data-list="ops"] [data-player="Steve"] button:has-text("Deop")'), 'DELETE',
        /\/players\/ops\/Steve$/, 'Server is not running — start it before managing players'],
    ];
    for (const [name, tab, find, method, target, alert] of cases) {
      await page.click(`[data-tab="${tab}"]`);
      const button = await find();
      await button.waitFor();
      const hold = await holdFirstRequest(page, (url) => target.test(url.pathname), { method });
      await button.click();
      const held = await hold.route;
      assert.ok(await eventually(async () => await button.isDisabled() && await button.getAttribute('aria-busy') === 'true'),
        `${name} on its way is not shown disabled and busy`);
      await session.screenshot(`sent-once-busy-${tab}`);
      const answered = page.waitForResponse((response) => response.request() === held.request());
      await held.continue();
      await (await answered).finished();
      await hold.release();
      if (alert) assert.equal(await session.dismissAlert(), alert, name);
      await noAlert();
      assert.equal(await page.locator('button[aria-busy="true"]').count(), 0, `${name} stays busy once answered`);
    }
  });

  await t.test('a wrong current password is said in the profile dialog, which stays open however its notice is closed, and the user stays signed in', async () => {
    await page.click('[data-role="profile"]');
    const dialog = page.locator('[data-dialog="profile"]');
    await dialog.locator('input[name="currentPassword"]').fill('not the password');
    await dialog.locator('input[name="newPassword"]').fill(NEW_PASSWORD);
    const stopExpecting = session.browser.expectError(/401 \(Unauthorized\)/);
    const card = page.locator('.dravik-alert-card');
    // How the notice is closed: by its button, or by a key held down, whose
    // repeats once the notice is gone neither send the form again nor close it.
    const closings = [['its button', () => card.locator('button').click()], ['Enter held', () => holdKey('Enter')],
      ['Escape held', () => holdKey('Escape')]];
    for (const [how, close] of closings) {
      const saves = sent('POST', /^\/api\/auth\/profile$/);
      await dialog.locator('button:has-text("Save Profile")').click();
      await card.waitFor();
      assert.equal(await card.locator('.dravik-alert-message').textContent(), 'Update failed: The current password is wrong.', how);
      await close();
      await card.waitFor({ state: 'detached' });
      assert.equal(sent('POST', /^\/api\/auth\/profile$/) - saves, 1, `${how}: profile requests`);
      assert.ok(await dialog.isVisible(), `${how}: the dialog closed`);
    }
    await noAlert();
    stopExpecting();
    assert.equal(await page.locator('[data-screen="login"]').count(), 0, 'signed out');
    assert.equal(await dialog.locator('input[name="currentPassword"]').inputValue(), 'not the password', 'the dialog is left for another try');
    const token = await page.evaluate(() => localStorage.getItem('dravik.adminToken'));
    assert.equal((await session.panel.request('GET', '/api/auth/me', { token })).status, 200, 'the session ended');
    await dialog.locator('button:has-text("Cancel")').click();
  });

  await t.test('a profile save whose session has ended signs out', async () => {
    const token = await page.evaluate(() => localStorage.getItem('dravik.adminToken'));
    await session.panel.request('POST', '/api/auth/logout', { token });
    await page.click('[data-role="profile"]');
    const dialog = page.locator('[data-dialog="profile"]');
    await dialog.locator('input[name="currentPassword"]').fill(session.panel.password());
    const stopExpecting = session.browser.expectError(/401 \(Unauthorized\)/);
    await dialog.locator('button:has-text("Save Profile")').click();
    assert.equal(await session.dismissAlert(), 'Update failed: Session expired. Please log in again.');
    await page.locator('[data-screen="login"]').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('dravik.adminToken')), null);
    stopExpecting();
    await session.logIn();
  });

  await t.test('a double click on Save Profile with a new password saves once and keeps the user signed in', async () => {
    await page.click('[data-role="profile"]');
    const dialog = page.locator('[data-dialog="profile"]');
    await dialog.locator('input[name="currentPassword"]').fill(session.panel.password());
    await dialog.locator('input[name="newPassword"]').fill(NEW_PASSWORD);
    const saves = sent('POST', /^\/api\/auth\/profile$/);
    await dialog.locator('button:has-text("Save Profile")').dblclick();
    assert.equal(await session.dismissAlert(), 'Profile updated successfully!');
    await noAlert();
    assert.equal(sent('POST', /^\/api\/auth\/profile$/) - saves, 1, 'profile requests');
    assert.equal(await page.locator('[data-screen="login"]').count(), 0, 'signed out');
    // The page goes on with the session the change gave it.
    const token = await page.evaluate(() => localStorage.getItem('dravik.adminToken'));
    const me = await session.panel.request('GET', '/api/auth/me', { token });
    assert.equal(me.status, 200, me.text);
    await page.locator('[data-role="profile"]').waitFor();
  });

  await t.test('a change of the name alone asks the user to sign in again under the new name, not that the session expired', async () => {
    await page.click('[data-role="profile"]');
    const dialog = page.locator('[data-dialog="profile"]');
    await dialog.locator('input[name="username"]').fill(' operator ');
    await dialog.locator('input[name="currentPassword"]').fill(NEW_PASSWORD);
    const [saves, signOuts] = [sent('POST', /^\/api\/auth\/profile$/), sent('POST', /^\/api\/auth\/logout$/)];
    // A poll on its way as the panel ends the old name's sessions is refused.
    const stopExpecting = session.browser.expectError(/401 \(Unauthorized\)/);
    await dialog.locator('button:has-text("Save Profile")').click();
    const card = page.locator('.dravik-alert-card');
    await card.waitFor();
    await session.pastCardFocus();
    // What is typed while the notice is up goes to the notice, not to the
    // sign-in form behind it (a space would press its button).
    await page.keyboard.type('typedatthenotice');
    assert.equal(await page.locator('input[name="password"]').inputValue(), '', 'typing reached the sign-in form');
    assert.equal(await session.dismissAlert(), 'Profile updated. Sign in again as operator.');
    await page.locator('[data-screen="login"]').waitFor();
    await Promise.all(session.browser.unsafeRequests.map((r) => r.settled));
    stopExpecting();
    assert.equal(await page.locator('.dravik-alert-card').count(), 0, 'an alert is shown');
    // The panel ended the session already: no sign-out is sent for it.
    assert.deepEqual([sent('POST', /^\/api\/auth\/profile$/) - saves, sent('POST', /^\/api\/auth\/logout$/) - signOuts], [1, 0]);
    assert.equal(await page.locator('input[name="username"]').inputValue(), 'operator');
    assert.ok(await page.locator('input[name="password"]').evaluate((field) => field === document.activeElement),
      'the password field has not the focus');
    await page.keyboard.type(NEW_PASSWORD);
    await page.click('button:has-text("Log In")');
    await page.locator('[data-role="profile"][title="operator"]').waitFor();
  });

  await t.test('a change of the name in letter case alone changes nothing and says so, and a password change right after goes through', async () => {
    const dialog = page.locator('[data-dialog="profile"]');
    const save = async (fields) => {
      await page.click('[data-role="profile"]');
      for (const [name, value] of Object.entries(fields)) await dialog.locator(`input[name="${name}"]`).fill(value);
      await dialog.locator('button:has-text("Save Profile")').click();
      return session.dismissAlert();
    };
    assert.equal(await save({ username: 'OPERATOR', currentPassword: NEW_PASSWORD }),
      'Nothing changed. The user name stays operator: names that differ only in letter case are the same name.');
    await page.locator('[data-role="profile"][title="operator"]').waitFor();
    assert.equal(await save({ currentPassword: NEW_PASSWORD, newPassword: THIRD_PASSWORD }), 'Profile updated successfully!');
    await noAlert();
    await page.click('[data-role="profile"]');
    assert.equal(await dialog.locator('input[name="username"]').inputValue(), 'operator');
    await dialog.locator('button:has-text("Sign out")').click();
    await page.locator('[data-screen="login"]').waitFor();
    await page.fill('input[name="username"]', 'operator');
    await page.fill('input[name="password"]', THIRD_PASSWORD);
    await page.click('button:has-text("Log In")');
    await page.locator('[data-role="profile"][title="operator"]').waitFor();
  });

  await t.test('a name changed in letter case beyond ASCII is a rename, said as the panel made it; a notice over the dialog it closed gives the focus to the profile button', async () => {
    const dialog = page.locator('[data-dialog="profile"]');
    const profile = page.locator('[data-role="profile"]');
    const card = page.locator('.dravik-alert-card');
    const LAST_PASSWORD = 'a-fourth-admin-password';
    // Saved with Enter, its notice closed with Enter.
    await profile.click();
    await dialog.locator('input[name="username"]').fill('\u00c9mile');
    await dialog.locator('input[name="currentPassword"]').fill(THIRD_PASSWORD);
    await dialog.locator('input[name="newPassword"]').fill(LAST_PASSWORD);
    await dialog.locator('input[name="newPassword"]').press('Enter');
    await card.filter({ hasText: 'Profile updated successfully!' }).waitFor();
    await session.pastCardFocus();
    await page.keyboard.press('Enter');
    await card.waitFor({ state: 'detached' });
    assert.equal(await dialog.count(), 0, 'the dialog is open');
    assert.ok(await profile.evaluate((button) => button === document.activeElement),
      `the focus is on ${await page.evaluate(() => document.activeElement.outerHTML.slice(0, 80))}`);
    await page.locator('[data-role="profile"][title="\u00c9mile"]').waitFor();
    // The panel tells the names apart: the page asks to sign in as the new one.
    await profile.click();
    await dialog.locator('input[name="username"]').fill('\u00e9mile');
    await dialog.locator('input[name="currentPassword"]').fill(LAST_PASSWORD);
    const stopExpecting = session.browser.expectError(/401 \(Unauthorized\)/);
    await dialog.locator('button:has-text("Save Profile")').click();
    assert.equal(await session.dismissAlert(), 'Profile updated. Sign in again as \u00e9mile.');
    await page.locator('[data-screen="login"]').waitFor();
    await Promise.all(session.browser.unsafeRequests.map((r) => r.settled));
    stopExpecting();
    assert.equal(await page.locator('input[name="username"]').inputValue(), '\u00e9mile');
    await page.keyboard.type(LAST_PASSWORD);
    await page.click('button:has-text("Log In")');
    await page.locator('[data-role="profile"][title="\u00e9mile"]').waitFor();
  });

  await t.test('the keyboard alone selects a server by its card, and a dialog takes the focus, keeps Tab in and gives it back', async () => {
    const active = () => page.evaluate(() => {
      const element = document.activeElement;
      return { card: element.dataset.instance || null, dialog: element.closest('[data-dialog]')?.dataset.dialog || null };
    });
    // Presses Tab (Shift+Tab backwards) until the card of `name` has the focus.
    const tabTo = async (name, key) => {
      for (let presses = 0; presses < 20; presses++) {
        await page.keyboard.press(key);
        if ((await active()).card === name) return true;
      }
      return false;
    };
    await page.click('[data-role="sidebar"] button:has-text("System Stats")');
    await page.locator('[data-screen="stats"]').waitFor();
    // Bravo runs: a key on its card neither restarts nor stops it.
    const changes = () => session.browser.unsafeRequests.filter((r) => !r.url.endsWith('/world-map/session/stop')).length;
    const before = changes();
    for (const [name, key, press] of [['Bravo', 'Tab', 'Enter'], ['Alpha', 'Shift+Tab', ' ']]) {
      assert.ok(await tabTo(name, key), `${key} never reaches ${name}'s card`);
      await page.keyboard.press(press);
      await page.locator(`[data-instance="${name}"].dravik-server-selected`).waitFor();
    }
    // A change a key set off would have gone before the selection was drawn.
    // The page stops the map's warm session on every change of tab, a click's on a card too: nothing else goes.
    assert.equal(changes() - before, 0, 'a change was sent');
    await page.click('[data-tab="settings"]');
    const dialogs = [
      ['profile', page.locator('[data-role="profile"]'), 'input[name="username"]'],
      ['create', page.locator('[data-role="sidebar"] button:has-text("Create Server")'), 'input[name="name"]'],
      ['delete', page.locator('button:has-text("Delete Server Instance")'), 'button:has-text("Cancel")'],
    ];
    for (const [name, opener, first] of dialogs) {
      await opener.focus();
      await page.keyboard.press('Enter');
      const dialog = page.locator(`[data-dialog="${name}"]`);
      await dialog.waitFor();
      assert.ok(await dialog.locator(first).evaluate((element) => element === document.activeElement), `${name}: the focus is not on ${first}`);
      for (const key of [...Array(14).fill('Tab'), 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
        await page.keyboard.press(key);
        assert.equal((await active()).dialog, name, `${name}: ${key} left the dialog`);
      }
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.ok(await opener.evaluate((element) => element === document.activeElement), `${name}: the focus is not given back`);
    }
  });

  await t.test('no console error, no request off the panel', async () => {
    await Promise.all(session.browser.unsafeRequests.map((r) => r.settled));
    assert.deepEqual(session.problems(), { console: [], foreign: [] });
  });
});
