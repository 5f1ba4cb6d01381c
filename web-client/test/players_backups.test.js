// The players and backups screens in Chromium against the real panel, with
// the instance running on the fake game server: the commands it receives,
// the files it keeps, and backups taken, pruned and restored.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { ScreenSession, eventually, holdFirstRequest, skipAll, WAIT_MS } = require('./support/screen_steps');
const { scaled } = require('./support/panel');

// A backup of a running server stops and restarts it: a bound on a hung
// step, never a speed expectation.
const BACKUP_WAIT_MS = scaled(120000);
const MARKER = 'restore-marker.txt';

let session;
let page;
let folder;
let instanceId;

before(async () => {
  if (skipAll) return;
  session = await ScreenSession.open();
  page = session.page;
  instanceId = await session.createInstance('Players One');
  folder = session.panel.serverFolder(instanceId);
  // The schedule form shows the instance's own schedule on selection.
  await session.api('PATCH', `/api/instances/${instanceId}`, { backupFrequency: 'daily', backupTime: '03:30' });
  fs.writeFileSync(path.join(folder, MARKER), 'before');
  await session.moveToFreeGamePort(instanceId);
  await session.startInstance(instanceId);
});

after(async () => {
  if (session) await session.close();
});

function stdin() {
  const file = path.join(folder, 'fake-server-stdin.txt');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
}

async function commandReceived(line) {
  return eventually(async () => stdin().split('\n').some((l) => l.trim() === line));
}

function list(name) {
  return page.locator(`[data-list="${name}"]`);
}

// The card's start, stop and restart buttons a click would act on.
function controls(card) {
  return card.locator('button:enabled').filter({ hasText: /^\s*(Start Server|Wake Server|Restart|Stop Server)\s*$/ });
}

function requestsMatching(pattern) {
  return session.requests.filter((r) => r.method === 'GET' && pattern.test(r.url)).length;
}

test('players and backups', { skip: skipAll }, async (t) => {
  await t.test('players tab: lists load on entering and refresh only while it shows', async () => {
    await session.logIn();
    await page.click('[data-tab="players"]');
    await page.locator('[data-screen="players"]').waitFor();
    await list('whitelist').locator('text=Whitelist is empty.').waitFor();
    await list('bans').locator('text=No banned players.').waitFor();
    await page.locator('text=No players have joined yet.').waitFor();
    await session.screenshot('players');
    // The shell's poll reloads the lists while the tab shows...
    const seen = requestsMatching(/\/players\/whitelist$/);
    assert.ok(await eventually(async () => requestsMatching(/\/players\/whitelist$/) > seen, WAIT_MS), 'no poll of the players tab');
    // ...and not once another tab shows: two poll ticks pass without one.
    await page.click('[data-tab="files"]');
    const players = requestsMatching(/\/players\/whitelist$/);
    const ticks = requestsMatching(/\/api\/instances$/);
    assert.ok(await eventually(async () => requestsMatching(/\/api\/instances$/) >= ticks + 2, WAIT_MS * 2));
    assert.equal(requestsMatching(/\/players\/whitelist$/), players, 'the players tab was polled while hidden');
    assert.equal(requestsMatching(/\/backups$/) > 0, true, 'the backups load on selection');
    await page.click('[data-tab="players"]');
  });

  await t.test('the whitelist switch changes that one line of server.properties', async () => {
    const file = path.join(folder, 'server.properties');
    const before = fs.readFileSync(file, 'utf8').split('\n');
    assert.ok(await page.locator('input[name="whitelistName"]').isDisabled(), 'adding waits for the switch');
    await page.click('[data-role="whitelist-switch"]');
    assert.equal(await session.dismissAlert(), 'Whitelist enabled. Restart the server to apply.');
    await page.locator('[data-role="whitelist-switch"]:has-text("ENABLED")').waitFor();
    const afterLines = fs.readFileSync(file, 'utf8').split('\n');
    assert.ok(afterLines.includes('white-list=true'));
    const others = (lines) => lines.filter((l) => !l.startsWith('white-list='));
    assert.deepEqual(others(afterLines), others(before));
  });

  await t.test('add and remove a whitelisted player', async () => {
    await page.fill('input[name="whitelistName"]', '  Alex ');
    await page.press('input[name="whitelistName"]', 'Enter');
    assert.ok(await commandReceived('whitelist add Alex'));
    await list('whitelist').locator('[data-player="Alex"]').waitFor();
    assert.equal(await page.inputValue('input[name="whitelistName"]'), '');
    await list('whitelist').locator('[data-player="Alex"] button:has-text("Remove")').click();
    assert.ok(await commandReceived('whitelist remove Alex'));
    await list('whitelist').locator('[data-player="Alex"]').waitFor({ state: 'detached' });
  });

  await t.test('op a player', async () => {
    await page.fill('input[name="opName"]', 'Steve');
    await list('ops').locator('button:has-text("Op")').click();
    assert.ok(await commandReceived('op Steve'));
    await list('ops').locator('[data-player="Steve"]').waitFor();
  });

  await t.test('ban with a reason, then unban', async () => {
    await page.fill('input[name="banName"]', 'Griefer');
    await page.fill('input[name="banReason"]', 'broke the spawn');
    await list('bans').locator('button:has-text("Ban")').click();
    assert.ok(await commandReceived('ban Griefer broke the spawn'));
    await list('bans').locator('[data-player="Griefer"]:has-text("— broke the spawn")').waitFor();
    await session.screenshot('players-lists');
    await list('bans').locator('[data-player="Griefer"] button:has-text("Unban")').click();
    assert.ok(await commandReceived('pardon Griefer'));
    await list('bans').locator('[data-player="Griefer"]').waitFor({ state: 'detached' });
  });

  await t.test('backups tab: the schedule form shows the instance\'s schedule, and saves', async () => {
    await page.click('[data-tab="backups"]');
    await page.locator('[data-screen="backups"]').waitFor();
    assert.equal(await page.inputValue('select[name="backupFrequency"]'), 'daily');
    assert.equal(await page.inputValue('input[name="backupTime"]'), '03:30');
    assert.equal(await page.locator('[data-role="schedule-label"]').textContent(), 'Every day at 03:30');
    await page.locator('text=No backups found for this instance.').waitFor();
    await session.screenshot('backups');
    await page.selectOption('select[name="backupFrequency"]', 'weekly');
    await page.click('button:has-text("Save Schedule")');
    assert.equal(await session.dismissAlert(), 'Backup schedule saved!');
    assert.equal((await session.api('GET', `/api/instances/${instanceId}`)).backupFrequency, 'weekly');
  });

  await t.test('back up now asks first on a running server, which is back up after', async () => {
    // The request is held on its way: what the card shows meanwhile comes from the click alone.
    const hold = await holdFirstRequest(page, `**/api/instances/${instanceId}/backups`, { method: 'POST' });
    const asked = session.confirmNext(true);
    await page.click('[data-role="backup-now"]');
    assert.match(await asked, /^Server is Currently Running\n\nCreating a backup will announce a 10-second warning in-game.*\n\nDo you want to proceed\?$/s);
    await page.locator('[data-role="backup-now"]:has-text("Creating Backup...")').waitFor();
    // The panel refuses start, stop and restart while the backup holds the
    // instance (the in-game warning alone lasts 10 s): its card says so from
    // the click on and offers none.
    const card = page.locator('[data-instance="Players One"]');
    const held = await hold.route;
    await card.locator('[data-role="status"]:has-text("backing up…")').waitFor();
    assert.equal(await controls(card).count(), 0, 'Stop is offered before the panel has heard of the backup');
    await held.continue();
    await hold.release();
    // The server is stopped meanwhile: its ring is not the green of a server that is up.
    assert.match(await card.locator('[data-role="status-ring"]').getAttribute('class'), /\bring-sky-400\b/);
    assert.equal(await card.locator('[data-role="operation"]').isDisabled(), true);
    assert.equal(await controls(card).count(), 0, 'no start, stop or restart while backing up');
    await page.locator('.dravik-alert-card').waitFor({ timeout: BACKUP_WAIT_MS });
    assert.equal(await session.dismissAlert(), 'Backup created successfully!');
    await page.locator('[data-list="backups"] [data-backup]').first().waitFor();
    assert.ok(await session.waitRunning(instanceId, true), 'the server is running again');
    await card.locator('[data-role="operation"]').waitFor({ state: 'detached' });
    await card.locator('button:has-text("Restart"):enabled').waitFor();
    await card.locator('button:has-text("Stop Server"):enabled').waitFor();
  });

  await t.test('the log dialog of a backup closes by its button and by Escape', async () => {
    await page.locator('[data-list="backups"] button:has-text("Logs")').first().click();
    const dialog = page.locator('[data-dialog="backup-log"]');
    await dialog.waitFor();
    await dialog.locator('text=Backup Audit Log').waitFor();
    await session.screenshot('backups-log');
    await dialog.locator('button:has-text("Close")').click();
    await dialog.waitFor({ state: 'detached' });
    await page.locator('[data-list="backups"] button:has-text("Logs")').first().click();
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });

  await t.test('a lower retention deletes the oldest after asking', async () => {
    fs.writeFileSync(path.join(folder, MARKER), 'after');
    await session.api('POST', `/api/instances/${instanceId}/backups`);
    await eventually(async () => (await page.locator('[data-list="backups"] [data-backup]').count()) === 2, WAIT_MS);
    const newest = (await session.api('GET', `/api/instances/${instanceId}/backups`)).backups
      .reduce((a, b) => (a.timestamp > b.timestamp ? a : b));
    await page.fill('input[name="backupRetention"]', '1');
    const asked = session.confirmNext(true);
    await page.click('button:has-text("Save Retention")');
    assert.equal(await asked, 'This will delete 1 of your 2 backups, keeping only the 1 most recent. Continue?');
    assert.equal(await session.dismissAlert(), 'Retention set to 1. 1 old backup(s) deleted.');
    await eventually(async () => (await page.locator('[data-list="backups"] [data-backup]').count()) === 1);
    const left = (await session.api('GET', `/api/instances/${instanceId}/backups`)).backups;
    assert.deepEqual(left.map((b) => b.id), [newest.id]);
  });

  await t.test('restore after a confirmation that names the stop of the running server', async () => {
    fs.writeFileSync(path.join(folder, MARKER), 'changed since');
    const asked = session.confirmNext(true);
    await page.locator('[data-list="backups"] button:has-text("Restore")').first().click();
    assert.match(await asked, /^Are you sure you want to restore the backup from .+\? The current server state will be overwritten!\n\nThe server is running: the restore will stop it, and every player on it will be disconnected\. Start it again once the restore is done\.$/);
    await page.locator('.dravik-alert-card').waitFor({ timeout: BACKUP_WAIT_MS });
    assert.equal(await session.dismissAlert(), 'Backup restored successfully!');
    assert.equal(fs.readFileSync(path.join(folder, MARKER), 'utf8'), 'after');
  });

  await t.test('no console error and no request off the panel', () => {
    assert.deepEqual(session.problems(), { console: [], foreign: [] });
  });
});
