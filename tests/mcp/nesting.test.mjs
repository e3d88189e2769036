// Requests nested past what the endpoint reads: the application in its own
// process answers the parse error and serves the same session on, with the
// official MCP client holding that session.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { REQUEST, dataLines, postRaw, startApplication } from './support.mjs';

const PARSE_ERROR = { jsonrpc: '2.0', error: { code: -32700, message: 'Parse error: Invalid JSON' }, id: null };

let app;
let client;
let transport;
before(async () => {
  app = await startApplication();
  transport = new StreamableHTTPClientTransport(new URL(app.endpoint.url), {
    requestInit: { headers: { Authorization: `Bearer ${app.endpoint.token}` } },
  });
  client = new Client({ name: 'nesting-test', version: '1.0.0' });
  await client.connect(transport, REQUEST);
});
after(async () => {
  await client.close();
  const ended = await app.stop();
  assert.deepEqual(ended, { code: 0, signal: null }, app.stderr());
});

// `levels` arrays inside one another, written as text: the client's own
// JSON writer would recurse once per level.
const nested = (levels) => '['.repeat(levels) + ']'.repeat(levels);

// A request of the session whose params hold `member` as the member "a" of
// its arguments. The envelope, params and arguments are three levels.
function requestText(id, method, name, member) {
  return `{"jsonrpc":"2.0","id":${id},"method":"${method}",` +
    `"params":{"name":"${name}","arguments":{"a":${member}}}}`;
}

function post(body) {
  return postRaw(app, transport.sessionId, body);
}

async function sessionStillServes() {
  const tools = await client.listTools({}, REQUEST);
  assert.equal(tools.tools.length, 7);
}

test('a request nesting 100,000 arrays is a parse error, and the session goes on', async () => {
  const cases = [
    ['tools/call', 'local_get_uploader_status'],
    ['tools/call', 'no_such_tool'],
    ['prompts/get', 'analyze_job'],
  ];
  for (const [index, [method, name]] of cases.entries()) {
    const body = requestText(100 + index, method, name, nested(100000));
    assert.ok(body.length > 200000);
    const reply = await post(body);
    assert.equal(reply.status, 400, `${method} ${name}`);
    assert.deepEqual(JSON.parse(reply.text), PARSE_ERROR, `${method} ${name}`);
    await sessionStillServes();
  }
});

test('a request is read up to 128 levels and refused at 129', async () => {
  // Three levels of envelope, params and arguments, and the rest arrays.
  const cases = [
    { method: 'tools/call', name: 'local_get_uploader_status', levels: 128, read: true },
    { method: 'tools/call', name: 'local_get_uploader_status', levels: 129, read: false },
    { method: 'prompts/get', name: 'analyze_job', levels: 128, read: true },
    { method: 'prompts/get', name: 'analyze_job', levels: 129, read: false },
  ];
  for (const [index, c] of cases.entries()) {
    const what = `${c.method} at ${c.levels} levels`;
    const reply = await post(requestText(200 + index, c.method, c.name, nested(c.levels - 3)));
    if (!c.read) {
      assert.equal(reply.status, 400, what);
      assert.deepEqual(JSON.parse(reply.text), PARSE_ERROR, what);
      continue;
    }
    assert.equal(reply.status, 200, what);
    const answer = JSON.parse(dataLines(reply.text)[0]);
    assert.equal(answer.id, 200 + index, what);
    assert.equal(answer.error, undefined, `${what}: ${reply.text}`);
    if (c.method === 'tools/call') {
      assert.equal(answer.result.isError, false, what);
    } else {
      // An array argument is left out, as if absent.
      assert.ok(answer.result.messages[0].content.text.endsWith('rather than inventing it.'), what);
    }
  }
  await sessionStillServes();
});
