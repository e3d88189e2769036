import test from 'node:test';
import assert from 'node:assert/strict';
import { createToastMemory, createToastHub } from '../src/lib/toast.js';
import { fakeTimers } from './fake_timers.js';

test('a message toasts again only after it was cleared', () => {
  const shouldShow = createToastMemory();
  assert.equal(shouldShow('No key'), true);
  assert.equal(shouldShow('No key'), false);
  assert.equal(shouldShow('Other'), true);
  assert.equal(shouldShow('No key'), true, 'a different text in between counts as new');
  assert.equal(shouldShow(null), false);
  assert.equal(shouldShow('No key'), true);
  assert.equal(shouldShow(undefined), false);
});

test('one toast per id: replaced in place, closed after 10 s or by hand', () => {
  const timers = fakeTimers();
  const hub = createToastHub({ timers });
  const seen = [];
  hub.subscribe((toasts) => seen.push(toasts.map((t) => `${t.id}:${t.message}`).join(',')));
  hub.show('config-error', 'first');
  hub.show('source-error', 'drop failed');
  timers.advance(4000);
  hub.show('config-error', 'second');
  assert.deepEqual(
    hub.toasts.map((t) => [t.id, t.message]),
    [
      ['config-error', 'second'],
      ['source-error', 'drop failed'],
    ],
  );
  hub.close('source-error');
  assert.deepEqual(hub.toasts.map((t) => t.id), ['config-error']);
  timers.advance(5999);
  assert.equal(hub.toasts.length, 1, 'replacing the text keeps the toast\'s own deadline');
  timers.advance(1);
  assert.equal(hub.toasts.length, 0);
  hub.show('config-error', 'third');
  assert.equal(hub.toasts.length, 1, 'after closing, the id opens a new toast');
  assert.equal(seen.at(-1), 'config-error:third');
  hub.close('missing');
  assert.equal(timers.count, 1);
});
