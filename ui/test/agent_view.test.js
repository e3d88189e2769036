import test from 'node:test';
import assert from 'node:assert/strict';
import {
  agentStatus,
  argsText,
  bodyKind,
  capabilityText,
  connectionSummary,
  countdownText,
  decisionTone,
  expiredTitle,
  identityDone,
  modeHint,
  pendingBadge,
  preflightBanner,
  secondsLeft,
  timeOfDay,
} from '../src/lib/agentView.js';

// A composed snapshot as the native side sends it, agent access on.
const ON = {
  enabled: true,
  address: '127.0.0.1:41234',
  endpoint_path: '/data/mcp/endpoint.json',
  shim_path: '/app/korvane-mcp',
  on_since_ms: null,
  clients: [],
  calls_today: 0,
  recent: [],
  call_in_flight: false,
  needs_attention: false,
  mode: 'read_only',
  ever_enabled: true,
  sign_in_expired: false,
  identity: { user_email: null, user_expires_ms: null, lab_key_hint: null, lab_code: null },
  preflight: null,
  pending: null,
};
const client = (name, session) => ({ name, session, since_ms: 0 });

test('the header status takes the first row that applies', () => {
  const cases = [
    ['off wins over everything', { enabled: false, needs_attention: true, call_in_flight: true }, 'Off', 'off'],
    ['a waiting call', { needs_attention: true, call_in_flight: true, clients: [client('a', '1')] }, 'Needs you', 'attention'],
    ['an expired sign-in alone is not "needs you"', { sign_in_expired: true }, 'On · no clients', 'on'],
    ['working', { call_in_flight: true }, 'Working', 'working'],
    ['one client', { clients: [client('a', '1')] }, 'On · 1 client', 'on'],
    ['two clients', { clients: [client('a', '1'), client('b', '2')] }, 'On · 2 clients', 'on'],
    ['nobody', {}, 'On · no clients', 'on'],
  ];
  for (const [name, changes, label, tone] of cases) {
    assert.deepEqual(agentStatus({ ...ON, ...changes }), { label, tone }, name);
  }
});

test('the body follows the snapshot', () => {
  const cases = [
    [null, 'loading'],
    [{ ...ON }, 'enabled'],
    [{ ...ON, enabled: true, ever_enabled: false }, 'enabled'],
    [{ ...ON, enabled: false }, 'off'],
    [{ ...ON, enabled: false, ever_enabled: false }, 'consent'],
  ];
  for (const [snapshot, kind] of cases) assert.equal(bodyKind(snapshot), kind, JSON.stringify(snapshot && [snapshot.enabled, snapshot.ever_enabled]));
});

test('capability names, and a capability outside the table by its own name', () => {
  const cases = [
    ['orientation', 'who you are signed in as'],
    ['projects', 'finding and reading projects'],
    ['files', 'browsing and reading project data'],
    ['environments', 'analysis environments'],
    ['templates', 'job templates'],
    ['jobs', 'running and following jobs'],
    ['sessions', 'interactive sessions'],
    ['other', 'some Quarn features'],
    ['billing', 'billing'],
    ['constructor', 'constructor'],
    ['toString', 'toString'],
  ];
  for (const [capability, words] of cases) assert.equal(capabilityText(capability), words, capability);
});

test('the preflight banner shows only for a conclusive report with something wrong', () => {
  const report = (changes) => ({ results: [], degraded: [], core_failed: false, inconclusive: false, ...changes });
  const cases = [
    ['no report', { preflight: null }, null],
    ['all well', { preflight: report({}) }, null],
    ['inconclusive hides even a core failure', { preflight: report({ inconclusive: true, core_failed: true, degraded: ['jobs'] }) }, null],
    ['core failed', { preflight: report({ core_failed: true, degraded: ['jobs'] }) }, { kind: 'core' }],
    [
      'degraded, in the report\'s order, unknown by name',
      { preflight: report({ degraded: ['jobs', 'orientation', 'billing'] }) },
      { kind: 'degraded', affected: 'Affected: running and following jobs, who you are signed in as, billing' },
    ],
    ['only while access is on', { enabled: false, preflight: report({ core_failed: true }) }, null],
  ];
  for (const [name, changes, banner] of cases) assert.deepEqual(preflightBanner({ ...ON, ...changes }), banner, name);
});

test('the mode hint', () => {
  const tail = '\n\nTakes effect on the next call. You can change this while an agent is working.';
  assert.equal(
    modeHint('read_write'),
    `Also allows reads that hand out access — download links, share links, laboratory tokens. Each one asks you first. This version cannot change anything in Quarn.${tail}`,
  );
  for (const mode of ['read_only', undefined]) {
    assert.equal(modeHint(mode), `Agents can only read. Nothing that hands out access is given, whatever an agent asks for.${tail}`);
  }
});

test('the countdown counts whole seconds up to the expiry, then waits for the refusal', () => {
  const expires = 1_700_000_060_000;
  const cases = [
    [60_000, 60, 'Refuses itself in 60s'],
    [59_999, 60, 'Refuses itself in 60s'],
    [59_001, 60, 'Refuses itself in 60s'],
    [59_000, 59, 'Refuses itself in 59s'],
    [1, 1, 'Refuses itself in 1s'],
    [0, 0, 'Refusing…'],
    [-5_000, 0, 'Refusing…'],
  ];
  for (const [remaining, seconds, text] of cases) {
    const now = expires - remaining;
    assert.equal(secondsLeft(expires, now), seconds, `${remaining} ms left`);
    assert.equal(countdownText(expires, now), text, `${remaining} ms left`);
  }
});

test('the waiting call\'s badge and details', () => {
  const cases = [
    [{ tool: 'quarn_request', class: 'always_confirm' }, { text: 'EVERY TIME', tone: 'gray' }],
    [{ tool: 'quarn_request', class: 'write_reversible' }, { text: 'CHANGE', tone: 'gray' }],
    [{ tool: 'quarn_set_active_project', class: 'write_reversible' }, { text: 'CHANGE', tone: 'orange' }],
    [{ tool: 'quarn_set_active_project', class: 'always_confirm' }, { text: 'EVERY TIME', tone: 'orange' }],
  ];
  for (const [pending, badge] of cases) assert.deepEqual(pendingBadge(pending), badge, JSON.stringify(pending));
  assert.equal(argsText(null), null);
  assert.equal(argsText({ path: '/v1/projects', token: '<string>' }), '{\n  "path": "/v1/projects",\n  "token": "<string>"\n}');
  assert.equal(argsText([]), '[]');
});

test('the panels\' summaries and done marks', () => {
  const identity = (changes) => ({ ...ON, identity: { ...ON.identity, ...changes } });
  const done = [
    ['nobody, no key', identity({}), false],
    ['a laboratory key alone', identity({ lab_key_hint: 'qk_…cdef' }), true],
    ['signed in', identity({ user_email: 'ada@lab.example' }), true],
  ];
  for (const [name, snapshot, expected] of done) assert.equal(identityDone(snapshot), expected, name);

  const connection = [
    ['clients by name', { clients: [client('Claude Code', 's1'), client('Cursor', 's2')] }, 'Claude Code, Cursor'],
    ['else the address', {}, '127.0.0.1:41234'],
    ['else not listening', { address: null }, 'not listening'],
  ];
  for (const [name, changes, summary] of connection) assert.equal(connectionSummary({ ...ON, ...changes }), summary, name);
});

test('recent calls: dot by decision, time of day or nothing', () => {
  const tones = [
    ['approved', 'success'],
    ['auto_approved', 'brand'],
    ['denied', 'muted'],
    ['timed_out', 'muted'],
    ['refused', 'muted'],
    ['postponed', null],
    [undefined, null],
  ];
  for (const [decision, tone] of tones) assert.equal(decisionTone(decision), tone, String(decision));

  const times = [
    ['2024-05-01T14:05:09.123Z', '14:05'],
    ['2024-05-01T09:03:00Z', '09:03'],
    [Date.UTC(2024, 4, 1, 23, 59), '23:59'],
    ['yesterday', ''],
    ['', ''],
    [null, ''],
  ];
  for (const [ts, text] of times) assert.equal(timeOfDay(ts, 'en-GB', 'UTC'), text, String(ts));

  assert.equal(expiredTitle(Date.UTC(2024, 4, 1, 8, 7), 'en-GB', 'UTC'), 'Your Quarn sign-in expired at 08:07');
  assert.equal(expiredTitle(null, 'en-GB', 'UTC'), 'Your Quarn sign-in has expired');
});
