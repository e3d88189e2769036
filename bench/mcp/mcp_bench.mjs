// The endpoint and the bridge, measured beside their npm peers in one run.
//
// Endpoint, quiet: requests per second and latency (wrk, keep-alive
// connections, 1 and 16 at a time), CPU per 1,000 requests and resident
// memory of our server answering tools/list, prompts/get and a tools/call of
// local_get_uploader_status, and of a reference server on the official MCP
// SDK with the same tool list, a status tool answering the same text, the
// same prompts and the same bearer and Host checks. Given a second build of
// the endpoint (BENCH_MCP_BASELINE, made by bench/mcp/baseline), both run in
// the same run, alternating round by round so that the machine's drift
// favours neither.
//
// Endpoint under siege: our tools/list latency for one client with a token
// while 1,000 sockets without it stay open beside it, half of them idle and
// half sending a request head one byte a second (each reconnects when the
// server closes it), next to the same client's figures on the quiet server,
// and how much the server's resident memory grows meanwhile.
//
// Endpoint under churn: the official SDK client with the token making
// rounds 100 ms apart, quiet and then beside a process without the token
// that opens connections as fast as it can (mcp_tokenless churn): failed
// rounds, p50 and p99, and whether every answered tool call left its audit
// record, at the open-file limits asked for (BENCH_MCP_NOFILE).
//
// Stop under a flood: the time from SIGTERM until the harness has exited
// while 1,024 connections without the token pipeline heads.
//
// Stop under pipelining token holders: 20 connections with the token, each
// with a 4 KiB receive buffer, pipeline 3,000 tools/list requests; SIGTERM
// comes 0.3 s after each has read its first reply (mcp_pipeliner). The time
// until the harness has exited, the whole replies read, and how many
// connections ended inside a reply, by a reset, or in order. Then the same
// with 1,000 connections that pipeline 200 requests each and read nothing,
// SIGTERM coming 0.3 s after the server has stopped taking their requests:
// each of them waits for its client to take a reply when the stop comes.
//
// Bridge: round trip per relayed message (median and p99) and peak resident
// memory of korvane-mcp, mcp-remote and supergateway, each relaying to our
// endpoint over standard input and output.
//
// An endpoint that refuses or closes is reported, not fatal: each case
// prints what failed and the run goes on.
//
// Settings (environment):
//   BENCH_MCP_BASELINE       bin directory (or mcp_harness) of an earlier build
//   BENCH_MCP_ONLY           cases to run: quiet,siege,churn,stop,pipelined,
//                            bridge (all)
//   BENCH_MCP_SECONDS        length of a wrk run (5); BENCH_MCP_ROUNDS (3)
//   BENCH_MCP_NOFILE         soft open-file limits of the churn case, e.g.
//                            256,1024 ("hard": the hard limit, the default)
//   BENCH_MCP_CHURN_SECONDS  length of each churn phase (20)
//   BENCH_MCP_CHURN_SOCKETS  connections the churn holds at most (1600)
//   BENCH_MCP_STOP_RUNS      stops under the flood (10), of
//   BENCH_MCP_FLOOD_SOCKETS  flooding connections (1024)
//   BENCH_MCP_PIPELINE_RUNS  stops under pipelining token holders (3), each
//                            with and without reading
//   BENCH_MCP_NON_READING    connections that read nothing in those (1000)
//   BENCH_MCP_ATTACK_THREADS threads of the process without the token (2)
//   BENCH_MCP_ROUND_TRIPS    relayed messages per bridge (500)
import { execFile, execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const BIN = process.env.KORVANE_BIN_DIR;
const number = (name, fallback) => Number(process.env[name] || fallback);
const SECONDS = number('BENCH_MCP_SECONDS', 5);
const ROUNDS = number('BENCH_MCP_ROUNDS', 3);
const ROUND_TRIPS = number('BENCH_MCP_ROUND_TRIPS', 500);
const CHURN_SECONDS = number('BENCH_MCP_CHURN_SECONDS', 20);
const CHURN_SOCKETS = number('BENCH_MCP_CHURN_SOCKETS', 1600);
const STOP_RUNS = number('BENCH_MCP_STOP_RUNS', 10);
const FLOOD_SOCKETS = number('BENCH_MCP_FLOOD_SOCKETS', 1024);
const PIPELINE_RUNS = number('BENCH_MCP_PIPELINE_RUNS', 3);
const PIPELINE_SETS = [
  { connections: 20, requests: 3000, mode: 'reading' },
  { connections: number('BENCH_MCP_NON_READING', 1000), requests: 200, mode: 'non-reading' },
];
const ATTACK_THREADS = number('BENCH_MCP_ATTACK_THREADS', 2);
// Soft open-file limits the churn case runs at, "hard" for the hard limit.
const NOFILE = (process.env.BENCH_MCP_NOFILE || 'hard').split(',').map((s) => s.trim()).filter(Boolean);
const CASES = ['quiet', 'siege', 'churn', 'stop', 'pipelined', 'bridge'];
const ONLY = (process.env.BENCH_MCP_ONLY || CASES.join(',')).split(',').map((s) => s.trim());
for (const name of ONLY) {
  if (!CASES.includes(name)) throw new Error(`BENCH_MCP_ONLY: no case "${name}" (cases: ${CASES.join(', ')})`);
}

const work = mkdtempSync(path.join(tmpdir(), 'korvane-bench-mcp-'));
const children = new Set();
process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
});

// The endpoints: this build's harness, and the baseline's when given (its
// bin directory or the harness itself).
function harnessOf(where) {
  const file = statSync(where).isDirectory() ? path.join(where, 'mcp_harness') : where;
  if (!existsSync(file)) throw new Error(`no mcp_harness at ${where}`);
  return file;
}
const endpoints = [{ name: 'this build', harness: harnessOf(BIN) }];
if (process.env.BENCH_MCP_BASELINE) {
  const commit = process.env.BENCH_MCP_BASELINE.match(/baseline\/([0-9a-f]{7,40})\b/);
  endpoints.push({ name: commit ? `baseline ${commit[1].slice(0, 7)}` : 'baseline', harness: harnessOf(process.env.BENCH_MCP_BASELINE) });
}

const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const load = () => `load ${loadavg().map((x) => x.toFixed(2)).join(' ')}`;
const mb = (kb) => `${(kb / 1024).toFixed(1)} MB`;
const ms = (x) => (Number.isFinite(x) ? `${x.toFixed(3)} ms` : '-');
const ratio = (a, b) => (Number.isFinite(a / b) ? `${(a / b).toFixed(2)}x` : '-');
const median = (xs) => {
  const s = xs.filter(Number.isFinite).sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};
const percentile = (sorted, p) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))] : NaN);
const range = (xs, digits) => {
  const s = xs.filter(Number.isFinite);
  return s.length > 1 ? ` (${Math.min(...s).toFixed(digits)}-${Math.max(...s).toFixed(digits)})` : '';
};
const table = (header, rows) => {
  console.log(`| ${header.join(' | ')} |`);
  console.log(`|${header.map(() => '---').join('|')}|`);
  for (const row of rows) console.log(`| ${row.join(' | ')} |`);
};

function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number(status.match(new RegExp(`${key}:\\s+(\\d+) kB`))[1]);
  return { rss: kb('VmRSS'), peak: kb('VmHWM') };
}

// Milliseconds of CPU the process has used, its threads (live or ended)
// together.
function cpuMillis(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / CLK_TCK;
}

const descriptors = (pid) => {
  try {
    return readdirSync(`/proc/${pid}/fd`).length;
  } catch {
    return NaN;
  }
};

function softLimit(pid) {
  const limits = readFileSync(`/proc/${pid}/limits`, 'utf8').match(/Max open files\s+(\d+)/);
  return limits ? Number(limits[1]) : NaN;
}

function track(child) {
  children.add(child);
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  child.exited.then(() => children.delete(child));
  return child;
}

// Starts a program and resolves with its first output line.
function startWithLine(command, args, env) {
  const child = track(spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] }));
  const errors = [];
  child.stderr.on('data', (c) => errors.push(c));
  child.errorText = () => Buffer.concat(errors).toString();
  return new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', (line) => resolve({ child, line }));
    child.exited.then(({ code, signal }) =>
      reject(new Error(`${command} exited with ${code ?? signal}: ${child.errorText()}`)));
  });
}

// Our application's agent access, restored from its settings by the harness
// in a data directory of its own, at the soft open-file limit given ("hard":
// raised as far as the system lets it, which the sieges need).
let harnesses = 0;
async function startHarness(endpoint, nofile = 'hard') {
  const dir = path.join(work, `harness-${++harnesses}`);
  const env = { PATH: process.env.PATH, HOME: path.join(dir, 'home'), XDG_DATA_HOME: path.join(dir, 'data') };
  const dataDir = path.join(env.XDG_DATA_HOME, 'cloud.korvane.uploader');
  mkdirSync(path.join(dataDir, 'mcp'), { recursive: true });
  mkdirSync(env.HOME, { recursive: true });
  writeFileSync(path.join(dataDir, 'mcp', 'settings.json'), '{"enabled":true,"ever_enabled":true,"mode":"read_only"}');
  const limit = nofile === 'hard' ? 'ulimit -n "$(ulimit -Hn)"' : `ulimit -S -n ${Number(nofile)}`;
  const { child } = await startWithLine('sh', ['-c', `${limit} && exec "$0"`, endpoint.harness], env);
  const found = JSON.parse(readFileSync(path.join(dataDir, 'mcp', 'endpoint.json'), 'utf8'));
  return { ...endpoint, child, pid: child.pid, url: found.url, token: found.token, env, dataDir };
}

// Sends SIGTERM and resolves with the milliseconds until the process has
// exited, and how it exited; one that outlives `patience` is killed.
async function stopTimed(child, patience = 30000) {
  const start = process.hrtime.bigint();
  child.kill('SIGTERM');
  let timer;
  const killed = new Promise((resolve) => {
    timer = setTimeout(() => { child.kill('SIGKILL'); resolve(true); }, patience);
  });
  const first = await Promise.race([child.exited.then(() => false), killed]);
  const how = await child.exited;
  clearTimeout(timer);
  return { millis: Number(process.hrtime.bigint() - start) / 1e6, killed: first, ...how };
}

// One JSON-RPC message over a fresh fetch; a failure comes back as `error`.
async function rpc(url, token, body, session) {
  const headers = {
    Authorization: `Bearer ${token}`,
    Accept: 'application/json, text/event-stream',
    'Content-Type': 'application/json',
  };
  if (session) headers['Mcp-Session-Id'] = session;
  const post = () => fetch(url, { method: 'POST', headers, body: JSON.stringify(body) });
  try {
    // A pooled connection may have been closed by the server while this
    // process waited for wrk, with its own idle timer held up.
    const response = await post().catch(post);
    const text = await response.text();
    const data = text.split('\n').find((l) => l.startsWith('data: '));
    const message = data ? JSON.parse(data.slice(6)) : null;
    const error = response.ok ? undefined : `HTTP ${response.status} ${text.slice(0, 200)}`;
    return { session: response.headers.get('mcp-session-id'), message, error };
  } catch (error) {
    return { error: failureText(error) };
  }
}

// What a failed fetch says, with the cause that undici keeps apart.
function failureText(error) {
  return `${error.message}${error.cause ? ` (${error.cause.code || error.cause.message})` : ''}`;
}

async function openSession(url, token) {
  const init = await rpc(url, token, {
    jsonrpc: '2.0', id: 0, method: 'initialize',
    params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '1' } },
  });
  if (init.error || !init.session) throw new Error(`initialize failed: ${init.error || 'no session'}`);
  await rpc(url, token, { jsonrpc: '2.0', method: 'notifications/initialized' }, init.session);
  return init;
}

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

// What wrk measured; a run wrk could not finish comes back with NaN figures
// and what it said.
function wrkResult(out, failed) {
  const rate = out.match(/Requests\/sec:\s+([\d.]+)/);
  const done = out.match(/(\d+) requests in/);
  const bad = out.match(/Non-2xx or 3xx responses:\s+(\d+)/);
  const errors = out.match(/Socket errors:.*/);
  const p50 = out.match(/\s50%\s+(\S+)/);
  const p99 = out.match(/\s99%\s+(\S+)/);
  // With no request answered, wrk's latencies are empty, not zero.
  const answered = done && Number(done[1]) > 0;
  return {
    rate: rate ? Number(rate[1]) : NaN, requests: done ? Number(done[1]) : 0,
    failures: bad ? Number(bad[1]) : 0,
    errors: [errors ? errors[0] : '', failed ? `wrk: ${failed.message.split('\n')[0]}` : ''].filter(Boolean).join('; '),
    p50: p50 && answered ? millis(p50[1]) : NaN, p99: p99 && answered ? millis(p99[1]) : NaN,
  };
}

// Runs wrk, and reads the server's CPU time around it.
function wrk(server, session, body, connections, seconds = SECONDS) {
  const cpuBefore = cpuMillis(server.pid);
  return new Promise((resolve) => {
    execFile('wrk', wrkArgs(server, session, body, connections, seconds), { encoding: 'utf8' }, (error, out) => {
      const result = wrkResult(out || '', error);
      let cpu = NaN;
      try { cpu = cpuMillis(server.pid) - cpuBefore; } catch { /* the server is gone */ }
      resolve({ ...result, cpuPer1000: result.requests ? (cpu * 1000) / result.requests : NaN });
    });
  });
}

const failures = (r) => [r.requests ? '' : 'none answered', r.failures ? `${r.failures} failed` : '', r.errors]
  .filter(Boolean).map((x, i, all) => `${i ? '' : ' ('}${x}${i === all.length - 1 ? ')' : ''}`).join(', ');

// The section runner: a case that throws is reported, and the run goes on.
async function section(name, title, body) {
  if (!ONLY.includes(name)) return;
  console.log(`\n## ${title}\n\n${load()} at the start`);
  try {
    await body();
  } catch (error) {
    console.log(`${name} failed: ${error.stack || error.message}`);
  }
  console.log(`${load()} at the end`);
}

console.log(`# Agent endpoint benchmark: ${endpoints.map((e) => `${e.name} (${e.harness})`).join(' against ')}`);

// The quiet servers: each endpoint and the reference on the SDK. The
// reference gets our identity and prompt texts, so both answer alike.
const quiet = [];
for (const endpoint of endpoints) quiet.push(await startHarness(endpoint));
const ours = quiet[0];
const init = await openSession(ours.url, ours.token);
const listed = await rpc(ours.url, ours.token, { jsonrpc: '2.0', id: 1, method: 'prompts/list' }, init.session);
const prompts = [];
for (const p of listed.message.result.prompts) {
  const got = await rpc(ours.url, ours.token,
    { jsonrpc: '2.0', id: 2, method: 'prompts/get', params: { name: p.name } }, init.session);
  prompts.push({ ...p, text: got.message.result.messages[0].content.text });
}
const tools = await rpc(ours.url, ours.token, { jsonrpc: '2.0', id: 3, method: 'tools/list' }, init.session);
const status = await rpc(ours.url, ours.token, requests['tools/call status'], init.session);
const statusText = status.message.result.content[0].text;
const identityFile = path.join(work, 'identity.json');
writeFileSync(identityFile, JSON.stringify({
  ...init.message.result.serverInfo, instructions: init.message.result.instructions, prompts,
  tools: tools.message.result.tools, toolTexts: { local_get_uploader_status: statusText },
}));
const reference = await startWithLine(process.execPath, [path.join(here, 'reference_server.mjs'), identityFile],
  { ...process.env, NODE_ENV: 'production' });
const [, refAddress, refToken] = reference.line.split(' ');
const sdk = { name: 'MCP SDK', pid: reference.child.pid, url: `http://${refAddress}/mcp`, token: refToken };

await section('quiet', `Quiet: keep-alive clients (wrk, ${SECONDS} s a run, ${ROUNDS} rounds, the median and the range)`, async () => {
  const servers = [...quiet, sdk];
  const sessions = new Map();
  for (const server of servers) {
    const { session } = await openSession(server.url, server.token);
    sessions.set(server, session);
    // The reference answers the status call with our text, so the replies
    // are alike; a baseline answers with its own.
    const answer = await rpc(server.url, server.token, requests['tools/call status'], session);
    const text = answer.message?.result?.content?.[0]?.text;
    if (text !== statusText) {
      const what = text === undefined ? JSON.stringify(answer.message || answer.error) : `${text.length} bytes against ${statusText.length}`;
      if (server === sdk) throw new Error(`${server.name} answers the status call differently: ${what}`);
      console.log(`${server.name} answers the status call with a text of its own: ${what}`);
    }
  }
  // Round by round, each method and client count runs on every server in
  // turn, so a slower or busier stretch of the machine falls on all of them.
  const runs = new Map(servers.map((s) => [s, {}]));
  for (const [method, body] of Object.entries(requests)) {
    for (const connections of [1, 16]) {
      const key = `${method} x${connections}`;
      for (const server of servers) runs.get(server)[key] = [];
      for (let round = 0; round < ROUNDS; round++) {
        for (const server of servers) {
          const r = await wrk(server, sessions.get(server), body, connections);
          runs.get(server)[key].push(r);
          if (r.failures || r.errors) console.log(`${server.name} ${key} round ${round + 1}:${failures(r)}`);
        }
      }
    }
  }
  // A ratio against what the endpoint aims for: against the earlier build,
  // at least 0.9 times its requests per second and at most 1.1 times its
  // one-client p50; against the reference, at least 4 times its requests
  // per second at 16 clients.
  const aim = (x, bound, how) =>
    `${ratio(x, 1)} (aim ${how} ${bound}x: ${(how === 'at least' ? x >= bound : x <= bound) ? 'met' : 'MISSED'})`;
  const of = (server, key, field) => runs.get(server)[key].map((r) => r[field]);
  const mid = (server, key, field) => median(of(server, key, field));
  const [mine, base] = quiet;
  const keys = Object.keys(runs.get(mine));

  console.log('\nRequests per second:\n');
  table(['method, clients', ...servers.map((s) => s.name), ...(base ? [`${mine.name} / ${base.name}`] : []),
    ...quiet.map((s) => `${s.name} / SDK`)], keys.map((key) => {
    // The aim at 16 clients: at least 4x the reference.
    const aims = (s) => {
      const x = mid(s, key, 'rate') / mid(sdk, key, 'rate');
      return key.endsWith('x16') ? aim(x, 4, 'at least') : ratio(x, 1);
    };
    return [key, ...servers.map((s) => `${mid(s, key, 'rate').toFixed(0)}${range(of(s, key, 'rate'), 0)}`),
      ...(base ? [aim(mid(mine, key, 'rate') / mid(base, key, 'rate'), 0.9, 'at least')] : []), ...quiet.map(aims)];
  }));

  console.log('\nOne client: latency p50 (range of rounds) and p99:\n');
  table(['method', ...servers.flatMap((s) => [`${s.name} p50`, `${s.name} p99`]),
    ...(base ? [`p50 ${mine.name} / ${base.name}`] : [])], Object.keys(requests).map((method) => {
    const key = `${method} x1`;
    return [method, ...servers.flatMap((s) => [`${ms(mid(s, key, 'p50'))}${range(of(s, key, 'p50'), 3)}`, ms(mid(s, key, 'p99'))]),
      ...(base ? [aim(mid(mine, key, 'p50') / mid(base, key, 'p50'), 1.1, 'at most')] : [])];
  }));

  console.log('\nServer CPU per 1,000 requests (utime + stime over the run\'s requests):\n');
  table(['method, clients', ...servers.map((s) => s.name)], keys.map((key) =>
    [key, ...servers.map((s) => `${mid(s, key, 'cpuPer1000').toFixed(1)} ms${range(of(s, key, 'cpuPer1000'), 1)}`)]));

  console.log('\nResident memory:\n');
  const memories = servers.map((s) => memory(s.pid));
  table(['', ...servers.map((s) => s.name)], [
    ['after load', ...memories.map((m) => mb(m.rss))],
    ['peak', ...memories.map((m) => mb(m.peak))],
  ]);
});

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
  while (open < count && Date.now() < deadline) await sleep(50);
  return {
    open: () => open,
    stop: () => { stopped = true; for (const socket of sockets) socket.destroy(); },
  };
}

await section('siege', `Siege: tools/list for one client with the token (wrk, ${Math.max(SECONDS, 15)} s each)`, async () => {
  const rows = [];
  for (const server of quiet) {
    const { session } = await openSession(server.url, server.token);
    const seconds = Math.max(SECONDS, 15);
    const still = await wrk(server, session, requests['tools/list'], 1, seconds);
    const before = memory(server.pid).rss;
    const sockets = await siege(server, 1000);
    let highest = before;
    const sampler = setInterval(() => { highest = Math.max(highest, memory(server.pid).rss); }, 100);
    // The dribbling heads need ten seconds to reach their deadline, so the
    // measurement spans several rounds of them.
    const loaded = await wrk(server, session, requests['tools/list'], 1, seconds);
    const held = sockets.open();
    clearInterval(sampler);
    highest = Math.max(highest, memory(server.pid).rss);
    sockets.stop();
    rows.push([server.name, 'quiet', ms(still.p50), ms(still.p99), `${still.rate.toFixed(0)}${failures(still)}`, '', '']);
    rows.push([server.name, 'beside 1,000 sockets without token', `${ms(loaded.p50)} (${ratio(loaded.p50, still.p50)} quiet)`,
      ms(loaded.p99), `${loaded.rate.toFixed(0)}${failures(loaded)}`, `${held} of 1,000`,
      `${mb(before)} before, ${mb(highest)} at most (+${mb(highest - before)}), peak ${mb(memory(server.pid).peak)}`]);
  }
  table(['endpoint', 'case', 'p50', 'p99', 'requests/s', 'sockets open at the end', 'resident memory'], rows);
});

// A process without the token (mcp_tokenless), with its open-file limit
// raised as far as the system lets it. Resolves once it is ready; `stop()`
// ends it and resolves with its totals, `seconds` holds its per-second lines.
async function tokenless(mode, server, sockets) {
  const { port, hostname } = new URL(server.url);
  const child = track(spawn('sh', ['-c', 'ulimit -n "$(ulimit -Hn)" && exec "$0" "$@"', path.join(BIN, 'mcp_tokenless'),
    mode, hostname, port, String(sockets), String(ATTACK_THREADS)], { stdio: ['ignore', 'pipe', 'inherit'] }));
  const seconds = [];
  let total;
  let readyNow;
  const ready = new Promise((resolve) => { readyNow = resolve; });
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const message = JSON.parse(line);
    if (message.ready) readyNow(true);
    else if (message.total) total = message.total;
    else seconds.push(message);
  });
  child.exited.then(() => readyNow(false));
  // An endpoint that takes too few connections never lets it be ready: it
  // then goes on as it is after 30 s, and says so.
  const wait = await Promise.race([ready, sleep(30000).then(() => 'late')]);
  if (wait === false) throw new Error(`the ${mode} process ended before it was ready`);
  if (wait === 'late') console.log(`(${server.name}: the ${mode} process had not sent ${sockets} heads after 30 s; going on)`);
  let ended = false;
  child.exited.then(() => { ended = true; });
  return {
    seconds,
    ended: () => ended,
    stop: async () => {
      child.kill('SIGTERM');
      await child.exited;
      return total;
    },
  };
}

// The official SDK client with the token, over HTTP with keep-alive.
async function sdkClient(server) {
  const transport = new StreamableHTTPClientTransport(new URL(server.url), {
    requestInit: { headers: { Authorization: `Bearer ${server.token}` } },
  });
  const client = new Client({ name: 'bench', version: '1' });
  await client.connect(transport, { timeout: 15000 });
  return client;
}

// Rounds 100 ms apart for `seconds`: a tools/list, then a call of the status
// tool, in turn. A round that throws (or times out after 15 s) has failed.
async function sdkRounds(client, seconds) {
  const times = [];
  const failed = {};
  let calls = 0;
  let answeredCalls = 0;
  let round = 0;
  const end = Date.now() + seconds * 1000;
  for (; Date.now() < end; round++) {
    const start = process.hrtime.bigint();
    try {
      if (round % 2 === 1) {
        calls++;
        const answer = await client.callTool({ name: 'local_get_uploader_status', arguments: {} }, undefined, { timeout: 15000 });
        if (answer.isError) throw new Error(`tool error: ${JSON.stringify(answer.content).slice(0, 120)}`);
        answeredCalls++;
      } else {
        await client.listTools(undefined, { timeout: 15000 });
      }
      times.push(Number(process.hrtime.bigint() - start) / 1e6);
    } catch (error) {
      const text = failureText(error);
      failed[text] = (failed[text] || 0) + 1;
    }
    await sleep(100);
  }
  times.sort((a, b) => a - b);
  const failures = Object.values(failed).reduce((a, b) => a + b, 0);
  return { rounds: round, failures, failed, calls, answeredCalls, p50: percentile(times, 0.5), p99: percentile(times, 0.99), max: times.at(-1) };
}

// Audit records of the status tool in the harness's data directory, its
// rotated generations included.
function auditRecords(dataDir) {
  let n = 0;
  for (const name of ['audit.jsonl', 'audit.1.jsonl', 'audit.2.jsonl', 'audit.3.jsonl']) {
    const file = path.join(dataDir, 'mcp', name);
    if (!existsSync(file)) continue;
    for (const line of readFileSync(file, 'utf8').split('\n')) {
      if (line.includes('"local_get_uploader_status"')) n++;
    }
  }
  return n;
}

await section('churn', `Churn: the SDK client's rounds (100 ms apart, ${CHURN_SECONDS} s), quiet and beside a process without the token holding up to ${CHURN_SOCKETS} connections`, async () => {
  const rows = [];
  const attackers = [];
  const notes = [];
  for (const nofile of NOFILE) {
    for (const endpoint of endpoints) {
      let server;
      let churn;
      try {
        server = await startHarness(endpoint, nofile);
        const limit = softLimit(server.pid);
        // One client for both phases: its idle keep-alive connection is what
        // a process without the token must not take.
        const client = await sdkClient(server);
        const still = await sdkRounds(client, CHURN_SECONDS);
        const quietRecords = auditRecords(server.dataDir);
        churn = await tokenless('churn', server, CHURN_SOCKETS);
        const fds = [];
        const sampler = setInterval(() => fds.push(descriptors(server.pid)), 250);
        let busy;
        try {
          busy = await sdkRounds(client, CHURN_SECONDS);
        } finally {
          clearInterval(sampler);
        }
        const total = await churn.stop();
        const churnSeconds = churn.seconds;
        churn = undefined;
        await client.close().catch(() => {});
        const stop = await stopTimed(server.child);
        const records = { quiet: quietRecords, churn: auditRecords(server.dataDir) - quietRecords };
        const unwritten = (server.child.errorText().match(/agent audit: could not/g) || []).length;
        const seen = fds.filter(Number.isFinite);
        for (const [phase, r] of [['quiet', still], ['churn', busy]]) {
          rows.push([server.name, limit, phase, r.rounds, r.failures, ms(r.p50), ms(r.p99), ms(r.max),
            phase === 'churn' ? `${Math.min(...seen)}-${Math.max(...seen)}` : '',
            `${r.answeredCalls} of ${r.calls} answered, ${records[phase]} records`]);
          for (const [text, n] of Object.entries(r.failed)) notes.push(`${server.name}, limit ${limit}, ${phase}: ${n}x ${text}`);
        }
        if (unwritten) notes.push(`${server.name}, limit ${limit}: the harness said "agent audit: could not ..." ${unwritten} times`);
        const busySeconds = churnSeconds.slice(1);
        const perSecond = (key) => median(busySeconds.map((s) => s[key]));
        attackers.push([server.name, limit, total.opened, `${(total.opened / total.seconds).toFixed(0)} (median ${perSecond('opened')})`,
          `${(total.replies / total.seconds).toFixed(0)}`, `${(total.closed / total.seconds).toFixed(0)}`,
          Object.entries(total.errors).map(([k, v]) => `${k} ${v}`).join(', ') || 'none',
          `${total.cpu.toFixed(0)}%`, `${(stop.millis / 1000).toFixed(3)} s${stop.killed ? ' (killed)' : ''}`]);
      } catch (error) {
        notes.push(`${endpoint.name}, limit ${nofile}: failed: ${error.message}`);
        if (churn) await churn.stop();
        if (server) await stopTimed(server.child, 5000);
      }
    }
  }
  table(['endpoint', 'soft open-file limit', 'phase', 'rounds', 'failed', 'p50', 'p99', 'slowest', 'harness descriptors', 'status calls and audit records'], rows);
  console.log('\nThe process without the token:\n');
  table(['endpoint', 'soft open-file limit', 'connections opened', 'opened/s', '401s/s', 'closed by the server/s', 'its errors', `its CPU (${ATTACK_THREADS} threads, of one core)`, 'harness stop after'], attackers);
  if (notes.length) console.log(`\n${notes.map((n) => `- ${n}`).join('\n')}`);
});

await section('stop', `Stop: from SIGTERM until the harness has exited, ${FLOOD_SOCKETS} connections without the token pipelining heads (${STOP_RUNS} runs)`, async () => {
  const times = new Map(endpoints.map((e) => [e, []]));
  const rates = new Map(endpoints.map((e) => [e, []]));
  for (let run = 0; run < STOP_RUNS; run++) {
    for (const endpoint of endpoints) {
      let server;
      let flood;
      try {
        server = await startHarness(endpoint);
        flood = await tokenless('flood', server, FLOOD_SOCKETS);
        // Two whole seconds of the flood's own count after its first, so the
        // stop falls on a flood in full flow.
        while (flood.seconds.length < 3 && !flood.ended()) await sleep(20);
        const before = flood.seconds.slice(1);
        const stop = await stopTimed(server.child);
        const total = await flood.stop();
        flood = undefined;
        rates.get(endpoint).push({
          replies: median(before.map((x) => x.replies)), opened: median(before.map((x) => x.opened)), cpu: total.cpu,
        });
        const how = [stop.killed ? 'killed' : '', stop.code ? `exit ${stop.code}` : '',
          stop.signal && !stop.killed ? stop.signal : ''].filter(Boolean).join(', ');
        times.get(endpoint).push({ text: `${(stop.millis / 1000).toFixed(3)} s${how ? ` (${how})` : ''}`, late: stop.millis > 1000 || how !== '' });
      } catch (error) {
        times.get(endpoint).push({ text: `failed: ${error.message}`, late: true });
        if (flood) await flood.stop();
        if (server) await stopTimed(server.child, 5000);
      }
    }
  }
  table(['run', ...endpoints.map((e) => e.name)], Array.from({ length: STOP_RUNS }, (_, i) =>
    [i + 1, ...endpoints.map((e) => times.get(e)[i].text)]));
  const over = (e) => times.get(e).filter((t) => t.late).length;
  console.log(`\n${endpoints.map((e) => `${e.name}: ${over(e)} of ${STOP_RUNS} above 1 s or failed; before the stop, the flood got ${median(rates.get(e).map((r) => r.replies)).toFixed(0)} replies/s and opened ${median(rates.get(e).map((r) => r.opened)).toFixed(0)} connections/s, at ${median(rates.get(e).map((r) => r.cpu)).toFixed(0)}% of a core (medians)`).join('\n')}`);
});

await section('pipelined', `Stop under token holders: connections with a 4 KiB receive buffer, each pipelining tools/list, reading every reply or none; SIGTERM 0.3 s after each reading one has its first reply, or after the server takes no more requests of the non-reading ones (${PIPELINE_RUNS} runs)`, async () => {
  const rows = [];
  for (let run = 0; run < PIPELINE_RUNS; run++) {
    for (const set of PIPELINE_SETS) {
      for (const endpoint of endpoints) {
        let server;
        let pipeliner;
        const clients = `${set.connections} ${set.mode}, ${set.requests} each`;
        try {
          server = await startHarness(endpoint);
          const { session } = await openSession(server.url, server.token);
          const { port, hostname } = new URL(server.url);
          pipeliner = track(spawn(path.join(BIN, 'mcp_pipeliner'),
            [hostname, port, String(set.connections), String(set.requests), server.token, session, set.mode],
            { stdio: ['ignore', 'pipe', 'inherit'] }));
          let total;
          let readyNow;
          const ready = new Promise((resolve) => { readyNow = resolve; });
          readline.createInterface({ input: pipeliner.stdout }).on('line', (line) => {
            const message = JSON.parse(line);
            if (message.ready) readyNow(true);
            if (message.total) total = message.total;
          });
          pipeliner.exited.then(() => readyNow(false));
          if (!(await Promise.race([ready, sleep(30000).then(() => false)]))) throw new Error('the pipelines were never ready');
          await sleep(300);
          const stop = await stopTimed(server.child);
          server = undefined;
          // Every connection has ended once the server has exited; a client
          // still open after that is stopped and reported.
          const done = await Promise.race([pipeliner.exited.then(() => true), sleep(10000).then(() => false)]);
          if (!done) pipeliner.kill('SIGTERM');
          await pipeliner.exited;
          pipeliner = undefined;
          const how = [stop.killed ? 'killed' : '', stop.code ? `exit ${stop.code}` : '',
            stop.signal && !stop.killed ? stop.signal : ''].filter(Boolean).join(', ');
          rows.push([run + 1, endpoint.name, clients, `${(stop.millis / 1000).toFixed(3)} s${how ? ` (${how})` : ''}`,
            set.mode === 'reading' ? `${total.replies} (${total.fewest}-${total.most} each)` : '-',
            `${total.inside_a_reply} of ${total.connections}`, `${total.reset} of ${total.connections}`,
            `${total.in_order} of ${total.connections}${total.open ? `, ${total.open} still open` : ''}`]);
        } catch (error) {
          rows.push([run + 1, endpoint.name, clients, `failed: ${error.message}`, '', '', '', '']);
          if (pipeliner) pipeliner.kill('SIGKILL');
          if (server) await stopTimed(server.child, 5000);
        }
      }
    }
  }
  table(['run', 'endpoint', 'clients', 'harness stop after', 'whole replies read', 'ended inside a reply', 'ended by a reset', 'ended in order'], rows);
});

// The bridges, each started the way an AI client starts it.
await section('bridge', `Bridge: round trip per relayed tools/list (${ROUND_TRIPS} after 50 warm-up), peak resident memory`, async () => {
  const npm = path.join(here, '..', 'node_modules');
  const bridgeHome = path.join(work, 'bridge-home');
  mkdirSync(bridgeHome, { recursive: true });
  const bridges = [
    { name: 'korvane-mcp', command: path.join(BIN, 'korvane-mcp'), args: [], env: ours.env },
    {
      name: 'mcp-remote', command: process.execPath,
      args: [path.join(npm, 'mcp-remote', 'dist', 'proxy.js'), ours.url, '--transport', 'http-only',
        '--allow-http', '--header', `Authorization:Bearer ${ours.token}`],
      env: { ...process.env, HOME: bridgeHome },
    },
    {
      name: 'supergateway', command: process.execPath,
      args: [path.join(npm, 'supergateway', 'dist', 'index.js'), '--streamableHttp', ours.url,
        '--outputTransport', 'stdio', '--header', `Authorization: Bearer ${ours.token}`, '--logLevel', 'none'],
      env: { ...process.env, HOME: bridgeHome },
    },
  ];

  async function measureBridge(bridge) {
    const child = track(spawn(bridge.command, bridge.args, { env: bridge.env, stdio: ['pipe', 'pipe', 'pipe'] }));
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
    await Promise.race([child.exited, sleep(3000)]);
    times.sort((a, b) => a - b);
    return { median: percentile(times, 0.5), p99: percentile(times, 0.99), mem };
  }

  const rows = [];
  for (const bridge of bridges) {
    try {
      const r = await measureBridge(bridge);
      rows.push([bridge.name, ms(r.median), ms(r.p99), mb(r.mem.peak), mb(r.mem.rss)]);
    } catch (error) {
      rows.push([bridge.name, `failed: ${error.message}`, '', '', '']);
    }
  }
  table(['bridge', 'median', 'p99', 'peak resident', 'resident at end'], rows);
});

await Promise.all([...quiet, reference].map((s) => stopTimed(s.child)));
process.exit(0);
