// Driven by bench/browser_upload.sh: signs in through the page, opens the
// file manager and uploads one file through its chooser in Chromium,
// printing the seconds from choosing the file to the upload's reply. With
// `sink`, the same through the bare page of bench/upload_sink.py instead.
//   node bench/browser_upload.js <panel origin> <password> <file> <folder>
//   node bench/browser_upload.js sink <sink origin> <file>
'use strict';

const path = require('node:path');
const { chromium } = require(path.join(__dirname, '..', 'web-client', 'node_modules', 'playwright-core'));

// A bound on a hung run, not a speed goal.
const UPLOAD_TIMEOUT_MS = 600000;

// Signs in and opens `folder` in the file manager.
async function openFolder(page, origin, password, folder) {
  await page.goto(origin);
  await page.fill('input[name="username"]', 'admin');
  await page.fill('input[name="password"]', password);
  await page.click('button:has-text("Log In")');
  await page.click('[data-tab="files"]');
  await page.locator(`[data-screen="files"] tr[data-file="${folder}"]`).click();
  await page.locator(`[data-role="breadcrumbs"] >> text=${folder}`).waitFor();
}

async function main() {
  const args = process.argv.slice(2);
  const sink = args[0] === 'sink';
  const [origin, password, file, folder] = sink ? [args[1], '', args[2], ''] : args;
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(30000);
    if (sink) await page.goto(origin);
    else await openFolder(page, origin, password, folder);
    const path = sink ? '/upload' : '/files/upload';
    const reply = page.waitForResponse((r) => r.url().includes(path), { timeout: UPLOAD_TIMEOUT_MS });
    const started = process.hrtime.bigint();
    await page.setInputFiles('#file-upload-input', file);
    const response = await reply;
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    if (!response.ok()) throw new Error(`upload answered ${response.status()}: ${await response.text()}`);
    console.log(seconds.toFixed(3));
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(error.message);
  process.exit(1);
});
