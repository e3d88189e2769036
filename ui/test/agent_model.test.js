import test from 'node:test';
import assert from 'node:assert/strict';
import { createAgentModel } from '../src/lib/agentModel.js';
import { createPoller } from '../src/lib/poll.js';
import { deferred, fakeTimers, settle } from './fake_timers.js';

// A command channel whose every call is answered by hand.
function channel() {
  const calls = [];
  return {
    calls,
    invoke: (command, args) => {
      const d = deferred();
      calls.push({ command, args, ...d });
      return d.promise;
    },
    last: () => calls.at(-1),
  };
}

function model() {
  const ch = channel();
  const states = [];
  const m = createAgentModel({ invoke: ch.invoke, onChange: (s) => states.push(s) });
  return { ch, m, states };
}

const snap = (tag) => ({ tag, enabled: true });
const toolError = { kind: 'network', message: 'Quarn did not answer in time.', hint: 'h', retryable: true, http_status: null };

test('each action calls its command with the page\'s argument keys', () => {
  const cases = [
    [(m) => m.setEnabled(true), 'agent_set_enabled', { enabled: true }],
    [(m) => m.setEnabled(false), 'agent_set_enabled', { enabled: false }],
    [(m) => m.setMode(true), 'agent_set_mode', { readWrite: true }],
    [(m) => m.setMode(false), 'agent_set_mode', { readWrite: false }],
    [(m) => m.decide(7, true), 'agent_decide', { id: 7, approved: true }],
    [(m) => m.decide(7, false), 'agent_decide', { id: 7, approved: false }],
    [(m) => m.signOut(), 'agent_sign_out', {}],
    [(m) => m.runPreflight(), 'agent_run_preflight', {}],
    [(m) => m.signIn(), 'agent_sign_in', {}],
    [(m) => m.openLog(), 'open_agent_log', {}],
  ];
  for (const [action, command, args] of cases) {
    const { ch, m } = model();
    action(m);
    assert.deepEqual(ch.calls.map((c) => [c.command, c.args]), [[command, args]], command);
  }
});

test('an action is busy while its command runs; its answer and error follow the rule', async () => {
  const cases = [
    // command's action, answer, does the answer replace the snapshot
    ['agent_set_enabled', (m) => m.setEnabled(true), true],
    ['agent_set_mode', (m) => m.setMode(true), true],
    ['agent_decide', (m) => m.decide(1, true), true],
    ['agent_sign_out', (m) => m.signOut(), true],
    ['agent_run_preflight', (m) => m.runPreflight(), false],
  ];
  for (const [command, action, replaces] of cases) {
    const { ch, m } = model();
    m.polled(snap('polled'));
    m.pollFailed('the poll failed');
    const done = action(m);
    assert.equal(m.state.busy, true, command);
    ch.last().resolve(replaces ? snap('answer') : null);
    await done;
    assert.equal(m.state.busy, false, command);
    assert.equal(m.state.error, null, `${command}: success clears the error`);
    assert.deepEqual(m.state.snapshot, snap(replaces ? 'answer' : 'polled'), command);

    const failed = action(m);
    ch.last().reject(toolError);
    await failed;
    assert.equal(m.state.error, 'Quarn did not answer in time.', `${command}: a failure shows its message alone`);
    assert.equal(m.state.busy, false, command);
    assert.deepEqual(m.state.snapshot, snap(replaces ? 'answer' : 'polled'), `${command}: a failure keeps the snapshot`);
  }
});

test('polls replace the snapshot even while an action runs; failures keep it', async () => {
  const { ch, m } = model();
  assert.deepEqual(m.state, { snapshot: null, error: null, busy: false });
  m.pollFailed(42);
  assert.deepEqual(m.state, { snapshot: null, error: '42', busy: false }, 'a value without a message by its text');
  m.polled(snap('one'));
  assert.equal(m.state.error, null);
  const done = m.setMode(true);
  m.polled(snap('during'));
  assert.deepEqual(m.state.snapshot, snap('during'));
  assert.equal(m.state.busy, true);
  m.pollFailed('Agent access is not available in this build.');
  assert.equal(m.state.error, 'Agent access is not available in this build.');
  assert.deepEqual(m.state.snapshot, snap('during'));
  ch.last().resolve(snap('mode'));
  await done;
  assert.deepEqual(m.state.snapshot, snap('mode'));
});

test('busy holds until the last of overlapping actions ends', async () => {
  const { ch, m } = model();
  const first = m.setMode(true);
  const second = m.setEnabled(false);
  ch.calls[0].resolve(snap('mode'));
  await first;
  assert.equal(m.state.busy, true);
  ch.calls[1].resolve(snap('off'));
  await second;
  assert.equal(m.state.busy, false);
});

test('sign-in: the window opens, and a refresh right after fills the identity or shows nothing', async () => {
  const cases = [
    ['already signed in there', (ch) => ch.last().resolve(snap('refreshed')), 'refreshed', null],
    ['nobody signed in yet', (ch) => ch.last().reject('Nobody is signed in to Quarn.'), 'polled', null],
  ];
  for (const [name, refresh, tag, error] of cases) {
    const { ch, m } = model();
    m.polled(snap('polled'));
    m.pollFailed('old failure');
    const done = m.signIn();
    assert.equal(m.state.busy, true, name);
    ch.last().resolve(null);
    await settle();
    assert.equal(ch.last().command, 'agent_refresh_session', name);
    assert.equal(m.state.busy, true, `${name}: busy through the refresh`);
    refresh(ch);
    await done;
    assert.deepEqual(m.state, { snapshot: snap(tag), error, busy: false }, name);
  }

  const { ch, m } = model();
  const done = m.signIn();
  ch.last().reject('The Quarn sign-in window could not be opened.');
  await done;
  assert.deepEqual(ch.calls.map((c) => c.command), ['agent_sign_in'], 'no refresh after a failed sign-in');
  assert.equal(m.state.error, 'The Quarn sign-in window could not be opened.');
  assert.equal(m.state.busy, false);
});

test('opening the log and copying never set busy', async () => {
  const { ch, m, states } = model();
  const opened = m.openLog();
  ch.last().reject({ message: 'could not run /usr/bin/open: No such file or directory' });
  await opened;
  assert.equal(m.state.error, 'could not run /usr/bin/open: No such file or directory');

  const written = [];
  const clipboard = (text) => {
    written.push(text);
    return Promise.resolve();
  };
  const refusing = () => Promise.reject(new DOMException('Document is not focused.', 'NotAllowedError'));
  const cases = [
    ['prompt', 'setup prompt', clipboard, null, ['prompt']],
    [null, 'setup prompt', clipboard, 'The setup prompt is not available yet.', []],
    ['', 'endpoint path', clipboard, 'The endpoint path is not available yet.', []],
    [undefined, 'MCP config', clipboard, 'The MCP config is not available yet.', []],
    ['{}', 'MCP config', refusing, 'Could not copy the MCP config to the clipboard.', []],
  ];
  for (const [text, name, write, error, copied] of cases) {
    written.length = 0;
    m.polled(snap('clear'));
    await m.copy(text, name, write);
    assert.equal(m.state.error, error, `${name} ${JSON.stringify(text)}`);
    assert.deepEqual(written, copied, `${name} ${JSON.stringify(text)}`);
  }
  assert.ok(states.every((s) => s.busy === false));
});

test('the view\'s poll applies answers in the order they arrive', async () => {
  const timers = fakeTimers();
  const ch = channel();
  const m = createAgentModel({ invoke: ch.invoke });
  const poller = createPoller({
    call: () => ch.invoke('agent_state', {}),
    onAnswer: m.polled,
    onFailure: m.pollFailed,
    inArrivalOrder: true,
    timers,
  });
  poller.start();
  timers.advance(2000);
  assert.equal(ch.calls.length, 3);
  ch.calls[1].resolve(snap('second'));
  await settle();
  ch.calls[0].resolve(snap('first'));
  await settle();
  assert.deepEqual(m.state.snapshot, snap('first'), 'the later arrival is shown');
  poller.stop();
  ch.calls[2].resolve(snap('after stop'));
  await settle();
  assert.deepEqual(m.state.snapshot, snap('first'), 'nothing after the view went away');
});
