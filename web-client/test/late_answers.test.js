// A change's answer acts on its own server and dialog only, in Chromium
// against the real panel, each answer held on its way while the user goes
// on: a second create or rename of another name is sent, and both are made;
// a create, a delete and a properties save answered after the user turned to
// another server leave that server selected, its dialog open and what was
// typed there; a field typed on one server while its save is on its way
// keeps its value; one typed in and erased while the form's reading is on
// its way shows the file's value, and a save keeps it; edits not saved stay
// through another tab and a click on the selected server; a delete of the
// selected server that a poll crosses is not announced as another
// session's; a form whose reading after a save fails keeps what it showed
// and says the file could not be read; and a notice that comes while a
// field is typed in (an Enter that sent its form included) leaves that
// field the keys, waits to be closed and gives the focus back, whatever was
// closed just before it and wherever on it the user clicks; Enter and Escape
// close notices, one each and each once it is on the page, and do nothing else.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { fileMenu, fileRow } = require('./support/file_screen');
const { ScreenSession, eventually, skipAll } = require('./support/screen_steps');
const { holdFirstRequest, quietly } = require('./support/routes');

const SERVERS = ['Alpha', 'Bravo', 'Charlie', 'Delta', 'Zulu'];

let session;
let page;
const ids = {};

function onDisk(name, relative) {
  return path.join(session.panel.serverFolder(ids[name]), relative);
}

// The requests the page sent so far with `method` to a path `pattern` matches.
function sent(method, pattern) {
  return session.requests.filter((r) => r.method === method && pattern.test(new URL(r.url).pathname)).length;
}

// Lets the page finish what a reply started (its promises and the render).
function settled() {
  return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

// A poll of the server list asked for from now on has been answered, and
// the page has done what it started.
async function nextPoll() {
  const polled = page.waitForResponse((r) => r.request().method() === 'GET' && new URL(r.url()).pathname === '/api/instances');
  await (await polled).finished();
  await settled();
}

// Holds the page's next `method` request to `pattern` until `release()`;
// the others pass. With `behind`, the panel gets the request at once and
// only its answer waits, as a slow answer of a change already made does.
// `caught` resolves once the request is held; `release` once the page has
// the answer.
async function holdNext(method, pattern, { behind = false } = {}) {
  const hold = await holdFirstRequest(page, pattern, { method });
  const caught = hold.route.then(async (route) => ({ route, response: behind ? await route.fetch() : null }));
  // A test that fails before it waits for the hold leaves no rejection behind.
  quietly(caught);
  return {
    caught,
    async release() {
      const { route, response } = await caught;
      const answered = page.waitForResponse((r) => r.request() === route.request());
      if (response) await route.fulfill({ response });
      else await route.continue();
      await hold.release();
      await (await answered).finished();
      await settled();
    },
  };
}

function dialog(name) {
  return page.locator(`[data-dialog="${name}"]`);
}

// Opens New File or New Folder on the screen shown and types `name`.
async function openCreate(kind, name) {
  await page.click(`[data-screen="files"] button:has-text("${kind}")`);
  await dialog('create-file').locator('input[name="itemName"]').fill(name);
  return dialog('create-file').locator('button[type="submit"]');
}

async function openRename(from, to) {
  await fileMenu(page, from, 'Rename');
  await dialog('rename').locator('input[name="newName"]').fill(to);
  return dialog('rename').locator('button[type="submit"]');
}

async function checkBusy(button, label) {
  assert.equal((await button.textContent()).trim(), label);
  assert.ok(await button.isDisabled(), `${label} is not disabled`);
}

async function openSettings(name) {
  await session.select(name);
  await page.click('[data-tab="settings"]');
  await page.locator('[data-screen="settings"]').waitFor();
}

function property(key) {
  return page.locator(`[data-form="server-properties"] [name="${key}"]`);
}

// Types `motd` in the properties form shown and sends its save, whose
// request is held on its way.
async function saveHeld(motd) {
  await property('motd').fill(motd);
  const held = await holdNext('POST', '**/server-properties');
  await page.click('[data-form="server-properties"] button[type="submit"]');
  await held.caught;
  return held;
}

before(async () => {
  if (skipAll) return;
  session = await ScreenSession.open();
  page = session.page;
  for (const name of SERVERS) ids[name] = await session.createInstance(name);
  for (const name of ['Alpha', 'Bravo']) {
    for (const file of ['a.txt', 'b.txt']) fs.writeFileSync(onDisk(name, file), file);
  }
});

after(async () => {
  if (session) await session.close();
});

test('an answer acts on its own server and dialog only', { skip: skipAll }, async (t) => {
  // Each case: its dialog and its field, the change's route and button
  // labels, and three changes on Alpha: the first held on its way, the second
  // sent meanwhile, the third only typed when the first is answered.
  const cases = [
    { dialogName: 'create-file', field: 'itemName', route: 'create', busy: 'Creating...', idle: 'Create',
      changes: [['New File', 'one.txt'], ['New Folder', 'dir2'], ['New File', 'three.txt']], open: openCreate,
      made: ['one.txt', 'dir2'], gone: [] },
    { dialogName: 'rename', field: 'newName', route: 'move', busy: 'Renaming...', idle: 'Rename',
      changes: [['a.txt', 'a2.txt'], ['b.txt', 'b2.txt'], ['b2.txt', 'b3.txt']], open: openRename,
      made: ['a2.txt', 'b2.txt'], gone: ['a.txt', 'b.txt'] },
  ];
  await t.test('another name is sent while a create or rename is on its way, and both are made; the same one is not', async () => {
    await session.logIn();
    await page.locator('[data-instance="Alpha"].dravik-server-selected').waitFor();
    await page.click('[data-tab="files"]');
    await fileRow(page, 'a.txt').waitFor();
    for (const { dialogName, field, route, busy, idle, changes: [first, second, third], open, made, gone } of cases) {
      const cancel = () => dialog(dialogName).locator('button:has-text("Cancel")').click();
      const before = sent('POST', new RegExp(`/files/${route}$`));
      const held = await holdNext('POST', `**/files/${route}`);
      const button = await open(...first);
      await button.click();
      await held.caught;
      await checkBusy(button, busy);
      await cancel();
      // The same change again is the one on its way: its button waits.
      await checkBusy(await open(...first), busy);
      await cancel();
      const another = await open(...second);
      assert.equal((await another.textContent()).trim(), idle, route);
      await another.dblclick();
      await dialog(dialogName).waitFor({ state: 'detached' });
      await fileRow(page, made[1]).waitFor();
      // The first change's answer closes no dialog but its own.
      await open(...third);
      await held.release();
      await fileRow(page, made[0]).waitFor();
      assert.equal(await dialog(dialogName).locator(`input[name="${field}"]`).inputValue(), third[1], route);
      await session.screenshot(`late-answers-second-${route}`);
      await cancel();
      assert.deepEqual([...made, ...gone].map((name) => fs.existsSync(onDisk('Alpha', name))), [...made.map(() => true), ...gone.map(() => false)]);
      assert.equal(sent('POST', new RegExp(`/files/${route}$`)) - before, 2, `${route} requests`);
    }
  });

  await t.test('New File on Charlie answered after the user began a new file on Bravo leaves Bravo\'s dialog and name', async () => {
    await session.select('Charlie');
    await page.locator('[data-screen="files"]').getByText('Folder is empty').waitFor();
    const held = await holdNext('POST', '**/files/create');
    await (await openCreate('New File', 'charlie.txt')).click();
    await held.caught;
    await dialog('create-file').locator('button:has-text("Cancel")').click();
    await session.select('Bravo');
    await fileRow(page, 'a.txt').waitFor();
    const create = await openCreate('New File', 'bravo.txt');
    await held.release();
    assert.ok(await eventually(async () => fs.existsSync(onDisk('Charlie', 'charlie.txt'))));
    await nextPoll();
    await page.locator('[data-instance="Bravo"].dravik-server-selected').waitFor();
    assert.equal(await dialog('create-file').locator('input[name="itemName"]').inputValue(), 'bravo.txt');
    assert.equal((await create.textContent()).trim(), 'Create');
    await create.click();
    await dialog('create-file').waitFor({ state: 'detached' });
    await fileRow(page, 'bravo.txt').waitFor();
    assert.equal(await fileRow(page, 'charlie.txt').count(), 0, 'Bravo lists Charlie\'s file');
  });

  await t.test('a properties save answered after the user turned to another server leaves that one\'s typing alone', async () => {
    await openSettings('Alpha');
    const held = await saveHeld('Alpha saved');
    await openSettings('Bravo');
    await property('motd').fill('Bravo typed');
    await held.release();
    assert.equal(await session.dismissAlert(), 'Alpha: server.properties saved \u2014 restart the server to apply changes.');
    await nextPoll();
    await page.locator('[data-instance="Bravo"].dravik-server-selected').waitFor();
    assert.equal(await property('motd').inputValue(), 'Bravo typed');
    assert.match(fs.readFileSync(onDisk('Alpha', 'server.properties'), 'utf8'), /^motd=Alpha saved$/m);
    await property('motd').fill('');
  });

  await t.test('a field typed while its server\'s save is on its way keeps its value', async () => {
    await openSettings('Alpha');
    assert.ok(await eventually(async () => (await property('motd').inputValue()) === 'Alpha saved'));
    const held = await saveHeld('Alpha again');
    await property('view-distance').fill('12');
    await held.release();
    assert.equal(await session.dismissAlert(), 'server.properties saved \u2014 restart the server to apply changes.');
    await nextPoll();
    assert.deepEqual([await property('motd').inputValue(), await property('view-distance').inputValue()], ['Alpha again', '12']);
    const file = fs.readFileSync(onDisk('Alpha', 'server.properties'), 'utf8');
    assert.match(file, /^motd=Alpha again$/m);
    assert.doesNotMatch(file, /^view-distance=12$/m);
  });

  await t.test('a properties field typed while the form\'s reading is on its way keeps what was typed', async () => {
    await openSettings('Bravo');
    const reading = await holdNext('GET', '**/server-properties');
    await session.select('Alpha');
    await reading.caught;
    await property('motd').fill('Alpha typed early');
    await reading.release();
    assert.equal(await property('motd').inputValue(), 'Alpha typed early');
    const onFile = /^max-players=(.*)$/m.exec(fs.readFileSync(onDisk('Alpha', 'server.properties'), 'utf8'));
    assert.equal(await property('max-players').inputValue(), onFile ? onFile[1] : '', 'the other fields show the file');
  });

  await t.test('a properties field typed in and erased while the form\'s reading is on its way shows the file, and a save keeps the file\'s value', async () => {
    fs.writeFileSync(onDisk('Bravo', 'server.properties'), 'motd=Bravo motd\nmax-players=20\n');
    const reading = await holdNext('GET', '**/server-properties');
    await session.select('Bravo');
    await reading.caught;
    await property('motd').click();
    await page.keyboard.type('x');
    await page.keyboard.press('Backspace');
    await property('max-players').fill('8');
    await reading.release();
    assert.deepEqual([await property('motd').inputValue(), await property('max-players').inputValue()], ['Bravo motd', '8']);
    await page.click('[data-form="server-properties"] button[type="submit"]');
    assert.equal(await session.dismissAlert(), 'server.properties saved \u2014 restart the server to apply changes.');
    const file = fs.readFileSync(onDisk('Bravo', 'server.properties'), 'utf8');
    assert.match(file, /^motd=Bravo motd$/m);
    assert.match(file, /^max-players=8$/m);
  });

  await t.test('unsaved property edits stay through another tab and a click on the selected server, while the others show the file', async () => {
    // Each step reads the form's file: a selection of another server or of
    // the one selected, or an entry into the tab.
    const reading = async (step) => {
      const read = page.waitForResponse((r) => r.request().method() === 'GET' && r.url().endsWith('/server-properties'));
      await step();
      await (await read).finished();
      await settled();
    };
    await reading(() => openSettings('Alpha'));
    await property('motd').fill('Alpha not saved');
    const name = page.locator('[data-screen="settings"] input[name="name"]');
    await name.fill('Alpha renamed, not saved');
    // The file changes meanwhile, in a field the user left alone.
    const file = onDisk('Alpha', 'server.properties');
    const viewDistance = (value) => {
      const others = fs.readFileSync(file, 'utf8').split('\n').filter((line) => line && !line.startsWith('view-distance='));
      fs.writeFileSync(file, [...others, `view-distance=${value}`, ''].join('\n'));
    };
    viewDistance(7);
    await page.click('[data-tab="console"]');
    await reading(() => page.click('[data-tab="settings"]'));
    const shown = async () => [await property('motd').inputValue(), await property('view-distance').inputValue(), await name.inputValue()];
    assert.deepEqual(await shown(), ['Alpha not saved', '7', 'Alpha renamed, not saved'], 'after Console');
    viewDistance(6);
    await reading(() => session.card('Alpha').click());
    assert.deepEqual(await shown(), ['Alpha not saved', '6', 'Alpha renamed, not saved'], 'after a click on its card');
    await name.fill('Alpha');
  });

  await t.test('Delete Forever on Delta answered after the user turned to Zulu leaves Zulu selected, its typing and its dialog', async () => {
    await openSettings('Delta');
    await page.click('button:has-text("Delete Server Instance")');
    const held = await holdNext('DELETE', `**/api/instances/${ids.Delta}`);
    await dialog('delete').locator('button:has-text("Delete Forever")').click();
    await held.caught;
    await dialog('delete').locator('button:has-text("Cancel")').click();
    await openSettings('Zulu');
    const name = page.locator('[data-screen="settings"] input[name="name"]');
    await name.fill('Zulu typed');
    await page.click('button:has-text("Delete Server Instance")');
    await held.release();
    assert.equal(await session.dismissAlert(), 'Deleted "Delta".');
    await session.card('Delta').waitFor({ state: 'detached' });
    await nextPoll();
    await page.locator('[data-instance="Zulu"].dravik-server-selected').waitFor();
    assert.equal((await dialog('delete').locator('strong').textContent()).trim(), 'Zulu');
    await session.screenshot('late-answers-delete-elsewhere');
    await dialog('delete').locator('button:has-text("Cancel")').click();
    assert.equal(await name.inputValue(), 'Zulu typed');
    await name.fill('Zulu');
  });

  await t.test('a delete of the selected server that a poll crosses is announced once, as this page\'s', async () => {
    await openSettings('Zulu');
    await page.click('button:has-text("Delete Server Instance")');
    const held = await holdNext('DELETE', `**/api/instances/${ids.Zulu}`, { behind: true });
    await dialog('delete').locator('button:has-text("Delete Forever")').click();
    await held.caught;
    // The panel has deleted it; the page has not heard so yet.
    await nextPoll();
    await session.card('Zulu').waitFor({ state: 'detached' });
    assert.equal(await page.locator('.dravik-alert-card').count(), 0, 'an alert before the delete was answered');
    await held.release();
    assert.equal(await session.dismissAlert(), 'Deleted "Zulu".');
    await page.locator('[data-instance="Alpha"].dravik-server-selected').waitFor();
    await nextPoll();
    assert.equal(await page.locator('.dravik-alert-card').count(), 0, 'a second alert');
  });

  await t.test('a properties form whose reading after a save fails keeps what it showed and what was typed, and says so', async () => {
    fs.writeFileSync(onDisk('Charlie', 'server.properties'), 'motd=Charlie\nlevel-seed=42\nallow-flight=true\n');
    await openSettings('Charlie');
    const advanced = page.locator('[data-form="server-properties"] summary');
    assert.ok(await eventually(async () => (await advanced.textContent()).trim() === 'Advanced properties (2)'), 'the file is never read');
    const shown = await advanced.textContent();
    const held = await saveHeld('Charlie saved');
    await property('max-players').fill('55');
    // The reading after the save meets a dropped connection.
    const reading = await holdFirstRequest(page, '**/server-properties', { method: 'GET' });
    const stopExpecting = session.browser.expectError(/ERR_CONNECTION_RESET/);
    await held.release();
    const readingFailed = page.waitForEvent('requestfailed', (request) => request.url().endsWith('/server-properties'));
    await (await reading.route).abort('connectionreset');
    await reading.release();
    await readingFailed;
    await settled();
    assert.equal(await session.dismissAlert(), 'server.properties saved \u2014 restart the server to apply changes.');
    stopExpecting();
    assert.deepEqual([await property('motd').inputValue(), await property('max-players').inputValue(), await advanced.textContent()],
      ['Charlie saved', '55', shown]);
    assert.equal(await page.locator('[data-role="properties-read-error"]').textContent(),
      'server.properties could not be read: Cannot reach the panel. Check that Dravik Server is running, then try again.');
    await session.screenshot('late-answers-properties-unread');
    assert.match(fs.readFileSync(onDisk('Charlie', 'server.properties'), 'utf8'), /^motd=Charlie saved$/m);
  });

  await t.test('a notice that comes while a field is typed in leaves it the keys, a click on its text too; Escape, Enter or a click beside closes it and nothing else', async () => {
    const TYPED = 'my new folder name';
    // Each case: holds an answer on its way and opens the field then typed
    // in; the notice that answer brings; the requests that closing it must
    // not send; how it is closed; and what puts the screen back.
    const refusedNewFile = async () => {
      await session.select('Charlie');
      await page.click('[data-tab="files"]');
      await fileRow(page, 'charlie.txt').waitFor();
      const held = await holdNext('POST', '**/files/create');
      await (await openCreate('New File', 'charlie.txt')).click();
      await held.caught;
      await dialog('create-file').locator('button:has-text("Cancel")').click();
      await openCreate('New Folder', '');
      return { held, field: dialog('create-file').locator('input[name="itemName"]'), expected: /409 \(Conflict\)/ };
    };
    const closeNewFolder = () => dialog('create-file').locator('button:has-text("Cancel")').click();
    const cases = [
      { what: 'a refused New File, closed with Escape over the New Folder dialog', notice: /^Failed to create item: /,
        begin: refusedNewFile, requests: ['POST', /\/files\/create$/], close: () => page.keyboard.press('Escape'), end: closeNewFolder },
      { what: 'a properties save of another server, closed with Enter', notice: /^Alpha: server\.properties saved/, async begin() {
        await openSettings('Alpha');
        const held = await saveHeld('Alpha late');
        await openSettings('Bravo');
        await property('motd').fill('');
        return { held, field: property('motd'), expected: null };
      }, requests: ['POST', /\/server-properties$/], close: () => page.keyboard.press('Enter'), end: () => property('motd').fill('') },
      { what: 'a refused New File, closed by a click beside the card', notice: /^Failed to create item: /, begin: refusedNewFile,
        requests: ['POST', /\/files\/create$/], close: () => page.mouse.click(5, 5), end: closeNewFolder },
    ];
    for (const { what, notice, begin, requests, close, end } of cases) {
      const { held, field, expected } = await begin();
      const stopExpecting = expected ? session.browser.expectError(expected) : () => {};
      await field.click();
      await page.keyboard.type(TYPED.slice(0, 5), { delay: 60 });
      await held.release();
      const card = page.locator('.dravik-alert-card');
      await card.waitFor();
      await page.keyboard.type(TYPED.slice(5, 9), { delay: 60 });
      const message = card.locator('.dravik-alert-message');
      await message.click();
      await page.keyboard.type(TYPED.slice(9, 12), { delay: 60 });
      stopExpecting();
      assert.equal(await field.inputValue(), TYPED.slice(0, 12), what);
      assert.match(await message.textContent(), notice, what);
      await session.screenshot('late-answers-notice-while-typing');
      const before = sent(...requests);
      await close();
      await card.waitFor({ state: 'detached' });
      assert.ok(await field.isVisible(), `${what}: its dialog or form went with the notice`);
      await page.keyboard.type(TYPED.slice(12), { delay: 20 });
      assert.equal(await field.inputValue(), TYPED, `${what}: typing does not go on in the field`);
      await settled();
      assert.equal(sent(...requests), before, `${what}: closing the notice sent a request`);
      await end();
    }
  });

  await t.test('a notice after Enter sent its form leaves the field the keys: Enter closes it and sends nothing', async () => {
    await openSettings('Alpha');
    await property('motd').fill('Alpha entered');
    const saves = sent('POST', /\/server-properties$/);
    await property('motd').press('Enter');
    const card = page.locator('.dravik-alert-card');
    await card.waitFor();
    await session.pastCardFocus();
    await page.keyboard.type(' again');
    assert.equal(await property('motd').inputValue(), 'Alpha entered again');
    await page.keyboard.press('Enter');
    await card.waitFor({ state: 'detached' });
    assert.ok(await property('motd').evaluate((element) => element === document.activeElement), 'the focus left the field');
    await nextPoll();
    assert.equal(sent('POST', /\/server-properties$/) - saves, 1, 'saves');
    assert.equal(await card.count(), 0);
  });

  await t.test('two notices that come while a field is typed in leave it the keys, the second after Escape closed the first', async () => {
    await openSettings('Alpha');
    const alpha = await saveHeld('Alpha late again');
    await openSettings('Bravo');
    const bravo = await saveHeld('Bravo late');
    await openSettings('Charlie');
    const field = property('motd');
    await field.fill('');
    await field.click();
    await page.keyboard.type('typing here', { delay: 20 });
    await alpha.release();
    await bravo.release();
    const card = page.locator('.dravik-alert-card');
    await card.filter({ hasText: /Alpha: server\.properties saved/ }).waitFor();
    await page.keyboard.press('Escape');
    await card.filter({ hasText: /Bravo: server\.properties saved/ }).waitFor();
    await session.pastCardFocus();
    await page.keyboard.type(' and more', { delay: 20 });
    assert.equal(await field.inputValue(), 'typing here and more');
    assert.equal(await card.count(), 1, 'the second notice is gone');
    await page.keyboard.press('Escape');
    await card.waitFor({ state: 'detached' });
    assert.ok(await field.evaluate((element) => element === document.activeElement), 'the focus left the field');
    await field.fill('');
  });

  await t.test('a failure notice with a save\'s queued behind it, Enter twice 90 ms apart: each is on the page before it closes, and the profile is sent once', async () => {
    await openSettings('Alpha');
    const held = await saveHeld('Alpha queued');
    await page.click('[data-role="profile"]');
    const password = dialog('profile').locator('input[name="currentPassword"]');
    await password.fill('not the password');
    const saves = sent('POST', /^\/api\/auth\/profile$/);
    const stopExpecting = session.browser.expectError(/401 \(Unauthorized\)/);
    await password.press('Enter');
    const card = page.locator('.dravik-alert-card');
    await card.filter({ hasText: 'Update failed: The current password is wrong.' }).waitFor();
    await held.release();
    await page.keyboard.press('Enter');
    await page.waitForTimeout(90);
    await page.keyboard.press('Enter');
    const queued = card.filter({ hasText: /server\.properties saved/ });
    await queued.waitFor();
    await session.pastCardFocus();
    assert.equal(await queued.count(), 1, 'the queued notice closed by itself');
    await page.keyboard.press('Enter');
    await card.waitFor({ state: 'detached' });
    stopExpecting();
    assert.equal(sent('POST', /^\/api\/auth\/profile$/) - saves, 1, 'profile requests');
    assert.ok(await password.evaluate((element) => element === document.activeElement), 'the focus is not given back');
    await dialog('profile').locator('button:has-text("Cancel")').click();
  });

  await t.test('a save sent from its button by the keyboard: once its notice is closed, the focus is on a control of its form', async () => {
    await openSettings('Bravo');
    const save = page.locator('[data-form="server-properties"] button[type="submit"]');
    await save.focus();
    const held = await holdNext('POST', '**/server-properties');
    await page.keyboard.press('Enter');
    await held.caught;
    await held.release();
    const card = page.locator('.dravik-alert-card');
    await card.waitFor();
    await page.keyboard.press('Enter');
    await card.waitFor({ state: 'detached' });
    assert.ok(await page.evaluate(() => !!document.activeElement.closest('[data-form="server-properties"]')),
      `the focus is on ${await page.evaluate(() => document.activeElement.outerHTML.slice(0, 80))}`);
  });

  await t.test('no console error, no request off the panel', async () => {
    await Promise.all(session.browser.unsafeRequests.map((r) => r.settled));
    assert.deepEqual(session.problems(), { console: [], foreign: [] });
  });
});
