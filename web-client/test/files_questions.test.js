// The file manager's "already exists" question belongs to the server and
// folder it was asked about, in Chromium against the real panel: a question
// whose server is deleted in another session or left for another closes and
// sends nothing, and an upload refused late while another server is shown is
// told naming its server, never asked over that one's listing.
'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { fileMenu, fileRow, folderShown } = require('./support/file_screen');
const { ScreenSession, eventually, holdFirstRequest, onPageApp, skipAll } = require('./support/screen_steps');

const DESKTOP = { width: 1440, height: 900 };
const PHONE = { width: 390, height: 844 };
const SERVERS = ['Alpha', 'Charlie', 'Echo', 'Golf', 'Hotel'];

let session;
let page;
const ids = {};

function folderOf(name) {
  return session.panel.serverFolder(ids[name]);
}

function row(name) {
  return fileRow(page, name);
}

function question() {
  return page.locator('[data-dialog="file-conflict"]');
}

async function select(name) {
  await page.locator(`[data-instance="${name}"]`).click();
  await page.locator(`[data-instance="${name}"].dravik-server-selected`).waitFor();
}

async function showFiles(name) {
  await select(name);
  await page.click('[data-tab="files"]');
  await row('world').waitFor();
}

function menu(name, item) {
  return fileMenu(page, name, item);
}

async function dropOnTable(name, bytes) {
  const transfer = await page.evaluateHandle(({ fileName, content }) => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(content)], fileName));
    return data;
  }, { fileName: name, content: [...bytes] });
  await page.dispatchEvent('[data-role="file-table"]', 'drop', { dataTransfer: transfer });
}

// The alert card on screen, its message read and the card dismissed.
async function readAlert() {
  const card = page.locator('.dravik-alert-card').first();
  await card.waitFor();
  const message = (await card.locator('.dravik-alert-message').textContent()).trim();
  await card.locator('button').click();
  await card.waitFor({ state: 'detached' });
  return message;
}

function listReads() {
  return session.requests.filter((r) => r.method === 'GET' && new URL(r.url).pathname === '/api/instances').length;
}

// Deleted in another signed-in session; resolves once this page says so.
async function deleteElsewhere(name) {
  const other = await session.panel.request('POST', '/api/auth/login', { body: { username: 'admin', password: session.panel.password() } });
  const deleted = await session.panel.request('DELETE', `/api/instances/${ids[name]}`, { token: other.json().token });
  assert.ok(deleted.status < 300, deleted.text);
  assert.equal(await readAlert(), `The server "${name}" was deleted in another session.`);
  await page.locator(`[data-instance="${name}"]`).waitFor({ state: 'detached' });
}

// What the page posted to any server's files from `mark` on.
function filePostsSince(mark) {
  return session.posted.slice(mark).map((r) => r.url).filter((url) => url.includes('/files/'));
}

// Every server's folder as names and file texts, to show nothing changed.
function snapshot() {
  const read = (folder) => Object.fromEntries(fs.readdirSync(folder, { withFileTypes: true }).map((entry) => [entry.name,
    entry.isDirectory() ? read(path.join(folder, entry.name)) : fs.readFileSync(path.join(folder, entry.name), 'utf8')]));
  return Object.fromEntries(SERVERS.filter((name) => fs.existsSync(folderOf(name))).map((name) => [name, read(folderOf(name))]));
}

before(async () => {
  if (skipAll) return;
  session = await ScreenSession.open();
  page = session.page;
  await page.setViewportSize(DESKTOP);
  for (const name of SERVERS) {
    ids[name] = await session.createInstance(name);
    for (const folder of ['world', 'world-old', 'sub/world']) fs.mkdirSync(path.join(folderOf(name), folder), { recursive: true });
    fs.writeFileSync(path.join(folderOf(name), 'world', 'level.dat'), `${name}'s world`);
  }
});

after(async () => {
  if (session) await session.close();
});

test('a question about a taken name belongs to its server and folder', { skip: skipAll }, async (t) => {
  await t.test('a rename or paste question whose server is deleted elsewhere closes and sends nothing, there or to the next server', async () => {
    await session.logIn();
    const cases = [
      {
        server: 'Golf',
        ask: async () => {
          await menu('world', 'Rename');
          await page.locator('[data-dialog="rename"] input[name="newName"]').fill('world-old');
          await page.locator('[data-dialog="rename"] button:has-text("Rename")').last().click();
          return 'world-old';
        },
      },
      {
        server: 'Hotel',
        ask: async () => {
          // Both folders hold a "world", and the rows of the folder left stay
          // while the next one's listing is on its way: "world" is sub's once
          // the screen shows sub, and Paste aims at the top once it shows the top.
          await row('sub').locator('td').first().click();
          await folderShown(page, 'sub');
          await menu('world', 'Copy');
          await page.click('[data-role="files-up"]');
          await folderShown(page, '');
          await page.click('[data-role="paste"]:has-text("Paste (world)")');
          return 'world';
        },
      },
    ];
    for (const { server, ask } of cases) {
      await showFiles(server);
      const name = await ask();
      await question().locator(`text=“${name}” already exists`).waitFor();
      assert.equal((await question().locator('[data-role="conflict-place"]').textContent()).trim(), `On ${server}, in the server folder.`);
      if (server === 'Golf') await session.screenshot('files-question-desktop');
      const before = snapshot();
      delete before[server];
      const mark = session.posted.length;
      await deleteElsewhere(server);
      await question().waitFor({ state: 'detached' });
      await page.locator('[data-instance="Alpha"].dravik-server-selected').waitFor();
      assert.equal(await page.locator('[data-dialog="rename"]').count(), 0, server);
      // A poll goes by: nothing is sent later either.
      const reads = listReads();
      assert.ok(await eventually(async () => listReads() > reads));
      assert.deepEqual(filePostsSince(mark), [], server);
      assert.deepEqual(snapshot(), before, server);
    }
  });

  await t.test('an upload question whose server is deleted elsewhere closes: no request for it, no "not found"', async () => {
    await showFiles('Echo');
    // A name written after the listing: the panel refuses it (409).
    fs.writeFileSync(path.join(folderOf('Echo'), 'late.txt'), 'on disk');
    const stopExpecting = session.browser.expectError(/409 \(Conflict\)/);
    await dropOnTable('late.txt', Buffer.from('uploaded'));
    await question().locator('text=“late.txt” already exists').waitFor();
    const mark = session.posted.length;
    const asked = session.requests.length;
    await deleteElsewhere('Echo');
    await question().waitFor({ state: 'detached' });
    const reads = listReads();
    assert.ok(await eventually(async () => listReads() >= reads + 2));
    stopExpecting();
    assert.deepEqual(filePostsSince(mark), []);
    assert.deepEqual(session.requests.slice(asked).filter((r) => r.url.includes(ids.Echo)).map((r) => `${r.method} ${r.url}`), []);
    assert.equal(await page.locator('.dravik-alert-card').count(), 0, 'an alert followed the deletion notice');
  });

  await t.test('a rename question left for another server closes, on a phone too; nothing is renamed anywhere', async () => {
    await page.setViewportSize(PHONE);
    try {
      await onPageApp(page, (app) => app.selectInstance(app.instances.find((i) => i.name === 'Charlie')));
      await row('world').waitFor();
      await menu('world', 'Rename');
      await page.locator('[data-dialog="rename"] input[name="newName"]').fill('world-old');
      await page.locator('[data-dialog="rename"] button:has-text("Rename")').last().click();
      await question().locator('text=“world-old” already exists').waitFor();
      const box = await question().locator('[role="alertdialog"]').boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= PHONE.width, `the question at ${box.x}..${box.x + box.width}`);
      await session.screenshot('files-question-phone');
      const before = snapshot();
      const mark = session.posted.length;
      // The page covers everything but the question; a switch made anyway.
      await onPageApp(page, (app) => app.selectInstance(app.instances.find((i) => i.name === 'Alpha')));
      await question().waitFor({ state: 'detached' });
      await row('world').waitFor();
      assert.deepEqual(filePostsSince(mark), []);
      assert.deepEqual(snapshot(), before);
    } finally {
      await page.setViewportSize(DESKTOP);
    }
  });

  await t.test('an upload refused late while another server is shown is told naming its server, never asked over that one, and replaces nothing', async () => {
    await showFiles('Charlie');
    fs.writeFileSync(path.join(folderOf('Charlie'), 'big.bin'), 'on disk');
    const uploads = [];
    const watch = (request) => { if (request.url().includes('/files/upload')) uploads.push(request.url()); };
    page.on('request', watch);
    // The upload is held on its way while the user opens Alpha's files.
    const hold = await holdFirstRequest(page, (url) => url.pathname.endsWith('/files/upload'));
    const stopExpecting = session.browser.expectError(/409 \(Conflict\)/);
    await dropOnTable('big.bin', crypto.randomBytes(300 * 1024));
    const held = await hold.route;
    await select('Alpha');
    await row('world').waitFor();
    assert.equal(await page.locator('text=Loading files...').count(), 0, 'Alpha shows Charlie\'s upload');
    const answered = page.waitForResponse((response) => response.request() === held.request());
    await held.continue();
    assert.equal((await answered).status(), 409);
    await hold.release();
    assert.equal(await readAlert(), 'Charlie: Upload failed: “big.bin” already exists in the server folder; nothing was replaced.');
    stopExpecting();
    page.off('request', watch);
    assert.equal(await question().count(), 0, 'asked over Alpha\'s listing');
    assert.equal(uploads.length, 1);
    assert.match(uploads[0], new RegExp(`/api/instances/${ids.Charlie}/files/upload\\?path=&replace=false$`));
    assert.equal(fs.readFileSync(path.join(folderOf('Charlie'), 'big.bin'), 'utf8'), 'on disk');
    assert.equal(await row('big.bin').count(), 0);
  });

  await t.test('no console error and no request off the panel', async () => {
    await Promise.all(session.browser.unsafeRequests.map((r) => r.settled));
    assert.deepEqual(session.problems(), { console: [], foreign: [] });
  });
});
