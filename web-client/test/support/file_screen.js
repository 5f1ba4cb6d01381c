// Test support for the file manager's suites: an entry's row, its actions
// menu, and the folder whose listing the screen shows.
'use strict';

function fileRow(page, name) {
  return page.locator(`[data-screen="files"] tr[data-file="${name}"]`);
}

// Opens the actions menu of the entry `name` with a right click and chooses `item`.
async function fileMenu(page, name, item) {
  await fileRow(page, name).click({ button: 'right' });
  const opened = page.locator('[data-dialog="file-menu"]');
  await opened.waitFor();
  await opened.locator(`button:text-is("${item}")`).click();
  await opened.waitFor({ state: 'detached' });
}

// Waits until the screen shows the listing of `folder` ('' for the server
// folder). The trail is drawn from the listing shown, together with its
// rows, whereas the rows of the folder left stay while the next listing is
// on its way: a name both folders hold is no sign of having arrived.
async function folderShown(page, folder) {
  const trail = ['server', ...folder.split('/').filter(Boolean)];
  await page.waitForFunction((wanted) => {
    const crumbs = document.querySelectorAll('[data-screen="files"] [data-role="breadcrumbs"] button');
    return JSON.stringify([...crumbs].map((crumb) => crumb.textContent.trim())) === wanted;
  }, JSON.stringify(trail));
}

module.exports = { fileMenu, fileRow, folderShown };
