import test from 'node:test';
import assert from 'node:assert/strict';
import { controlStates, startTooltip, chooseStep, bannerText, keptDismissal, storeFromProgress } from '../src/lib/controls.js';
import { agentMarkState } from '../src/lib/agent.js';

const ready = { ready: true, queued: 0, manual_pending: 0, auto_sync_running: false, is_seeding: false };
const base = {
  progress: ready,
  configBusy: false,
  typedKey: '',
  keyHeld: true,
  destinationBusy: false,
  folder: '/data/run',
  stopping: false,
};

test('which controls can be pressed', () => {
  const cases = [
    ['all clear', {}, { configValidate: true, destinationValidate: true, browse: true, start: true, stop: false, keepSyncing: true }],
    ['blank key typed, none held', { typedKey: ' \t\n', keyHeld: false }, { configValidate: false }],
    ['key typed, none held', { typedKey: 'k', keyHeld: false }, { configValidate: true }],
    ['configuration busy', { configBusy: true }, { configValidate: false }],
    ['destination busy', { destinationBusy: true }, { destinationValidate: false }],
    ['no progress yet', { progress: null }, { start: false, browse: true, stop: false }],
    ['not ready', { progress: { ...ready, ready: false } }, { start: false }],
    ['no folder', { folder: '' }, { start: false }],
    ['files pending', { progress: { ...ready, manual_pending: 1 } }, { start: false, browse: true }],
    ['files queued', { progress: { ...ready, queued: 1 } }, { start: false }],
    ['automatic sync', { progress: { ...ready, auto_sync_running: true } }, { start: false, browse: false, stop: true }],
    ['seeding', { progress: { ...ready, is_seeding: true } }, { start: false, browse: false, stop: true }],
    ['stopping', { stopping: true }, { keepSyncing: false }],
  ];
  for (const [name, change, expected] of cases) {
    const states = controlStates({ ...base, ...change });
    for (const [control, enabled] of Object.entries(expected)) assert.equal(states[control], enabled, `${name}: ${control}`);
  }
});

test('the start button explains why it waits', () => {
  const hint = 'Select a folder and choose whether to include existing files on first sync.';
  assert.equal(startTooltip(null), hint);
  assert.equal(startTooltip(ready), hint);
  assert.equal(startTooltip({ ...ready, queued: 1 }), '1 file still uploading. Wait before starting Auto Sync.');
  assert.equal(startTooltip({ ...ready, queued: 1, manual_pending: 2 }), '3 files still uploading. Wait before starting Auto Sync.');
  assert.equal(
    startTooltip({ ...ready, queued: 5, is_seeding: true }),
    'Seeding existing files – please wait for auto-sync to activate.',
  );
});

test('choosing a step header', () => {
  const enabled = [true, true, false];
  assert.deepEqual(chooseStep(0, 1, { enabled, syncActive: false }), { open: 1, askStop: false });
  assert.deepEqual(chooseStep(0, 2, { enabled, syncActive: false }), { open: 0, askStop: false }, 'disabled');
  assert.deepEqual(chooseStep(0, 0, { enabled, syncActive: false }), { open: 0, askStop: false }, 'open stays open');
  const all = [true, true, true];
  assert.deepEqual(chooseStep(2, 1, { enabled: all, syncActive: true }), { open: 2, askStop: true });
  assert.deepEqual(chooseStep(2, 0, { enabled: all, syncActive: true }), { open: 0, askStop: false });
});

test('the banner stays dismissed until its error clears or changes', () => {
  let dismissed = null;
  assert.equal(bannerText('quota', dismissed), 'quota');
  dismissed = 'quota';
  assert.equal(bannerText('quota', dismissed), null);
  assert.equal(bannerText('certificate', dismissed), 'certificate', 'a different error shows at once');
  dismissed = keptDismissal('quota', dismissed);
  assert.equal(dismissed, 'quota');
  dismissed = keptDismissal(null, dismissed);
  assert.equal(dismissed, null);
  assert.equal(bannerText('quota', dismissed), 'quota', 'a returning error shows again');
  assert.equal(bannerText(null, null), null);
});

test('a progress answer fills the page store', () => {
  const answer = {
    ...ready,
    manual_pending: 2,
    engine_error: 'E',
    current_file: 'raw/a.csv',
    upload_rate_bps: 1200,
    upload_rate_unavailable: false,
    files_done: 1,
    files_total: 3,
  };
  assert.deepEqual(storeFromProgress(answer), {
    syncActive: false,
    engineError: 'E',
    currentFile: 'raw/a.csv',
    uploadRateBps: 1200,
    uploadRateUnavailable: false,
    uploadFilesDone: 1,
    uploadFilesTotal: 3,
    uploadActive: true,
  });
  const seeding = storeFromProgress({ ...ready, is_seeding: true, engine_error: null, current_file: null, upload_rate_bps: null, files_done: 0, files_total: 0 });
  assert.equal(seeding.syncActive, true);
  assert.equal(seeding.uploadActive, true);
  assert.equal(storeFromProgress(ready).uploadActive, false);
});

test('the MCP mark follows the agent snapshot', () => {
  const on = { enabled: true, needs_attention: false, sign_in_expired: false, call_in_flight: false };
  const cases = [
    [null, 'off'],
    [{ ...on, enabled: false, needs_attention: true, call_in_flight: true }, 'off'],
    [on, 'idle'],
    [{ ...on, call_in_flight: true }, 'working'],
    [{ ...on, call_in_flight: true, needs_attention: true }, 'attention'],
    [{ ...on, sign_in_expired: true }, 'attention'],
  ];
  for (const [snapshot, state] of cases) assert.equal(agentMarkState(snapshot), state, JSON.stringify(snapshot));
});
