// Shared pieces of the page's browser tests: the local Quarn, the harness
// that serves the built page and runs the real command table, and headless
// Chromium with the page's command channel forwarded to the harness.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, readFileSync, existsSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

export const BIN_DIR = process.env.KORVANE_BIN_DIR;
export const ARTIFACTS = process.env.KORVANE_ARTIFACTS;
export const CHROMIUM = process.env.KORVANE_CHROMIUM || '/usr/bin/chromium';
export const TEST_KEY = 'qk_test_0123456789abcdef';

if (!BIN_DIR) throw new Error('KORVANE_BIN_DIR is not set');

export function tempDir(prefix) {
  return mkdtempSync(path.join(process.env.TMPDIR || tmpdir(), prefix));
}

// Polls `check` until it returns a truthy value.
export async function waitFor(check, { timeoutMs = 20000, intervalMs = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

// Starts a program and resolves once it printed `lines` lines on standard
// output; standard error goes to `logFile`.
function startProgram(program, args, { env, lines = 1, logFile }) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const errors = [];
  child.stderr.on('data', (chunk) => {
    errors.push(chunk);
    if (logFile) writeFileSync(logFile, chunk, { flag: 'a' });
  });
  const reader = readline.createInterface({ input: child.stdout });
  const got = [];
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${program} did not start: ${Buffer.concat(errors)}`)), 20000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${program} exited with ${code}: ${Buffer.concat(errors)}`));
    });
    reader.on('line', (line) => {
      got.push(line);
      if (got.length === lines) {
        clearTimeout(timer);
        child.removeAllListeners('exit');
        resolve({ child, lines: got });
      }
    });
  });
}

function stopProgram(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

// The local Quarn laboratory, logging every request to a file.
export async function startQuarn(dir, extra = []) {
  const log = path.join(dir, 'quarn-requests.jsonl');
  const { child, lines } = await startProgram(
    path.join(BIN_DIR, 'quarn_fake'),
    ['--key', TEST_KEY, '--log', log, '--title', 'Plate reader calibration', '--laboratory-code', 'LAB-7', ...extra],
    { env: process.env },
  );
  return {
    origin: lines[0].trim(),
    requests: () =>
      existsSync(log)
        ? readFileSync(log, 'utf8')
            .split('\n')
            .filter(Boolean)
            .map((line) => JSON.parse(line))
        : [],
    stop: () => stopProgram(child),
  };
}

// The harness: a private HOME and data directory, the stand-in engine beside
// it, Quarn's API at `quarnOrigin`, and its web app at `webOrigin` (the
// built-in one when not given). `engineEnv` scripts the engine; `env` adds
// to the harness's environment.
export async function startHarness({ dir, quarnOrigin, webOrigin, engineEnv = {}, env: extra = {} }) {
  const home = path.join(dir, 'home');
  const data = path.join(dir, 'data');
  mkdirSync(home, { recursive: true });
  mkdirSync(data, { recursive: true });
  const record = path.join(dir, 'engine-record.jsonl');
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: data, KORVANE_QUARN_API_ORIGIN: quarnOrigin, FAKE_ENGINE_RECORD: record, ...engineEnv, ...extra };
  delete env.KORVANE_API_KEY;
  if (webOrigin) env.KORVANE_QUARN_WEB_ORIGIN = webOrigin;
  else delete env.KORVANE_QUARN_WEB_ORIGIN;
  const { child, lines } = await startProgram(path.join(BIN_DIR, 'ui_harness'), [], {
    env,
    lines: 2,
    logFile: path.join(dir, 'harness.stderr.log'),
  });
  const [pagePort, controlPort] = lines.map((line) => Number(line.split(' ')[1]));
  const control = `http://127.0.0.1:${controlPort}`;
  const request = async (method, where, body) => {
    const response = await fetch(`${control}${where}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(text || `harness answered ${response.status}`);
    return text;
  };
  const answered = {};
  const bridge = await request('GET', '/bridge');
  const secret = bridge.match(/var secret = "([0-9a-f]+)"/)[1];
  return {
    home,
    data,
    pageOrigin: `http://127.0.0.1:${pagePort}`,
    bridge,
    // How many answers each command has given the page.
    answered,
    // The engine's record of every file it uploaded.
    uploaded: () =>
      existsSync(record)
        ? readFileSync(record, 'utf8')
            .split('\n')
            .filter(Boolean)
            .map((line) => JSON.parse(line))
        : [],
    // One message of the page's bridge in `window` (main or agent);
    // resolves with the reply text.
    async post(text, window = 'main', url = null) {
      const where = `/message?window=${window}` + (url === null ? '' : `&url=${encodeURIComponent(url)}`);
      const reply = await request('POST', where, text);
      const name = JSON.parse(text).cmd;
      answered[name] = (answered[name] ?? 0) + 1;
      // KORVANE_UI_TRACE=1 shows every call but the polls, for diagnosis.
      if (process.env.KORVANE_UI_TRACE && name !== 'get_daemon_progress' && name !== 'agent_state') {
        console.error('call', window, name, JSON.stringify(JSON.parse(text).args), '->', reply.slice(0, 300));
      }
      return reply;
    },
    // A command as the page of `window` (main or agent) would send it.
    async invoke(name, args = {}, window = 'main') {
      return JSON.parse(await request('POST', `/message?window=${window}`, { n: secret, cmd: name, args }));
    },
    drag: async (kind, payload = {}) => JSON.parse(await request('POST', '/drag', { kind, ...payload })),
    fileDialogs: async () => JSON.parse(await request('GET', '/file-dialogs')),
    answerFile: (index, chosen) => request('POST', '/answer-file', { index, chosen }),
    openedUrls: async () => JSON.parse(await request('GET', '/opened-urls')),
    // A window the application made ({ open, url, init_script, requests }), or null.
    window: async (label) => JSON.parse(await request('GET', `/window?label=${encodeURIComponent(label)}`)),
    stop: () => stopProgram(child),
  };
}

// What the page needs around the host's own bridge: the message handler the
// bridge posts to (forwarded to the harness through an exposed binding, not
// the page's network), and a record of every policy violation.
function pageSide() {
  window.__korvaneTest = { violations: [] };
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__korvaneTest.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  window.webkit = { messageHandlers: { korvane: { postMessage: (text) => window.__korvanePost(text) } } };
}

export async function launchBrowser() {
  const profile = tempDir('korvane-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 500, height: 600 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the page of `harness` in a new tab with its command channel forwarded,
// its calls made as the page of the window that shows it: the agent window
// for "#agent", else the main window. `answer(command, args)`, when given,
// may answer a command itself: it returns { value } or { error } (or a
// promise of one), or undefined to let the harness answer. The reply travels
// back through the host's own bridge.
export async function openPage(browser, harness, { hash = '', answer, window = hash === '#agent' ? 'agent' : 'main' } = {}) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('console', (message) => {
    if (/Content Security Policy|Refused to/i.test(message.text())) problems.push(message.text());
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  await page.exposeBinding('__korvanePost', async (_source, text) => {
    if (answer) {
      const { cmd, args } = JSON.parse(text);
      const own = await answer(cmd, args ?? {});
      if (own !== undefined) {
        return JSON.stringify('error' in own ? { ok: false, error: own.error } : { ok: true, value: own.value ?? null });
      }
    }
    return harness.post(text, window);
  });
  await page.addInitScript(pageSide);
  await page.addInitScript({ content: harness.bridge });
  const response = await page.goto(`${harness.pageOrigin}/index.html${hash}`);
  return {
    page,
    response,
    // Every policy violation and page error seen so far.
    async problems() {
      const violations = await page.evaluate(() => window.__korvaneTest.violations);
      return [...problems, ...violations];
    },
  };
}

// Files dragged over the main window, as the desktop host reports them
// (positions in physical pixels); the events the host sends the page's
// listeners are handed to its bridge the way the host delivers them.
export async function drag(page, harness, kind, payload) {
  const deliveries = await harness.drag(kind, payload);
  await page.evaluate((list) => {
    for (const d of list) window.__KORVANE_DISPATCH__(d.listener, d.event, d.payload);
  }, deliveries);
  return deliveries;
}

// The centre of an element in physical pixels.
export async function centreOf(page, selector) {
  return page.evaluate((sel) => {
    const r = document.querySelector(sel).getBoundingClientRect();
    const ratio = window.devicePixelRatio || 1;
    return { x: Math.round((r.left + r.width / 2) * ratio), y: Math.round((r.top + r.height / 2) * ratio) };
  }, selector);
}

// Presses `button` (which opens the folder dialog) and answers the dialog.
export async function chooseFolder(harness, button, folder) {
  const before = (await harness.fileDialogs()).length;
  await button.click();
  const dialogs = await waitFor(async () => {
    const list = await harness.fileDialogs();
    return list.length > before ? list : null;
  }, { what: 'the folder dialog' });
  await harness.answerFile(before, folder === null ? [] : [folder]);
  return dialogs[before];
}

export async function screenshot(page, name) {
  if (!ARTIFACTS) return;
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}

export function cleanUp(dir) {
  rmSync(dir, { recursive: true, force: true });
}

// The Quarn sign-in window, played by a tab of the browser: once the
// application opens the window, the tab loads the window's page (the web
// app) with the window's own script and the host's bridge, whose calls go to
// the application as that window's; every script the application runs in
// the window is run in the tab. `tab()` is the tab once open (for the user
// to sign in there); `stop()` ends the relay and closes it.
export function relaySignInWindow(browser, harness) {
  let tab = null;
  let opening = 0;
  let ran = 0;
  let stopped = false;
  let failure = null;
  const step = async () => {
    const record = await harness.window('quarn-signin');
    // Closed (signing out closes it), or closed and made again since the
    // last look: the tab went with the window, and a new window starts with
    // no scripts run.
    if (tab && (!record || !record.open || record.opening !== opening)) {
      await tab.close();
      tab = null;
      ran = 0;
    }
    if (!record || !record.open) return;
    if (!tab) {
      opening = record.opening;
      const opened = await browser.context.newPage();
      tab = opened;
      await opened.exposeBinding('__korvanePost', (_source, text) => harness.post(text, 'quarn-signin', opened.url()));
      await opened.addInitScript(() => {
        window.webkit = { messageHandlers: { korvane: { postMessage: (text) => window.__korvanePost(text) } } };
      });
      await opened.addInitScript({ content: harness.bridge });
      await opened.addInitScript({ content: record.init_script });
      await opened.goto(record.url);
    }
    // Scripts asked for before the page had loaded run now.
    const scripts = record.requests.filter((r) => r.startsWith('eval ')).map((r) => r.slice(5));
    for (; ran < scripts.length; ran += 1) {
      await tab.evaluate(scripts[ran]).catch(() => {});
    }
  };
  const loop = (async () => {
    while (!stopped) {
      await step().catch((error) => {
        failure ??= error;
      });
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  })();
  return {
    tab: () => tab,
    async stop() {
      stopped = true;
      await loop;
      await tab?.close();
      if (failure) throw failure;
    },
  };
}
