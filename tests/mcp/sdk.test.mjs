// The official MCP TypeScript SDK client against the running endpoint, over
// streamable HTTP and through korvane-mcp over standard input and output.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { BIN_DIR, REQUEST, dataLines, postRaw, startApplication } from './support.mjs';

const WEB_ORIGIN = 'https://app.quarn.korvane.cloud';
const IDENTITY_PREFIX =
  '{"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-11-25",' +
  '"capabilities":{"prompts":{},"tools":{}},' +
  '"serverInfo":{"name":"korvane-quarn","version":"0.4.0"},' +
  '"instructions":"Korvane Quarn Uploader: work in Quarn as the signed-in scientist.';

let app;
before(async () => {
  app = await startApplication();
});
after(async () => {
  const ended = await app.stop();
  assert.equal(ended.code, 0, app.stderr());
  assert.equal(existsSync(app.discovery), false, 'the exit removes the discovery file');
});

// What every session must show, whichever way the client came in.
async function checkSession(client) {
  assert.deepEqual(client.getServerVersion(), { name: 'korvane-quarn', version: '0.4.0' });
  assert.deepEqual(client.getServerCapabilities(), { prompts: {}, tools: {} });
  const instructions = client.getInstructions().split('\n');
  assert.equal(instructions.length, 11);
  assert.deepEqual([1, 3, 5, 7, 9].map((i) => instructions[i]), ['', '', '', '', '']);
  assert.ok(instructions[0].endsWith(`point the user to the Quarn web app (${WEB_ORIGIN}).`), instructions[0]);

  assert.deepEqual(await client.ping(REQUEST), {});
  assert.deepEqual((await client.listTools({}, REQUEST)).tools.map((t) => t.name), [
    'local_get_uploader_status', 'quarn_whoami', 'quarn_activity_summary', 'quarn_get_lab_status',
    'quarn_get_project', 'quarn_find_routes', 'quarn_request']);

  const prompts = await client.listPrompts({}, REQUEST);
  assert.deepEqual(prompts.prompts.map((p) => p.name), ['project_overview', 'analyze_activity', 'analyze_job']);
  assert.deepEqual(prompts.prompts[0].arguments, []);
  assert.deepEqual(prompts.prompts[2].arguments,
    [{ name: 'job_id', description: 'The job id, from quarn_activity_summary or the jobs list.', required: true }]);

  const prompt = await client.getPrompt({ name: 'analyze_activity', arguments: { days: '7' } }, REQUEST);
  assert.equal(prompt.messages.length, 1);
  assert.equal(prompt.messages[0].role, 'user');
  assert.ok(prompt.messages[0].content.text.endsWith('say that plainly.\n\nRequested: days = 7.'));
  const bare = await client.getPrompt({ name: 'analyze_job' }, REQUEST);
  assert.ok(bare.messages[0].content.text.endsWith('rather than inventing it.'), 'no required argument enforced');

  await assert.rejects(client.getPrompt({ name: 'Analyze_job' }, REQUEST),
    (e) => e.code === -32602 && e.message.includes('unknown prompt: Analyze_job'));
  await assert.rejects(client.callTool({ name: 'Quarn_whoami', arguments: {} }, undefined, REQUEST),
    (e) => e.code === -32602 && e.message.includes('unknown tool: Quarn_whoami'));
  // Without a window there is no session to read Quarn with.
  await assert.rejects(client.callTool({ name: 'quarn_whoami', arguments: {} }, undefined, REQUEST),
    (e) => e.code === -32600 && e.message.endsWith('No window is available to obtain a Quarn session. ()'));
  // The session stays usable after refusals.
  assert.deepEqual(await client.ping(REQUEST), {});
}

test('the SDK client over streamable HTTP', async () => {
  const exchanges = [];
  // Keeps each exchange's raw text: key order is checked on the bytes.
  const recordingFetch = async (url, init) => {
    const response = await fetch(url, init);
    const copy = response.clone();
    exchanges.push(copy.text().then((text) => ({ method: init?.method, status: response.status, text })));
    return response;
  };
  const transport = new StreamableHTTPClientTransport(new URL(app.endpoint.url), {
    requestInit: { headers: { Authorization: `Bearer ${app.endpoint.token}` } },
    fetch: recordingFetch,
  });
  const client = new Client({ name: 'sdk-test', version: '1.0.0' });
  await client.connect(transport, REQUEST);
  assert.match(transport.sessionId, /^[0-9a-f]{32}$/);

  await checkSession(client);

  const raw = await Promise.all(exchanges);
  const initialize = raw.find((e) => e.method === 'POST' && e.text.includes('"serverInfo"'));
  assert.ok(initialize, 'the initialize reply was seen');
  assert.equal(dataLines(initialize.text).length, 1);
  assert.ok(dataLines(initialize.text)[0].startsWith(IDENTITY_PREFIX), dataLines(initialize.text)[0]);
  assert.ok(raw.some((e) => e.method === 'GET' && e.status === 405), 'no stream is offered on GET');
  const prompts = raw.find((e) => e.text.includes('"prompts":[{'));
  assert.ok(dataLines(prompts.text)[0].includes(
    '{"name":"project_overview","title":"Overview of my Quarn projects",' +
    '"description":"Your projects by status, and what ran in them recently.","arguments":[]}'));

  const session = transport.sessionId;
  await transport.terminateSession();
  assert.equal(transport.sessionId, undefined);
  const after = await postRaw(app, session, '{"jsonrpc":"2.0","id":1,"method":"ping"}');
  assert.equal(after.status, 404, 'a terminated session is gone');
  await client.close();
});

test('the SDK client without the bearer token is refused', async () => {
  const transport = new StreamableHTTPClientTransport(new URL(app.endpoint.url));
  const client = new Client({ name: 'sdk-test', version: '1.0.0' });
  await assert.rejects(client.connect(transport, REQUEST), /401|missing or wrong bearer token|Unauthorized/);
  await client.close();
});

test('the SDK client through korvane-mcp over standard input and output', async () => {
  const transport = new StdioClientTransport({
    command: path.join(BIN_DIR, 'korvane-mcp'),
    env: app.env,
    stderr: 'pipe',
  });
  const stderr = [];
  transport.stderr.on('data', (chunk) => stderr.push(chunk));
  const client = new Client({ name: 'sdk-test', version: '1.0.0' });
  await client.connect(transport, REQUEST);
  await checkSession(client);
  await client.close();
  assert.equal(Buffer.concat(stderr).toString(),
    `korvane-mcp: connected to ${app.endpoint.url} (endpoint ${app.discovery})\n`);
});

test('korvane-mcp passes the endpoint\'s message text on unchanged', async () => {
  const bridge = spawn(path.join(BIN_DIR, 'korvane-mcp'), [], { env: app.env, stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = readline.createInterface({ input: bridge.stdout });
  const first = new Promise((resolve) => lines.once('line', resolve));
  bridge.stdin.write('{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",' +
    '"capabilities":{},"clientInfo":{"name":"raw","version":"1"}}}\n');
  const line = await first;
  assert.ok(line.startsWith(IDENTITY_PREFIX), line);
  bridge.stdin.end();
  const code = await new Promise((resolve) => bridge.on('exit', resolve));
  assert.equal(code, 0, 'the end of input ends the bridge with status 0');
});
