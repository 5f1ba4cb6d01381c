// The file manager screen in Chromium against the real panel: upload by
// drop, the editor, download, rename, copy, cut, paste, delete and the
// launcher sync switch, each checked on disk.
'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { fileMenu, fileRow } = require('./support/file_screen');
const { ScreenSession, eventually, skipAll, WAIT_MS } = require('./support/screen_steps');

let session;
let page;
let folder;
let instanceId;
// Bytes no text editor would produce, so a download must be byte-exact.
const BINARY = crypto.randomBytes(70000);
const CONFIG_TEXT = '{"motd":"hi","list":[1,2]}';

before(async () => {
  if (skipAll) return;
  session = await ScreenSession.open();
  page = session.page;
  instanceId = await session.createInstance('Files One');
  folder = session.panel.serverFolder(instanceId);
  fs.mkdirSync(path.join(folder, 'config'), { recursive: true });
  fs.mkdirSync(path.join(folder, 'world'), { recursive: true });
});

after(async () => {
  if (session) await session.close();
});

function row(name) {
  return fileRow(page, name);
}

function menu(name, item) {
  return fileMenu(page, name, item);
}

async function openFolder(crumbOrRow) {
  await crumbOrRow.click();
}

function onDisk(relative) {
  return path.join(folder, relative);
}

// Drops files ({ name, text }) on the file table, as a drag from the desktop does.
async function dropOnTable(files) {
  const transfer = await page.evaluateHandle((list) => {
    const data = new DataTransfer();
    for (const { name, text } of list) data.items.add(new File([text], name));
    return data;
  }, files);
  await page.dispatchEvent('[data-role="file-table"]', 'drop', { dataTransfer: transfer });
}

async function diskHolds(relative, expected) {
  return eventually(async () => fs.existsSync(onDisk(relative)) && fs.readFileSync(onDisk(relative)).equals(Buffer.from(expected)));
}

test('file manager', { skip: skipAll }, async (t) => {
  await t.test('opens on the server folder of the selected instance', async () => {
    await session.logIn();
    await page.click('[data-tab="files"]');
    await row('config').waitFor();
    // Folders come first whatever the order.
    const names = await page.locator('[data-screen="files"] tr[data-file]').evaluateAll((rows) => rows.map((r) => r.dataset.file));
    assert.deepEqual(names.slice(0, 2), ['config', 'world']);
    await session.screenshot('files');
  });

  await t.test('several files dropped on the table go up in one request', async () => {
    const uploads = [];
    const watch = (request) => { if (request.url().includes('/files/upload')) uploads.push(request); };
    page.on('request', watch);
    const transfer = await page.evaluateHandle(({ binary, config }) => {
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array(binary)], 'blob.bin'));
      data.items.add(new File([config], 'settings.json'));
      data.items.add(new File(['hello\n'], 'notes.txt'));
      return data;
    }, { binary: [...BINARY], config: CONFIG_TEXT });
    await page.dispatchEvent('[data-role="file-table"]', 'dragover', { dataTransfer: transfer });
    await page.locator('[data-role="file-table"].ring-2').waitFor();
    await page.dispatchEvent('[data-role="file-table"]', 'drop', { dataTransfer: transfer });
    await row('notes.txt').waitFor();
    await row('blob.bin').waitFor();
    page.off('request', watch);
    assert.equal(uploads.length, 1);
    const headers = await uploads[0].allHeaders();
    assert.match(headers.authorization, /^Bearer \S+/);
    assert.ok(fs.readFileSync(onDisk('blob.bin')).equals(BINARY));
    assert.equal(fs.readFileSync(onDisk('settings.json'), 'utf8'), CONFIG_TEXT);
    assert.equal(await page.locator('[data-role="file-table"].ring-2').count(), 0, 'the outline went with the drop');
  });

  await t.test('edits a file and saves it with Ctrl+S', async () => {
    await row('notes.txt').locator('[data-role="edit"]').click();
    const editor = page.locator('[data-dialog="editor"]');
    await editor.waitFor();
    await eventually(async () => (await editor.locator('textarea').inputValue()) === 'hello\n');
    await editor.locator('textarea').fill('hello\nsecond line\n');
    await editor.locator('[data-role="dirty"]').waitFor();
    await session.screenshot('files-editor');
    await editor.locator('textarea').press('Control+s');
    assert.ok(await diskHolds('notes.txt', 'hello\nsecond line\n'));
    await editor.locator('text=Saved!').waitFor();
    await editor.locator('[data-role="dirty"]').waitFor({ state: 'detached' });
    await editor.locator('button[aria-label="Close"]').click();
    await editor.waitFor({ state: 'detached' });
  });

  await t.test('formats JSON and saves the indented text', async () => {
    await row('settings.json').locator('[data-role="edit"]').click();
    const editor = page.locator('[data-dialog="editor"]');
    await editor.waitFor();
    await eventually(async () => (await editor.locator('textarea').inputValue()) === CONFIG_TEXT);
    assert.equal(await editor.locator('[data-role="badge"]').textContent(), 'JSON');
    await editor.locator('button:has-text("Format JSON")').click();
    const pretty = JSON.stringify(JSON.parse(CONFIG_TEXT), null, 2);
    assert.equal(await editor.locator('textarea').inputValue(), pretty);
    await editor.locator('button:has-text("Save Changes")').click();
    assert.ok(await diskHolds('settings.json', pretty));
    await editor.locator('button:has-text("Cancel")').click();
    await editor.waitFor({ state: 'detached' });
  });

  await t.test('an unsaved change asks before the editor closes', async () => {
    await row('settings.json').locator('[data-role="edit"]').click();
    const editor = page.locator('[data-dialog="editor"]');
    await editor.waitFor();
    await eventually(async () => (await editor.locator('textarea').inputValue()).startsWith('{'));
    await editor.locator('textarea').fill('{ not json');
    await editor.locator('button:has-text("Format JSON")').click();
    assert.match(await session.dismissAlert(), /^Cannot format invalid JSON: /);
    assert.equal(await editor.locator('textarea').inputValue(), '{ not json');
    const asked = session.confirmNext(true);
    await editor.locator('button[aria-label="Close"]').click();
    assert.equal(await asked, 'You have unsaved changes. Are you sure you want to close the editor?');
    await editor.waitFor({ state: 'detached' });
    assert.equal(fs.readFileSync(onDisk('settings.json'), 'utf8'), JSON.stringify(JSON.parse(CONFIG_TEXT), null, 2));
  });

  await t.test('Escape closes the menu, the new-item and rename dialogs, and the editor once it may', async () => {
    await row('settings.json').click({ button: 'right' });
    const opened = page.locator('[data-dialog="file-menu"]');
    await opened.waitFor();
    await page.keyboard.press('Escape');
    await opened.waitFor({ state: 'detached' });

    await menu('settings.json', 'Rename');
    const rename = page.locator('[data-dialog="rename"]');
    await rename.waitFor();
    await rename.locator('input[name="newName"]').fill('other.json');
    await rename.locator('input[name="newName"]').press('Escape');
    await rename.waitFor({ state: 'detached' });
    assert.ok(fs.existsSync(onDisk('settings.json')), 'Escape renames nothing');

    await page.click('button:has-text("New File")');
    const create = page.locator('[data-dialog="create-file"]');
    await create.waitFor();
    await create.locator('input[name="itemName"]').fill('never.txt');
    await create.locator('input[name="itemName"]').press('Escape');
    await create.waitFor({ state: 'detached' });
    assert.ok(!fs.existsSync(onDisk('never.txt')), 'Escape creates nothing');

    const saved = fs.readFileSync(onDisk('settings.json'), 'utf8');
    const editor = page.locator('[data-dialog="editor"]');
    await row('settings.json').locator('[data-role="edit"]').click();
    await editor.waitFor();
    await eventually(async () => (await editor.locator('textarea').inputValue()) === saved);
    await editor.locator('textarea').press('Escape');
    await editor.waitFor({ state: 'detached' });
    // An edited text is kept unless the user agrees to drop it.
    await row('settings.json').locator('[data-role="edit"]').click();
    await eventually(async () => (await editor.locator('textarea').inputValue()) === saved);
    await editor.locator('textarea').fill('edited');
    let asked = session.confirmNext(false);
    await editor.locator('textarea').press('Escape');
    assert.equal(await asked, 'You have unsaved changes. Are you sure you want to close the editor?');
    assert.equal(await editor.locator('textarea').inputValue(), 'edited');
    asked = session.confirmNext(true);
    await editor.locator('textarea').press('Escape');
    await asked;
    await editor.waitFor({ state: 'detached' });
    assert.equal(fs.readFileSync(onDisk('settings.json'), 'utf8'), saved);
  });

  await t.test('downloads a file byte for byte', async () => {
    const [download] = await Promise.all([page.waitForEvent('download'), row('blob.bin').locator('[data-role="download"]').click()]);
    assert.equal(download.suggestedFilename(), 'blob.bin');
    const saved = await download.path();
    assert.ok(fs.readFileSync(saved).equals(BINARY));
  });

  await t.test('renames through the actions menu', async () => {
    await menu('notes.txt', 'Rename');
    const dialog = page.locator('[data-dialog="rename"]');
    await dialog.waitFor();
    assert.equal(await dialog.locator('input[name="newName"]').inputValue(), 'notes.txt');
    await session.screenshot('files-rename');
    await dialog.locator('input[name="newName"]').fill('readme.txt');
    await dialog.locator('button:has-text("Rename")').last().click();
    await dialog.waitFor({ state: 'detached' });
    await row('readme.txt').waitFor();
    assert.ok(!fs.existsSync(onDisk('notes.txt')));
    assert.equal(fs.readFileSync(onDisk('readme.txt'), 'utf8'), 'hello\nsecond line\n');
  });

  await t.test('new folder, then copy and paste into it', async () => {
    await page.click('button:has-text("New Folder")');
    const dialog = page.locator('[data-dialog="create-file"]');
    await dialog.waitFor();
    await session.screenshot('files-new-folder');
    await dialog.locator('input[name="itemName"]').fill('archive');
    await dialog.locator('input[name="itemName"]').press('Enter');
    await dialog.waitFor({ state: 'detached' });
    await row('archive').waitFor();
    assert.ok(fs.statSync(onDisk('archive')).isDirectory());

    await menu('readme.txt', 'Copy');
    await page.locator('[data-role="paste"]:has-text("Paste (readme.txt)")').waitFor();
    await row('archive').locator('td').first().click();
    await page.locator('[data-role="breadcrumbs"] >> text=archive').waitFor();
    await page.click('[data-role="paste"]');
    await row('readme.txt').waitFor();
    assert.equal(fs.readFileSync(onDisk('archive/readme.txt'), 'utf8'), 'hello\nsecond line\n');
    assert.ok(fs.existsSync(onDisk('readme.txt')), 'a copy leaves the original');
    // A copy stays on the clipboard.
    await page.locator('[data-role="paste"]').waitFor();
  });

  await t.test('cut at the top and pasted into another folder moves the file', async () => {
    await page.click('[data-role="files-up"]');
    await row('archive').waitFor();
    await menu('blob.bin', 'Cut');
    await row('world').locator('td').first().click();
    await page.locator('[data-role="breadcrumbs"] >> text=world').waitFor();
    await page.click('[data-role="paste"]:has-text("Paste (blob.bin)")');
    await row('blob.bin').waitFor();
    await page.locator('[data-role="paste"]').waitFor({ state: 'detached' });
    assert.ok(fs.readFileSync(onDisk('world/blob.bin')).equals(BINARY));
    assert.ok(!fs.existsSync(onDisk('blob.bin')));
    await page.locator('[data-role="breadcrumbs"] button:text-is("server")').click();
    await row('archive').waitFor();
  });

  await t.test('deletes after the confirmation', async () => {
    const asked = session.confirmNext(true);
    await menu('readme.txt', 'Delete');
    assert.equal(await asked, "Are you sure you want to delete the file 'readme.txt'?");
    await row('readme.txt').waitFor({ state: 'detached' });
    assert.ok(!fs.existsSync(onDisk('readme.txt')));
    const refused = session.confirmNext(false);
    await menu('archive', 'Delete');
    assert.equal(await refused, "Are you sure you want to delete the folder 'archive'?");
    assert.ok(fs.existsSync(onDisk('archive/readme.txt')), 'Cancel keeps the folder');
  });

  await t.test('the sync switch from the table and from the editor', async () => {
    const synced = async () => (await session.api('GET', `/api/instances/${instanceId}/files?path=`)).files
      .find((f) => f.name === 'settings.json').isSyncedConfig;
    const toggle = row('settings.json').locator('[data-role="sync"]');
    assert.equal(await toggle.textContent(), '+ Sync to BOM');
    await toggle.click();
    await row('settings.json').locator('[data-role="sync"]:text-is("Synced")').waitFor();
    assert.equal(await synced(), true);
    await session.screenshot('files-synced');

    await row('settings.json').locator('[data-role="edit"]').click();
    const editor = page.locator('[data-dialog="editor"]');
    await editor.waitFor();
    const button = editor.locator('[data-role="editor-sync"]');
    assert.equal(await button.textContent(), 'Synced to Clients (BOM)');
    await button.click();
    await editor.locator('[data-role="editor-sync"]:text-is("+ Sync to Clients")').waitFor();
    assert.equal(await synced(), false);
    await editor.locator('button[aria-label="Close"]').click();
    await editor.waitFor({ state: 'detached' });
    // The table follows the editor's switch.
    await row('settings.json').locator('[data-role="sync"]:text-is("+ Sync to BOM")').waitFor();
    // A binary file has no switch.
    await row('world').locator('td').first().click();
    await row('blob.bin').waitFor();
    assert.equal(await row('blob.bin').locator('[data-role="sync"]').count(), 0);
    await row('blob.bin').click({ button: 'right' });
    await page.locator('[data-dialog="file-menu"]').waitFor();
    await session.screenshot('files-menu');
    await page.mouse.click(5, 5);
    await page.locator('[data-dialog="file-menu"]').waitFor({ state: 'detached' });
  });

  await t.test('on a phone each row keeps its name and its actions on the screen, with no sideways scroll', async () => {
    fs.writeFileSync(onDisk('a-rather-long-file-name-that-would-never-fit-on-one-phone-line.properties'), 'x=1\n');
    const context = await session.browser.browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
    const phone = await context.newPage();
    phone.setDefaultTimeout(WAIT_MS);
    phone.on('console', (message) => { if (message.type() === 'error') session.browser.problem(`phone console error: ${message.text()}`); });
    phone.on('pageerror', (error) => session.browser.problem(`phone page error: ${error.message}`));
    try {
      await phone.goto(session.panel.origin);
      await phone.fill('input[name="username"]', 'admin');
      await phone.fill('input[name="password"]', session.panel.password());
      await phone.tap('button:has-text("Log In")');
      await phone.tap('[data-tab="files"]');
      const rows = phone.locator('[data-screen="files"] tr[data-file]');
      await phone.locator('[data-screen="files"] tr[data-file="config"]').waitFor();
      await phone.locator('[data-screen="files"] tr[data-file^="a-rather-long-file-name"]').waitFor();
      const width = await phone.evaluate(() => window.innerWidth);
      assert.equal(width, 390);
      const boxes = await rows.evaluateAll((list) => list.map((row) => {
        const box = (element) => { const r = element.getBoundingClientRect(); return { left: r.left, right: r.right }; };
        return { name: row.dataset.file, cell: box(row.cells[0]), actions: [...row.querySelectorAll('button[data-role]')].map(box) };
      }));
      assert.ok(boxes.length >= 3);
      for (const row of boxes) {
        assert.ok(row.cell.left >= 0 && row.cell.right <= width, `${row.name}: name at ${row.cell.left}..${row.cell.right}`);
        assert.ok(row.actions.length >= 1, row.name);
        for (const action of row.actions) {
          assert.ok(action.left >= 0 && action.right <= width, `${row.name}: an action at ${action.left}..${action.right}`);
        }
      }
      const table = phone.locator('[data-role="file-table"]');
      assert.ok(await table.evaluate((element) => element.scrollWidth <= element.clientWidth), 'the table scrolls sideways');
      // The actions menu opens by a tap, inside the screen.
      await rows.first().locator('[data-role="actions"]').tap();
      const opened = phone.locator('[data-dialog="file-menu"]');
      await opened.waitFor();
      const menu = await opened.boundingBox();
      assert.ok(menu.x >= 0 && menu.x + menu.width <= width, `the menu at ${menu.x}..${menu.x + menu.width}`);
      if (process.env.DRAVIK_SCREENSHOT_DIR) await phone.screenshot({ path: path.join(process.env.DRAVIK_SCREENSHOT_DIR, 'files-phone.png') });
    } finally {
      await context.close();
    }
  });

  await t.test('paste, upload and rename onto a name the folder holds ask first; Cancel keeps the old bytes', async () => {
    fs.mkdirSync(onDisk('conflict'), { recursive: true });
    fs.mkdirSync(onDisk('incoming'), { recursive: true });
    fs.writeFileSync(onDisk('conflict/notes.txt'), 'old notes');
    fs.writeFileSync(onDisk('conflict/other.txt'), 'other');
    fs.writeFileSync(onDisk('incoming/notes.txt'), 'new notes');
    await page.locator('[data-role="breadcrumbs"] button:text-is("server")').click();
    await row('archive').waitFor();
    await page.click('button[title="Refresh files"]');
    await row('incoming').locator('td').first().click();
    await row('notes.txt').waitFor();
    await menu('notes.txt', 'Copy');
    await page.click('[data-role="files-up"]');
    await row('conflict').locator('td').first().click();
    await row('other.txt').waitFor();

    const changes = [];
    const watch = (request) => { if (/\/files\/(copy|move|upload)/.test(request.url())) changes.push(request.url()); };
    page.on('request', watch);
    const cases = [
      { action: 'paste', act: () => page.click('[data-role="paste"]:has-text("Paste (notes.txt)")') },
      { action: 'upload', act: () => dropOnTable([{ name: 'notes.txt', text: 'dropped' }]) },
      {
        action: 'rename',
        act: async () => {
          await menu('other.txt', 'Rename');
          await page.locator('[data-dialog="rename"] input[name="newName"]').fill('notes.txt');
          await page.locator('[data-dialog="rename"] button:has-text("Rename")').last().click();
        },
      },
    ];
    for (const { action, act } of cases) {
      await act();
      const dialog = page.locator('[data-dialog="file-conflict"]');
      await dialog.locator('text=“notes.txt” already exists').waitFor();
      for (const choice of ['cancel', 'keep', 'replace']) assert.equal(await dialog.locator(`[data-choice="${choice}"]`).count(), 1, `${action}: ${choice}`);
      if (action === 'paste') await session.screenshot('files-conflict');
      await dialog.locator('[data-choice="cancel"]').click();
      await dialog.waitFor({ state: 'detached' });
      assert.equal(fs.readFileSync(onDisk('conflict/notes.txt'), 'utf8'), 'old notes', action);
      assert.equal(fs.readFileSync(onDisk('conflict/other.txt'), 'utf8'), 'other', action);
      assert.deepEqual(fs.readdirSync(onDisk('conflict')).sort(), ['notes.txt', 'other.txt'], action);
    }
    page.off('request', watch);
    assert.deepEqual(changes, [], 'a cancelled question sent nothing');
    // The rename dialog stays open with the name typed.
    const rename = page.locator('[data-dialog="rename"]');
    assert.equal(await rename.locator('input[name="newName"]').inputValue(), 'notes.txt');
    await rename.locator('button:has-text("Cancel")').click();
    await rename.waitFor({ state: 'detached' });
  });

  await t.test('Keep both writes under a free name; Replace replaces', async () => {
    const dialog = page.locator('[data-dialog="file-conflict"]');
    await dropOnTable([{ name: 'notes.txt', text: 'dropped' }, { name: 'fresh.txt', text: 'fresh' }]);
    await dialog.locator('[data-choice="keep"]').click();
    await row('notes (copy).txt').waitFor();
    assert.equal(fs.readFileSync(onDisk('conflict/notes (copy).txt'), 'utf8'), 'dropped');
    assert.equal(fs.readFileSync(onDisk('conflict/fresh.txt'), 'utf8'), 'fresh');
    assert.equal(fs.readFileSync(onDisk('conflict/notes.txt'), 'utf8'), 'old notes');

    await page.click('[data-role="paste"]:has-text("Paste (notes.txt)")');
    await dialog.locator('[data-choice="replace"]').click();
    assert.ok(await diskHolds('conflict/notes.txt', 'new notes'));
    assert.equal(fs.readFileSync(onDisk('incoming/notes.txt'), 'utf8'), 'new notes');

    // A folder is never replaced: only Keep both and Cancel.
    fs.mkdirSync(onDisk('conflict/sub'));
    fs.writeFileSync(onDisk('conflict/sub/inner.txt'), 'inner');
    await page.click('button[title="Refresh files"]');
    // The question comes from the listing once it shows "sub"; renamed
    // before, the page sends the move and asks after the panel's refusal, a
    // 409 on the console.
    await row('sub').waitFor();
    await menu('fresh.txt', 'Rename');
    await page.locator('[data-dialog="rename"] input[name="newName"]').fill('sub');
    await page.locator('[data-dialog="rename"] button:has-text("Rename")').last().click();
    await dialog.locator('[data-choice="keep"]').waitFor();
    assert.equal(await dialog.locator('[data-choice="replace"]').count(), 0);
    await dialog.locator('[data-choice="keep"]').click();
    await row('sub (copy)').waitFor();
    assert.equal(fs.readFileSync(onDisk('conflict/sub (copy)'), 'utf8'), 'fresh');
    assert.equal(fs.readFileSync(onDisk('conflict/sub/inner.txt'), 'utf8'), 'inner');
  });

  await t.test('Copy then Paste in the same folder makes a second file', async () => {
    await menu('other.txt', 'Copy');
    await page.click('[data-role="paste"]:has-text("Paste (other.txt)")');
    await row('other (copy).txt').waitFor();
    await page.click('[data-role="paste"]:has-text("Paste (other.txt)")');
    await row('other (copy 2).txt').waitFor();
    for (const name of ['other.txt', 'other (copy).txt', 'other (copy 2).txt']) {
      assert.equal(fs.readFileSync(onDisk(`conflict/${name}`), 'utf8'), 'other', name);
    }
  });

  await t.test('a name written behind the listing is the panel\'s to refuse: upload, rename and paste ask, and its bytes stay unless Replace', async () => {
    const dialog = page.locator('[data-dialog="file-conflict"]');
    const late = (name) => onDisk(`late/${name}`);
    const read = (name) => fs.readFileSync(late(name), 'utf8');
    const uploads = [];
    const changes = [];
    const watch = (request) => {
      if (request.url().includes('/files/upload')) uploads.push(new URL(request.url()).searchParams.get('replace'));
      if (/\/files\/(copy|move)/.test(request.url())) changes.push(JSON.parse(request.postData()));
    };
    // `name` on disk with `text`, while the listing on screen does not hold it.
    const behindListing = async (name, text) => {
      if (fs.existsSync(late(name))) {
        fs.rmSync(late(name));
        await page.click('button[title="Refresh files"]');
        await row(name).waitFor({ state: 'detached' });
      }
      fs.writeFileSync(late(name), text);
    };
    const answer = async (name, choice) => {
      await dialog.locator(`text=“${name}” already exists`).waitFor();
      await dialog.locator(`[data-choice="${choice}"]`).click();
      await dialog.waitFor({ state: 'detached' });
    };
    const showFolder = async (name) => {
      await page.locator('[data-role="breadcrumbs"] button:text-is("server")').click();
      await page.click('button[title="Refresh files"]');
      await row(name).locator('td').first().click();
      await page.locator(`[data-role="breadcrumbs"] >> text=${name}`).waitFor();
    };
    const rename = async (from, to) => {
      await menu(from, 'Rename');
      await page.locator('[data-dialog="rename"] input[name="newName"]').fill(to);
      await page.locator('[data-dialog="rename"] button:has-text("Rename")').last().click();
    };
    fs.mkdirSync(onDisk('late'));
    fs.writeFileSync(late('notes.txt'), 'notes');
    await showFolder('late');
    await row('notes.txt').waitFor();
    page.on('request', watch);
    // The panel's refusal is a 409 in the console.
    const stopExpecting = session.browser.expectError(/409 \(Conflict\)/);

    // Upload: Cancel, then Keep both (whose first free name is taken while
    // the question is open), then Replace.
    await behindListing('late.txt', 'late on disk');
    await behindListing('late2.txt', 'late2 on disk');
    await dropOnTable([{ name: 'late.txt', text: 'uploaded' }]);
    await answer('late.txt', 'cancel');
    await row('late.txt').waitFor();
    assert.equal(read('late.txt'), 'late on disk');
    assert.deepEqual(fs.readdirSync(onDisk('late')).sort(), ['late.txt', 'late2.txt', 'notes.txt']);
    assert.deepEqual(uploads.splice(0), ['false'], 'the upload asks the panel not to replace');

    await behindListing('late.txt', 'late on disk');
    await dropOnTable([{ name: 'late.txt', text: 'uploaded' }]);
    await dialog.locator('text=“late.txt” already exists').waitFor();
    fs.writeFileSync(late('late (copy).txt'), 'copy on disk');
    await answer('late.txt', 'keep');
    await row('late (copy 2).txt').waitFor();
    assert.equal(read('late (copy 2).txt'), 'uploaded');
    assert.equal(read('late (copy).txt'), 'copy on disk');
    assert.equal(read('late.txt'), 'late on disk');
    // The listing the page reloads on the refusal may already hold the name
    // written meanwhile: then Keep both goes straight to the next free one.
    const kept = uploads.splice(0);
    assert.ok(kept.length === 2 || kept.length === 3, `uploads: ${kept.join(', ')}`);
    assert.ok(kept.every((option) => option === 'false'), `Keep both never replaces: ${kept.join(', ')}`);

    await behindListing('late.txt', 'late on disk');
    await dropOnTable([{ name: 'late.txt', text: 'uploaded' }]);
    await answer('late.txt', 'replace');
    assert.ok(await diskHolds('late/late.txt', 'uploaded'));
    assert.deepEqual(uploads, ['false', null], 'only Replace sends no option');

    // Two files in one drop, the second's name taken behind the listing: the
    // panel writes neither. Cancel leaves both out; Replace sends the first
    // again beside the one that replaces.
    const pair = [{ name: 'fresh.txt', text: 'fresh' }, { name: 'late.txt', text: 'uploaded twice' }];
    await behindListing('late.txt', 'late on disk');
    await dropOnTable(pair);
    await answer('late.txt', 'cancel');
    await row('late.txt').waitFor();
    assert.equal(fs.existsSync(late('fresh.txt')), false, 'a refused upload writes none of its files');
    assert.equal(read('late.txt'), 'late on disk');
    await behindListing('late.txt', 'late on disk');
    await dropOnTable(pair);
    await answer('late.txt', 'replace');
    assert.ok(await diskHolds('late/fresh.txt', 'fresh'));
    assert.ok(await diskHolds('late/late.txt', 'uploaded twice'));
    await row('fresh.txt').waitFor();

    // Rename notes.txt onto late2.txt: Cancel keeps the dialog, Keep both, then Replace.
    await behindListing('late2.txt', 'late2 on disk');
    await rename('notes.txt', 'late2.txt');
    await answer('late2.txt', 'cancel');
    assert.equal(await page.locator('[data-dialog="rename"] input[name="newName"]').inputValue(), 'late2.txt');
    await page.locator('[data-dialog="rename"] button:has-text("Cancel")').click();
    assert.equal(read('late2.txt'), 'late2 on disk');
    assert.equal(read('notes.txt'), 'notes');

    await behindListing('late2.txt', 'late2 on disk');
    await rename('notes.txt', 'late2.txt');
    await answer('late2.txt', 'keep');
    await row('late2 (copy).txt').waitFor();
    assert.equal(read('late2 (copy).txt'), 'notes');
    assert.equal(read('late2.txt'), 'late2 on disk');

    await behindListing('late2.txt', 'late2 on disk');
    await rename('late2 (copy).txt', 'late2.txt');
    await answer('late2.txt', 'replace');
    await row('late2 (copy).txt').waitFor({ state: 'detached' });
    assert.equal(read('late2.txt'), 'notes');

    // Paste: a copy cancelled, a copy kept beside, a cut replacing.
    await showFolder('incoming');
    await menu('notes.txt', 'Copy');
    await showFolder('late');
    await behindListing('notes.txt', 'notes behind');
    await page.click('[data-role="paste"]:has-text("Paste (notes.txt)")');
    await answer('notes.txt', 'cancel');
    assert.equal(read('notes.txt'), 'notes behind');

    await behindListing('notes.txt', 'notes behind');
    await page.click('[data-role="paste"]:has-text("Paste (notes.txt)")');
    await answer('notes.txt', 'keep');
    await row('notes (copy).txt').waitFor();
    assert.equal(read('notes (copy).txt'), 'new notes');
    assert.equal(read('notes.txt'), 'notes behind');

    await showFolder('incoming');
    await menu('notes.txt', 'Cut');
    await showFolder('late');
    await behindListing('notes.txt', 'notes behind');
    await page.click('[data-role="paste"]:has-text("Paste (notes.txt)")');
    await answer('notes.txt', 'replace');
    await page.locator('[data-role="paste"]').waitFor({ state: 'detached' });
    assert.equal(read('notes.txt'), 'new notes');
    assert.ok(!fs.existsSync(onDisk('incoming/notes.txt')));

    page.off('request', watch);
    stopExpecting();
    assert.deepEqual(changes.filter((body) => body.replace !== false), [
      { from: 'late/late2 (copy).txt', to: 'late/late2.txt' },
      { from: 'incoming/notes.txt', to: 'late/notes.txt' },
    ], 'only Replace sends no option');
    // How many refused requests came before each question is not counted:
    // when the listing the page reloaded after the last change already holds
    // the name written behind it, the page asks before sending anything.
    assert.ok(changes.length >= 4 && changes.length <= 10, `changes: ${changes.length}`);
  });

  await t.test('another instance opens at its root with none of the first one\'s rows; an open editor saves where it came from', async () => {
    const otherId = await session.createInstance('Files Two');
    const otherFolder = session.panel.serverFolder(otherId);
    fs.writeFileSync(path.join(otherFolder, 'two-root.txt'), 'two');
    await page.locator('[data-instance="Files Two"]').waitFor();
    // Deep in a folder of the first instance, which the second has not.
    fs.writeFileSync(onDisk('config/only-one.toml'), 'a = 1\n');
    await page.locator('[data-role="breadcrumbs"] button:text-is("server")').click();
    await row('config').locator('td').first().click();
    await row('only-one.toml').waitFor();
    await page.locator('[data-instance="Files Two"]').click();
    await row('two-root.txt').waitFor();
    assert.deepEqual(await page.locator('[data-role="breadcrumbs"] button').allTextContents(), ['server']);
    assert.equal(await row('only-one.toml').count(), 0);
    assert.equal(await page.locator('[data-role="paste"]').count(), 0, 'a path copied in the first instance is not pasted here');

    // The editor of a file of the first instance saves there, whatever is selected meanwhile.
    await page.locator('[data-instance="Files One"]').click();
    await row('config').locator('td').first().click();
    await row('only-one.toml').locator('[data-role="edit"]').click();
    const editor = page.locator('[data-dialog="editor"]');
    await eventually(async () => (await editor.locator('textarea').inputValue()) === 'a = 1\n');
    await page.evaluate((id) => {
      const app = document.getElementById('app')._vnode.component.proxy;
      app.selectInstance(app.instances.find((i) => i.id === id));
    }, otherId);
    await row('two-root.txt').waitFor();
    await editor.locator('textarea').fill('a = 2\n');
    await editor.locator('button:has-text("Save Changes")').click();
    await editor.locator('text=Saved!').waitFor();
    assert.equal(fs.readFileSync(onDisk('config/only-one.toml'), 'utf8'), 'a = 2\n');
    assert.ok(!fs.existsSync(path.join(otherFolder, 'config', 'only-one.toml')), 'nothing written into the other instance');
    await editor.locator('button[aria-label="Close"]').click();
    await editor.waitFor({ state: 'detached' });
    await row('two-root.txt').waitFor();
  });

  await t.test('a listing that fails shows its sentence, not the rows before it', async () => {
    const otherFolder = session.panel.serverFolder((await session.api('GET', '/api/instances')).instances.find((i) => i.name === 'Files Two').id);
    fs.mkdirSync(path.join(otherFolder, 'vanishing'));
    await page.click('button[title="Refresh files"]');
    await row('vanishing').waitFor();
    fs.rmSync(path.join(otherFolder, 'vanishing'), { recursive: true });
    const stopExpecting = session.browser.expectError(/404 \(Not Found\)/);
    await row('vanishing').locator('td').first().click();
    const error = page.locator('[data-role="files-error"]');
    await error.waitFor();
    assert.match(await error.textContent(), /vanishing/);
    assert.equal(await row('two-root.txt').count(), 0);
    stopExpecting();
    await page.click('[data-role="files-up"]');
    await row('two-root.txt').waitFor();
    assert.equal(await error.count(), 0);
  });

  await t.test('no console error and no request off the panel', () => {
    assert.deepEqual(session.problems(), { console: [], foreign: [] });
  });
});
