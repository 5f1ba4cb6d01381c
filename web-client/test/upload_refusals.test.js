// Uploads the panel refuses, in Chromium against the real panel: a pack, a
// server mod and a file, each dropped where a user drops it. The page shows
// the panel's own sentence, never a bare status code.
'use strict';

const assert = require('node:assert/strict');
const { after, before, test } = require('node:test');
const { ScreenSession, skipAll } = require('./support/screen_steps');

let session;
let page;
let instanceId;

// Each refusal: the tab, what opens the drop target on it, the target, the
// file dropped, and the upload endpoint the page sends it to.
const REFUSALS = [
  {
    what: 'a pack that is no ZIP archive', tab: 'shaders', target: '[data-pack-section="shaderpack"]',
    file: { name: 'broken-shader.zip', bytes: Buffer.from('this is not a zip archive') },
    endpoint: (id) => `/api/instances/${id}/shaderpacks/upload`, sentence: /^Security validation failed: Corrupted or invalid ZIP archive: \S/,
  },
  {
    what: 'a server mod whose name is too long', tab: 'mods', open: '[data-provider="custom"]', target: '[data-role="server-mod-drop"]',
    file: { name: `${'m'.repeat(210)}.jar`, bytes: Buffer.from('jar') },
    endpoint: (id) => `/api/instances/${id}/mods/upload-server`, sentence: /^filename is too long \(at most 200 bytes\)$/,
  },
  {
    what: 'a file with a name kept for the panel', tab: 'files', target: '[data-role="file-table"]',
    file: { name: '.tmp.notes.txt', bytes: Buffer.from('hello') },
    endpoint: (id) => `/api/instances/${id}/files/upload?path=`, sentence: /^Names starting with ".tmp." are reserved/,
  },
];

before(async () => {
  if (skipAll) return;
  session = await ScreenSession.open();
  page = session.page;
  instanceId = await session.createInstance('Refusals One');
  // The browser reports each refused request on its console.
  session.browser.expectError(/Failed to load resource: the server responded with a status of 400/);
});

after(async () => {
  if (session) await session.close();
});

// What the panel answers the upload itself, asked by the test.
async function refusalOf(refusal) {
  const form = new FormData();
  form.append('file', new Blob([refusal.file.bytes]), refusal.file.name);
  const response = await fetch(session.panel.origin + refusal.endpoint(instanceId), {
    method: 'POST', headers: { Authorization: `Bearer ${session.token}` }, body: form,
  });
  return { status: response.status, text: await response.text() };
}

async function drop(selector, file) {
  const transfer = await page.evaluateHandle(({ name, bytes }) => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(bytes)], name));
    return data;
  }, { name: file.name, bytes: [...file.bytes] });
  await page.dispatchEvent(selector, 'dragover', { dataTransfer: transfer });
  await page.dispatchEvent(selector, 'drop', { dataTransfer: transfer });
}

test('refused uploads', { skip: skipAll }, async (t) => {
  await session.logIn();
  for (const refusal of REFUSALS) {
    await t.test(`${refusal.what} shows the panel's sentence`, async () => {
      const answer = await refusalOf(refusal);
      assert.equal(answer.status, 400, answer.text);
      assert.match(answer.text, refusal.sentence);
      await page.click(`[data-tab="${refusal.tab}"]`);
      if (refusal.open) await page.click(refusal.open);
      await page.locator(refusal.target).waitFor();
      await drop(refusal.target, refusal.file);
      const shown = page.getByText(answer.text, { exact: false }).first();
      await shown.waitFor();
      assert.doesNotMatch(await shown.textContent(), /HTTP \d|status \d/);
      if (await page.locator('.dravik-alert-card').count()) await session.dismissAlert();
    });
  }

  await t.test('no console error beyond the refusals, no request off the panel', () => {
    assert.deepEqual(session.problems(), { console: [], foreign: [] });
  });
});
