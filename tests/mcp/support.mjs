// Shared pieces of the MCP client tests: a private data directory with agent
// access switched on, the harness that restores it, and the discovery file.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const BIN_DIR = process.env.KORVANE_BIN_DIR;
if (!BIN_DIR) throw new Error('KORVANE_BIN_DIR is not set');

// Longer than the client's own 60 s default, so a loaded machine cannot
// turn a slow answer into a failure.
export const REQUEST = { timeout: 180000 };

// A private home and data directory whose agent settings have agent access
// switched on (read-only), and the environment that points there.
export function agentHome(prefix, extraEnv = {}) {
  const root = mkdtempSync(path.join(process.env.TMPDIR || tmpdir(), prefix));
  const env = {
    PATH: process.env.PATH,
    HOME: path.join(root, 'home'),
    XDG_DATA_HOME: path.join(root, 'data'),
    ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=1:abort_on_error=0',
    UBSAN_OPTIONS: process.env.UBSAN_OPTIONS || 'print_stacktrace=1:halt_on_error=1',
    ...extraEnv,
  };
  const dataDir = path.join(env.XDG_DATA_HOME, 'cloud.korvane.uploader');
  mkdirSync(path.join(dataDir, 'mcp'), { recursive: true });
  mkdirSync(env.HOME, { recursive: true });
  writeFileSync(path.join(dataDir, 'mcp', 'settings.json'),
    '{\n  "enabled": true,\n  "ever_enabled": true,\n  "mode": "read_only"\n}');
  return { root, env, dataDir };
}

// The application with agent access left on, restored by the harness.
// Resolves once the server runs: its environment, discovery record and a
// stop function that takes the application's exit path.
export async function startApplication() {
  const { root, env, dataDir } = agentHome('korvane-mcp-');

  const child = spawn(path.join(BIN_DIR, 'mcp_harness'), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const errors = [];
  child.stderr.on('data', (chunk) => errors.push(chunk));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const address = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => resolve(line.replace(/^ADDRESS /, '')));
    exited.then(({ code }) => reject(new Error(`harness exited with ${code}: ${Buffer.concat(errors)}`)));
  });
  const discovery = path.join(dataDir, 'mcp', 'endpoint.json');
  const endpoint = JSON.parse(readFileSync(discovery, 'utf8'));
  return {
    env,
    address,
    discovery,
    endpoint,
    stderr: () => Buffer.concat(errors).toString(),
    async stop() {
      child.kill('SIGTERM');
      const ended = await exited;
      rmSync(root, { recursive: true, force: true });
      return ended;
    },
  };
}

// Posts `body` as it is to the endpoint of `app` within the session, with the
// token and the headers a client sends: the reply's status and text.
export async function postRaw(app, sessionId, body) {
  const reply = await fetch(app.endpoint.url, {
    method: 'POST',
    headers: {
      Authorization: `Bearer ${app.endpoint.token}`,
      Accept: 'application/json, text/event-stream',
      'Content-Type': 'application/json',
      'Mcp-Session-Id': sessionId,
    },
    body,
  });
  return { status: reply.status, text: await reply.text() };
}

// The text lines of an event-stream body that carry data.
export function dataLines(body) {
  return body.split('\n').filter((line) => line.startsWith('data: ')).map((line) => line.slice(6));
}
