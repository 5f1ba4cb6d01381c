// The console's crash panel without a browser: markers, the banner's
// condition, the questions before a fix and the fix request itself.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { application } = require('./support/client_scripts');

const CRASH = { isCrash: true, category: 'missingDependency', title: 'Missing', primaryAction: { actionType: 'acceptEula' } };

function panel(state = {}) {
  const app = application({
    consoleLines: [], $nextTick: () => {}, selectedInstance: { id: 'a', running: false }, crashAnalysis: null,
    crashAnalysisInstanceId: null, crashMarkerPending: false, crashFixSuccess: '', crashFixError: '', ...state,
  });
  app.sent = [];
  return app;
}

test('crash markers in console lines ask for the analysis; other lines do not', () => {
  const lines = [
    ['[12:00:00] [Server thread/INFO]: Done (1.2s)!', false],
    ['[wrapper] Minecraft server exited unexpectedly with code 1', true],
    ['[wrapper] Minecraft server container exited', true],
    ['[wrapper] Minecraft server stopped', false],
    ['---- Minecraft Crash Report ----', true],
    ['net.fabricmc.loader.impl.discovery.ModResolutionException: x', true],
    ['net.neoforged.fml.ModLoadingIssue: y', true],
    ['MissingMandatoryDependenciesException', true],
    ['modresolutionexception in lower case', false],
  ];
  for (const [line, asks] of lines) {
    const app = panel();
    let asked = 0;
    app.fetchCrashAnalysis = () => { asked += 1; };
    app.receiveConsoleLine(line);
    assert.equal(asked, asks ? 1 : 0, line);
    assert.equal(app.crashMarkerPending, asks, line);
    assert.deepEqual(Array.from(app.consoleLines), [line]);
  }
});

test('the banner shows a crash of the selected, stopped instance only', () => {
  const cases = [
    ['crash of the stopped instance', { crashAnalysis: CRASH, crashAnalysisInstanceId: 'a' }, true],
    ['no analysis', { crashAnalysisInstanceId: 'a' }, false],
    ['no crash', { crashAnalysis: { ...CRASH, isCrash: false }, crashAnalysisInstanceId: 'a' }, false],
    ['running again', { crashAnalysis: CRASH, crashAnalysisInstanceId: 'a', selectedInstance: { id: 'a', running: true } }, false],
    ['another instance\'s analysis', { crashAnalysis: CRASH, crashAnalysisInstanceId: 'b' }, false],
    ['nothing selected', { crashAnalysis: CRASH, crashAnalysisInstanceId: 'a', selectedInstance: null }, false],
  ];
  for (const [name, state, shown] of cases) assert.equal(panel(state).crashBannerVisible(), shown, name);
});

test('the analysis is kept with its instance; a failure keeps the previous one', async () => {
  const app = panel();
  app.api = async (url) => { app.sent.push(url); return CRASH; };
  await app.fetchCrashAnalysis();
  assert.deepEqual(app.sent, ['/api/instances/a/crash-analysis']);
  assert.equal(app.crashAnalysis, CRASH);
  assert.equal(app.crashAnalysisInstanceId, 'a');
  assert.equal(app.crashAnalysisLoading, false);
  app.api = async () => { throw new Error('down'); };
  app.selectedInstance = { id: 'b', running: false };
  await app.fetchCrashAnalysis();
  assert.equal(app.crashAnalysis, CRASH);
  assert.equal(app.crashAnalysisInstanceId, 'a');
  assert.equal(app.crashAnalysisLoading, false);
});

test('a marker seen while the server still ran asks again once it stopped', () => {
  const cases = [[true, false, 1], [true, true, 0], [false, false, 0]];
  for (const [pending, running, asks] of cases) {
    const app = panel({ crashMarkerPending: pending });
    let asked = 0;
    app.fetchCrashAnalysis = () => { asked += 1; };
    app.onSelectedRunningChanged(running);
    assert.equal(asked, asks, `pending ${pending}, running ${running}`);
  }
});

test('fixes that delete, disable, reset or accept the EULA ask first; the others do not', () => {
  const actions = [
    [{ actionType: 'removeDuplicateMod', payload: { file_name: 'a-1.jar', keep_file_name: 'a-2.jar' } }, /a-1\.jar.*a-2\.jar/],
    [{ actionType: 'updateMod', payload: { old_file_name: 'old.jar', new_file_name: 'new.jar' } }, /old\.jar.*new\.jar/],
    [{ actionType: 'disableMod', payload: { file_name: 'x.jar', mod_name: 'X' } }, /Disable the mod 'X' \(x\.jar\)/],
    [{ actionType: 'resetConfigFile', payload: { file_path: 'config/x.json', backup_path: 'config/x.json.bak' } }, /config\/x\.json/],
    [{ actionType: 'acceptEula' }, /EULA/],
    [{ actionType: 'installMissingMod', payload: {} }, null],
    [{ actionType: 'adjustMemory', payload: { current_gb: 4, recommended_gb: 6 } }, null],
    [{ actionType: 'changeJavaVersion', payload: { required_major: 21 } }, null],
    [{ actionType: 'openHelpUrl', payload: { title: 't', url: 'https://x' } }, null],
  ];
  const app = panel();
  for (const [action, question] of actions) {
    const text = app.crashFixConfirmText(action);
    if (question) assert.match(text, question, action.actionType);
    else assert.equal(text, '', action.actionType);
  }
});

test('a fix is sent unchanged with automatic restart unless the question is declined', async () => {
  const action = { actionType: 'disableMod', payload: { file_name: 'x.jar', mod_name: 'X' } };
  const cases = [
    ['declined', false, null, 0, '', ''],
    ['applied', true, { message: 'Disabled mod \'X\'.', restarted: true, success: true }, 1, 'Disabled mod \'X\'.', ''],
    ['refused by the panel', true, new Error('Failed to disable mod file: denied'), 1, '', 'Failed to disable mod file: denied'],
  ];
  for (const [name, accept, reply, requests, success, error] of cases) {
    const app = panel({ crashFixSuccess: 'old', crashFixError: 'old' });
    app.confirmCrashFix = () => accept;
    app.api = async (url, init) => {
      app.sent.push([url, init.method, init.body]);
      if (reply instanceof Error) throw reply;
      return reply;
    };
    await app.applyCrashFix(action, true);
    assert.equal(app.sent.length, requests, name);
    if (requests) {
      // Objects made in the scripts' own context compare by their JSON.
      assert.deepEqual(JSON.parse(JSON.stringify(app.sent[0])), ['/api/instances/a/crash-fix', 'POST', { action, autoRestart: true }], name);
      assert.equal(app.sent[0][2].action, action, `${name}: the action itself is sent`);
      assert.equal(app.crashFixSuccess, success, name);
      assert.equal(app.crashFixError, error, name);
      assert.equal(app.crashFixApplying, false, name);
    }
  }
});

test('the tag names the crash kind in words, an unknown kind as it came', () => {
  const app = panel();
  const cases = [['missingDependency', 'Missing Dependency'], ['outOfMemory', 'Out of Memory'],
    ['clientOnlyModOnServer', 'Client-Only Mod'], ['somethingNew', 'somethingNew'], [undefined, '']];
  for (const [category, label] of cases) assert.equal(app.crashCategoryLabel(category), label, String(category));
});

test('a fix that succeeded is not offered again until a new crash is analysed', async () => {
  const action = { actionType: 'installMissingMod', payload: {} };
  const app = panel({ crashAnalysis: CRASH, crashAnalysisInstanceId: 'a' });
  app.api = async () => ({ message: 'Installed.', restarted: true, success: true });
  assert.equal(app.crashFixDisabled(), false);
  await app.applyCrashFix(action, true);
  assert.deepEqual([app.crashFixSuccess, app.crashFixDisabled()], ['Installed.', true]);
  // The server running again: no crash, the outcome stays.
  app.api = async () => ({ isCrash: false, category: 'unknown' });
  await app.fetchCrashAnalysis();
  assert.deepEqual([app.crashFixSuccess, app.crashFixDisabled()], ['Installed.', true]);
  // A new crash: its fix is offered.
  app.api = async () => ({ ...CRASH });
  await app.fetchCrashAnalysis();
  assert.deepEqual([app.crashFixSuccess, app.crashFixDisabled()], ['', false]);
  // A refused fix may be tried again.
  app.api = async () => { throw new Error('Failed to install mod into BOM: full'); };
  await app.applyCrashFix(action, true);
  assert.deepEqual([app.crashFixError, app.crashFixDisabled()], ['Failed to install mod into BOM: full', false]);
});
