import test from 'node:test';
import assert from 'node:assert/strict';
import { createPoller } from '../src/lib/poll.js';
import { createUploadTracker } from '../src/lib/dropzone.js';
import { fakeTimers, deferred, settle } from './fake_timers.js';

// A command double whose every call is answered by hand, in any order.
function scriptedCommand() {
  const calls = [];
  return {
    calls,
    call: () => {
      const d = deferred();
      calls.push(d);
      return d.promise;
    },
  };
}

test('polls at once and then every interval without waiting for answers', async () => {
  const timers = fakeTimers();
  const cmd = scriptedCommand();
  const answers = [];
  const poller = createPoller({ call: cmd.call, onAnswer: (a) => answers.push(a), timers });
  poller.start();
  assert.equal(cmd.calls.length, 1);
  timers.advance(999);
  assert.equal(cmd.calls.length, 1);
  timers.advance(1);
  timers.advance(2000);
  assert.equal(cmd.calls.length, 4, 'unanswered calls do not hold the next tick back');
  cmd.calls.forEach((d, i) => d.resolve(i));
  await settle();
  assert.deepEqual(answers, [0, 1, 2, 3]);
});

test('an answer older than one already applied is dropped', async () => {
  const timers = fakeTimers();
  const cmd = scriptedCommand();
  const seen = [];
  const poller = createPoller({
    call: cmd.call,
    onAnswer: (a) => seen.push(`answer ${a}`),
    onFailure: (f) => seen.push(`failure ${f}`),
    timers,
  });
  poller.start();
  timers.advance(3000);
  const [first, second, third, fourth] = cmd.calls;
  second.resolve('2');
  await settle();
  first.resolve('1');
  await settle();
  fourth.reject('4');
  await settle();
  third.resolve('3');
  await settle();
  assert.deepEqual(seen, ['answer 2', 'failure 4']);
});

test('a restart drops every answer to calls sent before it', async () => {
  const timers = fakeTimers();
  const cmd = scriptedCommand();
  const seen = [];
  const poller = createPoller({ call: cmd.call, onAnswer: (a) => seen.push(a), onFailure: (f) => seen.push(f), timers });
  poller.start();
  timers.advance(1000);
  poller.start();
  assert.equal(cmd.calls.length, 3, 'the restart calls at once');
  cmd.calls[2].resolve('fresh');
  cmd.calls[0].resolve('stale');
  cmd.calls[1].reject('stale failure');
  await settle();
  assert.deepEqual(seen, ['fresh']);
  timers.advance(999);
  assert.equal(cmd.calls.length, 3, 'the interval starts again from the restart');
  timers.advance(1);
  assert.equal(cmd.calls.length, 4);
  assert.equal(timers.count, 1, 'only one interval is left running');
});

test('stop cancels the timer and drops answers still on their way', async () => {
  const timers = fakeTimers();
  const cmd = scriptedCommand();
  const seen = [];
  const poller = createPoller({ call: cmd.call, onAnswer: (a) => seen.push(a), timers });
  poller.start();
  poller.stop();
  assert.equal(poller.running, false);
  cmd.calls[0].resolve('late');
  await settle();
  timers.advance(5000);
  assert.deepEqual(seen, []);
  assert.equal(cmd.calls.length, 1);
});

test('a call that throws counts as a failed poll', async () => {
  const timers = fakeTimers();
  const failures = [];
  const poller = createPoller({
    call: () => {
      throw new Error('channel gone');
    },
    onAnswer: () => assert.fail('no answer expected'),
    onFailure: (f) => failures.push(f.message),
    timers,
  });
  poller.start();
  await settle();
  assert.deepEqual(failures, ['channel gone']);
});

// The fault this ordering exists for: a progress poll sent before the
// hand-over of dropped files answered still reports an empty queue. Applied
// after the hand-over, it would flash "Upload complete" for files that have
// not even been queued.
test('a poll sent before the hand-over answered cannot complete the upload', async () => {
  const timers = fakeTimers();
  const cmd = scriptedCommand();
  let poller;
  let lastDropped = 0;
  const tracker = createUploadTracker({
    timers,
    onChange: () => {
      if (tracker.dropped !== lastDropped) {
        lastDropped = tracker.dropped;
        poller.start();
      }
    },
  });
  poller = createPoller({ call: cmd.call, onAnswer: (p) => tracker.progress(p), timers });
  const idle = { ready: true, queued: 0, manual_pending: 0, auto_sync_running: false, is_seeding: false };
  const busy = { ...idle, manual_pending: 3 };

  poller.start();
  cmd.calls[0].resolve(idle);
  await settle();

  tracker.dropStarted();
  timers.advance(1000); // a poll goes out while the hand-over is in flight
  tracker.dropFinished(3); // the hand-over answers: 3 files queued
  cmd.calls[1].resolve(idle); // the stale poll answers late
  await settle();
  assert.equal(tracker.complete, false, 'the stale empty queue was dropped');

  cmd.calls[2].resolve(busy); // the fresh poll of the restarted loop
  await settle();
  assert.equal(tracker.complete, false);
  timers.advance(1000);
  cmd.calls[3].resolve(idle);
  await settle();
  assert.equal(tracker.complete, true, 'completes once a fresh answer shows the queue empty');
});

test('a poll answering while a later drop is in flight cannot complete it', async () => {
  const timers = fakeTimers();
  const tracker = createUploadTracker({ timers });
  const idle = { ready: true, queued: 0, manual_pending: 0, auto_sync_running: false, is_seeding: false };
  tracker.dropStarted();
  tracker.dropFinished(2);
  tracker.progress(idle);
  assert.equal(tracker.complete, true);
  tracker.dropStarted(); // a second drop within the 3 s window
  assert.equal(tracker.complete, false);
  tracker.progress(idle); // answered before the second hand-over did
  assert.equal(tracker.complete, false);
  tracker.dropFinished(1);
  assert.equal(tracker.dropped, 3, 'the count keeps counting from where it was');
});
