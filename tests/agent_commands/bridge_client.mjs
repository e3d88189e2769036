// The official MCP TypeScript SDK client as an AI client runs it: it starts
// korvane-mcp (KORVANE_BRIDGE) over standard input and output, in this
// process's environment, and reports each step as one line on standard
// output, "STEP <json>", for the end-to-end test that drives it:
//   LISTED      the tools the application offers
//   (waits for one line on standard input: the application has quit)
//   AFTER       how the next request ended, and the bridge's standard error
//   NEW-BRIDGE  the exit status and standard error of a bridge started now
import { spawnSync } from 'node:child_process';
import readline from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const bridge = process.env.KORVANE_BRIDGE;
const say = (step, detail) => process.stdout.write(`${step} ${JSON.stringify(detail ?? null)}\n`);
const input = readline.createInterface({ input: process.stdin });
const nextLine = () => new Promise((resolve) => input.once('line', resolve));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const transport = new StdioClientTransport({ command: bridge, env: { ...process.env }, stderr: 'pipe' });
const bridgeErrors = [];
transport.stderr.on('data', (chunk) => bridgeErrors.push(chunk));
const bridgeStderr = () => Buffer.concat(bridgeErrors).toString();

const client = new Client({ name: 'agent-e2e', version: '1.0.0' });
await client.connect(transport, { timeout: 120000 });
say('LISTED', await client.listTools({}, { timeout: 120000 }));

await nextLine();
// The bridge writes nothing for a request it could not deliver, so the
// client gives up after its own timeout.
let outcome;
try {
  outcome = { answered: await client.listTools({}, { timeout: 3000 }) };
} catch (error) {
  outcome = { error: String(error.message) };
}
for (let waited = 0; waited < 5000 && !bridgeStderr().includes('request failed'); waited += 100) {
  await sleep(100);
}
say('AFTER', { ...outcome, stderr: bridgeStderr() });
await client.close();

const fresh = spawnSync(bridge, [], { env: process.env, input: '', encoding: 'utf8', timeout: 30000 });
say('NEW-BRIDGE', { status: fresh.status, stderr: fresh.stderr });
input.close();
