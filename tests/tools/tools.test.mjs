// The tools through the official MCP SDK client against the running endpoint,
// signed in at a local Quarn: the tool list as it goes over the wire, every
// tool's answer, every refusal as it is worded, the consent flow with its
// approvals, the audit log, and what reached the local Quarn.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { agentHome, BIN_DIR, REQUEST } from '../mcp/support.mjs';

const APPROVAL_WAIT_MS = 2000;

const SIGN_IN_STEP =
  "Ask the user to sign in: in Korvane Quarn Uploader, open Agent access (the MCP mark in the title " +
  "row, or Help > Agent access) and press 'Sign in to Quarn'. Signing in does not survive a restart " +
  'of the app. Then call again; no reconnect is needed.';
const PIN_RULE = 'The uploader only acts on projects in its own laboratory. This is a limit of the app, ' +
  'not a permission problem in Quarn.';

function keyFor(payload) {
  return 'eyJhbGciOiJIUzI1NiJ9.' + Buffer.from(JSON.stringify(payload)).toString('base64url') + '.c2ln';
}
const KEY = keyFor({ facilityCode: 'RVEU', laboratoryCode: 'LAB-DEMO' });

let app;
let client;
let exchanges = [];
// Every call that must be in the audit log, in order: [tool, class, decision].
const audited = [];

async function startHarness() {
  const { root, env, dataDir } = agentHome('korvane-tools-', {
    KORVANE_TEST_APPROVAL_WAIT_MS: String(APPROVAL_WAIT_MS),
  });
  const child = spawn(path.join(BIN_DIR, 'tools_harness'), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const errors = [];
  child.stderr.on('data', (chunk) => errors.push(chunk));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const lines = readline.createInterface({ input: child.stdout });
  const printed = await new Promise((resolve, reject) => {
    const seen = [];
    lines.on('line', (line) => {
      seen.push(line);
      if (seen.length === 2) resolve(seen);
    });
    exited.then(({ code }) => reject(new Error(`harness exited with ${code}: ${Buffer.concat(errors)}`)));
  });
  const control = `http://127.0.0.1:${printed[1].replace(/^CONTROL /, '')}`;
  const webOrigin = await (await fetch(`${control}/web-origin`)).json();
  return {
    dataDir,
    webOrigin,
    stderr: () => Buffer.concat(errors).toString(),
    endpoint: () => JSON.parse(readFileSync(path.join(dataDir, 'mcp', 'endpoint.json'), 'utf8')),
    async control(method, route, body) {
      const response = await fetch(control + route, {
        method,
        headers: { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      assert.equal(response.status, 200, `${method} ${route}: ${await response.clone().text()}`);
      return response.json();
    },
    async stop() {
      child.kill('SIGTERM');
      const ended = await exited;
      rmSync(root, { recursive: true, force: true });
      return ended;
    },
  };
}

async function connect() {
  const endpoint = app.endpoint();
  const recordingFetch = async (url, init) => {
    const response = await fetch(url, init);
    const copy = response.clone();
    // Closing the client aborts what it still reads, and the copy with it.
    const text = copy.text().catch(() => '');
    exchanges.push(text.then((read) => ({ method: init?.method, body: init?.body, text: read })));
    return response;
  };
  const transport = new StreamableHTTPClientTransport(new URL(endpoint.url), {
    requestInit: { headers: { Authorization: `Bearer ${endpoint.token}` } },
    fetch: recordingFetch,
  });
  const made = new Client({ name: 'tools-test', version: '1.0.0' });
  await made.connect(transport, REQUEST);
  return made;
}

async function call(name, args, entry) {
  if (entry) audited.push([name, ...entry]);
  return client.callTool({ name, arguments: args }, undefined, REQUEST);
}

// The one text item of a tool result, parsed.
function valueOf(result) {
  assert.deepEqual(Object.keys(result).sort(), ['content', 'isError']);
  assert.equal(result.isError, false);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return JSON.parse(result.content[0].text);
}

// A call left running while the test goes on: its outcome is kept (so an
// early refusal is not an unhandled rejection) and handed back by `outcome`.
// It is expected in the audit log once it has ended, as `entry`.
function inFlight(promise, entry) {
  const kept = promise.then((value) => ({ value }), (error) => ({ error }))
    .then((r) => { audited.push(['quarn_request', ...entry]); return r; });
  return { outcome: () => kept.then((r) => { if (r.error) throw r.error; return r.value; }) };
}

async function refused(promise, code, text) {
  await assert.rejects(promise, (e) => {
    assert.equal(e.code, code, e.message);
    assert.ok(e.message.endsWith(text), `${e.message}\n!=\n${text}`);
    assert.equal(e.data, undefined, 'no data member');
    return true;
  });
}

async function snapshot() {
  return app.control('GET', '/snapshot');
}

async function waitFor(condition, what) {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    const value = await condition();
    if (value) return value;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
}

before(async () => {
  app = await startHarness();
  client = await connect();
});

after(async () => {
  await client?.close();
  const log = await app.control('GET', '/quarn-log');
  const ended = await app.stop();
  assert.equal(ended.code, 0, app.stderr());
  // Nothing but catalogued GETs (and the sign-in page's own traffic) ever
  // reached the local Quarn.
  assert.ok(log.length > 0);
  for (const entry of log) {
    assert.ok(entry.catalogued || entry.page, JSON.stringify(entry));
    if (entry.catalogued) assert.equal(entry.method, 'GET');
  }
  assert.ok(log.some((e) => e.target.startsWith('/sections/data/api/share-links?')), 'the approved read was sent');
});

const DESCRIPTORS = [
  {
    name: 'local_get_uploader_status',
    description: 'Call this when another tool is refused, or the user asks whether the connection works. ' +
      'Reports which tools are ready, which credential any other one is waiting for, and what the user must ' +
      'do in the uploader app to fix it. Reads local state only; makes no request to Quarn.',
    inputSchema: { properties: {}, type: 'object' },
  },
  {
    name: 'quarn_whoami',
    description: 'Report which Quarn user this uploader is signed in as. Reads the internal API as that ' +
      'person; makes no change. Use it first to confirm whose permissions an action would use.',
    inputSchema: { properties: {}, type: 'object' },
  },
  {
    name: 'quarn_activity_summary',
    description: 'Recent Quarn activity \u2014 jobs and sessions \u2014 in one call, newest first: what ran, ' +
      "when, its status, and who triggered it. Prefer this over paging /analysis/* by hand for a 'what " +
      "happened lately' question. Argument: days (default 30).",
    inputSchema: {
      properties: { days: { description: 'Look-back window in days (default 30).', type: 'number' } },
      type: 'object',
    },
  },
  {
    name: 'quarn_get_lab_status',
    description: "Report this laboratory's status in Quarn: its licences, quotas and upload state. Reads " +
      'only; changes nothing.',
    inputSchema: { properties: {}, type: 'object' },
  },
  {
    name: 'quarn_get_project',
    description: "Read one project by its id, for example RVEU:2026:00042. Only projects in this uploader's " +
      'own laboratory can be read: an id from another facility is refused without contacting Quarn, and a ' +
      'project from another laboratory is withheld from the answer.',
    inputSchema: {
      properties: { project_id: { description: 'Public project id, {Facility}:{Year}:{Code}.', type: 'string' } },
      required: ['project_id'],
      type: 'object',
    },
  },
  {
    name: 'quarn_find_routes',
    description: "Search Quarn's internal API for endpoints, by path or capability. Returns matching routes " +
      'and whether this uploader has a recorded response shape for each. Write methods are listed for ' +
      'reference; this version sends only GET. Makes no request to Quarn.',
    inputSchema: {
      properties: { query: { description: 'Path or capability substring; empty lists all.', type: 'string' } },
      type: 'object',
    },
  },
  {
    name: 'quarn_request',
    description: 'Call one Quarn internal-API endpoint as the signed-in user. `path` must be one ' +
      'quarn_find_routes returned. This version sends GET only and cannot create or change anything. A GET ' +
      'that grants access needs read-write mode and asks the user first. Returns raw JSON \u2014 read it ' +
      'rather than assuming a shape.',
    inputSchema: {
      properties: {
        method: { description: 'GET (writes are not implemented yet).', type: 'string' },
        path: { description: 'A path from quarn_find_routes, e.g. /analysis/jobs.', type: 'string' },
        query: { description: 'Optional query parameters.', type: 'object' },
      },
      required: ['method', 'path'],
      type: 'object',
    },
  },
];

test('the tool list: seven exact descriptors, keys in their wire order', async () => {
  exchanges = [];
  const listed = await client.listTools({}, REQUEST);
  assert.deepEqual(listed, { tools: DESCRIPTORS });
  const raw = (await Promise.all(exchanges)).find((e) => e.text.includes('"tools":['));
  // JSON.stringify keeps the insertion order above, which is the wire order.
  assert.ok(raw.text.includes(`{"tools":${JSON.stringify(DESCRIPTORS)}}`), raw.text);

  // A report that withdraws the identity read leaves six, and a call of it
  // is an unknown tool, not written to the audit log.
  await app.control('POST', '/report', { core_failed: false, degraded: ['jobs', 'orientation'] });
  assert.deepEqual((await client.listTools({}, REQUEST)).tools.map((t) => t.name),
    DESCRIPTORS.map((t) => t.name).filter((n) => n !== 'quarn_whoami'));
  await refused(call('quarn_whoami', {}), -32602, 'unknown tool: quarn_whoami');
  const status = valueOf(await call('local_get_uploader_status', {}, ['read', 'auto_approved']));
  assert.equal(status.tools.quarn_whoami,
    'withdrawn: Quarn changed in a way this uploader does not recognise; use quarn_request');
  await app.control('POST', '/report', { core_failed: false, degraded: ['Orientation', 'orientation '] });
  assert.equal((await client.listTools({}, REQUEST)).tools.length, 7);
  await app.control('POST', '/report', null);
});

test('before anyone signs in: the status says what to do and the session tools refuse', async () => {
  const result = await call('local_get_uploader_status', {}, ['read', 'auto_approved']);
  // The text is compact JSON with sorted keys.
  assert.equal(result.content[0].text, JSON.stringify({
    can_create_or_change: false,
    facility: null,
    has_laboratory_key: false,
    laboratory_key_usable: false,
    mode: 'read_only',
    next_steps: [
      SIGN_IN_STEP,
      'Optional \u2014 only quarn_get_lab_status and quarn_get_project need a laboratory API key; reading ' +
      'environments, job templates, jobs and sessions does not. To add one: a lab manager or owner copies it ' +
      "from the Korvane cockpit (Laboratories), and the user pastes it into the uploader's main window, " +
      'Configuration panel, API key, and presses Validate.',
      'This version only reads Quarn. It cannot create or change environments, job templates, jobs, sessions ' +
      `or projects \u2014 do that in the Quarn web app, ${app.webOrigin}.`,
    ],
    signed_in: false,
    tools: {
      local_get_uploader_status: 'ready',
      quarn_activity_summary: 'needs sign-in',
      quarn_find_routes: 'ready',
      quarn_get_lab_status: 'needs laboratory key',
      quarn_get_project: 'needs laboratory key',
      quarn_request: 'needs sign-in',
      quarn_whoami: 'needs sign-in',
    },
  }));
  assert.match(app.webOrigin, /^http:\/\/127\.0\.0\.1:\d+$/);

  assert.equal((await snapshot()).sign_in_expired, false);
  await refused(call('quarn_whoami', {}, ['read', 'approved']), -32600,
    `Not signed in to Quarn (The Quarn sign-in window is not open.). (${SIGN_IN_STEP})`);
  assert.equal((await snapshot()).sign_in_expired, true, 'a failed token fetch marks the sign-in expired');
  // Signed-out agents learn about the sign-in whatever they asked for.
  await refused(call('quarn_request', { method: 'GET', path: '/users/current' }, ['read', 'approved']), -32600,
    `Not signed in to Quarn (The Quarn sign-in window is not open.). (${SIGN_IN_STEP})`);
  await refused(call('quarn_get_lab_status', {}, ['read', 'approved']), -32600,
    'quarn_get_lab_status needs the laboratory API key, and none is stored in the uploader. The other ' +
    'quarn_ tools do not need it. (A lab manager or owner copies the laboratory API key from the Korvane ' +
    "cockpit (Laboratories). The user pastes it into the uploader's main window, Configuration panel, API " +
    'key, and presses Validate. Then call again; no reconnect is needed.)');
});

test('signed in with a laboratory key, every tool reads the local Quarn', async () => {
  assert.equal(await app.control('POST', '/sign-in'), true);
  await app.control('POST', '/key', { key: KEY });
  const snap = await snapshot();
  assert.equal(snap.identity.user_email, 'ada.lovelace@lab.example');
  assert.equal(snap.sign_in_expired, false);

  const status = valueOf(await call('local_get_uploader_status', {}, ['read', 'auto_approved']));
  assert.equal(status.signed_in, true);
  assert.equal(status.facility, 'RVEU');
  assert.equal(status.laboratory_key_usable, true);
  assert.ok(Object.values(status.tools).every((r) => r === 'ready'), JSON.stringify(status.tools));
  assert.equal(status.next_steps[0],
    'Ready to read Quarn as the user: find an endpoint with quarn_find_routes, then call it with quarn_request.');

  const whoami = await call('quarn_whoami', {}, ['read', 'auto_approved']);
  assert.equal(whoami.content[0].text, '{"email":"ada.lovelace@lab.example","technical_user":false}');

  const summary = valueOf(await call('quarn_activity_summary', { days: 7 }, ['read', 'auto_approved']));
  assert.equal(summary.window_days, 7);
  assert.deepEqual(summary.activity.map((row) => row.id), ['job-2', 'ses-1', 'job-1']);

  const lab = valueOf(await call('quarn_get_lab_status', {}, ['read', 'auto_approved']));
  assert.equal(lab.uploads, 'active');

  const project = await call('quarn_get_project', { project_id: 'RVEU:2026:00042' }, ['read', 'auto_approved']);
  assert.equal(project.content[0].text, '{"id":"RVEU:2026:00042","laboratoryCode":"LAB-DEMO","title":"Plate calibration"}');
  await refused(call('quarn_get_project', { project_id: 'ABCD:2026:7' }, ['read', 'approved']), -32600,
    `Project 'ABCD:2026:7' is outside this laboratory's facility (RVEU). Nothing was sent to Quarn. (${PIN_RULE})`);
  await refused(call('quarn_get_project', { project_id: 'RVEU:2026:00077' }, ['read', 'approved']), -32600,
    `That project belongs to a different laboratory. Nothing was changed. (${PIN_RULE})`);
  await refused(call('quarn_get_project', {}, ['read', 'approved']), -32600,
    'quarn_get_project needs a project_id. (Pass the public id, for example RVEU:2026:00042.)');

  const routes = await call('quarn_find_routes', { query: 'share-links' }, ['read', 'auto_approved']);
  assert.equal(routes.content[0].text,
    '[{"capability":"other","methods":["POST"],"path":"/share-links/{id}/activate","verified":false},' +
    '{"capability":"other","methods":["DELETE","GET","PATCH"],"path":"/share-links/{id}","verified":false},' +
    '{"capability":"other","methods":["GET","POST"],"path":"/share-links","verified":false}]');

  const jobs = await call('quarn_request', { method: 'get', path: '/analysis/jobs', query: { pageSize: 1 } },
    ['read', 'auto_approved']);
  const value = valueOf(jobs);
  assert.equal(value.total, 2);
  // Quarn's answer is written again compactly with sorted keys.
  assert.ok(jobs.content[0].text.startsWith('{"items":[{"created_at":'), jobs.content[0].text);
});

const notPlain = (p) => `${p} is not a plain path. (Write the path from its leading / with no . or .. segments, ` +
  'no \\, and no ? or # (pass query parameters separately). No request was made.)';
test('refusals come as the agent is meant to read them', async () => {
  const canOnlyRead = (method, p) => `${method} ${p} would change Quarn, and this version can only read. ` +
    `(No request was made. Ask the user to do this in the Quarn web app (${app.webOrigin}).)`;
  for (const mode of ['read_only', 'read_write']) {
    await app.control('POST', '/mode', { mode });
    await refused(call('quarn_request', { method: 'post', path: '/analysis/jobs' }, ['read', 'refused']),
      -32600, canOnlyRead('POST', '/analysis/jobs'));
    await refused(call('quarn_request', { method: 'DELETE', path: '/analysis/jobs/42' }, ['read', 'refused']),
      -32600, canOnlyRead('DELETE', '/analysis/jobs/42'));
  }
  await app.control('POST', '/mode', { mode: 'read_only' });
  await refused(call('quarn_request', { method: 'GET', path: '/share-links' }, ['always_confirm', 'refused']),
    -32600, 'quarn_request would change something in Quarn, and agent access is set to read-only. A person ' +
    'can switch it to read and write in Korvane Quarn Uploader, in the agent access window.');
  // No arguments: GET on the empty path, which is not a plain path.
  await refused(call('quarn_request', undefined, ['read', 'refused']), -32600, notPlain(''));
  await refused(call('Quarn_whoami', {}), -32602, 'unknown tool: Quarn_whoami');
  await refused(call('quarn_create_project', {}), -32602, 'unknown tool: quarn_create_project');

  // Traversal and encoding tricks are refused before anything is sent.
  for (const p of [
    '/projects/%2F..%2Fadmin', '/projects/%2f..%2fadmin', '/a%2f..', '/share-links%2F', '/projects/x%5C..%5Ctokens',
    '/projects/x%5c..', '/projects/%2E%2E/x', '/projects/%2e%2E', '/users/current?x=1', '/projects/a\\b',
    '/users/current#x', 'users/current', '/projects/a b', '/projects/./x',
  ]) {
    await refused(call('quarn_request', { method: 'GET', path: p }, ['read', 'refused']), -32600, notPlain(p));
  }
  // An encoded per cent sign stays allowed: a file name may hold one.
  await refused(call('quarn_request', { path: '/bucket-data/hdf5/a%25b' }, ['always_confirm', 'refused']), -32600,
    'quarn_request would change something in Quarn, and agent access is set to read-only. A person ' +
    'can switch it to read and write in Korvane Quarn Uploader, in the agent access window.');

  await app.control('POST', '/key', { key: keyFor({ sub: 'x' }) });
  const status = valueOf(await call('local_get_uploader_status', {}, ['read', 'auto_approved']));
  assert.equal(status.tools.quarn_get_project, 'laboratory key unusable');
  await refused(call('quarn_get_lab_status', {}, ['read', 'approved']), -32600,
    'This laboratory key does not say which laboratory it belongs to, so the uploader will not use it to ' +
    "reach Quarn. (Ask the user to re-copy the key from the Korvane cockpit (Laboratories) and validate it again in the uploader's Configuration panel.)");
  await app.control('POST', '/key', { key: KEY });
});

// Paths whose segments a server that decodes escapes again, drops ";"
// parameters or folds look-alike characters (NFKC) before routing reads as
// ".." or as two segments: each looks like a read of /metrics/{path...},
// which needs no approval, but would reach the share links, a laboratory
// token or somewhere outside the internal API.
const LENIENT_PATHS = [
  '/metrics/..;/share-links',
  '/metrics/.;x/..;jsessionid=1/tokens/L1',
  '/metrics/%2e%2e;/share-links',
  '/metrics/%2e%2e%3b/share-links',
  '/metrics/%252e%252e/share-links',
  '/metrics/%25252e%25252e/%25252e%25252e/%25252e%25252e/admin',
  '/metrics/a%252fb/x',
  '/metrics/%ef%bc%8e%ef%bc%8e/share-links',
  '/metrics/%25ef%25bc%258e%25ef%25bc%258e/share-links',
  '/metrics/%e2%80%a5/%E2%80%A5/%e2%80%a5/lab/status',
  '/metrics/\uFF0E\uFF0E/share-links',
  '/metrics/\uFE52\uFE52/share-links',
  '/metrics/\u2024\u2024/share-links',
  '/metrics/x/\u2025',
  '/metrics/a\uFF0Fb',
  '/metrics/a\uFF3Cb',
  '/metrics/a%ef%b9%a8b',
  '/metrics/\uFF05\uFF12\uFF45\uFF05\uFF12\uFF45/share-links',
  '/..;/share-links',
];

test('paths a lenient server reads as other routes are refused before consent, in both modes', async () => {
  const before = (await app.control('GET', '/quarn-log')).length;
  for (const mode of ['read_only', 'read_write']) {
    await app.control('POST', '/mode', { mode });
    for (const p of LENIENT_PATHS) {
      await refused(call('quarn_request', { method: 'GET', path: p }, ['read', 'refused']), -32600, notPlain(p));
      const snap = await snapshot();
      assert.equal(snap.pending, null, `nothing waits for approval after ${p}`);
      assert.equal(snap.needs_attention, false);
    }
  }
  await app.control('POST', '/mode', { mode: 'read_only' });
  const sent = (await app.control('GET', '/quarn-log')).slice(before)
    .filter((entry) => entry.target.startsWith('/sections/data/api'));
  assert.deepEqual(sent, [], 'the local Quarn received none of them');
});

test('a session that ends in Quarn is marked expired until a token works again', async () => {
  await app.control('POST', '/web-sign-out');
  await refused(call('quarn_activity_summary', {}, ['read', 'approved']), -32600,
    `Not signed in to Quarn (Nobody is signed in to Quarn.). (${SIGN_IN_STEP})`);
  assert.equal((await snapshot()).sign_in_expired, true);
  const status = valueOf(await call('local_get_uploader_status', {}, ['read', 'auto_approved']));
  assert.equal(status.signed_in, false, 'the user is still named, but the sign-in is marked expired');
  assert.equal(status.next_steps[0], SIGN_IN_STEP);

  assert.equal(await app.control('POST', '/web-sign-in'), true);
  valueOf(await call('quarn_whoami', {}, ['read', 'auto_approved']));
  assert.equal((await snapshot()).sign_in_expired, false);
});

test('a read that grants access waits for the user in read-and-write mode', async () => {
  await app.control('POST', '/mode', { mode: 'read_write' });
  assert.equal(await app.control('POST', '/agent-window'), true);
  const grants = { method: 'GET', path: '/share-links', query: { secret: 'hunter2' } };
  const waiting = async () => {
    const snap = await snapshot();
    return snap.pending ? snap : null;
  };

  // Approved: the call runs and its answer comes back.
  let answer = inFlight(call('quarn_request', grants), ['always_confirm', 'approved']);
  let snap = await waitFor(waiting, 'the call to wait');
  assert.equal(snap.needs_attention, true);
  assert.equal(snap.pending.tool, 'quarn_request');
  assert.equal(snap.pending.class, 'always_confirm');
  assert.equal(snap.pending.client, null);
  assert.equal(JSON.stringify(snap.pending.args).includes('hunter2'), false, 'the page sees redacted arguments');
  assert.deepEqual(await app.control('GET', '/agent-window'), ['unminimize', 'focus', 'attention']);
  await app.control('POST', '/decide', { id: snap.pending.id, approved: true });
  assert.deepEqual(valueOf(await answer.outcome()), [{ id: 'sl-1', url: 'x' }]);
  snap = await snapshot();
  assert.equal(snap.pending, null);
  assert.equal(snap.needs_attention, false);

  // Denied.
  answer = inFlight(call('quarn_request', grants), ['always_confirm', 'denied']);
  snap = await waitFor(waiting, 'the call to wait');
  await app.control('POST', '/decide', { id: snap.pending.id, approved: false });
  await refused(answer.outcome(), -32600, 'quarn_request was refused in Korvane Quarn Uploader.');

  // Busy while another waits; then nobody answers and the wait runs out.
  answer = inFlight(call('quarn_request', grants), ['always_confirm', 'timed_out']);
  snap = await waitFor(waiting, 'the call to wait');
  const started = Date.now();
  await refused(call('quarn_request', { path: '/tokens/L1' }, ['always_confirm', 'refused']), -32600,
    'quarn_request was refused: another call is already waiting to be confirmed. Answer that one first, ' +
    'then try again.');
  valueOf(await call('quarn_find_routes', { query: 'tokens' }, ['read', 'auto_approved']));
  assert.equal((await snapshot()).pending.id, snap.pending.id, 'the first call waits undisturbed');
  await refused(answer.outcome(), -32600, 'quarn_request was not confirmed within 2 seconds and was refused. Nobody ' +
    'answered the confirmation in Korvane Quarn Uploader.');
  assert.ok(Date.now() - started < APPROVAL_WAIT_MS + 5000);
  assert.equal((await snapshot()).pending, null, 'the lapsed call was withdrawn');
  assert.equal((await snapshot()).needs_attention, false);
  assert.deepEqual(await app.control('GET', '/agent-window'),
    ['unminimize', 'focus', 'attention', 'unminimize', 'focus', 'attention', 'unminimize', 'focus', 'attention']);

  // Switched off while waiting: the channel closes, the call is denied.
  answer = inFlight(call('quarn_request', grants), ['always_confirm', 'denied']);
  await waitFor(waiting, 'the call to wait');
  await app.control('POST', '/switch-off');
  await refused(answer.outcome(), -32600, 'quarn_request was refused in Korvane Quarn Uploader.');
  assert.equal((await snapshot()).pending, null);
  await client.close().catch(() => {});
  await app.control('POST', '/switch-on');
  client = await connect();
  valueOf(await call('local_get_uploader_status', {}, ['read', 'auto_approved']));
});

test('every call that reached the consent flow is in the audit log once', async () => {
  const lines = readFileSync(path.join(app.dataDir, 'mcp', 'audit.jsonl'), 'utf8').trim().split('\n')
    .map((line) => JSON.parse(line));
  assert.deepEqual(lines.map((l) => [l.tool, l.class, l.decision]), audited);
  for (const line of lines) {
    assert.ok(Number.isInteger(line.duration_ms));
    if (line.decision !== 'approved' && line.decision !== 'auto_approved') assert.equal(line.duration_ms, 0);
    assert.equal(JSON.stringify(line).includes('hunter2'), false, 'arguments are redacted');
  }
  const snap = await snapshot();
  assert.equal(snap.calls_today, audited.length);
  assert.equal(snap.recent.length, 20);
  assert.equal(existsSync(path.join(app.dataDir, 'mcp', 'audit.jsonl')), true);
});
