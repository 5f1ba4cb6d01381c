// Starts that fail before the game runs, in Chromium against the real panel:
// a download that finds nothing and an internal port another program holds.
// The card shows the start's sentence and never "crashed"; the panel passes
// over a held internal port when it gives a new instance one.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { ScreenSession, eventually, skipAll } = require('./support/screen_steps');

let session;
let page;
const held = [];
const ids = {};
// The port held for Held Port's start, and the allocator's next candidate.
let heldInternal;
let nextCandidate;

// A loopback port listened on by this test (as another program would), kept
// until the suite ends; the system picks it.
async function holdPort() {
  const server = net.createServer();
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  held.push(server);
  return server.address().port;
}

// Two held ports at least two apart: the lower one for an instance's own
// port, the one below the higher as the highest internal port in use, so
// that the higher one is the allocator's next candidate.
async function holdTwoApart(avoid) {
  for (let attempt = 0; attempt < 20; attempt++) {
    const [low, high] = [await holdPort(), await holdPort()].sort((a, b) => a - b);
    if (high - low >= 2 && !avoid.includes(high - 1)) return { low, high };
  }
  throw new Error('the system kept handing out neighbouring ports');
}

function rewriteRecord(id, change) {
  const file = path.join(session.panel.data, 'instances', id, 'instance.json');
  const record = JSON.parse(fs.readFileSync(file, 'utf8'));
  change(record);
  fs.writeFileSync(file, JSON.stringify(record, null, 2));
}

function card(name) {
  return page.locator(`[data-instance="${name}"]`);
}

// Every text the card's status shows from now on, as the page renders it.
async function watchStatus(name) {
  await page.evaluate((instanceName) => {
    const seen = [];
    window.statusSeen = window.statusSeen || {};
    window.statusSeen[instanceName] = seen;
    const note = () => {
      const status = document.querySelector(`[data-instance="${instanceName}"] [data-role="status"]`);
      if (status && seen[seen.length - 1] !== status.textContent.trim()) seen.push(status.textContent.trim());
    };
    note();
    new MutationObserver(note).observe(document.querySelector('[data-role="sidebar"]'), { subtree: true, childList: true, characterData: true });
  }, name);
}

function statusSeen(name) {
  return page.evaluate((instanceName) => window.statusSeen[instanceName], name);
}

function instanceListReads() {
  return session.requests.filter((request) => request.method === 'GET' && new URL(request.url).pathname === '/api/instances').length;
}

// Start Server on the card: the alert says why, then the card keeps the
// sentence, through the page's next poll of the instance list.
async function startFailsOnTheCard(name, shot) {
  await watchStatus(name);
  const stopExpecting = session.browser.expectError(/409 \(Conflict\) at \S+\/api\/instances\/\w+\/start/);
  await card(name).locator('button:has-text("Start Server")').click();
  // Said over another server's screen, the alert names the server it is about.
  const shown = await card(name).evaluate((element) => element.classList.contains('dravik-server-selected'));
  const alerted = await session.dismissAlert();
  const view = await session.api('GET', `/api/instances/${ids[name]}`);
  assert.ok(view.startError, 'the panel keeps the failure in the instance view');
  assert.equal(alerted.trim(), `${shown ? '' : `${name}: `}Start failed: ${view.startError}`);
  assert.equal(view.crashed, false);
  assert.equal(view.running, false);
  const sentence = card(name).locator('[data-role="start-error"]');
  await sentence.waitFor();
  assert.equal((await sentence.textContent()).trim(), view.startError);
  const reads = instanceListReads();
  assert.ok(await eventually(async () => instanceListReads() > reads), 'the page polled the instance list again');
  await session.screenshot(shot);
  assert.equal((await card(name).locator('[data-role="status"]').textContent()).trim(), 'start failed');
  assert.equal((await sentence.textContent()).trim(), view.startError);
  const seen = await statusSeen(name);
  assert.ok(!seen.includes('crashed'), `the card said: ${seen.join(', ')}`);
  stopExpecting();
  return view;
}

before(async () => {
  if (skipAll) return;
  session = await ScreenSession.open();
  page = session.page;
  // No server software, and the download finds nothing.
  ids['Offline Start'] = await session.createInstance('Offline Start');
  ids['Held Port'] = await session.createInstance('Held Port');
  const { low, high } = await holdTwoApart(Object.values(session.panel.ports));
  heldInternal = low;
  nextCandidate = high;
  await session.panel.halt();
  rewriteRecord(ids['Held Port'], (record) => { record.internalMcPort = low; });
  rewriteRecord(ids['Offline Start'], (record) => { record.internalMcPort = high - 1; });
  await session.panel.launch();
  fs.writeFileSync(path.join(session.panel.serverFolder(ids['Held Port']), 'server.jar'), '');
  for (const id of Object.values(ids)) await session.api('POST', `/api/instances/${id}/eula`, { accepted: true });
  await session.logIn();
});

after(async () => {
  if (session) await session.close();
  for (const server of held) server.close();
});

test('starts that fail before the game runs', { skip: skipAll }, async (t) => {
  await t.test('a failed download shows its sentence on the card, never "crashed"', async () => {
    await startFailsOnTheCard('Offline Start', 'start-failed-download');
  });

  await t.test('an internal port another program holds refuses the start, naming the port', async () => {
    const view = await startFailsOnTheCard('Held Port', 'start-failed-held-port');
    assert.equal(view.startError,
      `Internal port ${heldInternal} of instance 'Held Port' is in use by another program; free the port and start again.`);
    assert.equal(view.booted, false);
    // The fake game server records its command line as it starts: it never ran.
    assert.equal(fs.existsSync(path.join(session.panel.serverFolder(ids['Held Port']), 'fake-server-args.txt')), false);
  });

  await t.test('a new instance passes over an internal port another program holds', async () => {
    const created = await session.api('POST', '/api/instances', { name: 'Next One', mcVersion: '1.21.4', loaderType: 'vanilla' });
    assert.notEqual(created.internalMcPort, nextCandidate);
    assert.ok(created.internalMcPort > nextCandidate, `${created.internalMcPort}`);
  });

  await t.test('a start refused after a crash goes from booting to "start failed", never back to "crashed"', async () => {
    // It runs once (the fake game server crashes it) on the port the panel gives it.
    const name = 'Crashed Before';
    const id = await session.createInstance(name);
    const folder = session.panel.serverFolder(id);
    fs.writeFileSync(path.join(folder, 'server.jar'), '');
    fs.writeFileSync(path.join(folder, 'fake-server-control.json'), JSON.stringify({ crash_after_ms: 300 }));
    await session.api('POST', `/api/instances/${id}/eula`, { accepted: true });
    await session.api('POST', `/api/instances/${id}/start`);
    assert.ok(await eventually(async () => (await session.api('GET', `/api/instances/${id}`)).crashed === true), 'it never crashed');
    await card(name).locator('[data-role="status"]:text-is("crashed")').waitFor();
    // Its port is now held by another program: the next start is refused before the game runs.
    const view = await session.api('GET', `/api/instances/${id}`);
    const holder = net.createServer();
    await new Promise((resolve, reject) => {
      holder.once('error', reject);
      holder.listen(view.internalMcPort, '127.0.0.1', resolve);
    });
    held.push(holder);
    await watchStatus(name);
    const stopExpecting = session.browser.expectError(/409 \(Conflict\) at \S+\/api\/instances\/\w+\/start/);
    await card(name).locator('button:has-text("Start Server")').click();
    // Another server is shown: the alert names this one.
    assert.equal(await card(name).evaluate((element) => element.classList.contains('dravik-server-selected')), false);
    const alerted = await session.dismissAlert();
    assert.match(alerted, /^Crashed Before: Start failed: Internal port \d+ of instance 'Crashed Before' is in use by another program/);
    await card(name).locator('[data-role="status"]:text-is("start failed")').waitFor();
    stopExpecting();
    const seen = await statusSeen(name);
    assert.deepEqual(seen.slice(seen.indexOf('booting...')), ['booting...', 'start failed'], `the card said: ${seen.join(', ')}`);
  });

  await t.test('no console error, nothing off the panel', async () => {
    await Promise.all(session.browser.unsafeRequests.map((r) => r.settled));
    const { console: problems, foreign } = session.problems();
    assert.deepEqual(problems, []);
    assert.deepEqual(foreign, []);
  });
});
