// The branding section of the settings tab in Chromium against the real
// panel: icon and banner uploads, the size limit checked before any
// request, removal (busy on its way without changing its button's size),
// and the banner behind the selected instance's card.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { ScreenSession, eventually, holdFirstRequest, skipAll } = require('./support/screen_steps');
const { solidPng } = require('./support/png');

const NAME = 'Brand One';
const ICON_LIMIT = 2 * 1024 * 1024;

let session;
let page;
let instanceId;

before(async () => {
  if (skipAll) return;
  session = await ScreenSession.open();
  page = session.page;
  instanceId = await session.createInstance(NAME);
});

after(async () => {
  if (session) await session.close();
});

function posts(kind) {
  return session.requests.filter((r) => r.method === 'POST' && r.url.endsWith(`/branding/${kind}`)).length;
}

async function imageLoaded(selector) {
  const image = page.locator(selector);
  await image.waitFor();
  await page.waitForFunction((s) => {
    const element = document.querySelector(s);
    return element && element.complete && element.naturalWidth > 0;
  }, selector);
  return image.getAttribute('src');
}

async function choose(input, name, buffer) {
  await page.setInputFiles(input, { name, mimeType: 'image/png', buffer });
}

test('branding', { skip: skipAll }, async (t) => {
  await t.test('the settings tab shows the defaults', async () => {
    await session.logIn();
    await page.click('[data-tab="settings"]');
    const section = page.locator('[data-section="branding"]');
    await section.waitFor();
    assert.equal(await section.locator('[data-role="icon-placeholder"]').textContent(), 'B');
    await section.locator('text=No custom banner (Default gradient)').waitFor();
    await section.locator('[data-role="icon-box"] >> text=Default').waitFor();
    await section.scrollIntoViewIfNeeded();
    await session.screenshot('branding');
  });

  await t.test('an icon of 2 MiB and one byte is refused before any request', async () => {
    const before = posts('icon');
    await choose('#server-icon-upload-input', 'huge.png', Buffer.alloc(ICON_LIMIT + 1, 1));
    assert.equal(await session.dismissAlert(), 'Server icon must be under 2 MiB.');
    assert.equal(posts('icon'), before);
    assert.equal(await page.inputValue('#server-icon-upload-input'), '', 'the chooser is reset');
  });

  await t.test('uploads an icon, shown with a fresh t, mirrored to server-icon.png', async () => {
    await choose('#server-icon-upload-input', 'icon.png', solidPng(64, 64, [200, 40, 40]));
    const first = await imageLoaded('[data-role="icon-preview"]');
    assert.match(first, new RegExp(`^/api/instances/${instanceId}/branding/icon\\?t=\\d+$`));
    await page.locator('[data-role="icon-box"] >> text=Active').waitFor();
    assert.ok(fs.existsSync(path.join(session.panel.serverFolder(instanceId), 'server-icon.png')));
    // A new picture is never the browser's cached one.
    await page.click('button:has-text("Change Icon")', { trial: true });
    await choose('#server-icon-upload-input', 'icon2.png', solidPng(64, 64, [40, 200, 40]));
    await page.waitForFunction((old) => {
      const element = document.querySelector('[data-role="icon-preview"]');
      return element && element.getAttribute('src') !== old;
    }, first);
    await imageLoaded('[data-role="icon-preview"]');
  });

  await t.test('uploads a banner, which shows behind the selected card', async () => {
    await choose('#server-banner-upload-input', 'banner.png', solidPng(320, 80, [30, 90, 200]));
    const source = await imageLoaded('[data-role="banner-preview"]');
    assert.match(source, /\/branding\/banner\?t=\d+$/);
    await page.locator('[data-role="banner-box"] >> text=Active').waitFor();
    const backdrop = page.locator(`[data-instance="${NAME}"] [data-role="card-banner"]`);
    await backdrop.waitFor();
    assert.equal(await backdrop.getAttribute('alt'), 'Banner');
    await imageLoaded(`[data-instance="${NAME}"] [data-role="card-banner"]`);
    await session.screenshot('branding-set');
  });

  await t.test('removes the icon and the banner after asking', async () => {
    let asked = session.confirmNext(true);
    await page.click('[data-role="remove-icon"]');
    assert.equal(await asked, 'Are you sure you want to remove the custom server icon?');
    await page.locator('[data-role="icon-placeholder"]').waitFor();
    asked = session.confirmNext(true);
    await page.click('[data-role="remove-banner"]');
    assert.equal(await asked, 'Are you sure you want to remove the custom server banner?');
    await page.locator('text=No custom banner (Default gradient)').waitFor();
    await page.locator(`[data-instance="${NAME}"] [data-role="card-banner"]`).waitFor({ state: 'detached' });
    const summary = await session.api('GET', `/api/instances/${instanceId}/branding`);
    assert.equal(summary.hasIcon, false);
    assert.equal(summary.hasBanner, false);
  });

  await t.test('Remove on its way at 1280 px shows it is busy at the size it had, and its row does not grow', async () => {
    await page.setViewportSize({ width: 1280, height: 900 });
    await choose('#server-icon-upload-input', 'icon3.png', solidPng(64, 64, [90, 90, 200]));
    await imageLoaded('[data-role="icon-preview"]');
    const remove = page.locator('[data-role="remove-icon"]');
    const row = remove.locator('xpath=..');
    const sizes = async () => {
      const [button, line] = [await remove.boundingBox(), await row.boundingBox()];
      return { width: button.width, height: button.height, row: line.height };
    };
    const idle = await sizes();
    const hold = await holdFirstRequest(page, '**/branding/icon', { method: 'DELETE' });
    const asked = session.confirmNext(true);
    await remove.click();
    await asked;
    const held = await hold.route;
    assert.ok(await eventually(async () => await remove.getAttribute('aria-busy') === 'true'), 'Remove on its way is not shown busy');
    const busy = await sizes();
    await remove.scrollIntoViewIfNeeded();
    await session.screenshot('branding-remove-busy');
    for (const key of ['width', 'height', 'row']) assert.ok(Math.abs(busy[key] - idle[key]) <= 2, `${key}: ${idle[key]} idle, ${busy[key]} busy`);
    const answered = page.waitForResponse((response) => response.request() === held.request());
    await held.continue();
    await (await answered).finished();
    await hold.release();
    await page.locator('[data-role="icon-placeholder"]').waitFor();
    await page.setViewportSize({ width: 1440, height: 900 });
  });

  await t.test('no console error and no request off the panel', () => {
    assert.deepEqual(session.problems(), { console: [], foreign: [] });
  });
});
