// What belongs to one server stays with it, in Chromium against the real
// panel with two servers running on the fake game server: a server mod's
// restart banner and upload lines, the world map's refusal, a server deleted
// in another session (the page asks nothing more of it), a backup's result
// shown over another server's screen (and, after an Enter, over the console
// or the editor, which keep the keys), the server Create Server made, the
// look of an alert whatever a server is called, and the small things of the
// editor's footer, the statistics pills and the sidebar's storage meter.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { ScreenSession, eventually, holdFirstRequest, keepSelectedUpOnMap, onPageApp, skipAll, WAIT_MS } = require('./support/screen_steps');
const { consoleConnected, scaled } = require('./support/panel');

const DESKTOP = { width: 1366, height: 900 };
const PHONE = { width: 390, height: 844 };
const SERVER_JAR = 'server-tools-1.0.jar';
// A ZIP archive with no entries (its end record alone): the least a server-side jar must be.
const EMPTY_ZIP = Buffer.concat([Buffer.from('PK\x05\x06', 'latin1'), Buffer.alloc(18)]);
// Bytes that are no UTF-8 text: the editor cannot read them.
const NOT_TEXT = Buffer.from([0x7b, 0xff, 0xfe, 0x80, 0x00, 0xc3, 0x7d]);
// A bound on a hung backup, never a speed expectation.
const BACKUP_WAIT_MS = scaled(120000);

let session;
let page;
const ids = {};

function card(name) {
  return page.locator(`[data-instance="${name}"]`);
}

async function select(name) {
  await card(name).click();
  await page.locator(`[data-instance="${name}"].dravik-server-selected`).waitFor();
}

// Lets the page finish what a reply started (its promises and the render).
function settled() {
  return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

function listReads() {
  return session.requests.filter((r) => r.method === 'GET' && new URL(r.url).pathname === '/api/instances').length;
}

// A fabric server, as the mods screen needs one.
async function createFabric(name) {
  const created = await session.api('POST', '/api/instances', { name, mcVersion: '1.21.4', loaderType: 'fabric', loaderVersion: '0.16.14' });
  return created.id;
}

async function dropFiles(selector, files) {
  const transfer = await page.evaluateHandle((list) => {
    const data = new DataTransfer();
    for (const file of list) data.items.add(new File([new Uint8Array(file.bytes)], file.name));
    return data;
  }, files.map((file) => ({ name: file.name, bytes: [...file.bytes] })));
  await page.dispatchEvent(selector, 'dragover', { dataTransfer: transfer });
  await page.dispatchEvent(selector, 'drop', { dataTransfer: transfer });
}

// The alert card on screen: its icon, title and message; dismissed.
async function readAlert(on = page) {
  const shown = on.locator('.dravik-alert-card').first();
  await shown.waitFor();
  const read = async (role) => (await shown.locator(`.dravik-alert-${role}`).textContent()).trim();
  const seen = { icon: await read('icon'), title: await read('title'), message: await read('message') };
  await shown.locator('button').click();
  await shown.waitFor({ state: 'detached' });
  return seen;
}

before(async () => {
  if (skipAll) return;
  session = await ScreenSession.open();
  page = session.page;
  await page.setViewportSize(DESKTOP);
  ids.Alpha = await createFabric('Alpha');
  ids.Bravo = await createFabric('Bravo');
  ids['Crash Test Dummy'] = await session.createInstance('Crash Test Dummy');
  ids.Elsewhere = await session.createInstance('Elsewhere');
  await session.panel.moveToFreePorts([ids.Alpha, ids.Bravo]);
  await session.startInstance(ids.Alpha);
  await session.startInstance(ids.Bravo);
  fs.writeFileSync(path.join(session.panel.serverFolder(ids.Alpha), 'broken.json'), NOT_TEXT);
  fs.writeFileSync(path.join(session.panel.serverFolder(ids.Alpha), 'good.json'), '{"a":1}');
});

after(async () => {
  if (session) await session.close();
});

test('what belongs to one server stays with it', { skip: skipAll }, async (t) => {
  await t.test('the sidebar shows the host\'s storage without Stats or Settings opened', async () => {
    await session.logIn();
    await page.locator('[data-instance="Alpha"].dravik-server-selected').waitFor();
    const figures = page.locator('[data-role="storage"] [data-role="storage-figures"]');
    await figures.waitFor();
    assert.match((await figures.textContent()).trim(), /^\d+(\.\d+)? [KMGT]?B \/ \d+(\.\d+)? [KMGT]?B$/);
    assert.ok(!session.requests.some((r) => r.url.includes('/api/stats?')), 'the statistics of a server were asked for');
  });

  await t.test('a server mod\'s restart banner and upload lines stay with its server; Restart Now restarts that one', async () => {
    await page.click('[data-provider="custom"]');
    const zone = '[data-role="server-mod-drop"]';
    await page.locator(zone).waitFor();
    // The upload is held on its way while the user opens the other server.
    const hold = await holdFirstRequest(page, '**/mods/upload-server');
    await dropFiles(zone, [{ name: SERVER_JAR, bytes: EMPTY_ZIP }]);
    const held = await hold.route;
    await page.locator('button:has-text("Installing Mod...")').waitFor();
    await select('Bravo');
    await page.locator('text=Installed Mods (0)').waitFor();
    assert.equal(await page.locator('button:has-text("Installing Mod...")').count(), 0, 'Bravo shows Alpha\'s upload');
    const answered = page.waitForResponse((response) => response.request() === held.request());
    await held.continue();
    await (await answered).finished();
    await hold.release();
    assert.ok(await eventually(async () => fs.existsSync(path.join(session.panel.data, 'instances', ids.Alpha, 'mods', SERVER_JAR))));
    // A poll later, Bravo still shows nothing of it.
    const reads = listReads();
    assert.ok(await eventually(async () => listReads() > reads));
    await settled();
    assert.equal(await page.locator('[data-role="restart-banner"]').count(), 0, 'Bravo offers a restart for Alpha\'s mods');
    assert.equal(await page.locator('[data-role="server-mod-results"]').count(), 0, 'Bravo lists Alpha\'s upload');
    await session.screenshot('server-switch-bravo-mods');

    await select('Alpha');
    const success = page.locator('[data-role="server-mod-success"]');
    await success.waitFor();
    assert.equal((await success.textContent()).trim(), '✓ Installed server-side mod: server-tools-1.0');
    const banner = page.locator('[data-role="restart-banner"]');
    await banner.waitFor();
    await session.screenshot('server-switch-alpha-mods');
    const restarted = page.waitForResponse((response) => response.request().method() === 'POST' && response.url().endsWith('/restart'));
    await banner.locator('button:has-text("Restart Now")').click();
    assert.equal((await restarted).url(), `${session.panel.origin}/api/instances/${ids.Alpha}/restart`);
    await banner.waitFor({ state: 'detached' });
    assert.ok(await session.waitRunning(ids.Alpha, true), 'Alpha is running again');
  });

  await t.test('the world map\'s refusal goes once the server was started and the tab entered again', async () => {
    await select('Bravo');
    await page.click('[data-tab="world"]');
    const render = page.locator('[data-role="map-standby"] [data-role="render-map"]:text-is("Render Map")');
    await render.waitFor();
    await session.api('POST', `/api/instances/${ids.Bravo}/stop`);
    assert.ok(await session.waitRunning(ids.Bravo, false));
    await card('Bravo').locator('[data-role="status"]:has-text("offline")').waitFor();
    // The page's view is up to one poll old: it still shows the server up.
    const stopExpecting = session.browser.expectError(/status of 409 \(Conflict\)/);
    await keepSelectedUpOnMap(page);
    await render.click();
    const refusal = page.locator('[data-role="map-error"]');
    await refusal.waitFor();
    stopExpecting();
    await onPageApp(page, (app) => { app.pollInFlight = false; });
    await page.click('[data-tab="mods"]');
    await session.api('POST', `/api/instances/${ids.Bravo}/start`);
    assert.ok(await session.waitRunning(ids.Bravo, true));
    await card('Bravo').locator('[data-role="status"]:has-text("online")').waitFor();
    await page.click('[data-tab="world"]');
    await page.locator('#worldMapCanvas').waitFor();
    await settled();
    assert.equal(await refusal.count(), 0, 'the refusal of a stopped server stays over the running one');
    await page.click('[data-tab="mods"]');
  });

  await t.test('an editor whose read failed shows no size and offers no JSON formatting', async () => {
    await select('Alpha');
    await page.click('[data-tab="files"]');
    const stopExpecting = session.browser.expectError(/status of 400 \(Bad Request\)/);
    await page.locator('tr[data-file="broken.json"] [data-role="edit"]').click();
    const editor = page.locator('[data-dialog="editor"]');
    await editor.locator('[data-role="editor-error"]').waitFor();
    stopExpecting();
    assert.equal((await editor.locator('[data-role="editor-size"]').textContent()).trim(), 'Size: —');
    assert.equal(await editor.locator('[data-role="format-json"]').count(), 0, 'Format JSON offered for a text never read');
    await session.screenshot('server-switch-editor-failed');
    await editor.locator('button[aria-label="Close"]').click();
    await page.locator('tr[data-file="good.json"] [data-role="edit"]').click();
    await eventually(async () => (await editor.locator('textarea').inputValue()) === '{"a":1}');
    assert.equal((await editor.locator('[data-role="editor-size"]').textContent()).trim(), 'Size: 7 B');
    await editor.locator('[data-role="format-json"]').waitFor();
    await editor.locator('button[aria-label="Close"]').click();
    await editor.waitFor({ state: 'detached' });
  });

  await t.test('on a phone the editor keeps Save beside Cancel', async () => {
    const phone = await session.browser.newPage(session.panel.origin, PHONE, { hasTouch: true, isMobile: true });
    phone.setDefaultTimeout(WAIT_MS);
    await session.logIn(phone);
    await phone.tap('[data-tab="files"]');
    await phone.locator('tr[data-file="good.json"] [data-role="edit"]').tap();
    const editor = phone.locator('[data-dialog="editor"]');
    await eventually(async () => (await editor.locator('textarea').inputValue()) === '{"a":1}');
    const save = await editor.locator('[data-role="editor-save"]').boundingBox();
    const cancel = await editor.locator('button:has-text("Cancel")').boundingBox();
    assert.equal(Math.round(save.y), Math.round(cancel.y), `Save wraps alone: ${JSON.stringify({ save, cancel })}`);
    assert.ok(save.x + save.width <= PHONE.width, JSON.stringify(save));
    await session.screenshot('server-switch-phone-editor', phone);
    await editor.locator('button[aria-label="Close"]').tap();
    await phone.context().close();
  });

  await t.test('the selected server\'s pill in System Stats draws its accent bar on itself', async () => {
    await page.locator('button:has-text("System Stats")').click();
    await page.locator('[data-screen="stats"]').waitFor();
    const pill = page.locator('[data-screen="stats"] button.rounded-full.dravik-server-selected');
    await pill.waitFor();
    const unplaced = await page.locator('.dravik-server-selected').evaluateAll((elements) => elements
      .filter((element) => getComputedStyle(element).position === 'static').map((element) => element.textContent.trim()));
    assert.deepEqual(unplaced, [], 'a selected look whose bar is drawn at the edge of another box');
    const box = await pill.boundingBox();
    const bar = await pill.evaluate((element) => {
      const style = getComputedStyle(element, '::before');
      return { left: style.left, width: style.width };
    });
    assert.deepEqual(bar, { left: '0px', width: '3.5px' });
    assert.ok(box.x > 256, `the pill lies under the sidebar: ${JSON.stringify(box)}`);
    await session.screenshot('server-switch-stats');
    await select('Alpha');
  });

  await t.test('a backup\'s result, shown while another server is selected, names its server', async () => {
    const id = ids['Crash Test Dummy'];
    const backups = `**/api/instances/${id}/backups`;
    // Each backup request is held on its way while the user opens Alpha; the
    // first goes on to the panel, the second is refused.
    const cases = [
      ['success', (route) => route.continue(), { icon: '✓', title: 'Action Completed', message: 'Crash Test Dummy: Backup created successfully!' }],
      ['failure', (route) => route.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify({ error: 'Another operation holds the server.' }) }),
        { icon: '!', title: 'Action Failed', message: 'Crash Test Dummy: Backup failed: Another operation holds the server.' }],
    ];
    for (const [what, answer, alert] of cases) {
      await select('Crash Test Dummy');
      await page.click('[data-tab="backups"]');
      const hold = await holdFirstRequest(page, backups, { method: 'POST' });
      await page.click('[data-role="backup-now"]');
      const held = await hold.route;
      await select('Alpha');
      await page.locator('[data-screen="backups"]').waitFor();
      const stopExpecting = what === 'failure' ? session.browser.expectError(/status of 409 \(Conflict\)/) : () => {};
      await answer(held);
      await hold.release();
      // A stopped server's backup: the bound is for a hung step only.
      await page.locator('.dravik-alert-card').waitFor({ timeout: BACKUP_WAIT_MS });
      assert.deepEqual(await readAlert(), alert, what);
      stopExpecting();
      await page.locator('[data-instance="Alpha"].dravik-server-selected').waitFor();
    }
  });

  await t.test('a notice that comes after an Enter leaves the keys to the field: the game gets the command typed, the editor the line', async () => {
    const stdin = path.join(session.panel.serverFolder(ids.Alpha), 'fake-server-stdin.txt');
    // The lines typed on the page that the game got since the case began;
    // the panel's own queries (its TPS poll) go there too.
    let before = 0;
    const received = () => (fs.existsSync(stdin) ? fs.readFileSync(stdin, 'utf8') : '').split('\n').slice(before)
      .filter((line) => /one|Steve/.test(line));
    const card = page.locator('.dravik-alert-card');
    const editor = page.locator('[data-dialog="editor"]');
    const text = editor.locator('textarea');
    // Each case: on Alpha, opens the field and ends a line there with Enter;
    // what is typed once a backup's notice came; then checks and closes.
    const cases = [
      { what: 'the console', async open() {
        await page.click('[data-tab="console"]');
        assert.ok(await consoleConnected(page, WAIT_MS), 'the console never connected');
        before = fs.existsSync(stdin) ? fs.readFileSync(stdin, 'utf8').split('\n').length - 1 : 0;
        await page.locator('input[name="command"]').click();
        await page.keyboard.type('say one');
        await page.keyboard.press('Enter');
        assert.ok(await eventually(async () => received().length > 0), 'the game never got say one');
      }, typed: 'op Steve', async end() {
        // The first Enter closes the notice, the next sends the command.
        await page.keyboard.press('Enter');
        await card.waitFor({ state: 'detached' });
        await page.keyboard.press('Enter');
        assert.ok(await eventually(async () => received().length >= 2));
        assert.deepEqual(received(), ['say one', 'op Steve']);
      } },
      { what: 'the file editor', async open() {
        await page.click('[data-tab="files"]');
        await page.locator('tr[data-file="good.json"] [data-role="edit"]').click();
        assert.ok(await eventually(async () => (await text.inputValue()) === '{"a":1}'));
        await text.click();
        await page.keyboard.press('Control+End');
        await page.keyboard.press('Enter');
      }, typed: 'motd=Typed after the card', async end() {
        assert.equal((await text.inputValue()).split('\n').at(-1), 'motd=Typed after the card');
        await page.keyboard.press('Escape');
        await card.waitFor({ state: 'detached' });
        const asked = session.confirmNext(true);
        await editor.locator('button[aria-label="Close"]').click();
        assert.equal(await asked, 'You have unsaved changes. Are you sure you want to close the editor?');
        await editor.waitFor({ state: 'detached' });
      } },
    ];
    for (const step of cases) {
      await select('Crash Test Dummy');
      await page.click('[data-tab="backups"]');
      const hold = await holdFirstRequest(page, `**/api/instances/${ids['Crash Test Dummy']}/backups`, { method: 'POST' });
      await page.click('[data-role="backup-now"]');
      const held = await hold.route;
      await select('Alpha');
      await step.open();
      await held.continue();
      await hold.release();
      await card.filter({ hasText: 'Crash Test Dummy: Backup created successfully!' }).waitFor({ timeout: BACKUP_WAIT_MS });
      await session.pastCardFocus();
      await page.keyboard.type(step.typed);
      await step.end();
    }
  });

  await t.test('Create Server selects the server it made', async () => {
    await select('Alpha');
    await page.click('[data-role="sidebar"] button:has-text("Create Server")');
    const form = page.locator('[data-form="create"]');
    await form.waitFor();
    await form.locator('input[name="name"]').fill('Zulu Made Here');
    await form.locator('select[name="loaderType"]').selectOption('vanilla');
    await form.locator('button:has-text("Create Server")').click();
    await page.locator('[data-dialog="create"]').waitFor({ state: 'detached' });
    await page.locator('[data-instance="Zulu Made Here"].dravik-server-selected').waitFor();
    assert.equal(await page.locator('.dravik-server-selected[data-instance]').count(), 1);
    await session.screenshot('server-switch-created');
    await select('Alpha');
  });

  await t.test('a server deleted in another session is no longer acted on once the list has refreshed', async () => {
    const id = ids.Elsewhere;
    await select('Elsewhere');
    // Its statistics are watched, and its files, backups and console open.
    await page.locator('button:has-text("System Stats")').click();
    await page.locator('[data-screen="stats"] button:has-text("Target Server:")').click();
    const watched = page.waitForRequest((request) => request.url().endsWith(`/api/stats?instanceId=${id}`));
    await page.locator('[data-role="stats-menu"] button:has-text("Elsewhere")').click();
    await watched;
    await page.locator('[data-role="stats-menu"]').waitFor({ state: 'detached' });
    await select('Elsewhere');
    for (const tab of ['files', 'backups', 'world', 'console']) {
      await page.click(`[data-tab="${tab}"]`);
      await page.locator(`[data-screen="${tab}"]`).waitFor();
    }
    assert.ok(await eventually(async () => page.sockets.some((url) => url.includes(id))), 'no console of the server was opened');
    const other = await session.panel.request('POST', '/api/auth/login', { body: { username: 'admin', password: session.panel.password() } });
    const token = other.json().token;
    assert.notEqual(token, session.token);
    const deleted = await session.panel.request('DELETE', `/api/instances/${id}`, { token });
    assert.ok(deleted.status < 300, deleted.text);
    const told = await readAlert();
    assert.deepEqual(told, { icon: 'i', title: 'System Notice', message: 'The server "Elsewhere" was deleted in another session.' });
    const requestsBefore = session.requests.length;
    const socketsBefore = page.sockets.length;
    await page.locator('[data-instance="Elsewhere"]').waitFor({ state: 'detached' });
    await page.locator('[data-instance="Alpha"].dravik-server-selected').waitFor();
    for (const tab of ['files', 'backups', 'world', 'console', 'players', 'settings', 'mods']) {
      await page.click(`[data-tab="${tab}"]`);
      await page.locator(`[data-screen="${tab}"]`).waitFor();
    }
    await page.locator('button:has-text("System Stats")').click();
    await page.locator('[data-screen="stats"]').waitFor();
    // Two polls of the list and of the statistics go by.
    const reads = listReads();
    assert.ok(await eventually(async () => listReads() >= reads + 2));
    const later = session.requests.slice(requestsBefore).map((r) => `${r.method} ${r.url}`).filter((line) => line.includes(id));
    assert.deepEqual(later, [], 'the page still asks for the deleted server');
    assert.deepEqual(page.sockets.slice(socketsBefore).filter((url) => url.includes(id)), []);
    assert.equal(await page.locator('.dravik-alert-card').count(), 0);
    await session.screenshot('server-switch-deleted-elsewhere');
    await select('Alpha');
  });

  await t.test('deleting a server whose name holds "Crash" is shown as the success it is', async () => {
    const id = ids['Crash Test Dummy'];
    await select('Crash Test Dummy');
    await page.click('[data-tab="settings"]');
    await page.locator('button:has-text("Delete Server Instance")').click();
    const dialog = page.locator('[data-dialog="delete"]');
    await dialog.waitFor();
    const gone = page.waitForResponse((response) => response.request().method() === 'DELETE' && response.url().endsWith(`/api/instances/${id}`));
    await dialog.locator('button:has-text("Delete Forever")').click();
    await gone;
    const requestsBefore = session.requests.length;
    const card = page.locator('.dravik-alert-card');
    await card.waitFor();
    await session.screenshot('server-switch-deleted');
    assert.deepEqual(await readAlert(), { icon: '✓', title: 'Action Completed', message: 'Deleted "Crash Test Dummy".' });
    await page.locator('[data-instance="Alpha"].dravik-server-selected').waitFor();
    const reads = listReads();
    assert.ok(await eventually(async () => listReads() > reads));
    assert.deepEqual(session.requests.slice(requestsBefore).filter((r) => r.url.includes(id)).map((r) => `${r.method} ${r.url}`), []);
  });

  await t.test('no console error, no request off the panel', async () => {
    await Promise.all(session.browser.unsafeRequests.map((r) => r.settled));
    assert.deepEqual(session.problems(), { console: [], foreign: [] });
  });
});
