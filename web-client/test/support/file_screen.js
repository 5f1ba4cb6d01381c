// Test support for the file manager's suites: an entry's row and its actions menu.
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

module.exports = { fileMenu, fileRow };
