// The client's formatting, memory, chart and console-colour functions.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { FILES_SCRIPTS, application, clientWindow, loadClientScripts } = require('./support/client_scripts');

const app = application({ actionLoading: {}, activeTab: 'console', selectedInstance: null });

test('formatBytes and formatIdleTime', () => {
  const bytes = [[0, '0 B'], [undefined, '0 B'], [1023, '1023 B'], [1024, '1 KB'], [1536, '1.5 KB'], [1048576, '1 MB'],
    [5 * 1024 ** 5, '5120 TB']];
  for (const [value, text] of bytes) assert.equal(app.formatBytes(value), text, String(value));
  const idle = [[222, '3m 42s'], [65, '1m 05s'], [0, '0m 00s'], [-4, '0m 00s'], [59.9, '0m 59s']];
  for (const [value, text] of idle) assert.equal(app.formatIdleTime(value), text, String(value));
});

test('formatFileSize keeps two decimals where formatBytes keeps one', () => {
  const cases = [[0, '0 B', '0 B'], [1023, '1023 B', '1023 B'], [1234, '1.21 KB', '1.2 KB'], [1536, '1.5 KB', '1.5 KB'],
    [1048576 * 2.005, '2.01 MB', '2 MB'], [3 * 1024 ** 5, '3072 TB', '3072 TB']];
  for (const [value, size, bytes] of cases) {
    assert.equal(app.formatFileSize(value), size, String(value));
    assert.equal(app.formatBytes(value), bytes, String(value));
  }
});

test('after a save the editor footer shows the size of what was saved', async () => {
  const modules = loadClientScripts(['core.js', ...FILES_SCRIPTS], { setTimeout: () => 0 });
  const editor = application({
    selectedInstance: { id: 'a' }, fileManager: { instanceId: 'a', files: [] }, editorModal: { instanceId: 'a', path: 'notes.txt', content: 'h\u00e9llo, world', originalContent: 'hi', size: 2 },
  });
  for (const [name, fn] of Object.entries(modules.files)) editor[name] = fn.bind(editor);
  const sent = [];
  editor.api = async (url, init) => { sent.push([url, init.method]); return {}; };
  editor.fetchFiles = () => {};
  await editor.saveFile();
  assert.deepEqual(sent, [['/api/instances/a/files/content', 'PUT']]);
  assert.equal(editor.editorModal.error, '');
  // 12 characters, 13 bytes: the e with an accent takes two.
  assert.equal(editor.editorModal.size, 13);
});

test('the file list: folders first in either order, filtered by name without case', () => {
  const files = [
    { name: 'b.txt', size: 5, modified: 3 }, { name: 'Zeta', is_dir: true, size: 0 }, { name: 'a.json', size: 50, modified: 1 },
    { name: 'alpha', isDir: true }, { name: 'C.toml', size: 1 },
  ];
  const cases = [
    ['name', 'asc', '', ['alpha', 'Zeta', 'a.json', 'b.txt', 'C.toml']],
    ['name', 'desc', '', ['Zeta', 'alpha', 'C.toml', 'b.txt', 'a.json']],
    // Equal values keep the listing's order.
    ['size', 'desc', '', ['Zeta', 'alpha', 'a.json', 'b.txt', 'C.toml']],
    ['modified', 'asc', '', ['Zeta', 'alpha', 'C.toml', 'a.json', 'b.txt']],
    ['name', 'asc', 'A', ['alpha', 'Zeta', 'a.json']],
  ];
  for (const [sortColumn, sortDirection, searchQuery, names] of cases) {
    const state = application({ fileManager: { files, sortColumn, sortDirection, searchQuery } });
    assert.deepEqual(state.getSortedFiles().map((f) => f.name), names, `${sortColumn} ${sortDirection} ${searchQuery}`);
  }
  // The trail and going up follow the current folder.
  const state = application({ fileManager: { currentPath: 'world/region', breadcrumbs: [] } });
  state.updateBreadcrumbs();
  assert.deepEqual(Array.from(state.fileManager.breadcrumbs, (c) => c.path), ['', 'world', 'world/region']);
  state.fetchFiles = (folder) => { state.fetched = folder; };
  state.navigateUp();
  assert.equal(state.fetched, 'world');
});

test('a free name beside a taken one: "(copy)", then "(copy 2)", a folder keeping its dots', () => {
  const cases = [
    ['notes.txt', false, [], 'notes (copy).txt'],
    ['notes.txt', false, ['notes (copy).txt'], 'notes (copy 2).txt'],
    ['notes.txt', false, ['notes (copy).txt', 'notes (copy 2).txt'], 'notes (copy 3).txt'],
    ['archive.tar.gz', false, [], 'archive.tar (copy).gz'],
    ['README', false, [], 'README (copy)'],
    ['.bashrc', false, [], '.bashrc (copy)'],
    ['world.old', true, [], 'world.old (copy)'],
  ];
  const state = application({ fileManager: { files: [] } });
  for (const [name, isDir, taken, free] of cases) {
    assert.equal(state.freeFileName(name, isDir, new Set([name, ...taken])), free, `${name} ${taken}`);
  }
});

// The file manager's methods over `state`, with a panel whose folder "up"
// holds `disk`: a change asked not to replace is refused when its name is there.
function filesAgainst(disk, answers) {
  const modules = loadClientScripts(['core.js', ...FILES_SCRIPTS], { File, setTimeout: () => 0 });
  const state = application({
    selectedInstance: { id: 'a' }, fileManager: { instanceId: 'a', currentPath: 'up', files: [] },
    fileConflict: {}, fileClipboard: null, renameModal: {}, instanceWork: {},
  });
  for (const [name, fn] of Object.entries(modules.files)) state[name] = fn.bind(state);
  state.sent = [];
  state.asked = [];
  const write = (name, replace) => {
    if (!replace && disk.has(name)) return `up/${name} already exists.`;
    disk.add(name);
    return '';
  };
  state.fileForm = (...files) => files;
  state.uploadForm = async (url, files) => {
    const replace = new URL(url, 'http://panel').searchParams.get('replace') !== 'false';
    state.sent.push([replace, ...files.map((file) => file.name)]);
    // A request asked not to replace writes all its files or none.
    const taken = replace ? undefined : files.find((file) => disk.has(file.name));
    if (taken) return { ok: false, status: 409, message: `up/${taken.name} already exists.` };
    for (const file of files) write(file.name, replace);
    return { ok: true, status: 200, message: '' };
  };
  state.api = async (url, { body }) => {
    state.sent.push([body.replace !== false, body.to]);
    const refused = write(body.to.slice('up/'.length), body.replace !== false);
    if (refused) throw new Error(refused);
    return {};
  };
  state.fetchFiles = async () => {};
  state.askFileConflict = async (name, canReplace) => {
    state.asked.push([name, canReplace]);
    return answers.shift();
  };
  return state;
}

test('an upload the panel refuses writes none of its files: the refused one goes as the user decides, and all of them go again', async () => {
  const disk = new Set(['b.txt', 'c.txt', 'c (copy).txt']);
  const state = filesAgainst(disk, ['replace', 'keep']);
  const files = ['a.txt', 'b.txt', 'c.txt', 'd.txt'].map((name) => new File([name], name));
  await state.uploadFileList(files);
  assert.deepEqual(state.asked, [['b.txt', true], ['c.txt', true]]);
  assert.deepEqual(state.sent, [
    [false, 'a.txt', 'b.txt', 'c.txt', 'd.txt'],
    [false, 'a.txt'],
    [true, 'b.txt'],
    [false, 'c.txt', 'd.txt'],
    // Keep both: the first free name was taken too, so the next one.
    [false, 'c (copy).txt', 'd.txt'],
    [false, 'c (copy 2).txt', 'd.txt'],
  ]);
  assert.deepEqual([...disk].sort(), ['a.txt', 'b.txt', 'c (copy 2).txt', 'c (copy).txt', 'c.txt', 'd.txt']);
  assert.equal(state.workOn('file-upload', 'a'), false, 'the upload still shows as under way');

  // Cancel sends nothing more: none of the files is written.
  const cancelledDisk = new Set(['b.txt']);
  const cancelled = filesAgainst(cancelledDisk, ['cancel']);
  await cancelled.uploadFileList(files);
  assert.deepEqual(cancelled.sent, [[false, 'a.txt', 'b.txt', 'c.txt', 'd.txt']]);
  assert.deepEqual([...cancelledDisk], ['b.txt']);
});

test('a rename and a paste onto a name the panel finds taken ask, and send the choice', async () => {
  const cases = [
    ['rename', ['cancel'], [[false, 'up/late.txt']], false],
    ['rename', ['keep'], [[false, 'up/late.txt'], [false, 'up/late (copy).txt']], true],
    ['rename', ['replace'], [[false, 'up/late.txt'], [true, 'up/late.txt']], true],
    ['paste', ['cancel'], [[false, 'up/late.txt']], false],
    ['paste', ['keep'], [[false, 'up/late.txt'], [false, 'up/late (copy).txt']], true],
    ['paste', ['replace'], [[false, 'up/late.txt'], [true, 'up/late.txt']], true],
  ];
  for (const [action, answers, sent, done] of cases) {
    const state = filesAgainst(new Set(['late.txt']), answers);
    if (action === 'rename') {
      Object.assign(state.renameModal, { open: true, file: { name: 'notes.txt', path: 'up/notes.txt' }, newName: 'late.txt' });
      await state.submitRename();
      assert.equal(state.renameModal.open, !done, `${action} ${answers}`);
    } else {
      state.fileClipboard = { path: 'other/late.txt', name: 'late.txt', isCut: true, isDir: false, instanceId: 'a' };
      await state.pasteFile();
      assert.equal(state.fileClipboard === null, done, `${action} ${answers}`);
    }
    assert.deepEqual(state.asked, [['late.txt', true]], `${action} ${answers}`);
    assert.deepEqual(state.sent, sent, `${action} ${answers}`);
  }
});

// The file manager over Alpha (a) and Bravo (b), showing Alpha's folder "up"
// listed with `listed`, while that folder on disk holds `disk` (names behind
// the listing included). Every request is recorded as "METHOD url"; an
// upload waits for `state.release()` while `state.hold` is set.
function filesOn({ disk, listed = [], hold = false }) {
  const modules = loadClientScripts(['core.js', ...FILES_SCRIPTS], { File, setTimeout: () => 0 });
  const state = {
    instances: [{ id: 'a', name: 'Alpha' }, { id: 'b', name: 'Bravo' }], selectedInstance: { id: 'a', name: 'Alpha' },
    fileManager: { instanceId: 'a', currentPath: 'up', files: listed.map((name) => ({ name, path: `up/${name}` })), error: '' },
    fileConflict: { open: false }, fileClipboard: null, renameModal: { open: false }, createFileModal: { open: false },
    fileContextMenu: { open: false }, instanceWork: {},
  };
  for (const module of [modules.core, modules.files]) {
    for (const [name, fn] of Object.entries(module)) state[name] = fn.bind(state);
  }
  Object.assign(state, { $nextTick: () => {}, sent: [], alerts: [], hold });
  state.showAlert = (kind, text) => state.alerts.push([kind, text]);
  const refused = (path, replace) => !replace && disk.has(path.slice('up/'.length));
  state.api = async (url, init = {}) => {
    state.sent.push(`${init.method || 'GET'} ${url}`);
    if (!init.method) {
      const own = url.startsWith('/api/instances/a/') && new URL(url, 'http://panel').searchParams.get('path') === 'up';
      return { files: own ? [...disk].map((name) => ({ name, path: `up/${name}` })) : [], currentPath: own ? 'up' : '' };
    }
    if (refused(init.body.to, init.body.replace !== false)) throw new Error(`${init.body.to} already exists.`);
    return {};
  };
  state.fileForm = (...files) => files;
  state.uploadForm = async (url, files) => {
    state.sent.push(`UPLOAD ${url}`);
    if (state.hold) await new Promise((resolve) => { state.release = resolve; });
    const replace = new URL(url, 'http://panel').searchParams.get('replace') !== 'false';
    const taken = files.find((file) => refused(`up/${file.name}`, replace));
    return taken ? { ok: false, status: 409, message: `up/${taken.name} already exists.` } : { ok: true, status: 200, message: '' };
  };
  return state;
}

async function settleFiles(state, until = () => false) {
  for (let turn = 0; turn < 100 && !until(); turn += 1) await new Promise((resolve) => setImmediate(resolve));
}

// Bravo is shown now, as after a switch or after Alpha was deleted elsewhere
// (`deleted`): the selection moves and the page leaves Alpha's screens.
function showBravo(state, { deleted = false } = {}) {
  if (deleted) state.instances = [{ id: 'b', name: 'Bravo' }];
  state.selectedInstance = state.instances.find((instance) => instance.id === 'b');
  state.closeFileDialogs();
  state.showFileListing('b', [{ name: 'world', path: 'world', is_dir: true }], '', '');
}

const FILE_ACTIONS = {
  rename: (state) => {
    Object.assign(state.renameModal, { open: true, file: { name: 'notes.txt', path: 'up/notes.txt' }, newName: 'late.txt' });
    return state.submitRename();
  },
  paste: (state) => {
    state.fileClipboard = { path: 'other/late.txt', name: 'late.txt', isCut: true, isDir: false, instanceId: 'a' };
    return state.pasteFile();
  },
  upload: (state) => state.uploadFileList([new File(['new'], 'late.txt')]),
};

test('a question whose server leaves the screen closes as Cancel: nothing more is sent, to it or to the server shown', async () => {
  for (const action of Object.keys(FILE_ACTIONS)) {
    // Asked from the listing, before any request; or after the panel refused a name written behind it.
    for (const listed of [['late.txt'], []]) {
      for (const deleted of [true, false]) {
        const what = `${action}, ${listed.length ? 'listed' : 'behind the listing'}, ${deleted ? 'deleted' : 'switched'}`;
        const state = filesOn({ disk: new Set(['late.txt']), listed });
        const running = FILE_ACTIONS[action](state);
        await settleFiles(state, () => state.fileConflict.open);
        assert.equal(state.fileConflict.open, true, what);
        assert.equal(state.fileConflictPlace(), 'On Alpha, in the folder up.', what);
        const before = state.sent.length;
        showBravo(state, { deleted });
        // Were it still open, the user's Keep both.
        if (state.fileConflict.open) state.answerFileConflict('keep');
        await running;
        assert.deepEqual(state.sent.slice(before), [], what);
        assert.deepEqual(state.alerts, [], what);
      }
    }
  }
});

test('an upload refused late while another server is shown is told, naming its server, and never asked over that one', async () => {
  const cases = [
    ['switched', false, [['failure', 'Alpha: Upload failed: “big.bin” already exists in the folder up; nothing was replaced.']]],
    // The deletion's own notice says all.
    ['deleted', true, []],
  ];
  for (const [what, deleted, alerts] of cases) {
    const state = filesOn({ disk: new Set(['big.bin']), hold: true });
    const running = state.uploadFileList([new File(['big'], 'big.bin')]);
    await settleFiles(state, () => state.release);
    assert.equal(state.workOn('file-upload', 'a'), true, what);
    showBravo(state, { deleted });
    assert.equal(state.filesBusy(), false, `${what}: Bravo shows Alpha's upload`);
    state.release();
    await settleFiles(state, () => state.fileConflict.open);
    // Were it asked, the user's Replace.
    const asked = state.fileConflict.open;
    if (asked) state.answerFileConflict('replace');
    await running;
    assert.equal(asked, false, what);
    assert.deepEqual(state.sent, ['UPLOAD /api/instances/a/files/upload?path=up&replace=false'], what);
    assert.deepEqual(state.alerts, alerts, what);
    assert.deepEqual(state.fileManager.files.map((f) => f.name), ['world'], `${what}: Bravo's listing stays`);
  }
});

test('an upload refused late while another folder of its server is shown asks about its own folder, read for it', async () => {
  const state = filesOn({ disk: new Set(['big.bin']), hold: true });
  const running = state.uploadFileList([new File(['big'], 'big.bin')]);
  await settleFiles(state, () => state.release);
  state.showFileListing('a', [], 'other', '');
  state.hold = false;
  state.release();
  await settleFiles(state, () => state.fileConflict.open);
  assert.deepEqual([state.fileConflict.name, state.fileConflictPlace()], ['big.bin', 'On Alpha, in the folder up.']);
  assert.equal(state.fileManager.currentPath, 'other', 'the folder shown stays');
  state.answerFileConflict('keep');
  await running;
  assert.deepEqual(state.sent, [
    'UPLOAD /api/instances/a/files/upload?path=up&replace=false',
    'GET /api/instances/a/files?path=up',
    'UPLOAD /api/instances/a/files/upload?path=up&replace=false',
    'GET /api/instances/a/files?path=other',
  ]);
});

test('a rename begun on a row of the folder being left renames in that row\'s folder, judged by its names', async () => {
  // The dialog opened on up/notes.txt while the listing of "other" was on its
  // way; it arrived before Rename was pressed. "other" lists fresh.txt; "up"
  // holds late.txt, which its listing never showed.
  const cases = [
    ['fresh.txt', ['up/notes.txt -> up/fresh.txt'], null],
    ['late.txt', ['up/notes.txt -> up/late.txt'], 'On Alpha, in the folder up.'],
  ];
  for (const [newName, moves, place] of cases) {
    const state = filesOn({ disk: new Set(['late.txt']), listed: ['notes.txt'] });
    const sentMoves = [];
    const api = state.api;
    state.api = (url, init = {}) => {
      if (init.body) sentMoves.push(`${init.body.from} -> ${init.body.to}`);
      return api(url, init);
    };
    Object.assign(state.renameModal, { open: true, file: { name: 'notes.txt', path: 'up/notes.txt' }, newName });
    state.showFileListing('a', [{ name: 'fresh.txt', path: 'other/fresh.txt' }], 'other', '');
    const running = state.submitRename();
    await settleFiles(state, () => state.fileConflict.open);
    const asked = state.fileConflict.open ? state.fileConflictPlace() : null;
    if (asked) state.answerFileConflict('cancel');
    await running;
    assert.equal(asked, place, newName);
    assert.deepEqual(sentMoves, moves, newName);
  }
  // A link listed in "up" to a folder elsewhere (its `path` is the target's)
  // is renamed in "up", where the user saw it.
  const state = filesOn({ disk: new Set(), listed: [] });
  const sentMoves = [];
  const api = state.api;
  state.api = (url, init = {}) => {
    if (init.body) sentMoves.push(`${init.body.from} -> ${init.body.to}`);
    return api(url, init);
  };
  state.showFileListing('a', [{ name: 'shortcut', path: 'deep/dir', isDir: true }], 'up', '');
  Object.assign(state.renameModal, { open: true, file: state.fileManager.files[0], newName: 'renamed' });
  state.showFileListing('a', [{ name: 'fresh.txt', path: 'other/fresh.txt' }], 'other', '');
  await state.submitRename();
  assert.deepEqual(sentMoves, ['deep/dir -> up/renamed']);
});

test('the backup schedule label and a join count', () => {
  const cases = [[{ frequency: 'off', time: '02:00' }, 'Manual backups only'], [{ frequency: '', time: '' }, 'Manual backups only'],
    [{ frequency: 'daily', time: '03:30' }, 'Every day at 03:30'], [{ frequency: 'monthly', time: '' }, 'Every month at --:--'],
    [{ frequency: 'hourly', time: '01:00' }, 'hourly at 01:00']];
  for (const [backupForm, label] of cases) assert.equal(app.computed.scheduleLabel.call({ backupForm }), label);
  assert.equal(app.joinCountText({ joinCount: 1 }), '1 join');
  assert.equal(app.joinCountText({ joinCount: 2 }), '2 joins');
});

test('the memory controls read heap sizes with their unit', () => {
  const cases = [
    ['-Xmx4G', { auto: false, gb: 4, extra: '' }],
    ['-Xms1G -Xmx2048M -XX:+UseG1GC', { auto: false, gb: 2, extra: '-XX:+UseG1GC' }],
    ['-xmx8g', { auto: false, gb: 8, extra: '' }],
    ['-Xmx1048576k', { auto: false, gb: 1, extra: '' }],
    ['-Xmx2147483648', { auto: false, gb: 2, extra: '' }],
    ['-Xmx512M', { auto: false, gb: 1, extra: '' }],
    ['-Xmx200G', { auto: false, gb: 64, extra: '' }],
    ['-XX:InitialRAMPercentage=25.0 -XX:MaxRAMPercentage=75.0  -Dfoo=bar', { auto: true, gb: 4, extra: '-Dfoo=bar' }],
    ['-Xmxjunk nogui', { auto: false, gb: 4, extra: 'nogui' }],
    ['', { auto: false, gb: 4, extra: '' }],
  ];
  for (const [text, expected] of cases) assert.deepEqual({ ...app.parseJavaArgs(text) }, expected, text);
});

test('buildJavaArgs writes the heap the controls show', () => {
  const cases = [
    [{ ramAuto: false, ramGB: 8, extraJvmArgs: ' -XX:+UseG1GC ' }, '-Xms2G -Xmx8G -XX:+UseG1GC'],
    [{ ramAuto: false, ramGB: 1 }, '-Xms1G -Xmx1G'],
    [{ ramAuto: false, ramGB: 'x' }, '-Xms2G -Xmx4G'],
    [{ ramAuto: true, ramGB: 8, extraJvmArgs: '-Dfoo=bar' }, '-XX:InitialRAMPercentage=25.0 -XX:MaxRAMPercentage=75.0 -Dfoo=bar'],
  ];
  for (const [form, text] of cases) assert.equal(app.buildJavaArgs(form), text);
  // Untouched controls keep the instance's own arguments, whatever they say.
  const settings = application({ settingsForm: { javaArgs: '-Xmx2048M -Dkeep=1', ramAuto: false, ramGB: 2, extraJvmArgs: '-Dkeep=1' } });
  settings.settingsMemoryTouched = false;
  assert.equal(settings.settingsJavaArgs.call(settings), '-Xmx2048M -Dkeep=1');
});

test('buildSvgSpline draws flat lines and curves through the points', () => {
  assert.equal(app.buildSvgSpline([], 600, 160, 100, 0, false), 'M 0,160 L 600,160');
  assert.equal(app.buildSvgSpline([], 600, 160, 100, 0, true), 'M 0,160 L 600,160 Z');
  assert.equal(app.buildSvgSpline([50], 600, 160, 100, 0, false), 'M 0,80.0 L 600,80.0');
  assert.equal(app.buildSvgSpline([50], 600, 160, 100, 0, true), 'M 0,80.0 L 600,80.0 V 160 H 0 Z');
  assert.equal(app.buildSvgSpline([0, 100], 600, 160, 100, 0, false), 'M 0.0,152.0 C 100.0,128.0 500.0,32.0 600.0,8.0');
  // Out-of-range values are clamped; a flat range counts as 1.
  assert.equal(app.buildSvgSpline([-5, 200], 600, 160, 100, 0, true), 'M 0.0,152.0 C 100.0,128.0 500.0,32.0 600.0,8.0 V 160 H 0.0 Z');
  assert.equal(app.buildSvgSpline([3], 600, 160, 0, 0, false), 'M 0,152.0 L 600,152.0');
});

test('tick-rate health and milliseconds per tick', () => {
  const tps = [[20, 'optimal'], [19.5, 'optimal'], [19.4, 'moderate'], [15, 'moderate'], [14.9, 'critical'], [0, 'offline'],
    [NaN, 'offline'], [undefined, 'offline']];
  for (const [value, status] of tps) assert.equal(app.getTpsInfo(value, false).status, status, String(value));
  assert.equal(app.getTpsInfo(20, true).status, 'offline');
  assert.equal(app.formatTps(19.96), '20.0');
  assert.equal(app.formatTps(-1), '0.0');
  assert.equal(app.getMsptInfo(30).text, 'text-green-400');
  assert.equal(app.getMsptInfo(30.1).text, 'text-amber-400');
  assert.equal(app.getMsptInfo(50.1).label, '50.1 ms');
  assert.equal(app.getMsptInfo(null).label, '\u2014');
});

test('console lines: colour by the first matching rule, filter by kind', () => {
  const colours = [
    ['', '#94a3b8'],
    ['[12:00:00] [Server thread/ERROR]: boom', '#f87171'],
    ['java.lang.RuntimeException: x', '#f87171'],
    ['[12:00:00] [Server thread/WARN]: careful', '#fbbf24'],
    ['[12:00:00] [Server thread/INFO]: <Steve> hello', '#38bdf8'],
    ['[wrapper] server started', '#34d399'],
    ['/say hi', '#34d399'],
    ['<Steve> hello', '#a7f3d0'],
    ['plain text', '#cbd5e1'],
  ];
  for (const [line, colour] of colours) assert.equal(app.consoleColor(line).color, colour, line);
  const state = application({ consoleLines: ['a [INFO] line', 'a WARNING: line', 'at java.base/x', 'x'], consoleFilters: { info: false, warnings: true, errors: true } });
  assert.deepEqual([...state.computed.filteredConsoleLines.call(state)], ['a WARNING: line', 'at java.base/x']);
});

test('the console keeps the newest 1000 lines and empties on a clear frame', () => {
  const state = application({ consoleLines: [], $nextTick: () => {} });
  for (let i = 0; i < 1001; i += 1) state.receiveConsoleLine(`line ${i}`);
  assert.equal(state.consoleLines.length, 1000);
  assert.equal(state.consoleLines[0], 'line 1');
  state.receiveConsoleLine('__CLEAR__');
  assert.equal(state.consoleLines.length, 0);
});

test('idle countdown and the stopping predicates', () => {
  const running = { id: 'a', running: true, stopping: false, playerCount: 0, idleRemainingSeconds: 3 };
  const asleep = { id: 'b', running: true, stopping: false, playerCount: 0, idleRemainingSeconds: 0 };
  const state = application({ authenticated: true, activeTab: 'console', selectedInstance: null, actionLoading: {}, instances: [running, asleep] });
  state.idleTick();
  assert.equal(running.idleRemainingSeconds, 2);
  assert.equal(asleep.idleRemainingSeconds, 0);
  assert.equal(state.isFallingAsleep(asleep), true);
  assert.equal(state.isShuttingDown(asleep), false);
  state.actionLoading.a = 'manual';
  assert.equal(state.isShuttingDown(running), true);
  // The selected instance on the world tab neither ticks nor sleeps.
  state.activeTab = 'world';
  state.selectedInstance = asleep;
  assert.equal(state.isFallingAsleep(asleep), false);
});

test('a start in progress keeps the card busy, an installing one says so', () => {
  const busy = application({ actionLoading: { b: true }, activeTab: 'console', selectedInstance: null });
  const cases = [
    [{ id: 'a', installing: true, starting: true }, 'installing...', true],
    [{ id: 'a', starting: true }, 'booting...', true],
    [{ id: 'b' }, 'booting...', true],
    [{ id: 'a', running: true, booted: true, playerCount: 2 }, '2 online', false],
    [{ id: 'a' }, 'offline', false],
  ];
  for (const [instance, text, booting] of cases) {
    assert.equal(busy.instanceStatus(instance).text, text, JSON.stringify(instance));
    assert.equal(busy.isBooting(instance), booting, JSON.stringify(instance));
  }
});

test('Escape closes the dialog on top, one at a time, and leaves a handled key alone', () => {
  const shell = application({
    showEulaModal: true, showDeleteModal: false, showAddServerModal: true, showProfileModal: true, sidebarOpen: true,
    fileContextMenu: { open: true, x: 0, y: 0, file: { name: 'a.txt' } }, renameModal: { open: true }, createFileModal: { open: true },
    editorModal: { open: true, content: 'same', originalContent: 'same' }, selectedLogBackup: { id: 'b1' }, showCrashModal: true,
    showImportServerModal: true, importReport: { importId: 'imp' }, importStep: 2,
  });
  const discarded = [];
  shell.api = (path, options) => {
    discarded.push(`${options.method} ${path}`);
    return Promise.resolve({});
  };
  const escape = { key: 'Escape', defaultPrevented: false };
  shell.onGlobalKey({ key: 'Enter', defaultPrevented: false });
  shell.onGlobalKey({ key: 'Escape', defaultPrevented: true });
  assert.equal(shell.fileContextMenu.open, true);
  const open = () => [
    shell.fileContextMenu.open && 'menu', shell.renameModal.open && 'rename', shell.createFileModal.open && 'create-file',
    shell.editorModal.open && 'editor', shell.selectedLogBackup && 'backup-log', shell.showCrashModal && 'crash',
    shell.showEulaModal && 'eula', shell.showAddServerModal && 'create', shell.showImportServerModal && 'import',
    shell.showProfileModal && 'profile', shell.sidebarOpen && 'sidebar',
  ].filter(Boolean);
  const expected = ['menu', 'rename', 'create-file', 'editor', 'backup-log', 'crash', 'eula', 'create', 'import', 'profile', 'sidebar'];
  const order = [];
  for (let i = 0; i < expected.length; i += 1) {
    order.push(open()[0]);
    shell.onGlobalKey(escape);
  }
  assert.deepEqual(order, expected);
  assert.deepEqual(open(), []);
  // The wizard closes as its own close button does: the analysed upload goes.
  assert.deepEqual(discarded, ['DELETE /api/instances/import/imp']);
});

test('loader builds are asked for when the settings form shows; a refused list is not asked for again', async () => {
  const sent = [];
  const shell = application({
    activeTab: 'mods', actionLoading: {}, selectedInstance: null, settingsForm: {}, settingsLoaderVersions: [], settingsLoaderError: '',
    connectionLost: false,
  });
  for (const name of ['loadMods', 'loadShaders', 'clearPackLists', 'loadServerProperties', 'loadMinecraftVersions', 'fillBackupForm',
    'callIfPresent', 'loadStats', 'checkServerUpdate', 'leaveInstanceScreens']) shell[name] = () => {};
  shell.api = async (path) => {
    sent.push(path);
    if (path.includes('1.20.1')) throw new Error('Upstream unavailable');
    return { versions: ['0.16.14'] };
  };
  const settle = () => new Promise(setImmediate);
  const broken = { id: 'a', name: 'A', minecraftVersion: '1.20.1', modLoader: { type: 'fabric', version: '0.15.0' } };
  const fine = { id: 'b', name: 'B', minecraftVersion: '1.21.4', modLoader: { type: 'fabric', version: '0.16.14' } };
  for (const instance of [broken, fine, broken]) shell.selectInstance(instance);
  await settle();
  assert.deepEqual(sent, [], 'a switch outside the settings asks for no builds');
  shell.activeTab = 'settings';
  shell.onTabEntered('settings');
  await settle();
  const brokenPath = '/api/versions/loaders?loader=fabric&mcVersion=1.20.1';
  assert.deepEqual(sent, [brokenPath]);
  const sentence = 'Could not fetch the Fabric builds for 1.20.1: Upstream unavailable — type a build instead.';
  assert.equal(shell.settingsLoaderError, sentence);
  shell.selectInstance(fine);
  await settle();
  assert.deepEqual([sent.length, Array.from(shell.settingsLoaderVersions), shell.settingsLoaderError], [2, ['0.16.14'], '']);
  // Back to the refused list, on the settings page and on entering it again: its sentence, no request.
  shell.selectInstance(broken);
  shell.onTabEntered('settings');
  await settle();
  assert.deepEqual([sent.length, shell.settingsLoaderError], [2, sentence]);
  // A panel out of reach is asked again once it answers.
  const offline = application({ activeTab: 'settings', settingsForm: { mcVersion: '1.20.1', loaderType: 'fabric' }, connectionLost: false });
  let calls = 0;
  offline.api = async () => {
    calls += 1;
    offline.connectionLost = true;
    throw new Error('Cannot reach the panel.');
  };
  await offline.loadSettingsLoaderVersions();
  await offline.loadSettingsLoaderVersions();
  assert.equal(calls, 2);
});

test('the sidebar lists instances by name, and selects the first of them', async () => {
  const shell = application({ activeTab: 'mods', actionLoading: {}, selectedInstance: null, instances: [] });
  const listed = [
    { id: 'f3a1', name: 'zeta' }, { id: '09bc', name: 'Server 10' }, { id: 'aa00', name: 'alpha' }, { id: '77de', name: 'Server 9' },
    { id: '0001', name: 'Alpha' },
  ];
  shell.api = async () => ({ instances: listed.map((i) => ({ ...i })) });
  const selected = [];
  shell.selectInstance = (instance) => { selected.push(instance.name); shell.selectedInstance = instance; };
  await shell.loadInstances();
  assert.deepEqual(shell.instances.map((i) => `${i.name} ${i.id}`), ['Alpha 0001', 'alpha aa00', 'Server 9 77de', 'Server 10 09bc', 'zeta f3a1']);
  assert.deepEqual(selected, ['Alpha']);
});

test('a card tells a crash from a stop, and a start that failed before the game ran from both', () => {
  const cards = application({ actionLoading: {}, activeTab: 'console', selectedInstance: null });
  const failed = 'Failed to download the server: HTTP 404';
  const cases = [
    [{ id: 'a', crashed: true }, 'crashed', null], [{ id: 'a', crashed: false }, 'offline', null],
    [{ id: 'a', crashed: true, wakeable: true }, 'sleeping', null], [{ id: 'a', crashed: true, starting: true }, 'booting...', null],
    [{ id: 'a', startError: failed }, 'start failed', failed], [{ id: 'a', crashed: true, startError: failed }, 'start failed', failed],
    [{ id: 'a', startError: failed, wakeable: true }, 'start failed', failed],
    [{ id: 'a', startError: failed, starting: true }, 'booting...', null],
  ];
  for (const [instance, text, sentence] of cases) {
    assert.equal(cards.instanceStatus(instance).text, text, JSON.stringify(instance));
    assert.equal(cards.startFailure(instance), sentence, JSON.stringify(instance));
  }
});

test('the direct address: the host the page was reached under and the public port', () => {
  const cases = [[{ externalMcPort: 45265 }, '127.0.0.1:45265'], [{ externalMcPort: 0 }, '127.0.0.1:25565'],
    [{ externalMcPort: -1 }, '127.0.0.1:25565'], [null, '127.0.0.1:25565']];
  for (const [instance, address] of cases) assert.equal(app.directAddress(instance), address, JSON.stringify(instance));
});

test('closing the create dialog discards an analysed archive no commit took, once', () => {
  const sent = [];
  const shell = application({ showAddServerModal: true, showImportServerModal: false, importReport: { importId: 'imp 1' } });
  shell.api = (path, options) => {
    sent.push(`${options.method} ${path}`);
    return Promise.resolve({});
  };
  shell.closeAddServerModal();
  assert.equal(shell.showAddServerModal, false);
  assert.equal(shell.importReport, null);
  shell.closeAddServerModal();
  assert.deepEqual(sent, ['DELETE /api/instances/import/imp%201']);
  // The wizard's report is the wizard's to discard.
  const wizard = application({ showAddServerModal: true, showImportServerModal: true, importReport: { importId: 'w' } });
  wizard.api = shell.api;
  wizard.closeAddServerModal();
  assert.deepEqual(sent, ['DELETE /api/instances/import/imp%201']);
  assert.equal(wizard.importReport.importId, 'w');
});

test('addresses from platform data: images only over https, links only over http or https', () => {
  const cases = [
    ['https://cdn.modrinth.com/icon.png', 'https://cdn.modrinth.com/icon.png', 'https://cdn.modrinth.com/icon.png'],
    ['http://media.forgecdn.net/a.png', '', 'http://media.forgecdn.net/a.png'],
    ['javascript:alert(1)', '', ''],
    ['JavaScript:alert(1)', '', ''],
    ['data:image/png;base64,AAAA', '', ''],
    ['//cdn.modrinth.com/icon.png', '', ''],
    ['/relative/path', '', ''],
    ['', '', ''],
    [null, '', ''],
    [42, '', ''],
  ];
  for (const [value, image, link] of cases) {
    assert.equal(app.safeImageUrl(value), image, `image ${value}`);
    assert.equal(app.safeLinkUrl(value), link, `link ${value}`);
  }
});

test('ticks of names still listed survive a reload; others go', () => {
  const rows = [{ filename: 'a.jar' }, { filename: 'b.jar' }];
  // Spread into this realm: the scripts run in their own.
  assert.deepEqual({ ...app.keptTicks({ 'a.jar': true, 'gone.jar': true, 'b.jar': false }, rows) }, { 'a.jar': true });
  assert.deepEqual({ ...app.keptTicks({}, rows) }, {});
  assert.deepEqual({ ...app.keptTicks({ 'a.jar': true }, []) }, {});
  assert.deepEqual([...app.tickedNames({ 'a.jar': true, 'b.jar': false, 'c.jar': true })], ['a.jar', 'c.jar']);
});

test('the CurseForge page of a hit: its own page, else one built from its slug or id', () => {
  const cases = [
    [{ websiteUrl: 'https://www.curseforge.com/minecraft/mc-mods/x/', selectedVersionId: '7' }, { fileId: 7, id: '7' }, 'mod', 'https://www.curseforge.com/minecraft/mc-mods/x/files/7'],
    [{ projectUrl: 'https://www.curseforge.com/minecraft/mc-mods/x' }, undefined, 'mod', 'https://www.curseforge.com/minecraft/mc-mods/x'],
    [{ slug: 'pack', selectedVersionId: '9' }, { id: '9' }, 'modpack', 'https://www.curseforge.com/minecraft/modpacks/pack/files/9'],
    [{ slug: 'shiny' }, undefined, 'shaderpack', 'https://www.curseforge.com/minecraft/shaders/shiny'],
    [{ slug: 'tex' }, undefined, 'resourcepack', 'https://www.curseforge.com/minecraft/texture-packs/tex'],
    [{ id: 1234 }, undefined, 'mod', 'https://www.curseforge.com/projects/1234'],
  ];
  for (const [hit, option, type, page] of cases) assert.equal(app.curseforgePage(hit, option, type), page, JSON.stringify(hit));
});

test('pack searches ask Modrinth for shaders by its own word', () => {
  assert.equal(app.packSearchType('shaderpack', 'modrinth'), 'shader');
  assert.equal(app.packSearchType('shaderpack', 'curseforge'), 'shaderpack');
  assert.equal(app.packSearchType('resourcepack', 'modrinth'), 'resourcepack');
  assert.equal(app.packSearchType('resourcepack', 'curseforge'), 'resourcepack');
  assert.equal(app.packEndpoint('shaderpack'), 'shaderpacks');
  assert.equal(app.packEndpoint('resourcepack'), 'resourcepacks');
});

test('mod ticks survive a reload of the same list, not a change of instance', async () => {
  const shell = application({ selectedInstance: { id: 'a' }, installedMods: [], installedModsInstanceId: null, selectedMods: {} });
  shell.api = async () => ({ mods: [{ filename: 'x.jar' }, { filename: 'y.jar' }] });
  await shell.loadMods();
  shell.selectedMods = { 'x.jar': true, 'gone.jar': true };
  await shell.loadMods();
  assert.deepEqual({ ...shell.selectedMods }, { 'x.jar': true });
  shell.selectedInstance = { id: 'b' };
  await shell.loadMods();
  assert.deepEqual({ ...shell.selectedMods }, {});
});

test('a load answered after another instance was selected changes nothing', async () => {
  const gone = new Error('Instance not found: a');
  const loads = [
    ['loadBackups', { backupsList: ['kept'] }, { backups: ['late'] }, (s) => Array.from(s.backupsList)],
    ['loadBackups', { backupsList: ['kept'] }, gone, (s) => Array.from(s.backupsList)],
    ['loadBranding', { branding: { bannerUrl: null } }, { hasBanner: true }, (s) => s.branding.bannerUrl],
    ['fetchFiles', { fileManager: { files: [], currentPath: '' } }, { files: [{ name: 'late' }] }, (s) => s.fileManager.files.length],
    ['fetchFiles', { fileManager: { files: [], currentPath: '', error: '' } }, gone, (s) => s.fileManager.error],
    ['loadServerProperties', { serverProps: { motd: 'b' } }, { properties: { motd: 'a' } }, (s) => s.serverProps.motd],
    ['loadServerProperties', { serverProps: { motd: 'b' } }, gone, (s) => s.serverProps.motd],
    ['toggleWhitelist', { whitelistEnabled: false }, {}, (s) => s.whitelistEnabled],
    ['fetchCrashAnalysis', { crashAnalysis: null, crashAnalysisInstanceId: null }, { isCrash: true }, (s) => s.crashAnalysis],
  ];
  for (const [load, state, reply, read] of loads) {
    const app = application({ selectedInstance: { id: 'a' }, ...state });
    app.showAlert = () => {};
    const before = read(app);
    let release;
    app.api = () => new Promise((resolve, reject) => { release = (answer) => (answer === gone ? reject(answer) : resolve(answer)); });
    const pending = app[load]();
    app.selectedInstance = { id: 'b' };
    release(reply);
    await pending;
    assert.deepEqual(read(app), before, `${load} ${reply === gone ? 'refused' : 'answered'}`);
  }
  // The card shows a banner only from its own instance's branding.
  const app = application({ selectedInstance: { id: 'b' }, branding: { bannerUrl: '/api/instances/a/branding/banner?t=1' } });
  assert.equal(app.cardBanner({ id: 'b' }), null);
  app.branding.bannerUrl = '/api/instances/b/branding/banner?t=2';
  assert.equal(app.cardBanner({ id: 'b' }), '/api/instances/b/branding/banner?t=2');
  assert.equal(app.cardBanner({ id: 'a' }), null);
});

// A wizard state whose upload answers with `reply` once `release` is called.
function importWizard(reply) {
  const state = application({ showImportServerModal: false, importLogs: [], importUploadSeq: 0 });
  state.$nextTick = () => {};
  state.sent = [];
  state.api = async (url, init) => { state.sent.push([init.method, url]); return {}; };
  state.fileForm = (...files) => files;
  state.uploadForm = () => new Promise((resolve) => { state.release = () => resolve(reply); });
  state.openImportModal();
  return state;
}

test('the import wizard: name from the file, refusal, failures, the loader proposed', async () => {
  let state = importWizard({ ok: false, status: 500, json: null, text: 'disk full', message: 'disk full' });
  state.handleZipFileSelect({ name: 'world.rar', size: 3 });
  assert.equal(state.importError, 'Please select a valid Minecraft server .zip or .mrpack archive');
  assert.match(state.importLogs.at(-1), /^\[\d\d:\d\d:\d\d\] ERROR: Selected file is not a \.zip or \.mrpack archive$/);
  assert.equal(state.release, undefined, 'no request');
  const pending = state.handleZipFileSelect({ name: 'My-Server_Pack.ZIP', size: 2048 });
  assert.equal(state.importForm.name, 'My Server Pack');
  assert.equal(state.importUploadTotalText, '2 KB');
  state.release();
  await pending;
  assert.equal(state.importError, 'disk full', 'a plain-text failure is shown as it stands');
  assert.equal(state.importUploading, false);
  assert.equal(state.importStep, 1);

  state = importWizard({ ok: true, status: 200, text: '{}', json: { importId: 'a1', suggestedName: '', detectedLoader: 'vanilla', mods: [] } });
  const done = state.handleZipFileSelect({ name: 'x.zip', size: 1 });
  state.release();
  await done;
  assert.equal(state.importStep, 2);
  assert.equal(state.importForm.name, 'Imported Server');
  assert.equal(state.importForm.loaderType, 'fabric');
  assert.equal(state.importForm.mcVersion, '1.21.4');
  assert.equal(state.importForm.convertDimensions, false);
  assert.ok(state.importLogs.some((l) => l.endsWith('Inspection complete: No existing world found, 0 mods indexed.')));
  state.cancelServerImport();
  assert.deepEqual(state.sent, [['DELETE', '/api/instances/import/a1']]);
});

test('an analysis reply to an upload the user has left is discarded, not shown', async () => {
  const reply = { ok: true, status: 200, text: '{}', json: { importId: 'late', suggestedName: 'Late', mods: [] } };
  // Closed during the upload.
  let state = importWizard(reply);
  let pending = state.handleZipFileSelect({ name: 'a.zip', size: 1 });
  state.cancelServerImport();
  assert.deepEqual(state.sent, [], 'no id is known yet');
  state.release();
  await pending;
  assert.deepEqual(state.sent, [['DELETE', '/api/instances/import/late']]);
  assert.equal(state.importReport, null);
  assert.equal(state.importStep, 1);
  // Replaced by a newer upload.
  state = importWizard(reply);
  pending = state.handleZipFileSelect({ name: 'a.zip', size: 1 });
  const first = state.release;
  const newer = state.handleZipFileSelect({ name: 'b.zip', size: 1 });
  first();
  await pending;
  assert.deepEqual(state.sent, [['DELETE', '/api/instances/import/late']]);
  assert.equal(state.importUploading, true, 'the newer upload still runs');
  state.release();
  await newer;
  assert.equal(state.importStep, 2);
});

test('a modpack becomes a server with its first supported loader and game version', async () => {
  const cases = [
    [{ title: 'Pack', versionOptions: [{ id: 'v1', gameVersions: ['1.20.1'], loaders: ['minecraft', 'NeoForge'] }] }, ['Pack', '1.20.1', 'NeoForge', 'v1']],
    [{ name: 'Named', versionOptions: [] }, ['Named', '1.21.4', 'fabric', null]],
    [{ versionOptions: [{ id: 'a', gameVersions: [], loaders: ['iris'] }, { id: 'b', gameVersions: ['1.19.2'], loaders: ['quilt'] }] },
      ['New Modpack Server', '1.19.2', 'quilt', 'b']],
  ];
  for (const [hit, [name, version, loader, versionId]] of cases) {
    const sent = [];
    const state = application({ instances: [], selectedModpackVersions: { p: 'b' }, showAddServerModal: true });
    hit.projectId = 'p';
    state.loadInstances = async () => {};
    // Bodies built inside the scripts' context are compared as plain data.
    state.api = async (url, init) => { sent.push([url, JSON.parse(JSON.stringify(init.body))]); return { id: 'new' }; };
    await state.installModpackAsNewServer(hit);
    assert.deepEqual(sent[0][1], { name, mcVersion: version, loaderType: loader, loaderVersion: '', autoStart: false }, name);
    assert.deepEqual(sent[1], ['/api/instances/new/modpacks/install', { projectId: 'p', versionId }], name);
    assert.equal(state.showAddServerModal, false);
    assert.equal(state.modpackServerOnItsWay(hit), false);
  }
});

// A page whose requests `answer(status, body)` settles: `api` through fetch,
// the upload helper through XMLHttpRequest.
function requestHelpers() {
  const page = { reply: null };
  class FakeUpload {
    constructor() { this.upload = {}; }
    open() {}
    setRequestHeader() {}
    send() {
      this.status = page.reply.status;
      this.responseText = page.reply.body;
      this.onload();
    }
  }
  const fetch = async () => ({
    ok: page.reply.status >= 200 && page.reply.status < 300, status: page.reply.status, text: async () => page.reply.body,
  });
  const core = loadClientScripts(['core.js'], { fetch, XMLHttpRequest: FakeUpload }).core;
  const state = { jwtToken: 't', logout: () => {} };
  page.api = core.api.bind(state);
  page.uploadForm = core.uploadForm.bind(state);
  return page;
}

test('every request helper shows the panel\'s own sentence, sent as text or as JSON', async () => {
  const page = requestHelpers();
  const cases = [
    [400, 'Security validation failed: Corrupted or invalid ZIP archive: no end of central directory',
      'Security validation failed: Corrupted or invalid ZIP archive: no end of central directory'],
    [409, '{"error":"Instance \'A\' is busy: backup in progress"}', "Instance 'A' is busy: backup in progress"],
    [400, '{"message":"filename is too long (at most 200 bytes)"}', 'filename is too long (at most 200 bytes)'],
    [400, '{"error":"","message":"The archive is empty"}', 'The archive is empty'],
    [500, '{ half a JSON object', '{ half a JSON object'],
    [500, '  disk full\n', 'disk full'],
    [502, '', null],
  ];
  for (const [status, body, sentence] of cases) {
    page.reply = { status, body };
    await assert.rejects(page.api('/api/x'), { message: sentence || `The panel answered HTTP ${status}` }, body);
    const upload = await page.uploadForm('/api/x/upload', {});
    assert.equal(upload.ok, false);
    assert.equal(upload.message, sentence || `Upload failed with HTTP ${status}`, body);
  }
  page.reply = { status: 201, body: '{"error":"a field of the entry"}' };
  const accepted = await page.uploadForm('/api/x/upload', {});
  assert.deepEqual([accepted.ok, accepted.message, accepted.json.error], [true, '', 'a field of the entry']);
});

test('an archive with no sign of a server holds the wizard until the user agrees', () => {
  const nothing = { importId: 'a', serverPropertiesFound: false, serverJarFound: false, world: null, mods: [], detectedLoader: 'vanilla', minecraftVersion: null };
  const signs = [
    { serverPropertiesFound: true }, { serverJarFound: true }, { world: { folderName: 'world' } }, { mods: [{ filename: 'a.jar' }] },
    { detectedLoader: 'fabric' }, { minecraftVersion: '1.20.1' },
  ];
  const state = application({ importReport: null, importForm: { acceptNoServer: false } });
  assert.equal(state.importMayContinue(), false, 'nothing analysed yet');
  state.importReport = nothing;
  assert.equal(state.importFoundNoServer(nothing), true);
  assert.equal(state.importMayContinue(), false);
  state.importForm.acceptNoServer = true;
  assert.equal(state.importMayContinue(), true);
  state.importForm.acceptNoServer = false;
  for (const sign of signs) {
    state.importReport = { ...nothing, ...sign };
    assert.equal(state.importFoundNoServer(state.importReport), false, JSON.stringify(sign));
    assert.equal(state.importMayContinue(), true, JSON.stringify(sign));
  }
});

// The editor's state and module bound as the page binds them, with `read`
// answering the content request; every request is recorded.
function editorWith(read) {
  const modules = loadClientScripts(['core.js', ...FILES_SCRIPTS], { setTimeout: () => 0 });
  const editor = application({
    selectedInstance: { id: 'a' }, fileManager: { instanceId: 'a', files: [] },
    editorModal: { open: false, content: '', originalContent: '', loading: false, saving: false, readFailed: false },
  });
  for (const [name, fn] of Object.entries(modules.files)) editor[name] = fn.bind(editor);
  editor.sent = [];
  editor.api = async (url, init = {}) => {
    editor.sent.push(`${init.method || 'GET'} ${url}`);
    return init.method ? {} : read();
  };
  editor.fetchFiles = () => {};
  return editor;
}

test('an editor whose read failed shows why, stays read-only and never writes the file', async () => {
  const fallback = 'Failed to read file content (may be binary or too large)';
  const cases = [
    ['binary', () => { throw new Error('File content is binary or not valid UTF-8 text'); }, 'File content is binary or not valid UTF-8 text'],
    ['a refusal without words', () => { throw new Error(''); }, fallback],
    ['a reply without text', () => ({ size: 434 }), fallback],
  ];
  const ctrlS = { key: 's', ctrlKey: true, preventDefault() {} };
  for (const [what, read, sentence] of cases) {
    const editor = editorWith(read);
    await editor.openFile({ name: 'real.jar', path: 'real.jar' });
    assert.deepEqual([editor.editorModal.error, editor.editorModal.readFailed, editor.editorCanSave()], [sentence, true, false], what);
    await editor.saveFile();
    editor.onEditorKey(ctrlS);
    assert.deepEqual(editor.sent, ['GET /api/instances/a/files/content?path=real.jar'], `${what}: nothing was written`);
  }
  // An empty file is text like any other, and saves.
  const empty = editorWith(() => ({ content: '', size: 0 }));
  await empty.openFile({ name: 'empty.txt', path: 'empty.txt' });
  assert.equal(empty.editorCanSave(), true);
  await empty.saveFile();
  assert.equal(empty.sent.at(-1), 'PUT /api/instances/a/files/content');
});

test('the editor saves nothing while its text loads, and drops a read of an earlier opening', async () => {
  const answers = [];
  const editor = editorWith(() => new Promise((resolve) => answers.push(resolve)));
  const first = editor.openFile({ name: 'a.txt', path: 'a.txt' });
  editor.onEditorKey({ key: 's', metaKey: true, preventDefault() {} });
  await editor.saveFile();
  assert.equal(editor.sent.filter((s) => s.startsWith('PUT')).length, 0, 'an empty text was saved before the file arrived');
  const second = editor.openFile({ name: 'b.txt', path: 'b.txt' });
  answers[1]({ content: 'text of b', size: 9 });
  await second;
  answers[0]({ content: 'text of a', size: 9 });
  await first;
  assert.deepEqual([editor.editorModal.path, editor.editorModal.content, editor.editorModal.loading], ['b.txt', 'text of b', false]);
});

test('the game versions are asked for by the forms that offer them, and a refused list once', async () => {
  const sent = [];
  const shell = application({
    activeTab: 'mods', actionLoading: {}, selectedInstance: null, settingsForm: {}, connectionLost: false, minecraftVersions: [],
    minecraftVersionsError: '', minecraftVersionsRefused: false, minecraftVersionsLoading: false,
  });
  for (const name of ['loadMods', 'loadShaders', 'clearPackLists', 'loadServerProperties', 'loadSettingsLoaderVersions', 'fillBackupForm',
    'callIfPresent', 'loadStats', 'checkServerUpdate', 'onNewServerVersionOrLoaderChange', 'leaveInstanceScreens']) shell[name] = () => {};
  shell.api = async (path) => {
    sent.push(path);
    throw new Error('Bad Gateway');
  };
  const settle = () => new Promise(setImmediate);
  for (const id of ['a', 'b', 'a']) shell.selectInstance({ id, name: id, minecraftVersion: '1.21.4' });
  await settle();
  assert.deepEqual(sent, [], 'a switch outside the settings asks for no versions');
  await shell.openAddServerModal('scratch');
  assert.deepEqual(sent, ['/api/versions/minecraft']);
  assert.equal(shell.minecraftVersionsError, 'Could not load the game versions: Bad Gateway — type a version instead.');
  // Refused: the sentence stays, the list is not asked for again.
  await shell.openAddServerModal('scratch');
  shell.activeTab = 'settings';
  shell.onTabEntered('settings');
  shell.selectInstance({ id: 'b', name: 'b', minecraftVersion: '1.21.4' });
  await settle();
  assert.equal(sent.length, 1);
  // A panel out of reach is no answer: the next form asks again.
  const offline = application({ minecraftVersions: [], minecraftVersionsRefused: false, connectionLost: false });
  offline.api = async () => {
    offline.connectionLost = true;
    throw new Error('Cannot reach the panel.');
  };
  await offline.loadMinecraftVersions();
  assert.equal(offline.minecraftVersionsRefused, false);
});

test('the status ring is green only for a server that is up and free', () => {
  const state = application({ actionLoading: { c: true }, activeTab: 'console', selectedInstance: null });
  const cases = [
    [{ id: 'a', running: true, booted: true, operation: 'backup' }, 'ring-sky-400 animate-pulse'],
    [{ id: 'a', running: false, operation: 'restore' }, 'ring-sky-400 animate-pulse'],
    [{ id: 'a', running: true, booted: false }, 'ring-amber-400 animate-pulse'],
    [{ id: 'c' }, 'ring-amber-400 animate-pulse'],
    [{ id: 'a', running: true, booted: true }, 'ring-green-400'],
    [{ id: 'a' }, 'ring-slate-500'],
  ];
  for (const [instance, ring] of cases) assert.equal(state.statusRingClass(instance), ring, JSON.stringify(instance));
});

test('entering the files tab lists the current folder afresh', () => {
  const shell = application({ activeTab: 'files', selectedInstance: { id: 'a' } });
  const listed = [];
  shell.fetchFiles = (...args) => listed.push(args);
  shell.stopWarmMapSession = () => {};
  shell.onTabEntered('files');
  assert.deepEqual(listed, [[]]);
});

test('a restore says that it stops a running server', async () => {
  const asked = [];
  const confirm = (text) => { asked.push(text); return false; };
  const plain = 'Are you sure you want to restore the backup from T? The current server state will be overwritten!';
  for (const running of [false, true]) {
    const state = application({ selectedInstance: { id: 'a', running } }, { confirm });
    state.formatDate = () => 'T';
    await state.confirmRestore({ id: 'b1', timestamp: 1 });
  }
  assert.deepEqual(asked, [plain, `${plain}\n\nThe server is running: the restore will stop it, and every player on it will be disconnected. Start it again once the restore is done.`]);
});

// Runs the page's queued work: promise chains and the next loop turn.
const settle = () => new Promise(setImmediate);

test('a server mod upload belongs to its server: its lines, its files and its restart banner', async () => {
  const shell = application({
    selectedInstance: { id: 'a', running: true }, serverModResults: {}, modsRestartNeeded: {}, instanceWork: {}, actionLoading: {},
  });
  const sent = [];
  const answers = [];
  shell.uploadForm = (url) => {
    sent.push(url);
    return new Promise((resolve) => answers.push(resolve));
  };
  shell.fileForm = (file) => file;
  shell.loadMods = async () => {};
  const uploading = shell.uploadServerMods([{ name: 'one.jar' }, { name: 'two.jar' }]);
  assert.equal(shell.selectedWork('server-mod-upload'), true);
  // Another server is opened while the first file is on its way.
  shell.selectedInstance = { id: 'b', running: true };
  assert.equal(shell.selectedWork('server-mod-upload'), false, 'the other server shows an upload');
  answers[0]({ ok: true, json: { title: 'One', version: '1.2.3' } });
  await settle();
  answers[1]({ ok: false, message: 'not a mod jar (not a ZIP archive).' });
  await uploading;
  assert.deepEqual(sent, ['/api/instances/a/mods/upload-server', '/api/instances/a/mods/upload-server']);
  assert.deepEqual([Array.from(shell.shownServerModResults()), shell.modsRestartShown()], [[], false]);
  shell.selectedInstance = { id: 'a', running: true };
  assert.deepEqual(Array.from(shell.shownServerModResults(), (line) => line.message),
    ['Installed server-side mod: One (1.2.3)', 'two.jar: not a mod jar (not a ZIP archive).']);
  assert.equal(shell.modsRestartShown(), true);
  // Restarting one server clears its own banner only.
  shell.modsRestartNeeded.b = true;
  shell.api = async () => ({});
  shell.loadInstances = () => {};
  await shell.restartInstance({ id: 'b' });
  assert.deepEqual(Object.keys(shell.modsRestartNeeded), ['a']);
});

test('an instance list older than the one shown is dropped', async () => {
  const shell = application({ selectedInstance: { id: 'a', name: 'A' }, instances: [], actionLoading: {}, statsSelectedInstanceId: null });
  const answers = [];
  shell.api = () => new Promise((resolve) => answers.push(resolve));
  const first = shell.loadInstances();
  const second = shell.loadInstances();
  answers[1]({ instances: [{ id: 'a', name: 'A' }, { id: 'c', name: 'Clone' }] });
  await second;
  answers[0]({ instances: [{ id: 'a', name: 'A' }] });
  await first;
  assert.deepEqual(shell.instances.map((i) => i.id), ['a', 'c']);
});

test('a server deleted elsewhere is left: the selection moves on, the user is told, nothing waits on it', async () => {
  const cases = [
    ['another server remains', [{ id: 'a', name: 'Alpha' }], 'a'],
    ['none remains', [], null],
  ];
  for (const [name, listed, next] of cases) {
    const shell = application({
      selectedInstance: { id: 'gone', name: 'Crash Test Dummy' }, instances: [], actionLoading: {}, activeTab: 'stats',
      statsSelectedInstanceId: 'gone', currentConsoleInstanceId: 'gone', showDeleteModal: true, showEulaModal: true,
      eulaInstance: { id: 'gone' }, editorModal: { open: true, instanceId: 'gone' }, installedMods: [{ filename: 'x.jar' }],
      fileManager: { files: [{ name: 'x' }], instanceId: 'gone' }, renameModal: { open: true }, createFileModal: { open: false },
      fileContextMenu: { open: false }, branding: {}, backupsList: [{ id: 'b1' }],
    });
    const alerts = [];
    const selected = [];
    shell.api = async () => ({ instances: listed });
    shell.showAlert = (kind, text) => alerts.push([kind, text]);
    shell.callIfPresent = () => {};
    shell.connectConsole = () => { shell.currentConsoleInstanceId = null; };
    shell.selectInstance = (instance, how) => { selected.push([instance.id, how.stayOnTab]); shell.selectedInstance = instance; };
    await shell.loadInstances();
    assert.deepEqual(alerts, [['info', 'The server "Crash Test Dummy" was deleted in another session.']], name);
    assert.deepEqual(selected, next ? [[next, true]] : [], name);
    assert.equal(shell.selectedInstance ? shell.selectedInstance.id : null, next, name);
    assert.deepEqual([shell.statsSelectedInstanceId, shell.currentConsoleInstanceId, shell.showDeleteModal, shell.showEulaModal,
      shell.editorModal.open], [null, null, false, false, false], name);
    if (!next) {
      assert.deepEqual([shell.installedMods.length, shell.fileManager.files.length, shell.backupsList.length, shell.renameModal.open],
        [0, 0, 0, false], name);
    }
  }
});

test('statistics answered for a server no longer chosen are not drawn; the sidebar takes the disk from any', async () => {
  const shell = application({ systemStats: {}, statsSelectedInstanceId: 'a', selectedInstance: { id: 'a' }, hostStorage: null });
  let release;
  shell.api = () => new Promise((resolve) => { release = resolve; });
  const loading = shell.loadStats();
  shell.statsSelectedInstanceId = 'b';
  release({ current: { tps: 20, totalDiskBytes: 1000, freeDiskBytes: 400 } });
  await loading;
  assert.deepEqual({ ...shell.systemStats }, {});
  assert.deepEqual({ ...shell.hostStorage }, { total: 1000, free: 400 });
  assert.equal(shell.computed.hostStorageUsedPercent.call(shell), 60);
});

// A document just large enough for the alert cards, to read what they show.
function alertDocument() {
  const make = (tag) => {
    const node = {
      tag, children: [], className: '', textContent: '', style: { setProperty() {} }, classList: { add() {} },
      setAttribute() {}, append(...nodes) { node.children.push(...nodes); }, appendChild(child) { node.children.push(child); },
      addEventListener() {}, remove() {}, focus() {},
    };
    return node;
  };
  return {
    createElement: make, head: make('head'), body: make('body'), addEventListener() {}, removeEventListener() {}, getElementById: () => null,
  };
}

test('an alert looks as its caller says, whatever its words', () => {
  const cases = [
    ['Deleted "Crash Test Dummy".', 'success', '\u2713', 'Action Completed'],
    ['Backup created successfully!', 'success', '\u2713', 'Action Completed'],
    ['Restore failed: the archive is damaged', 'failure', '!', 'Action Failed'],
    ['Keep backups must be a whole number between 1 and 100.', 'required', 'i', 'Action Required'],
    ['Server "Saved Error Backup" answered.', undefined, 'i', 'System Notice'],
    ['Invalid credentials.', { kind: 'failure', title: 'Sign-in Refused' }, '!', 'Sign-in Refused'],
  ];
  for (const [message, options, icon, title] of cases) {
    const document = alertDocument();
    clientWindow(['alerts.js'], { document, setTimeout: () => 0, MutationObserver: class { observe() {} }, window: { addEventListener() {} } })
      .showDravikAlert(message, options);
    const card = document.body.children[0].children[0];
    const [iconTile, , titleLine, messageLine] = card.children;
    assert.deepEqual([iconTile.textContent, titleLine.textContent, messageLine.textContent], [icon, title, message], message);
  }
});

test('every alert of the screens names what it reports', () => {
  const fs = require('node:fs');
  const path = require('node:path');
  const folder = path.join(__dirname, '..', 'src', 'js');
  for (const name of fs.readdirSync(folder).filter((file) => file.endsWith('.js') && file !== 'alerts.js')) {
    const source = fs.readFileSync(path.join(folder, name), 'utf8');
    assert.deepEqual(source.match(/\balert\s*\(/g), null, `${name} raises an alert without its kind`);
    for (const call of source.match(/this\.showAlert\([^,)]*/g) || []) {
      // The shell's alert about one server hands its caller's kind on.
      if (name === 'core.js' && call === 'this.showAlert(kind') continue;
      assert.match(call, /^this\.showAlert\('(success|failure|required|info)'$/, name);
    }
    for (const call of source.match(/this\.showAlertAbout\([^,)]*,[^,)]*/g) || []) {
      assert.match(call, /, '(success|failure|required|info)'$/, name);
    }
  }
});

test('an alert about one server names it only when another one, or none, is shown', () => {
  const alpha = { id: 'a', name: 'Alpha' };
  const cases = [
    // what, server the alert is about, selected, listed, message shown
    ['its own server shown', alpha, { id: 'a', name: 'Alpha' }, [alpha], 'Backup created successfully!'],
    ['another server shown', alpha, { id: 'b', name: 'Bravo' }, [alpha], 'Alpha: Backup created successfully!'],
    ['no server shown', alpha, null, [alpha], 'Alpha: Backup created successfully!'],
    ['renamed since the work began', alpha, { id: 'b', name: 'Bravo' }, [{ id: 'a', name: 'Alpha Prime' }], 'Alpha Prime: Backup created successfully!'],
    ['deleted since', alpha, { id: 'b', name: 'Bravo' }, [], 'Alpha: Backup created successfully!'],
    ['known by its id alone', { id: 'a' }, { id: 'b', name: 'Bravo' }, [], 'a: Backup created successfully!'],
    ['about no server', null, { id: 'b', name: 'Bravo' }, [alpha], 'Backup created successfully!'],
  ];
  for (const [what, server, selectedInstance, instances, message] of cases) {
    const shown = [];
    const state = application({ selectedInstance, instances });
    state.showAlert = (kind, text) => shown.push([kind, text]);
    state.showAlertAbout(server, 'success', 'Backup created successfully!');
    assert.deepEqual(shown, [['success', message]], what);
  }
});

// A page with Alpha selected whose requests wait until `release()`; the
// alerts it shows are in `shown`.
function serverSwitchPage(extra = {}) {
  const alpha = { id: 'a', name: 'Alpha', running: false };
  const bravo = { id: 'b', name: 'Bravo', running: false };
  const state = application({
    selectedInstance: alpha, instances: [alpha, bravo], instanceWork: {}, actionLoading: {}, activeTab: 'backups', ...extra,
  }, { confirm: () => true, setTimeout, clearTimeout });
  const shown = [];
  const waiting = [];
  state.showAlert = (kind, text) => shown.push([kind, text]);
  state.loadInstances = async () => {};
  state.loadBackups = async () => {};
  state.loadMods = async () => {};
  state.refreshSelectedInstance = async () => {};
  state.api = (path) => new Promise((resolve, reject) => waiting.push({ path, resolve, reject }));
  // Answers every request waiting, as `outcome` says (an Error is a refusal).
  const release = async (outcome) => {
    for (let turn = 0; turn < 5; turn += 1) {
      for (const request of waiting.splice(0)) {
        if (outcome instanceof Error) request.reject(outcome);
        else request.resolve(outcome);
      }
      await new Promise(setImmediate);
    }
  };
  return { state, shown, release, bravo };
}

test('a result that arrives while another server is shown names the server it is about', async () => {
  const refused = new Error('the panel said no');
  const cases = [
    ['backup', (s) => s.triggerBackup(), {}, ['success', 'Alpha: Backup created successfully!']],
    ['backup refused', (s) => s.triggerBackup(), refused, ['failure', 'Alpha: Backup failed: the panel said no']],
    ['restore', (s) => s.confirmRestore({ id: 'b1', timestamp: 1 }), {}, ['success', 'Alpha: Backup restored successfully!']],
    ['start refused', (s) => s.startInstance(), refused, ['failure', 'Alpha: Start failed: the panel said no']],
    ['stop refused', (s) => s.stopInstance(), refused, ['failure', 'Alpha: Stop failed: the panel said no']],
    ['modpack install', (s) => s.installModpack({ projectId: 'p' }), { message: 'Modpack installed.' }, ['success', 'Alpha: Modpack installed.']],
    ['crash fix', (s) => s.applyCrashFix({ actionType: 'none' }, true), { message: 'Removed the broken mod.' }, ['success', 'Alpha: Removed the broken mod.']],
    ['crash fix refused', (s) => s.applyCrashFix({ actionType: 'none' }, true), refused, ['failure', 'Alpha: The fix failed: the panel said no']],
  ];
  for (const [what, begin, outcome, alert] of cases) {
    const { state, shown, release, bravo } = serverSwitchPage({ searchType: 'modpack', searchProvider: 'modrinth', searchResults: [] });
    const work = begin(state);
    await new Promise(setImmediate);
    // The user opens Bravo while Alpha's work runs (leaving drops a fix's progress).
    state.selectedInstance = bravo;
    state.forgetCrashFix();
    await release(outcome);
    await work;
    assert.deepEqual(shown, [alert], what);
  }
});

test('Create Server shows the server it made', async () => {
  const alpha = { id: 'a', name: 'Alpha' };
  const made = { id: 'n', name: 'Newcomer' };
  const state = application({
    selectedInstance: alpha, instances: [alpha], showAddServerModal: true, importReport: null, activeTab: 'mods',
  });
  state.newServerForm = { ...state.initialNewServerForm(), name: 'Newcomer' };
  const sent = [];
  state.api = async (path, init = {}) => {
    sent.push([init.method || 'GET', path]);
    return path === '/api/instances' && init.method === 'POST' ? { ...made } : { instances: [alpha, made] };
  };
  const selected = [];
  state.selectInstance = (instance) => { selected.push(instance.id); state.selectedInstance = instance; };
  await state.createNewServer();
  assert.deepEqual(sent, [['POST', '/api/instances'], ['GET', '/api/instances']]);
  assert.deepEqual(selected, ['n']);
  assert.equal(state.showAddServerModal, false);
  assert.equal(state.newServerForm.name, '');
});

test('a player list the panel could not read shows its reason instead of showing as empty', async () => {
  const unreadable = 'Could not read whitelist.json: it holds more than 50000 entries';
  const replies = {
    whitelist: { players: [], error: unreadable }, ops: { players: [{ name: 'Op' }] }, bans: { players: [] }, history: { players: [] },
  };
  const state = application({ selectedInstance: { id: 'a' } });
  state.api = async (url) => replies[url.split('/').pop()];
  await state.loadPlayers();
  assert.deepEqual({ ...state.playerListErrors }, { whitelist: unreadable, ops: '', bans: '', history: '' });
  assert.deepEqual(state.opPlayers.map((player) => player.name), ['Op']);
  replies.whitelist = { players: [{ name: 'Back' }] };
  await state.loadPlayers();
  assert.equal(state.playerListErrors.whitelist, '', 'a list read again keeps its old reason');
});

test('a refresh while another folder of the server is on its way reads that folder, not the one still shown', async () => {
  const state = application({ selectedInstance: { id: 'a' }, fileManager: { instanceId: 'a', currentPath: 'late', files: [] } });
  const asked = [];
  const replies = [];
  state.api = (url) => new Promise((resolve) => {
    const folder = new URL(url, 'http://panel').searchParams.get('path');
    asked.push(folder);
    replies.push(() => resolve({ files: [{ name: `in ${folder || 'root'}` }], currentPath: folder }));
  });
  const toRoot = state.navigateBreadcrumb({ name: 'server', path: '' });
  const refresh = state.fetchFiles();
  assert.deepEqual(asked, ['', '']);
  replies.forEach((reply) => reply());
  await Promise.all([toRoot, refresh]);
  assert.equal(state.fileManager.currentPath, '');
  assert.equal(state.fileManager.files[0].name, 'in root');
  // Once no listing is on its way, a refresh reads the folder shown.
  state.fileManager.currentPath = 'late';
  const again = state.fetchFiles();
  assert.equal(asked.at(-1), 'late');
  replies.at(-1)();
  await again;
});

test('a change is sent once while its request is on its way, by what it is and the server it is about', async () => {
  const state = application({});
  const waiting = [];
  const send = (label) => () => new Promise((resolve) => waiting.push(() => resolve(label)));
  const first = state.sendOnce('save', 'a', send('first'));
  const again = state.sendOnce('save', 'a', send('again'));
  const other = state.sendOnce('save', 'b', send('the other server\'s'));
  const own = state.sendOnce('save', null, send('the panel\'s own'));
  assert.equal(waiting.length, 3, 'the same change went twice');
  assert.deepEqual([state.workOn('save', 'a'), state.workOn('save', 'b'), state.workOn('save'), state.workOn('load', 'a')], [true, true, true, false]);
  assert.equal(await again, undefined);
  waiting.forEach((answer) => answer());
  assert.deepEqual(await Promise.all([first, other, own]), ['first', 'the other server\'s', 'the panel\'s own']);
  assert.deepEqual([state.workOn('save', 'a'), state.workOn('save', 'b'), state.workOn('save')], [false, false, false]);
  // A refused change may be sent again at once.
  await assert.rejects(state.sendOnce('save', 'a', async () => { throw new Error('refused'); }), /refused/);
  assert.equal(state.workOn('save', 'a'), false);
  assert.equal(await state.sendOnce('save', 'a', async () => 'again, later'), 'again, later');
});

// A page whose every request (through `api`, and the sign-in's own fetch)
// is recorded and held until `release` answers them all.
function heldRequestsPage() {
  const alpha = { id: 'a', name: 'Alpha', running: false };
  const bravo = { id: 'b', name: 'Bravo', running: false };
  const sent = [];
  const held = [];
  const hold = (method, url, reply) => new Promise((resolve) => {
    sent.push([method, url]);
    held.push(() => resolve(reply));
  });
  const fetch = (url, init = {}) => hold(init.method || 'GET', url, {
    ok: true, status: 200, json: async () => ({ token: 't', username: 'admin' }), text: async () => '',
  });
  const state = application({
    selectedInstance: alpha, instances: [alpha, bravo], actionLoading: {}, activeTab: 'mods', modsRestartNeeded: {},
    fileManager: { instanceId: 'a', currentPath: '', files: [] }, fileConflict: {}, fileClipboard: null, importLogs: [],
  }, { confirm: () => true, setTimeout, clearTimeout, fetch });
  state.api = (url, init = {}) => hold(init.method || 'GET', url, { id: 'n' });
  state.showAlert = () => {};
  for (const name of ['loadInstances', 'loadMods', 'loadBackups', 'loadShaders', 'loadPlayers', 'loadBranding', 'fetchFiles',
    'refreshSelectedInstance', 'loadServerProperties', 'loadAuthMe', 'afterSignIn', 'dropSelection', '$nextTick']) {
    state[name] = async () => {};
  }
  const release = async () => {
    for (let turn = 0; turn < 10; turn += 1) {
      for (const answer of held.splice(0)) answer();
      await new Promise(setImmediate);
    }
  };
  return { state, changes: () => sent.filter(([method]) => method !== 'GET'), release };
}

test('every button that sends a change sends it once when clicked twice', async () => {
  const files = '/api/instances/a/files';
  const cases = [
    ['Log In', (s) => { s.loginForm = { username: 'admin', password: 'p', totpCode: '' }; s.currentUser = {}; }, (s) => s.login(),
      [['POST', '/api/auth/login']]],
    ['Save Profile', (s) => { s.currentUser = { username: 'admin' }; s.profileForm = { username: 'admin', currentPassword: 'a', newPassword: 'b' }; },
      (s) => s.saveProfile(), [['POST', '/api/auth/profile']]],
    ['Create Server', (s) => { s.newServerForm = { ...s.initialNewServerForm(), name: 'Echo' }; }, (s) => s.createNewServer(),
      [['POST', '/api/instances']]],
    ['Clone Instance', (s) => { s.cloneServerForm = { sourceInstanceId: 'a', name: 'Alpha (Copy)', loaderType: 'vanilla', loaderVersion: '', copyWorld: true, copyMods: true }; },
      (s) => s.executeCloneServer(), [['POST', '/api/instances/a/clone']]],
    ['Assemble & Create', (s) => { s.importReport = { importId: 'i1', serverJarFound: true, mods: [] }; s.importForm = { ...s.initialImportForm(), name: 'Imp' }; },
      (s) => s.commitServerImport(), [['POST', '/api/instances/import/commit']]],
    ['Install Modpack', (s) => { s.selectedModpackVersions = {}; }, (s) => s.installModpackAsNewServer({ projectId: 'p', title: 'Pack', versionOptions: [] }),
      [['POST', '/api/instances'], ['POST', '/api/instances/n/modpacks/install']]],
    ['Start Server', () => {}, (s) => s.startInstance(), [['POST', '/api/instances/a/start']]],
    ['Stop Server', () => {}, (s) => s.stopInstance(), [['POST', '/api/instances/a/stop']]],
    ['Restart', () => {}, (s) => s.restartInstance(), [['POST', '/api/instances/a/restart']]],
    ['Accept & Start', (s) => { s.eulaInstance = s.selectedInstance; s.showEulaModal = true; }, (s) => s.acceptAndStart(),
      [['POST', '/api/instances/a/eula'], ['POST', '/api/instances/a/start']]],
    ['Delete Forever', (s) => { s.showDeleteModal = true; }, (s) => s.confirmDeleteInstance(), [['DELETE', '/api/instances/a']]],
    ['Save Changes & Sync Mods', (s) => { s.fillSettingsForm({ name: 'Alpha', minecraftVersion: '1.21.4' }); s.settingsErrors = {}; },
      (s) => s.saveInstanceSettings(), [['PATCH', '/api/instances/a']]],
    ['Save Server Properties', (s) => { s.serverProps = { motd: 'Hi' }; s.savedServerProps = {}; }, (s) => s.saveServerProperties(),
      [['POST', '/api/instances/a/server-properties']]],
    ['the whitelist switch', (s) => { s.whitelistEnabled = false; }, (s) => s.toggleWhitelist(), [['POST', '/api/instances/a/server-properties']]],
    ['Remove (whitelist)', () => {}, (s) => s.removeWhitelist('Steve'), [['DELETE', '/api/instances/a/players/whitelist/Steve']]],
    ['Deop', () => {}, (s) => s.removeOp('Alex'), [['DELETE', '/api/instances/a/players/ops/Alex']]],
    ['Unban', () => {}, (s) => s.removeBan('Griefer'), [['DELETE', '/api/instances/a/players/bans/Griefer']]],
    ['Backup Now', () => {}, (s) => s.triggerBackup(), [['POST', '/api/instances/a/backups']]],
    ['Save Schedule', (s) => { s.backupForm = { frequency: 'daily', time: '02:00', retention: 10 }; }, (s) => s.saveBackupSchedule(),
      [['PATCH', '/api/instances/a']]],
    ['Save Retention', (s) => { s.backupForm = { frequency: 'off', time: '02:00', retention: 5 }; s.backupsList = []; }, (s) => s.saveRetention(),
      [['POST', '/api/instances/a/backups/retention']]],
    ['Restore', () => {}, (s) => s.confirmRestore({ id: 'b1', timestamp: 1 }), [['POST', '/api/instances/a/backups/b1/restore']]],
    ['Install (mod)', (s) => { Object.assign(s, { searchProvider: 'modrinth', searchType: 'mod', searchResults: [] }); },
      (s) => s.installMod({ projectId: 'p', selectedVersionId: 'v' }), [['POST', '/api/instances/a/mods/install']]],
    ['a mod\'s switch', () => {}, (s) => s.toggleModEnabled({ filename: 'a.jar', enabled: true }), [['POST', '/api/instances/a/mods/disable']]],
    ['a mod\'s side', (s) => { s.installedMods = [{ filename: 'a.jar', side: 'both' }]; }, (s) => s.setModSide({ filename: 'a.jar' }, 'client'),
      [['PATCH', '/api/instances/a/mods/a.jar/side']]],
    ['Delete (mod)', () => {}, (s) => s.deleteMod({ filename: 'a.jar' }), [['DELETE', '/api/instances/a/mods/a.jar']]],
    ['Disable (ticked mods)', (s) => { s.selectedMods = { 'a.jar': true }; }, (s) => s.bulkDisableMods(), [['POST', '/api/instances/a/mods/disable']]],
    ['Delete (ticked mods)', (s) => { s.selectedMods = { 'a.jar': true }; }, (s) => s.bulkDeleteMods(), [['POST', '/api/instances/a/mods/bulk-delete']]],
    ['Install (shader)', (s) => { Object.assign(s, { shaderSearchProvider: 'modrinth', shaderSearchResults: [] }); },
      (s) => s.installPack({ projectId: 's' }, 'shaderpack'), [['POST', '/api/instances/a/shaderpacks/install']]],
    ['Delete (shader)', () => {}, (s) => s.deletePack({ filename: 's.zip' }, 'shaderpack'), [['DELETE', '/api/instances/a/shaderpacks/s.zip']]],
    ['Delete (ticked packs)', (s) => { s.selectedResourcePacks = { 'r.zip': true }; }, (s) => s.bulkDeleteResourcePacks(),
      [['DELETE', '/api/instances/a/resourcepacks/r.zip']]],
    ['Enforce on Server', (s) => { s.serverResourcePacks = []; }, (s) => s.toggleServerResourcePack({ filename: 'r.zip' }),
      [['POST', '/api/instances/a/resourcepacks/server-pack']]],
    ['Remove (icon)', () => {}, (s) => s.removeIcon(), [['DELETE', '/api/instances/a/branding/icon']]],
    ['Apply Fix', () => {}, (s) => s.applyCrashFix({ actionType: 'installMissingMod', payload: {} }, true), [['POST', '/api/instances/a/crash-fix']]],
    ['Enable on Boot', (s) => { s.windowsAutostartEnabled = false; }, (s) => s.toggleWindowsAutostart(), [['POST', '/api/system/autostart']]],
    ['Create (file)', (s) => { s.createFileModal = { open: true, isDir: false, name: 'new.txt', error: '', loading: false }; }, (s) => s.createItem(),
      [['POST', `${files}/create`]]],
    ['Delete (file)', () => {}, (s) => s.deleteFile({ name: 'x.txt', path: 'x.txt' }), [['POST', `${files}/delete`]]],
    ['Paste', (s) => { s.fileClipboard = { path: 'x.txt', name: 'x.txt', isCut: true, isDir: false, instanceId: 'a' }; s.fileManager.currentPath = 'sub'; },
      (s) => s.pasteFile(), [['POST', `${files}/move`]]],
    ['Rename', (s) => { s.renameModal = { open: true, file: { name: 'a.txt', path: 'a.txt' }, newName: 'b.txt', error: '', loading: false }; },
      (s) => s.submitRename(), [['POST', `${files}/move`]]],
    ['+ Sync to BOM', () => {}, (s) => s.toggleBomSync({ path: 'config/x.json' }), [['POST', `${files}/sync-toggle`]]],
    ['+ Sync to Clients', (s) => { s.editorModal = { instanceId: 'a', instanceName: 'Alpha', path: 'config/x.json' }; }, (s) => s.toggleEditorBomSync(),
      [['POST', `${files}/sync-toggle`]]],
  ];
  for (const [button, setup, click, expected] of cases) {
    const { state, changes, release } = heldRequestsPage();
    setup(state);
    const clicks = [click(state), click(state)];
    await release();
    await Promise.all(clicks);
    assert.deepEqual(changes(), expected, button);
    assert.deepEqual({ ...state.instanceWork }, {}, `${button}: still shown as on its way`);
  }
});

// A page where Alpha is selected and a new server is being made: its
// request waits for `release`, which lists the server made under `name`.
function madeServerPage() {
  const alpha = { id: 'a', name: 'Alpha', minecraftVersion: '1.21.4', modLoader: { type: 'vanilla' } };
  const bravo = { id: 'b', name: 'Bravo', minecraftVersion: '1.21.4' };
  const state = application({
    selectedInstance: alpha, instances: [alpha, bravo], activeTab: 'mods', actionLoading: {}, searchSeq: 0,
    fileManager: { instanceId: 'a', currentPath: '', files: [] }, fileContextMenu: { open: false }, renameModal: { open: false },
    createFileModal: { open: false }, fileConflict: { open: false }, editorModal: { open: false }, importLogs: [], selectedModpackVersions: {},
  });
  state.$nextTick = () => {};
  for (const name of ['loadServerProperties', 'loadMods', 'loadShaders', 'callIfPresent']) state[name] = () => {};
  const alerts = [];
  state.showAlert = (kind, text) => alerts.push([kind, text]);
  const page = { state, alerts, alpha, bravo, sent: [] };
  let made = null;
  state.api = (path, init = {}) => {
    page.sent.push(`${init.method || 'GET'} ${path}`);
    if (init.method === 'POST' && ['/api/instances', '/api/instances/a/clone', '/api/instances/import/commit'].includes(path) && !page.answer) {
      return new Promise((resolve, reject) => { page.answer = (outcome) => (outcome instanceof Error ? reject(outcome) : resolve(outcome)); });
    }
    return Promise.resolve(path === '/api/instances' && !init.method ? { instances: [alpha, bravo, ...(made ? [made] : [])] } : {});
  };
  page.release = async (name, outcome = { id: 'n' }) => {
    made = outcome instanceof Error ? null : { id: 'n', name };
    page.answer(outcome);
    for (let turn = 0; turn < 5; turn += 1) await new Promise(setImmediate);
  };
  return page;
}

test('a server made after the user turned to something else leaves the screen as it is, and is announced by name', async () => {
  const askers = [
    ['Create Server', 'Echo', (s) => { s.showAddServerModal = true; s.newServerForm = { ...s.initialNewServerForm(), name: 'Echo' }; },
      (s) => s.createNewServer(), (s) => s.showAddServerModal, (s) => s.closeAddServerModal(), ''],
    ['Clone Instance', 'Alpha (Copy)', (s) => {
      s.showAddServerModal = true;
      s.cloneServerForm = { sourceInstanceId: 'a', name: 'Alpha (Copy)', loaderType: 'vanilla', loaderVersion: '', copyWorld: true, copyMods: true };
    }, (s) => s.executeCloneServer(), (s) => s.showAddServerModal, (s) => s.closeAddServerModal(), ''],
    ['Create Dravik Server', 'Imported', (s) => {
      s.showImportServerModal = true;
      s.importReport = { importId: 'i1', serverJarFound: true, mods: [] };
      s.importForm = { ...s.initialImportForm(), name: 'Imported' };
    }, (s) => s.commitServerImport(), (s) => s.showImportServerModal, (s) => s.cancelServerImport(), ''],
    ['Install Modpack', 'Pack', (s) => { s.showAddServerModal = true; }, (s) => s.installModpackAsNewServer({ projectId: 'p', title: 'Pack', versionOptions: [] }),
      (s) => s.showAddServerModal, (s) => s.closeAddServerModal(), 'Server "Pack" created and modpack installed successfully!'],
  ];
  for (const [button, name, setup, ask, dialogOpen, closeDialog, done] of askers) {
    const told = [['success', `${done || `Server "${name}" is ready.`} Select it in the server list to open it.`]];
    const turns = [
      // The user waits: the dialog closes on the new server.
      ['waits', () => {}, 'n', 'Alpha', done ? [['success', done]] : []],
      ['closes the dialog, selects Bravo and types in its settings', (page) => {
        closeDialog(page.state);
        page.state.selectInstance(page.bravo);
        page.state.settingsForm.name = 'typed';
      }, 'b', 'typed', told],
      ['closes the dialog', (page) => closeDialog(page.state), 'a', 'Alpha', told],
    ];
    for (const [turn, meanwhile, selected, typed, alerts] of turns) {
      const page = madeServerPage();
      const { state } = page;
      state.fillSettingsForm(state.selectedInstance);
      setup(state);
      const asked = ask(state);
      meanwhile(page);
      await page.release(name);
      await asked;
      const what = `${button}, the user ${turn}`;
      assert.equal(state.selectedInstance.id, selected, what);
      assert.equal(state.settingsForm.name, selected === 'n' ? name : typed, what);
      assert.deepEqual(page.alerts, alerts, what);
      assert.equal(dialogOpen(state), false, what);
      assert.ok(state.instances.some((instance) => instance.id === 'n'), `${what}: not listed`);
    }
  }
});

test('a create form typed in while the last one was made stays; one left as sent is emptied', async () => {
  for (const [typed, kept] of [[null, ''], ['Foxtrot', 'Foxtrot']]) {
    const page = madeServerPage();
    const { state } = page;
    state.showAddServerModal = true;
    state.newServerForm = { ...state.initialNewServerForm(), name: 'Echo' };
    const asked = state.createNewServer();
    if (typed) state.newServerForm.name = typed;
    await page.release('Echo');
    await asked;
    assert.equal(state.newServerForm.name, kept, String(typed));
  }
});

test('a staged archive being committed is not discarded by closing its dialog; a failed commit left behind is', async () => {
  const page = madeServerPage();
  const { state } = page;
  Object.assign(state, { showAddServerModal: true, addServerTab: 'import', importReport: { importId: 'i1', serverJarFound: true, mods: [] } });
  state.importForm = { ...state.initialImportForm(), name: 'Imported' };
  const asked = state.commitServerImport();
  state.closeAddServerModal();
  assert.deepEqual(page.sent, ['POST /api/instances/import/commit']);
  await page.release('Imported', new Error('disk full'));
  await asked;
  assert.deepEqual(page.sent, ['POST /api/instances/import/commit', 'DELETE /api/instances/import/i1']);
  assert.deepEqual(page.alerts, [['failure', 'Import commit failed: disk full']]);
  assert.equal(state.importReport, null);
  assert.equal(state.importUploading, false);
});

test('a profile change signs the page out only when the panel ended its session, and the page keeps the name the panel keeps', async () => {
  const stays = 'The user name stays admin: names that differ only in letter case are the same name.';
  // The user's name, the name asked for, the new password, the panel's
  // reply, whether the page signs out, the name it shows after, and what it says.
  const cases = [
    ['admin', 'operator', '', { username: 'operator' }, true, 'admin', 'Profile updated. Sign in again as operator.'],
    ['admin', ' admin ', '', { username: 'admin' }, false, 'admin', 'Profile updated successfully!'],
    ['admin', '', '', { username: 'admin' }, false, 'admin', 'Profile updated successfully!'],
    ['admin', 'operator', 'new password', { token: 'new', username: 'operator' }, false, 'operator', 'Profile updated successfully!'],
    ['admin', ' ops ', 'new password', { token: 'new', username: 'ops' }, false, 'ops', 'Profile updated successfully!'],
    // The panel kept the name: it differs in letter case alone.
    ['admin', 'ADMIN', '', { username: 'admin' }, false, 'admin', `Nothing changed. ${stays}`],
    ['admin', ' Admin ', 'new password', { token: 'new', username: 'admin' }, false, 'admin', `Profile updated successfully! ${stays}`],
    // The panel renamed the account, whatever the page would fold the names to.
    ['\u00c9mile', '\u00e9mile', '', { username: '\u00e9mile' }, true, '\u00c9mile', 'Profile updated. Sign in again as \u00e9mile.'],
  ];
  for (const [current, asked, newPassword, reply, signedOut, shown, said] of cases) {
    const app = application({
      authenticated: true, jwtToken: 'old', currentUser: { username: current }, loginForm: { username: current, password: '', totpCode: '' },
      profileForm: { username: asked, currentPassword: 'secret', newPassword }, $refs: {}, $nextTick: (then) => then(),
    }, { clearTimeout, fetch: () => assert.fail('a sign-out is sent') });
    const alerts = [];
    app.showAlert = (kind, text) => alerts.push(text);
    app.api = async () => reply;
    await app.saveProfile();
    assert.deepEqual([!app.authenticated, alerts, app.currentUser.username], [signedOut, [said], shown], JSON.stringify(asked));
    if (signedOut) assert.equal(app.loginForm.username, reply.username);
    else assert.equal(app.profileForm.username, shown, JSON.stringify(asked));
  }
});
