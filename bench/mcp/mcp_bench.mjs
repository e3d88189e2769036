// The endpoint and the bridge, measured beside their npm peers in one run.
//
// Endpoint: requests per second and latency (wrk, keep-alive connections, 1
// and 16 at a time) and resident memory of our server answering tools/list,
// prompts/get and a tools/call of local_get_uploader_status, and of a
// reference server on the official MCP SDK with the same tool list, a status
// tool answering the same text, the same prompts and the same bearer and
// Host checks.
//
// Endpoint under siege: our tools/list latency for one client with a token
// while 1,000 sockets without it stay open beside it, half of them idle and
// half sending a request head one byte a second (each reconnects when the
// server closes it), next to the same client's figures on the quiet server,
// and how much the server's resident memory grows meanwhile.
//
// Bridge: round trip per relayed message (median and p99) and peak resident
// memory of korvane-mcp, mcp-remote and supergateway, each relaying to our
// endpoint over standard input and output.
import { execFile, execFileSync, spawn } from 'node:child_process';
import net from 'node:net';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const BIN = process.env.KORVANE_BIN_DIR;
const SECONDS = Number(process.env.BENCH_MCP_SECONDS || 5);
const ROUND_TRIPS = Number(process.env.BENCH_MCP_ROUND_TRIPS || 500);
const work = mkdtempSync(path.join(tmpdir(), 'korvane-bench-mcp-'));
const children = [];
process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
});

function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number(status.match(new RegExp(`${key}:\\s+(\\d+) kB`))[1]);
  return { rss: kb('VmRSS'), peak: kb('VmHWM') };
}
const mb = (kb) => `${(kb / 1024).toFixed(1)} MB`;

// Starts a program and resolves with its first output line.
function startWithLine(command, args, env) {
  const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  const errors = [];
  child.stderr.on('data', (c) => errors.push(c));
  return new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', (line) => resolve({ child, line }));
    child.on('exit', (code) => reject(new Error(`${command} exited with ${code}: ${Buffer.concat(errors)}`)));
  });
}

async function rpc(url, token, body, session) {
  const headers = {
    Authorization: `Bearer ${token}`,
    Accept: 'application/json, text/event-stream',
    'Content-Type': 'application/json',
  };
  if (session) headers['Mcp-Session-Id'] = session;
  const post = () => fetch(url, { method: 'POST', headers, body: JSON.stringify(body) });
  // A pooled connection may have been closed by the server while this
  // process waited for wrk, with its own idle timer held up.
  const response = await post().catch(post);
  const text = await response.text();
  const data = text.split('\n').find((l) => l.startsWith('data: '));
  return { session: response.headers.get('mcp-session-id'), message: data ? JSON.parse(data.slice(6)) : null };
}

async function openSession(url, token) {
  const init = await rpc(url, token, {
    jsonrpc: '2.0', id: 0, method: 'initialize',
    params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '1' } },
  });
  await rpc(url, token, { jsonrpc: '2.0', method: 'notifications/initialized' }, init.session);
  return init;
}

// Our application's agent access, restored from its settings by the harness.
const env = { PATH: process.env.PATH, HOME: path.join(work, 'home'), XDG_DATA_HOME: path.join(work, 'data') };
const dataDir = path.join(env.XDG_DATA_HOME, 'cloud.korvane.uploader');
mkdirSync(path.join(dataDir, 'mcp'), { recursive: true });
mkdirSync(env.HOME, { recursive: true });
writeFileSync(path.join(dataDir, 'mcp', 'settings.json'), '{"enabled":true,"ever_enabled":true,"mode":"read_only"}');
// The siege holds a thousand sockets open on the server: its open-file limit
// is raised as far as the system lets it.
const ours = await startWithLine('sh', ['-c', 'ulimit -n "$(ulimit -Hn)"; exec "$0"', path.join(BIN, 'mcp_harness')], env);
const endpoint = JSON.parse(readFileSync(path.join(dataDir, 'mcp', 'endpoint.json'), 'utf8'));

// The reference gets our identity and prompt texts, so both answer alike.
const init = await openSession(endpoint.url, endpoint.token);
const listed = await rpc(endpoint.url, endpoint.token, { jsonrpc: '2.0', id: 1, method: 'prompts/list' }, init.session);
const prompts = [];
for (const p of listed.message.result.prompts) {
  const got = await rpc(endpoint.url, endpoint.token,
    { jsonrpc: '2.0', id: 2, method: 'prompts/get', params: { name: p.name } }, init.session);
  prompts.push({ ...p, text: got.message.result.messages[0].content.text });
}
const tools = await rpc(endpoint.url, endpoint.token, { jsonrpc: '2.0', id: 3, method: 'tools/list' }, init.session);
const status = await rpc(endpoint.url, endpoint.token,
  { jsonrpc: '2.0', id: 4, method: 'tools/call', params: { name: 'local_get_uploader_status', arguments: {} } },
  init.session);
const statusText = status.message.result.content[0].text;
const identityFile = path.join(work, 'identity.json');
writeFileSync(identityFile, JSON.stringify({
  ...init.message.result.serverInfo, instructions: init.message.result.instructions, prompts,
  tools: tools.message.result.tools, toolTexts: { local_get_uploader_status: statusText },
}));
const reference = await startWithLine(process.execPath, [path.join(here, 'reference_server.mjs'), identityFile],
  { ...process.env, NODE_ENV: 'production' });
const [, refAddress, refToken] = reference.line.split(' ');
const servers = [
  { name: 'korvane (C++)', pid: ours.child.pid, url: endpoint.url, token: endpoint.token },
  { name: 'MCP SDK (node)', pid: reference.child.pid, url: `http://${refAddress}/mcp`, token: refToken },
];

const requests = {
  'tools/list': { jsonrpc: '2.0', id: 7, method: 'tools/list' },
  'prompts/get': { jsonrpc: '2.0', id: 8, method: 'prompts/get', params: { name: 'analyze_job', arguments: { job_id: 'J-42' } } },
  'tools/call status': {
    jsonrpc: '2.0', id: 9, method: 'tools/call', params: { name: 'local_get_uploader_status', arguments: {} },
  },
};

// Milliseconds from a wrk latency figure ("812.00us", "1.20ms", "2.00s").
function millis(text) {
  const [, value, unit] = text.match(/([\d.]+)(us|ms|s|m)/);
  return Number(value) * { us: 0.001, ms: 1, s: 1000, m: 60000 }[unit];
}

function wrkArgs(server, session, body, connections, seconds) {
  const script = path.join(work, `request-${connections}-${Math.random().toString(36).slice(2)}.lua`);
  const quote = (s) => `"${s.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;
  writeFileSync(script, [
    'wrk.method = "POST"',
    `wrk.body = ${quote(JSON.stringify(body))}`,
    `wrk.headers["Authorization"] = ${quote(`Bearer ${server.token}`)}`,
    'wrk.headers["Accept"] = "application/json, text/event-stream"',
    'wrk.headers["Content-Type"] = "application/json"',
    `wrk.headers["Mcp-Session-Id"] = ${quote(session)}`,
    'wrk.headers["MCP-Protocol-Version"] = "2025-11-25"',
  ].join('\n'));
  return ['-t', String(Math.min(connections, 4)), '-c', String(connections), '-d', `${seconds}s`,
    '--latency', '-s', script, server.url];
}

function wrkResult(out) {
  const rate = Number(out.match(/Requests\/sec:\s+([\d.]+)/)[1]);
  const bad = out.match(/Non-2xx or 3xx responses:\s+(\d+)/);
  const errors = out.match(/Socket errors:.*/);
  const p50 = out.match(/\s50%\s+(\S+)/);
  const p99 = out.match(/\s99%\s+(\S+)/);
  return {
    rate, failures: (bad ? Number(bad[1]) : 0), errors: errors ? errors[0] : '',
    p50: p50 ? millis(p50[1]) : NaN, p99: p99 ? millis(p99[1]) : NaN,
  };
}

function wrk(server, session, body, connections, seconds = SECONDS) {
  return wrkResult(execFileSync('wrk', wrkArgs(server, session, body, connections, seconds), { encoding: 'utf8' }));
}

function wrkAsync(server, session, body, connections, seconds) {
  return new Promise((resolve, reject) => {
    execFile('wrk', wrkArgs(server, session, body, connections, seconds), { encoding: 'utf8' },
      (error, out) => (error ? reject(error) : resolve(wrkResult(out))));
  });
}

console.log(`Endpoint: requests per second over keep-alive connections (wrk, ${SECONDS} s each), resident memory`);
const ms = (x) => `${x.toFixed(3)} ms`;
const results = {};
for (const server of servers) {
  const { session } = await openSession(server.url, server.token);
  // Both answer the status call with the same text, so the replies are alike.
  const answer = await rpc(server.url, server.token, requests['tools/call status'], session);
  if (answer.message?.result?.content?.[0]?.text !== statusText) {
    throw new Error(`${server.name} answers the status call differently: ${JSON.stringify(answer.message)}`);
  }
  results[server.name] = {};
  for (const [method, body] of Object.entries(requests)) {
    for (const connections of [1, 16]) {
      const r = wrk(server, session, body, connections);
      results[server.name][`${method} x${connections}`] = r;
      if (r.failures || r.errors) console.log(`  ${server.name} ${method} x${connections}: ${r.failures} failed ${r.errors}`);
    }
  }
  results[server.name].memory = memory(server.pid);
}
const keys = Object.keys(results[servers[0].name]).filter((k) => k !== 'memory');
const pad = (s, n) => String(s).padEnd(n);
console.log(`  ${pad('', 22)}${servers.map((s) => pad(s.name, 18)).join('')}ratio`);
for (const key of keys) {
  const [a, b] = servers.map((s) => results[s.name][key].rate);
  console.log(`  ${pad(key, 22)}${pad(a.toFixed(0), 18)}${pad(b.toFixed(0), 18)}${(a / b).toFixed(1)}x`);
}
console.log(`  latency, one client     ${servers.map(() => pad('p50 / p99', 24)).join('')}`);
for (const method of Object.keys(requests)) {
  const cells = servers.map((s) => {
    const r = results[s.name][`${method} x1`];
    return pad(`${ms(r.p50)} / ${ms(r.p99)}`, 24);
  });
  console.log(`  ${pad(`${method} x1`, 22)}${cells.join('')}`);
}
for (const which of ['rss', 'peak']) {
  const [a, b] = servers.map((s) => results[s.name].memory[which]);
  console.log(`  ${pad(which === 'rss' ? 'resident after load' : 'peak resident', 22)}${pad(mb(a), 18)}${pad(mb(b), 18)}${(a / b).toFixed(2)}x`);
}

// One client with the token beside 1,000 sockets without it: half idle, half
// sending a head one byte a second. A socket the server closes comes back.
async function siege(server, count) {
  const { port, hostname } = new URL(server.url);
  const head = `POST /mcp HTTP/1.1\r\nHost: ${hostname}:${port}\r\nAccept: application/json\r\n`;
  const sockets = new Set();
  let open = 0;
  let stopped = false;
  const connect = (dribble) => {
    if (stopped) return;
    const socket = net.connect({ port: Number(port), host: hostname });
    sockets.add(socket);
    let sent = 0;
    let timer;
    let connected = false;
    socket.on('connect', () => {
      connected = true;
      open++;
      if (dribble) timer = setInterval(() => socket.write(head[sent++ % head.length]), 1000);
    });
    socket.on('error', () => {});
    socket.on('close', () => {
      clearInterval(timer);
      sockets.delete(socket);
      if (connected) open--;
      setTimeout(() => connect(dribble), 100);
    });
    socket.resume();
  };
  for (let i = 0; i < count; i++) connect(i % 2 === 1);
  // Until every socket is open.
  const deadline = Date.now() + 30000;
  while (open < count && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  return {
    open: () => open,
    stop: () => { stopped = true; for (const socket of sockets) socket.destroy(); },
  };
}

{
  const server = servers[0];
  const { session } = await openSession(server.url, server.token);
  const seconds = Math.max(SECONDS, 15);
  const quiet = wrk(server, session, requests['tools/list'], 1, seconds);
  const before = memory(server.pid).rss;
  const sockets = await siege(server, 1000);
  let highest = before;
  const sampler = setInterval(() => { highest = Math.max(highest, memory(server.pid).rss); }, 100);
  // The dribbling heads need ten seconds to reach their deadline, so the
  // measurement spans several rounds of them.
  const loaded = await wrkAsync(server, session, requests['tools/list'], 1, seconds);
  const held = sockets.open();
  clearInterval(sampler);
  highest = Math.max(highest, memory(server.pid).rss);
  sockets.stop();
  console.log(`Endpoint under siege: tools/list for one client with the token (wrk, ${seconds} s each)`);
  console.log(`  ${pad('', 38)}${pad('p50', 12)}${pad('p99', 12)}requests/s`);
  console.log(`  ${pad('quiet', 38)}${pad(ms(quiet.p50), 12)}${pad(ms(quiet.p99), 12)}${quiet.rate.toFixed(0)}`);
  console.log(`  ${pad('beside 1,000 sockets without token', 38)}${pad(ms(loaded.p50), 12)}${pad(ms(loaded.p99), 12)}` +
    `${loaded.rate.toFixed(0)}${loaded.failures || loaded.errors ? `  (${loaded.failures} failed ${loaded.errors})` : ''}`);
  console.log(`  p50 ${(loaded.p50 / quiet.p50).toFixed(2)}x quiet; ${held} of 1,000 sockets open at the end; ` +
    `resident memory ${mb(before)} before, ${mb(highest)} at most (+${mb(highest - before)}), peak ${mb(memory(server.pid).peak)}`);
}

// The bridges, each started the way an AI client starts it.
const npm = path.join(here, '..', 'node_modules');
const bridgeHome = path.join(work, 'bridge-home');
mkdirSync(bridgeHome, { recursive: true });
const bridges = [
  { name: 'korvane-mcp', command: path.join(BIN, 'korvane-mcp'), args: [], env },
  {
    name: 'mcp-remote', command: process.execPath,
    args: [path.join(npm, 'mcp-remote', 'dist', 'proxy.js'), endpoint.url, '--transport', 'http-only',
      '--allow-http', '--header', `Authorization:Bearer ${endpoint.token}`],
    env: { ...process.env, HOME: bridgeHome },
  },
  {
    name: 'supergateway', command: process.execPath,
    args: [path.join(npm, 'supergateway', 'dist', 'index.js'), '--streamableHttp', endpoint.url,
      '--outputTransport', 'stdio', '--header', `Authorization: Bearer ${endpoint.token}`, '--logLevel', 'none'],
    env: { ...process.env, HOME: bridgeHome },
  },
];

async function measureBridge(bridge) {
  const child = spawn(bridge.command, bridge.args, { env: bridge.env, stdio: ['pipe', 'pipe', 'pipe'] });
  children.push(child);
  child.stderr.resume();
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = new Map();
  lines.on('line', (line) => {
    let message;
    try { message = JSON.parse(line); } catch { return; }
    const done = waiting.get(message.id);
    if (done) { waiting.delete(message.id); done(message); }
  });
  const ask = (message) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${bridge.name}: no answer to ${message.method}`)), 60000);
    waiting.set(message.id, (m) => { clearTimeout(timer); resolve(m); });
    child.stdin.write(`${JSON.stringify(message)}\n`);
  });
  await ask({ jsonrpc: '2.0', id: 'init', method: 'initialize',
    params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '1' } } });
  child.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');
  const times = [];
  for (let i = 0; i < ROUND_TRIPS + 50; i++) {
    const start = process.hrtime.bigint();
    const answer = await ask({ jsonrpc: '2.0', id: i, method: 'tools/list' });
    if (!answer.result) throw new Error(`${bridge.name}: ${JSON.stringify(answer)}`);
    if (i >= 50) times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  const mem = memory(child.pid);
  child.stdin.end();
  await new Promise((resolve) => { child.on('exit', resolve); setTimeout(resolve, 3000); });
  times.sort((a, b) => a - b);
  return { median: times[Math.floor(times.length / 2)], p99: times[Math.floor(times.length * 0.99)], mem };
}

console.log(`Bridge: round trip per relayed tools/list (${ROUND_TRIPS} after 50 warm-up), peak resident memory`);
console.log(`  ${pad('', 16)}${pad('median', 12)}${pad('p99', 12)}${pad('peak resident', 16)}resident at end`);
for (const bridge of bridges) {
  try {
    const r = await measureBridge(bridge);
    console.log(`  ${pad(bridge.name, 16)}${pad(`${r.median.toFixed(3)} ms`, 12)}${pad(`${r.p99.toFixed(3)} ms`, 12)}` +
      `${pad(mb(r.mem.peak), 16)}${mb(r.mem.rss)}`);
  } catch (error) {
    console.log(`  ${pad(bridge.name, 16)}failed: ${error.message}`);
  }
}

ours.child.kill('SIGTERM');
reference.child.kill('SIGTERM');
process.exit(0);
