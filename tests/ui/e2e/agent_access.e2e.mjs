// The agent window's page and the main window's MCP mark against the real
// agent commands: agent access switched on from the page starts the real MCP
// server, whose address and discovery file the page shows; the texts the
// page copies register a bridge that the official MCP client really reaches
// the server through; the mode and the switch reach the saved settings. The
// sign-in window is a tab on the local Quarn's web app, where the user signs
// in as on the real one.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { setupPrompt } from '../../../ui/src/lib/setup.js';
import {
  BIN_DIR,
  tempDir,
  waitFor,
  startQuarn,
  startHarness,
  launchBrowser,
  openPage,
  relaySignInWindow,
  screenshot as capture,
  cleanUp,
} from './support.mjs';

const USER = 'ada.lovelace@lab.example';
const PASSWORD = 'analytical-engine';
const REQUEST = { timeout: 120000 };
// How long a call waits for the user here: long enough to answer it on a
// loaded machine, short enough to let one lapse.
const APPROVAL_WAIT_MS = 8000;

let browser;
let harness;
let quarn;
let dir;
before(async () => {
  dir = tempDir('korvane-ui-access-');
  // A Quarn that has moved on: one route that the preflight probes is gone.
  quarn = await startQuarn(dir, ['--gone', '/analysis/sessions']);
  harness = await startHarness({
    dir,
    quarnOrigin: quarn.origin,
    webOrigin: quarn.origin,
    env: { KORVANE_TEST_APPROVAL_WAIT_MS: String(APPROVAL_WAIT_MS) },
  });
  browser = await launchBrowser();
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: harness.pageOrigin });
});
after(async () => {
  await browser?.close();
  await harness?.stop();
  await quarn?.stop();
  if (dir) cleanUp(dir);
});

async function open(t, hash) {
  const opened = await openPage(browser, harness, { hash });
  t.after(async () => {
    const problems = await opened.problems();
    await opened.page.close();
    assert.deepEqual(problems, [], 'no policy violation and no page error');
  });
  return opened.page;
}

const el = (page, name) => page.locator(`[data-element="${name}"]`);
const action = (page, name) => page.locator(`[data-action="${name}"]`);
const text = async (locator) => (await locator.innerText()).replace(/\s+/g, ' ').trim();
const until = (check, what) => waitFor(check, { timeoutMs: 20000, what });

// A tab in the background (the sign-in window's tab opens in front) holds
// its transitions still; the picture is taken in front.
async function screenshot(page, name) {
  await page.bringToFront();
  await page.waitForTimeout(300);
  await capture(page, name);
}

test('switched on from the page, the real server answers at the address it shows, through the copied setup', async (t) => {
  const dataDir = path.join(harness.data, 'cloud.korvane.uploader');
  const discovery = path.join(dataDir, 'mcp', 'endpoint.json');
  // The application rewrites both files in place and may still be at it when
  // the page already shows the change: a reader can find a file empty or cut
  // short, or as it was. So the test waits for what it expects to be saved.
  const saved = (file) => {
    try {
      return JSON.parse(readFileSync(file, 'utf8'));
    } catch {
      return null;
    }
  };
  const settings = () => saved(path.join(dataDir, 'mcp', 'settings.json'));
  const savedSettings = (expected, what) => until(async () => isDeepStrictEqual(settings(), expected), what);
  const main = await open(t, '');
  const page = await open(t, '#agent');
  const mark = el(main, 'agent-mark');

  // A fresh data directory: never switched on here.
  await el(page, 'consent').waitFor();
  assert.equal(await text(el(page, 'agent-status')), 'Off');
  assert.equal(await el(page, 'agent-toggle').count(), 0);
  await until(async () => (await mark.getAttribute('data-state')) === 'off', 'the mark off');
  assert.equal(existsSync(discovery), false);

  await action(page, 'enable').click();
  await el(page, 'mode-bar').waitFor();
  assert.equal(await text(el(page, 'agent-status')), 'On · no clients');
  assert.equal(await el(page, 'agent-toggle').getAttribute('aria-checked'), 'true');
  await savedSettings({ enabled: true, ever_enabled: true, mode: 'read_only' }, 'switched on saved');
  await until(async () => (await mark.getAttribute('data-state')) === 'idle', 'the mark on');
  await screenshot(main, 'access-uploader-mark-on');

  const connection = page.locator('[data-step="connection"]');
  await connection.locator('.step-header').click();
  await el(page, 'listen-address').waitFor();
  const address = await text(el(page, 'listen-address'));
  assert.match(address, /^127\.0\.0\.1:\d+$/);
  assert.equal(await text(el(page, 'endpoint-path')), discovery);
  assert.equal(await el(page, 'no-clients').count(), 1);
  const endpoint = JSON.parse(readFileSync(discovery, 'utf8'));
  assert.equal(endpoint.enabled, true);
  assert.equal(new URL(endpoint.url).host, address, 'the discovery file names the address shown');
  await screenshot(page, 'access-connection');

  // The official client reaches the server at the address the page shows.
  const direct = new Client({ name: 'ui-access-test', version: '1.0.0' });
  await direct.connect(
    new StreamableHTTPClientTransport(new URL(`http://${address}/mcp`), {
      requestInit: { headers: { Authorization: `Bearer ${endpoint.token}` } },
    }),
    REQUEST,
  );
  t.after(() => direct.close());
  assert.equal(direct.getServerVersion().name, 'korvane-quarn');

  // The copied texts: the setup prompt names the bridge beside the
  // application, the discovery file and the web app it is configured for;
  // the MCP config starts that bridge, which finds the server by itself.
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
  const shim = path.join(BIN_DIR, 'korvane-mcp');
  await action(page, 'copy-setup').click();
  await until(async () => (await clipboard()).startsWith('Set up the'), 'the setup prompt copied');
  const prompt = await clipboard();
  assert.equal(prompt, setupPrompt({ shimPath: shim, endpointPath: discovery, webApp: quarn.origin }));
  assert.equal(prompt.split('\n').length, 25);
  await action(page, 'copy-path').click();
  await until(async () => (await clipboard()) === discovery, 'the endpoint path copied');
  await action(page, 'copy-config').click();
  await until(async () => (await clipboard()).startsWith('{'), 'the MCP config copied');
  const server = JSON.parse(await clipboard()).mcpServers['korvane-quarn'];
  assert.deepEqual(server, { command: shim, args: [] });
  const bridged = new Client({ name: 'ui-access-bridge', version: '1.0.0' });
  await bridged.connect(
    new StdioClientTransport({
      command: server.command,
      args: server.args,
      env: { PATH: process.env.PATH, HOME: harness.home, XDG_DATA_HOME: harness.data },
      stderr: 'pipe',
    }),
    REQUEST,
  );
  t.after(() => bridged.close());
  assert.deepEqual(await bridged.ping(REQUEST), {});
  assert.equal(await page.locator('[data-toast="agent-error"]').count(), 0, 'copying shows nothing');

  // The mode: pressed in the page, held by the agent state and saved.
  await el(page, 'mode-read-write').click();
  await until(async () => (await el(page, 'mode-bar').getAttribute('data-mode')) === 'read_write', 'read and write');
  assert.equal(await el(page, 'mode-read-write').getAttribute('aria-pressed'), 'true');
  await until(async () => settings()?.mode === 'read_write', 'read and write saved');
  assert.equal((await harness.invoke('agent_state', {}, 'agent')).value.mode, 'read_write');
  await screenshot(page, 'access-read-write');
  await el(page, 'mode-read-only').click();
  await until(async () => settings()?.mode === 'read_only', 'read only saved');

  // Off: the off body, the mark off, the discovery file disabled and the
  // server gone.
  await el(page, 'agent-toggle').click();
  await el(page, 'off').waitFor();
  assert.equal(await text(el(page, 'agent-status')), 'Off');
  assert.equal(await el(page, 'mode-bar').count(), 0);
  await savedSettings({ enabled: false, ever_enabled: true, mode: 'read_only' }, 'switched off saved');
  await until(async () => saved(discovery)?.enabled === false, 'the discovery file marked disabled');
  await until(async () => (await mark.getAttribute('data-state')) === 'off', 'the mark off again');
  await assert.rejects(direct.ping({ timeout: 20000 }), 'the server no longer answers');
  await screenshot(page, 'access-off');
});

test('signing in to Quarn in the sign-in window and out again', async (t) => {
  const relay = relaySignInWindow(browser, harness);
  t.after(() => relay.stop());
  const page = await open(t, '#agent');
  const toast = page.locator('[data-toast="agent-error"]');
  await page.locator('[data-element="consent"], [data-element="off"], [data-element="mode-bar"]').first().waitFor();
  if ((await el(page, 'mode-bar').count()) === 0) await action(page, 'enable').click();
  await el(page, 'sign-in').waitFor();
  assert.equal(await text(el(page, 'acting-as')), 'nobody — signed out');

  // The window opens on the web app; nobody has signed in there yet, so the
  // refresh right after finds no session and shows nothing.
  await el(page, 'sign-in').click();
  const tab = await waitFor(() => relay.tab(), { timeoutMs: 20000, what: 'the sign-in window' });
  await until(async () => !(await el(page, 'sign-in').isDisabled()), 'the sign-in flow done');
  assert.equal(await toast.count(), 0, 'a refresh without a session toasts nothing');
  assert.equal(await text(el(page, 'acting-as')), 'nobody — signed out');

  // The user signs in there; the watcher notices and hides the window, and
  // the polls show who agents act as.
  await tab.locator('input[name="email"]').fill(USER);
  await tab.locator('input[name="password"]').fill(PASSWORD);
  await tab.locator('form[data-element="sign-in"] button[type="submit"]').click();
  await until(async () => (await el(page, 'sign-out').count()) === 1, 'signed in');
  assert.equal(await text(el(page, 'acting-as')), USER);
  // The watcher records who signed in before it hides the window: a poll
  // in between shows the identity first.
  await until(async () => (await harness.window('quarn-signin')).requests.includes('hide'), 'the window hidden');
  const state = (await harness.invoke('agent_state', {}, 'agent')).value;
  assert.equal(state.identity.user_email, USER);
  assert.ok(state.identity.user_expires_ms > Date.now());
  await screenshot(page, 'access-signed-in');

  // The sign-in started a preflight; the gone route degrades its feature.
  const banner = el(page, 'preflight-banner');
  await banner.waitFor({ timeout: 20000 });
  assert.equal(
    await text(banner),
    'Some Quarn features are unavailable — this uploader may be out of date. Affected: interactive sessions Check again',
  );
  assert.equal(await el(page, 'preflight-core').count(), 0);
  await screenshot(page, 'access-preflight-degraded');
  const probes = () => quarn.requests().filter((r) => r.target.startsWith('/sections/data/api/analysis/sessions')).length;
  const before = probes();
  await el(page, 'preflight-recheck').click();
  await until(() => probes() > before, 'the preflight run again');

  // Signing out forgets the identity and closes the window.
  await el(page, 'sign-out').click();
  await until(async () => (await el(page, 'sign-in').count()) === 1, 'signed out');
  assert.equal(await text(el(page, 'acting-as')), 'nobody — signed out');
  // The identity is forgotten before the window is closed: a poll in
  // between shows the user signed out first.
  await until(async () => !((await harness.window('quarn-signin'))?.open ?? false), 'the window closed');

  // The web app still holds the session: signing in again fills the
  // identity through the refresh, with nothing to type.
  await el(page, 'sign-in').click();
  await until(async () => (await el(page, 'sign-out').count()) === 1, 'signed in again');
  assert.equal(await text(el(page, 'acting-as')), USER);
  assert.equal(await toast.count(), 0);
  await screenshot(page, 'access-signed-in-again');
});

test('a call that hands out access waits in the window: allowed, refused, refused by Escape, lapsed', async (t) => {
  const relay = relaySignInWindow(browser, harness);
  t.after(() => relay.stop());
  const main = await open(t, '');
  const page = await open(t, '#agent');
  const mark = el(main, 'agent-mark');
  // Left on and signed in by the test before.
  await el(page, 'sign-out').waitFor();
  await el(page, 'mode-read-write').click();
  await until(async () => (await el(page, 'mode-bar').getAttribute('data-mode')) === 'read_write', 'read and write');

  const endpoint = JSON.parse(readFileSync(path.join(harness.data, 'cloud.korvane.uploader', 'mcp', 'endpoint.json'), 'utf8'));
  const client = new Client({ name: 'ui-approval-test', version: '1.0.0' });
  await client.connect(
    new StreamableHTTPClientTransport(new URL(endpoint.url), {
      requestInit: { headers: { Authorization: `Bearer ${endpoint.token}` } },
    }),
    REQUEST,
  );
  t.after(() => client.close());
  // A read of share links hands out access: it asks every time.
  const grants = { method: 'GET', path: '/share-links', query: { secret: 'hunter2' } };
  const ask = () => client.callTool({ name: 'quarn_request', arguments: grants }, undefined, REQUEST).then(
    (result) => ({ result }),
    (error) => ({ error }),
  );
  const sent = () => quarn.requests().filter((r) => r.target.startsWith('/sections/data/api/share-links')).length;
  const dialog = el(page, 'confirm-modal');

  // Allowed once: the dialog shows the call, the read reaches Quarn.
  let answer = ask();
  await dialog.waitFor({ timeout: 20000 });
  assert.equal(await text(el(page, 'confirm-tool')), 'quarn_request');
  assert.equal(await text(el(page, 'confirm-badge')), 'EVERY TIME');
  const shown = await el(page, 'confirm-args').innerText();
  assert.match(shown, /\/share-links/);
  assert.equal(shown.includes('hunter2'), false, 'the arguments are shown redacted');
  assert.match(await text(el(page, 'confirm-countdown')), /^Refuses itself in \d+s$/);
  assert.equal(await text(el(page, 'agent-status')), 'Needs you');
  await until(async () => (await mark.getAttribute('data-state')) === 'attention', 'the mark asks for the user');
  await screenshot(page, 'access-approval');
  const before = sent();
  await dialog.getByRole('button', { name: 'Allow once' }).click();
  let outcome = await answer;
  assert.doesNotMatch(String(outcome.error?.message ?? ''), /refused|not confirmed/, 'allowed');
  assert.equal(sent(), before + 1, 'the allowed read went to Quarn');
  await dialog.waitFor({ state: 'detached' });

  // Refused with the button, then with Escape: nothing reaches Quarn.
  for (const refuse of [() => dialog.getByRole('button', { name: 'Refuse' }).click(), () => page.keyboard.press('Escape')]) {
    answer = ask();
    await dialog.waitFor({ timeout: 20000 });
    await refuse();
    outcome = await answer;
    assert.match(String(outcome.error?.message), /quarn_request was refused in Korvane Quarn Uploader\./);
    await dialog.waitFor({ state: 'detached' });
  }

  // Nobody answers: the call lapses, and the dialog goes with it.
  answer = ask();
  await dialog.waitFor({ timeout: 20000 });
  outcome = await answer;
  assert.match(String(outcome.error?.message), /quarn_request was not confirmed within 8 seconds and was refused\./);
  await dialog.waitFor({ state: 'detached' });
  assert.equal(sent(), before + 1, 'no refused or lapsed read went to Quarn');

  // The Activity panel lists the four decisions.
  await page.locator('[data-step="activity"] .step-header').click();
  await until(async () => (await el(page, 'recent-calls').locator('li').count()) >= 4, 'the calls listed');
  const decisions = await el(page, 'recent-calls').locator('li').evaluateAll((rows) => rows.map((li) => li.dataset.decision));
  for (const decision of ['approved', 'denied', 'timed_out']) assert.ok(decisions.includes(decision), `${decision} in ${decisions}`);
  assert.equal(decisions.filter((d) => d === 'denied').length, 2);
  await screenshot(page, 'access-activity');
});

test('a sign-in that has run out shows the expired banner until the user signs in again', async (t) => {
  const relay = relaySignInWindow(browser, harness);
  t.after(() => relay.stop());
  const page = await open(t, '#agent');
  await el(page, 'sign-out').waitFor();
  const tab = await waitFor(() => relay.tab(), { timeoutMs: 20000, what: 'the sign-in window' });
  await tab.waitForLoadState();

  // The web app's session ends; the next call that needs it finds none.
  await tab.locator('form[action="/sign-out"] button').click();
  const endpoint = JSON.parse(readFileSync(path.join(harness.data, 'cloud.korvane.uploader', 'mcp', 'endpoint.json'), 'utf8'));
  const client = new Client({ name: 'ui-expiry-test', version: '1.0.0' });
  await client.connect(
    new StreamableHTTPClientTransport(new URL(endpoint.url), {
      requestInit: { headers: { Authorization: `Bearer ${endpoint.token}` } },
    }),
    REQUEST,
  );
  t.after(() => client.close());
  await client.callTool({ name: 'quarn_whoami', arguments: {} }, undefined, REQUEST).catch(() => {});

  const banner = el(page, 'sign-in-expired');
  await banner.waitFor({ timeout: 20000 });
  const expires = (await harness.invoke('agent_state', {}, 'agent')).value.identity.user_expires_ms;
  const at = await page.evaluate((ms) => new Date(ms).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' }), expires);
  assert.match(await text(banner), new RegExp(`^Your Quarn sign-in expired at ${at} Agents cannot read your data`));
  assert.equal(await text(el(page, 'agent-status')), 'On · no clients', 'an expired sign-in alone is not "Needs you"');
  await screenshot(page, 'access-expired');

  // Sign in again: the window comes back, the user signs in there, the banner goes.
  await action(page, 'sign-in-again').click();
  await until(async () => !(await action(page, 'sign-in-again').isDisabled()), 'the sign-in flow done');
  await tab.locator('input[name="email"]').fill(USER);
  await tab.locator('input[name="password"]').fill(PASSWORD);
  await tab.locator('form[data-element="sign-in"] button[type="submit"]').click();
  // The sign-in that ran out is still on record, so no watcher takes the new
  // one up by itself; the next press finds it through the refresh.
  await tab.locator('form[action="/sign-out"]').waitFor();
  await action(page, 'sign-in-again').click();
  await banner.waitFor({ state: 'detached', timeout: 20000 });
  assert.equal(await text(el(page, 'acting-as')), USER);
  assert.equal(await page.locator('[data-toast="agent-error"]').count(), 0);
});
