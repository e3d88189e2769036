// The agent access view and the uploader view's MCP mark in headless
// Chromium: the page as served by the application, its command channel
// through the host's own bridge, and the agent commands answered by a
// scripted double of the native side, so each state the page shows can be
// set up exactly. Everything else reaches the real command table.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { setupPrompt } from '../../../ui/src/lib/setup.js';
import { tempDir, waitFor, startQuarn, startHarness, launchBrowser, openPage, screenshot as capture, cleanUp } from './support.mjs';

const WEB_APP = 'https://app.quarn.korvane.cloud';
const SHIM = '/opt/Korvane Quarn/$bin/korvane-mcp';
const ENDPOINT = '/home/ada/.local/share/cloud.korvane.uploader/mcp/endpoint.json';

const OFF = {
  enabled: false,
  address: null,
  endpoint_path: ENDPOINT,
  shim_path: SHIM,
  on_since_ms: null,
  clients: [],
  calls_today: 0,
  recent: [],
  call_in_flight: false,
  needs_attention: false,
  mode: 'read_only',
  ever_enabled: false,
  sign_in_expired: false,
  identity: { user_email: null, user_expires_ms: null, lab_key_hint: null, lab_code: null },
  preflight: null,
  pending: null,
};
const ON = { ...OFF, enabled: true, ever_enabled: true, address: '127.0.0.1:41234' };
const report = (changes) => ({ results: [], degraded: [], core_failed: false, inconclusive: false, ...changes });

// The native side of agent access as the page sees it: `agent_state`
// answers the current snapshot (or `pollError`), every other agent command
// is recorded and answered by `on[command]`, which may change the snapshot.
function scriptedAgent(snapshot) {
  const agent = {
    snapshot,
    pollError: null,
    holdPolls: null,
    calls: [],
    on: {
      agent_set_enabled: ({ enabled }) => {
        agent.snapshot = { ...agent.snapshot, enabled, ever_enabled: agent.snapshot.ever_enabled || enabled, address: enabled ? ON.address : null };
        return { value: agent.snapshot };
      },
      agent_set_mode: ({ readWrite }) => {
        agent.snapshot = { ...agent.snapshot, mode: readWrite ? 'read_write' : 'read_only' };
        return { value: agent.snapshot };
      },
      agent_decide: () => {
        agent.snapshot = { ...agent.snapshot, pending: null, needs_attention: false };
        return { value: agent.snapshot };
      },
      agent_sign_in: () => ({ value: null }),
      agent_refresh_session: () => ({ error: 'Nobody is signed in to Quarn.' }),
      agent_sign_out: () => {
        agent.snapshot = { ...agent.snapshot, identity: { ...agent.snapshot.identity, user_email: null, user_expires_ms: null }, sign_in_expired: false };
        return { value: agent.snapshot };
      },
      agent_run_preflight: () => ({ value: null }),
      open_agent_log: () => ({ value: null }),
      open_agent_window: () => ({ value: null }),
    },
    set(changes) {
      agent.snapshot = { ...agent.snapshot, ...changes };
    },
    async answer(command, args) {
      if (command === 'agent_state') {
        if (agent.holdPolls) await agent.holdPolls;
        return agent.pollError ? { error: agent.pollError } : { value: agent.snapshot };
      }
      if (!(command in agent.on)) return undefined;
      agent.calls.push([command, args]);
      return agent.on[command](args);
    },
    // The calls of `command` so far, by their arguments.
    callsOf: (command) => agent.calls.filter(([name]) => name === command).map(([, args]) => args),
  };
  return agent;
}

let browser;
let harness;
let quarn;
let dir;
before(async () => {
  dir = tempDir('korvane-ui-agent-');
  quarn = await startQuarn(dir);
  harness = await startHarness({ dir, quarnOrigin: quarn.origin });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await harness?.stop();
  await quarn?.stop();
  if (dir) cleanUp(dir);
});

async function open(t, agent, { hash = '#agent' } = {}) {
  const opened = await openPage(browser, harness, { hash, answer: agent.answer });
  t.after(async () => {
    const problems = await opened.problems();
    await opened.page.close();
    assert.deepEqual(problems, [], 'no policy violation and no page error');
  });
  return opened.page;
}

// Panels slide open in 200 ms; the picture waits for them to settle.
async function screenshot(page, name) {
  await page.waitForTimeout(300);
  await capture(page, name);
}

const el = (page, name) => page.locator(`[data-element="${name}"]`);
const action = (page, name) => page.locator(`[data-action="${name}"]`);
const text = async (locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim();

async function shows(page, name, what = name) {
  await el(page, name).first().waitFor({ timeout: 10000 }).catch(async (failure) => {
    await screenshot(page, `agent-failed-waiting-for-${what}`);
    throw failure;
  });
}

// Waits until `check` holds over the page, after the next poll answers.
async function until(check, what) {
  await waitFor(check, { timeoutMs: 10000, what });
}

test('from the first answer to switched on and off again', async (t) => {
  const agent = scriptedAgent(OFF);
  let release;
  agent.holdPolls = new Promise((resolve) => (release = resolve));
  const page = await open(t, agent);

  await page.getByText('Reading agent state…').waitFor();
  assert.equal(await el(page, 'agent-status').count(), 0, 'no status before the first answer');
  assert.equal(await el(page, 'agent-toggle').count(), 0, 'no switch before the first answer');
  await screenshot(page, 'agent-reading');
  agent.holdPolls = null;
  release();

  // Never switched on here: the consent body, and no switch.
  await shows(page, 'consent');
  assert.equal(await text(el(page, 'agent-status')), 'Off');
  assert.equal(await el(page, 'agent-toggle').count(), 0);
  assert.equal(await el(page, 'mode-bar').count(), 0);
  assert.match(await text(el(page, 'consent-warning')), /^What an agent does in Quarn is real and cannot be undone from here\. Agent access is beta — /);
  assert.match(await text(el(page, 'not-signed-in')), /^You are not signed in to Quarn\./);
  assert.equal(await page.locator('.points li').count(), 6);
  assert.equal(await page.locator('.agent-footer').count(), 0);
  await screenshot(page, 'agent-consent');

  await action(page, 'enable').click();
  await shows(page, 'mode-bar');
  assert.deepEqual(agent.callsOf('agent_set_enabled'), [{ enabled: true }]);
  assert.equal(await el(page, 'agent-toggle').getAttribute('aria-checked'), 'true');
  assert.equal(await el(page, 'agent-toggle').getAttribute('aria-label'), 'Agent access');
  assert.equal(await text(el(page, 'agent-status')), 'On · no clients');
  assert.equal(
    await text(page.locator('.agent-footer')),
    'Closing this window changes nothing · use the switch above to turn access off',
  );
  await screenshot(page, 'agent-enabled');

  agent.set({ calls_today: 1, identity: { ...OFF.identity, user_email: 'ada@lab.example' } });
  await el(page, 'agent-toggle').click();
  await shows(page, 'off');
  assert.deepEqual(agent.callsOf('agent_set_enabled'), [{ enabled: true }, { enabled: false }]);
  assert.equal(await el(page, 'agent-toggle').getAttribute('aria-checked'), 'false');
  assert.equal(await el(page, 'mode-bar').count(), 0);
  assert.equal(await text(el(page, 'off-calls')), '1 call today. The log stays on this computer after switching off.');
  assert.equal(await text(el(page, 'still-signed-in')), 'Still signed in ada@lab.example · no agent can use it while access is off');
  await screenshot(page, 'agent-off');
});

test('the mode bar sets the mode, the one already set too, and waits while busy', async (t) => {
  const agent = scriptedAgent(ON);
  const page = await open(t, agent);
  await shows(page, 'mode-bar');
  assert.equal(await el(page, 'mode-read-only').getAttribute('aria-pressed'), 'true');
  assert.equal(await el(page, 'mode-read-write').getAttribute('aria-pressed'), 'false');
  assert.match(await el(page, 'mode-hint').getAttribute('aria-label'), /^Agents can only read\./);

  await el(page, 'mode-read-only').click();
  await until(() => agent.callsOf('agent_set_mode').length === 1, 'the first mode call');

  // A slow answer: nothing in the bar or the header can be pressed meanwhile.
  let answerMode;
  agent.on.agent_set_mode = ({ readWrite }) =>
    new Promise((resolve) => {
      answerMode = () => {
        agent.set({ mode: readWrite ? 'read_write' : 'read_only' });
        resolve({ value: agent.snapshot });
      };
    });
  await el(page, 'mode-read-write').click();
  await until(() => answerMode, 'the second mode call');
  for (const name of ['mode-read-only', 'mode-read-write', 'agent-toggle']) {
    assert.equal(await el(page, name).isDisabled(), true, `${name} while busy`);
  }
  answerMode();
  await until(async () => (await el(page, 'mode-bar').getAttribute('data-mode')) === 'read_write', 'read and write');
  assert.deepEqual(agent.callsOf('agent_set_mode'), [{ readWrite: false }, { readWrite: true }]);
  assert.equal(await el(page, 'mode-read-write').getAttribute('aria-pressed'), 'true');
  assert.equal(await el(page, 'mode-read-write').isDisabled(), false);
  assert.match(await el(page, 'mode-hint').getAttribute('aria-label'), /^Also allows reads that hand out access — /);
  await el(page, 'mode-hint').hover();
  await page.getByRole('tooltip').filter({ hasText: 'Takes effect on the next call.' }).waitFor();
  await screenshot(page, 'agent-read-write');
});

test('the approval dialog: the call, its countdown, Escape, the overlay and the buttons', async (t) => {
  const agent = scriptedAgent(ON);
  // The decision's answer still holds the call; the dialog stays open until
  // a snapshot without it arrives.
  agent.on.agent_decide = () => ({ value: agent.snapshot });
  const page = await open(t, agent);
  await shows(page, 'mode-bar');

  agent.set({
    needs_attention: true,
    pending: {
      id: 42,
      tool: 'quarn_set_active_project',
      class: 'write_reversible',
      args: { project_id: 'QRN-PRJ-0042', note: '<string, 12 chars>' },
      client: 'Claude Code',
      expires_at_ms: Date.now() + 9000,
    },
  });
  const dialog = el(page, 'confirm-modal');
  await dialog.waitFor();
  assert.equal(await text(dialog.locator('.dialog-title')), 'An agent is asking for access');
  assert.equal(await text(el(page, 'confirm-tool')), 'quarn_set_active_project');
  assert.equal(await text(el(page, 'confirm-badge')), 'CHANGE');
  assert.match(await el(page, 'confirm-badge').getAttribute('class'), /badge-orange/);
  assert.match(await text(el(page, 'lab-wide-warning')), /^This redirects live instrument uploads for the whole laboratory\./);
  assert.equal(
    await el(page, 'confirm-args').textContent(),
    '{\n  "project_id": "QRN-PRJ-0042",\n  "note": "<string, 12 chars>"\n}',
  );
  assert.equal(await text(el(page, 'confirm-client')), 'Asked by Claude Code');
  assert.equal(await text(el(page, 'agent-status')), 'Needs you');
  const seconds = async () => Number((await text(el(page, 'confirm-countdown'))).match(/^Refuses itself in (\d+)s$/)?.[1]);
  const first = await seconds();
  assert.ok(first >= 7 && first <= 9, `counts down from the expiry: ${first}`);
  await until(async () => (await seconds()) < first, 'the countdown to move');
  await screenshot(page, 'agent-approval');

  // A click beside the dialog does nothing; Escape refuses.
  await page.mouse.click(4, 4);
  assert.equal(agent.callsOf('agent_decide').length, 0);
  await page.keyboard.press('Escape');
  await until(() => agent.callsOf('agent_decide').length === 1, 'the refusal');
  assert.deepEqual(agent.callsOf('agent_decide'), [{ id: 42, approved: false }]);
  assert.equal(await dialog.isVisible(), true, 'open while the snapshot still holds the call');
  agent.set({ pending: null, needs_attention: false });
  await dialog.waitFor({ state: 'detached' });

  // A call without arguments or client, of another tool; allowed once.
  agent.on.agent_decide = () => {
    agent.set({ pending: null, needs_attention: false });
    return { value: agent.snapshot };
  };
  agent.set({
    needs_attention: true,
    pending: { id: 43, tool: 'quarn_request', class: 'always_confirm', args: null, client: null, expires_at_ms: Date.now() + 60000 },
  });
  await dialog.waitFor();
  assert.equal(await text(el(page, 'confirm-badge')), 'EVERY TIME');
  assert.match(await el(page, 'confirm-badge').getAttribute('class'), /badge-gray/);
  for (const absent of ['lab-wide-warning', 'confirm-args', 'confirm-client']) {
    assert.equal(await el(page, absent).count(), 0, `no ${absent}`);
  }
  await dialog.getByRole('button', { name: 'Allow once' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(agent.callsOf('agent_decide').at(-1), { id: 43, approved: true });

  // Past its expiry the call waits for the native refusal; the buttons work.
  agent.set({
    needs_attention: true,
    pending: { id: 44, tool: 'quarn_request', class: 'always_confirm', args: null, client: null, expires_at_ms: Date.now() - 1000 },
  });
  await dialog.waitFor();
  assert.equal(await text(el(page, 'confirm-countdown')), 'Refusing…');
  assert.equal(await dialog.getByRole('button', { name: 'Refuse' }).isDisabled(), false);
  await screenshot(page, 'agent-refusing');
  await dialog.getByRole('button', { name: 'Refuse' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(agent.callsOf('agent_decide').at(-1), { id: 44, approved: false });
});

test('the preflight banner', async (t) => {
  const agent = scriptedAgent(ON);
  const page = await open(t, agent);
  await shows(page, 'mode-bar');
  const banner = el(page, 'preflight-banner');
  const cases = [
    ['no report', null, null],
    ['all well', report({}), null],
    ['inconclusive', report({ inconclusive: true, core_failed: true }), null],
    [
      'degraded',
      report({ degraded: ['jobs', 'orientation', 'billing'] }),
      'Some Quarn features are unavailable — this uploader may be out of date. Affected: running and following jobs, who you are signed in as, billing Check again',
    ],
    [
      'core failed',
      report({ core_failed: true, degraded: ['jobs'] }),
      'Update required This uploader can no longer talk to Quarn. Agent tools are switched off until it is updated. Check again',
    ],
  ];
  for (const [name, preflight, expected] of cases) {
    agent.set({ preflight, address: name });
    // The address shows in the Connection panel's summary: once it reads
    // this case's name, the page has drawn this case's snapshot.
    await until(async () => (await page.locator('[data-step="connection"] .step-summary').textContent()) === name, name);
    if (expected === null) assert.equal(await banner.count(), 0, name);
    else {
      assert.equal(await text(banner), expected, name);
      await screenshot(page, `agent-preflight-${name.replace(' ', '-')}`);
    }
  }
  await el(page, 'preflight-recheck').click();
  await until(() => agent.callsOf('agent_run_preflight').length === 1, 'the preflight call');
});

test('the panels: identity, connection and activity as the snapshot has them', async (t) => {
  const agent = scriptedAgent({
    ...ON,
    identity: { user_email: null, user_expires_ms: null, lab_key_hint: 'qk_…cdef', lab_code: 'LAB-7' },
    clients: [
      { name: 'Claude Code', session: 'a1b2', since_ms: 0 },
      { name: 'Cursor', session: 'c3d4', since_ms: 0 },
    ],
    calls_today: 3,
    recent: [
      { ts: '2024-05-01T14:05:09Z', tool: 'quarn_request', decision: 'approved', duration_ms: 20 },
      { ts: 'not a date', tool: 'quarn_find_routes', decision: 'auto_approved', duration_ms: 2 },
      { ts: '2024-05-01T14:01:00Z', tool: 'quarn_whoami', decision: 'something new', duration_ms: 2 },
    ],
  });
  const page = await open(t, agent);
  await shows(page, 'mode-bar');
  const identity = page.locator('[data-step="identity"]');
  const connection = page.locator('[data-step="connection"]');
  const activity = page.locator('[data-step="activity"]');

  // Identity is open; done with a laboratory key and no sign-in.
  assert.equal(await identity.getAttribute('data-open'), 'true');
  assert.equal(await identity.locator('.step-done').count(), 1);
  assert.equal(await text(el(page, 'acting-as')), 'nobody — signed out');
  assert.equal(await text(el(page, 'uploading-with')), 'qk_…cdef');
  assert.match(await text(identity), /· lab LAB-7/);
  assert.equal(await text(connection.locator('.step-summary')), 'Claude Code, Cursor');
  await screenshot(page, 'agent-identity');

  await connection.locator('.step-header').click();
  await until(async () => (await connection.getAttribute('data-open')) === 'true', 'connection open');
  assert.equal(await identity.getAttribute('data-open'), 'false');
  assert.deepEqual(await identity.locator('.step-summary > *').allTextContents(), ['Acting as:', 'nobody — signed out']);
  assert.equal(await text(el(page, 'listen-address')), '127.0.0.1:41234');
  assert.deepEqual(await el(page, 'client-name').allTextContents(), ['Claude Code', 'Cursor']);
  assert.equal(await el(page, 'no-clients').count(), 0);
  assert.equal(await text(el(page, 'endpoint-path')), ENDPOINT);
  assert.equal(await connection.locator('.step-done').count(), 1);
  await screenshot(page, 'agent-connection');

  // No listener yet: the muted dot, the note, no client lines.
  agent.set({ address: null, clients: [] });
  await el(page, 'not-listening').waitFor();
  assert.match(await el(page, 'listen-dot').getAttribute('class'), /dot-muted/);
  assert.equal(await el(page, 'listen-address').count(), 0);
  assert.equal(await el(page, 'no-clients').count(), 0);
  agent.set({ address: '127.0.0.1:41234' });
  await el(page, 'no-clients').waitFor();
  assert.equal(await el(page, 'not-listening').count(), 0);

  await activity.locator('.step-header').click();
  await until(async () => (await activity.getAttribute('data-open')) === 'true', 'activity open');
  assert.equal(await text(el(page, 'calls-today')), '3 calls today');
  const rows = el(page, 'recent-calls').locator('li');
  const expectedTime = await page.evaluate(() =>
    new Date('2024-05-01T14:05:09Z').toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' }),
  );
  assert.deepEqual(await rows.evaluateAll((items) => items.map((li) => [li.querySelector('.dot').dataset.tone, li.textContent])), [
    ['success', `quarn_request${expectedTime}`],
    ['brand', 'quarn_find_routes'],
    ['none', `quarn_whoami${await page.evaluate(() => new Date('2024-05-01T14:01:00Z').toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' }))}`],
  ]);
  const colours = await rows.evaluateAll((items) => items.map((li) => getComputedStyle(li.querySelector('.dot')).backgroundColor));
  assert.deepEqual(colours, ['rgb(134, 239, 172)', 'rgb(152, 209, 245)', 'rgba(0, 0, 0, 0)']);
  await screenshot(page, 'agent-activity');
  await action(page, 'open-log').click();
  await until(() => agent.callsOf('open_agent_log').length === 1, 'the log opened');

  agent.set({ recent: [], calls_today: 0 });
  await el(page, 'no-calls').waitFor();
  assert.equal(await el(page, 'calls-today').count(), 0);
});

test('signing in and out, and the expired banner', async (t) => {
  const agent = scriptedAgent(ON);
  const page = await open(t, agent);
  await shows(page, 'sign-in');

  // Nobody has signed in in the window yet: the refresh fails and shows nothing.
  await el(page, 'sign-in').click();
  await until(() => agent.callsOf('agent_refresh_session').length === 1, 'the refresh');
  assert.deepEqual(
    agent.calls.map(([name]) => name),
    ['agent_sign_in', 'agent_refresh_session'],
  );
  // The window completes the sign-in; the polls show it.
  agent.set({ identity: { ...ON.identity, user_email: 'ada@lab.example', user_expires_ms: Date.now() + 3600000 } });
  await shows(page, 'sign-out');
  assert.equal(await text(el(page, 'acting-as')), 'ada@lab.example');
  assert.equal(await page.locator('[data-toast="agent-error"]').count(), 0, 'the failed refresh toasts nothing');

  await el(page, 'sign-out').click();
  await shows(page, 'sign-in');
  assert.deepEqual(agent.callsOf('agent_sign_out'), [{}]);
  assert.equal(await text(el(page, 'acting-as')), 'nobody — signed out');

  // Signed in already in the window: the refresh fills the identity at once.
  agent.on.agent_refresh_session = () => {
    agent.set({ identity: { ...ON.identity, user_email: 'bob@lab.example' } });
    return { value: agent.snapshot };
  };
  await el(page, 'sign-in').click();
  await shows(page, 'sign-out');
  assert.equal(await text(el(page, 'acting-as')), 'bob@lab.example');

  // An expired sign-in: the banner with its time, and "Sign in again".
  const expiredAt = Date.UTC(2024, 4, 1, 8, 7);
  agent.set({ sign_in_expired: true, identity: { ...agent.snapshot.identity, user_expires_ms: expiredAt } });
  await shows(page, 'sign-in-expired');
  const at = await page.evaluate((ms) => new Date(ms).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' }), expiredAt);
  assert.match(await text(el(page, 'sign-in-expired')), new RegExp(`^Your Quarn sign-in expired at ${at} Agents cannot read your data`));
  assert.equal(await text(el(page, 'agent-status')), 'On · no clients', 'an expired sign-in alone is not "Needs you"');
  await screenshot(page, 'agent-expired');
  const before = agent.callsOf('agent_sign_in').length;
  await action(page, 'sign-in-again').click();
  await until(() => agent.callsOf('agent_sign_in').length === before + 1, 'sign in again');

  agent.set({ sign_in_expired: true, identity: { ...agent.snapshot.identity, user_expires_ms: null } });
  await until(async () => (await text(el(page, 'sign-in-expired'))).startsWith('Your Quarn sign-in has expired Agents'), 'no expiry time');
});

test('copying the setup prompt, the MCP config and the expected path', async (t) => {
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: harness.pageOrigin });
  const agent = scriptedAgent(ON);
  const page = await open(t, agent);
  await shows(page, 'mode-bar');
  await page.locator('[data-step="connection"] .step-header').click();
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
  const toast = page.locator('[data-toast="agent-error"]');

  await action(page, 'copy-setup').click();
  await until(async () => (await clipboard()) !== '', 'the setup prompt copied');
  const prompt = await clipboard();
  assert.equal(prompt, setupPrompt({ shimPath: SHIM, endpointPath: ENDPOINT, webApp: WEB_APP }));
  assert.ok(prompt.includes(`     claude mcp add --scope user korvane-quarn -- '${SHIM}'`), 'a path with "$" goes in single quotes');
  assert.equal(prompt.split('\n').length, 25);

  await action(page, 'copy-config').click();
  await until(async () => (await clipboard()) !== prompt, 'the MCP config copied');
  assert.deepEqual(JSON.parse(await clipboard()), { mcpServers: { 'korvane-quarn': { command: SHIM, args: [] } } });

  await action(page, 'copy-path').click();
  await until(async () => (await clipboard()) === ENDPOINT, 'the endpoint path copied');
  assert.equal(await toast.count(), 0, 'copying shows nothing');

  // Nothing to copy yet: each button names what is missing.
  agent.set({ shim_path: null, endpoint_path: null });
  await until(async () => (await el(page, 'endpoint-path').count()) === 0, 'the snapshot without paths');
  const cases = [
    ['copy-setup', 'The setup prompt is not available yet.'],
    ['copy-config', 'The MCP config is not available yet.'],
    ['copy-path', 'The endpoint path is not available yet.'],
  ];
  for (const [button, message] of cases) {
    await action(page, button).click();
    await until(async () => (await toast.count()) === 1 && (await text(toast)) === message, message);
  }
  assert.equal(await clipboard(), ENDPOINT, 'nothing was copied');
  await screenshot(page, 'agent-copy-missing');
});

test('a failing poll toasts its text and keeps the last snapshot', async (t) => {
  const agent = scriptedAgent(ON);
  const page = await open(t, agent);
  await shows(page, 'mode-bar');
  agent.pollError = { kind: 'internal', message: 'Agent state is not available.', hint: 'x', retryable: false, http_status: null };
  const toast = page.locator('[data-toast="agent-error"]');
  await toast.waitFor();
  assert.equal(await text(toast), 'Agent state is not available.');
  assert.equal(await el(page, 'mode-bar').count(), 1, 'the last snapshot stays');
  await screenshot(page, 'agent-poll-error');
});

test('the uploader view\'s MCP mark follows the agent snapshot', async (t) => {
  const agent = scriptedAgent(OFF);
  const page = await open(t, agent, { hash: '' });
  const mark = el(page, 'agent-mark');
  const cases = [
    ['off', {}, 'Agent access is switched off'],
    ['idle', { enabled: true }, 'Agent access is on, nothing running'],
    ['working', { enabled: true, call_in_flight: true }, 'Agent working'],
    ['attention', { enabled: true, call_in_flight: true, needs_attention: true }, 'Agent access needs you'],
    ['attention', { enabled: true, sign_in_expired: true }, 'Agent access needs you'],
    ['off', { enabled: false, needs_attention: true }, 'Agent access is switched off'],
  ];
  for (const [state, changes, label] of cases) {
    agent.snapshot = { ...OFF, ...changes };
    await until(async () => (await mark.getAttribute('data-state')) === state, `mark ${state} for ${JSON.stringify(changes)}`);
    assert.equal(await mark.getAttribute('aria-label'), label);
    if (state !== 'off') await screenshot(page, `uploader-mark-${state}`);
  }
  await mark.click();
  await until(() => agent.callsOf('open_agent_window').length === 1, 'the agent window asked for');
});

test('the agent window\'s page reaches the application\'s commands, not the main window\'s dialogs', async () => {
  const progress = await harness.invoke('get_daemon_progress', {}, 'agent');
  assert.equal(progress.ok, true, JSON.stringify(progress));
  const dialog = await harness.invoke('dialog:open', { directory: true, multiple: false, title: 'x' }, 'agent');
  assert.equal(dialog.ok, false, 'no dialogs for the agent window');
  assert.equal((await harness.invoke('dialog:message', { title: 't', message: 'm', kind: 'info' }, 'agent')).ok, false);
});
