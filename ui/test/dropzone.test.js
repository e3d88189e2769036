import test from 'node:test';
import assert from 'node:assert/strict';
import {
  dropZoneView,
  hitTest,
  dragStep,
  INITIAL_DRAG,
  dropAccepted,
  zoneHighlighted,
  createUploadTracker,
} from '../src/lib/dropzone.js';
import { fakeTimers } from './fake_timers.js';

const ready = {
  ready: true,
  ready_note: null,
  queued: 0,
  manual_pending: 0,
  auto_sync_running: false,
  is_seeding: false,
  seed_total: 0,
  seed_queued: 0,
};

test('the drop zone shows the first state that applies', () => {
  const base = { hovering: false, hoveredNames: [], complete: false };
  const cases = [
    ['no progress yet', { progress: null }, { state: 'not-ready', note: 'Preparing upload service…', notConnected: false }],
    [
      'not ready with a note',
      { progress: { ...ready, ready: false, ready_note: 'Connecting to Korvane Quarn…' }, hovering: true, complete: true },
      { state: 'not-ready', note: 'Connecting to Korvane Quarn…', notConnected: false },
    ],
    [
      'engine never connected',
      { progress: { ...ready, ready: false, ready_note: 'The upload engine has not connected to Korvane Quarn. Check…' } },
      { state: 'not-ready', note: 'The upload engine has not connected to Korvane Quarn. Check…', notConnected: true },
    ],
    [
      'seeding wins over automatic sync and hovering',
      { progress: { ...ready, is_seeding: true, auto_sync_running: true, seed_total: 4, seed_queued: 1 }, hovering: true },
      { state: 'seeding', done: 3, total: 4, percent: 75 },
    ],
    ['automatic sync', { progress: { ...ready, auto_sync_running: true, queued: 5 }, hovering: true }, { state: 'auto-sync' }],
    [
      'hovering lists three names and counts the others',
      { progress: { ...ready, queued: 2 }, hovering: true, hoveredNames: ['a', 'b', 'c', 'd'], complete: true },
      { state: 'hovering', names: ['a', 'b', 'c'], more: 1 },
    ],
    ['hovering without names', { progress: ready, hovering: true }, { state: 'hovering', names: [], more: 0 }],
    ['complete', { progress: { ...ready, queued: 1 }, complete: true }, { state: 'complete' }],
    ['one file queued', { progress: { ...ready, queued: 1 } }, { state: 'queue', text: '1 file in upload queue' }],
    ['queued plus pending', { progress: { ...ready, queued: 2, manual_pending: 3 } }, { state: 'queue', text: '5 files in upload queue' }],
    ['idle', { progress: ready }, { state: 'idle' }],
  ];
  for (const [name, input, expected] of cases) {
    assert.deepEqual(dropZoneView({ ...base, ...input }), expected, name);
  }
});

test('hit test divides by the pixel ratio and includes the edges', () => {
  const rect = { left: 10, top: 20, right: 110, bottom: 70, width: 100 };
  const cases = [
    [{ x: 10, y: 20 }, 1, true],
    [{ x: 110, y: 70 }, 1, true],
    [{ x: 111, y: 70 }, 1, false],
    [{ x: 220, y: 140 }, 2, true],
    [{ x: 222, y: 140 }, 2, false],
    [{ x: 50, y: 50 }, undefined, true],
    [{ x: 50, y: 50 }, 0, true],
    [{ x: 9, y: 50 }, NaN, false],
  ];
  for (const [pos, ratio, inside] of cases) assert.equal(hitTest(rect, pos, ratio), inside, JSON.stringify([pos, ratio]));
  assert.equal(hitTest({ left: 0, top: 0, right: 0, bottom: 0, width: 0 }, { x: 0, y: 0 }, 1), false, 'a zone with no width holds nothing');
});

test('drag events set hovering and take names only on enter', () => {
  let drag = dragStep(INITIAL_DRAG, { type: 'enter', paths: ['/a/x.csv', 'C:\\b\\y.tif'] }, true);
  assert.deepEqual(drag, { hovering: true, names: ['x.csv', 'y.tif'] });
  drag = dragStep(drag, { type: 'over' }, true);
  assert.deepEqual(drag, { hovering: true, names: ['x.csv', 'y.tif'] });
  drag = dragStep(drag, { type: 'over' }, false);
  assert.deepEqual(drag, { hovering: false, names: [] });
  drag = dragStep(drag, { type: 'over' }, true);
  assert.deepEqual(drag, { hovering: true, names: [] }, 'moving back in brings no names');
  drag = dragStep(drag, { type: 'drop', paths: ['/a'] }, true);
  assert.deepEqual(drag, INITIAL_DRAG);

  // Entering outside and moving on: highlight without names.
  drag = dragStep(INITIAL_DRAG, { type: 'enter', paths: ['/a/x'] }, false);
  assert.deepEqual(drag, { hovering: false, names: [] });
  drag = dragStep(drag, { type: 'over' }, true);
  assert.deepEqual(drag, { hovering: true, names: [] });
  assert.deepEqual(dragStep(drag, { type: 'leave' }, true), INITIAL_DRAG);
});

test('drops are taken only while the engine is ready and no sync runs', () => {
  assert.equal(dropAccepted(['/x'], ready), true);
  assert.equal(dropAccepted(['/x'], { ...ready, queued: 4, manual_pending: 2 }), true, 'pending files do not block');
  assert.equal(dropAccepted([], ready), false);
  assert.equal(dropAccepted(['/x'], null), false);
  assert.equal(dropAccepted(['/x'], { ...ready, ready: false }), false);
  assert.equal(dropAccepted(['/x'], { ...ready, auto_sync_running: true }), false);
  assert.equal(dropAccepted(['/x'], { ...ready, is_seeding: true }), false);

  assert.equal(zoneHighlighted(true, ready), true);
  assert.equal(zoneHighlighted(false, ready), false);
  assert.equal(zoneHighlighted(true, null), false);
  assert.equal(zoneHighlighted(true, { ...ready, ready: false }), false);
  assert.equal(zoneHighlighted(true, { ...ready, is_seeding: true }), false);
});

test('upload complete holds for 3000 ms, then the count returns to 0', () => {
  const timers = fakeTimers();
  let changes = 0;
  const tracker = createUploadTracker({ timers, onChange: () => changes++ });
  tracker.progress(ready);
  assert.equal(tracker.complete, false, 'nothing dropped, nothing completes');

  tracker.dropStarted();
  tracker.dropFinished(4);
  tracker.progress({ ...ready, manual_pending: 4 });
  tracker.progress({ ...ready, queued: 1 });
  assert.equal(tracker.complete, false);
  tracker.progress(ready);
  assert.equal(tracker.complete, true);
  timers.advance(2999);
  tracker.progress(ready);
  assert.equal(tracker.complete, true);
  assert.equal(tracker.dropped, 4);
  timers.advance(1);
  assert.equal(tracker.complete, false);
  assert.equal(tracker.dropped, 0);
  assert.ok(changes >= 3);
});

test('a drop during the hold cancels the timer and keeps counting', () => {
  const timers = fakeTimers();
  const tracker = createUploadTracker({ timers });
  tracker.dropStarted();
  tracker.dropFinished(2);
  tracker.progress(ready);
  timers.advance(2000);
  tracker.dropStarted();
  tracker.dropFinished(1);
  assert.equal(tracker.complete, false);
  timers.advance(5000);
  assert.equal(tracker.dropped, 3, 'the cancelled timer did not reset the count');
  tracker.progress(ready);
  assert.equal(tracker.complete, true);
});

test('an empty hand-over and automatic sync never complete', () => {
  const timers = fakeTimers();
  const tracker = createUploadTracker({ timers });
  tracker.dropStarted();
  tracker.dropFinished(0);
  tracker.progress(ready);
  assert.equal(tracker.complete, false, 'zero files queued adds nothing');
  tracker.dropStarted();
  tracker.dropFinished(2);
  tracker.progress({ ...ready, auto_sync_running: true });
  tracker.progress({ ...ready, is_seeding: true });
  assert.equal(tracker.complete, false);
});
