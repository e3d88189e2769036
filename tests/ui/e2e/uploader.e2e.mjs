// The uploader view in headless Chromium against the real command table,
// the stand-in engine and the local Quarn.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  TEST_KEY,
  tempDir,
  waitFor,
  startQuarn,
  startHarness,
  launchBrowser,
  openPage,
  drag,
  centreOf,
  chooseFolder,
  screenshot,
  cleanUp,
} from './support.mjs';

const POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: http://asset.localhost; font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; base-uri 'self'; frame-ancestors 'none'";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// One laboratory, one application, one page; everything goes at the end.
async function session(t, { engineEnv = {}, quarnArgs = [], webApp = false } = {}) {
  const dir = tempDir('korvane-ui-e2e-');
  const quarn = await startQuarn(dir, quarnArgs);
  const webOrigin = webApp ? quarn.origin : undefined;
  const harness = await startHarness({ dir, quarnOrigin: quarn.origin, webOrigin, engineEnv });
  t.after(async () => {
    await harness.stop();
    await quarn.stop();
    cleanUp(dir);
  });
  return { dir, quarn, harness };
}

async function open(t, harness, options = {}) {
  const opened = await openPage(browser, harness, options);
  // The page is served with the real policy; nothing may break it.
  const csp = opened.response.headers()['content-security-policy'];
  const digest = csp?.match(/'sha256-[A-Za-z0-9+/]{43}='/)?.[0];
  assert.ok(digest, `the policy carries the script digest: ${csp}`);
  assert.equal(csp, POLICY.replace("script-src 'self'", `script-src 'self' ${digest}`));
  t.after(async () => {
    const problems = await opened.problems();
    await opened.page.close();
    assert.deepEqual(problems, [], 'no policy violation and no page error');
  });
  return opened;
}

const zone = (page) => page.locator('[data-element="drop-zone"]');
const step = (page, name) => page.locator(`[data-step="${name}"]`);

async function expectOpen(page, name) {
  try {
    await waitFor(async () => (await step(page, name).getAttribute('data-open')) === 'true', { what: `step ${name} open` });
  } catch (failure) {
    await screenshot(page, `failed-waiting-for-${name}`);
    throw failure;
  }
}

async function waitForZone(page, state) {
  try {
    await waitFor(async () => (await zone(page).getAttribute('data-state')) === state, { timeoutMs: 30000, what: `drop zone ${state}` });
  } catch (failure) {
    await screenshot(page, `failed-waiting-for-${state}`);
    throw failure;
  }
}

function makeFiles(root, names, size) {
  const files = [];
  names.forEach((name, i) => {
    const file = path.join(root, name);
    mkdirSync(path.dirname(file), { recursive: true });
    const bytes = Buffer.alloc(size, i + 1);
    writeFileSync(file, bytes);
    files.push({ name, size, sha256: createHash('sha256').update(bytes).digest('hex') });
  });
  return files;
}

// Validating the destination restarts the engine; once that has answered,
// the engine counts as ready when the drop zone says so.
async function engineRestarted(page, harness) {
  await waitFor(() => harness.answered.init_daemon >= 1, { timeoutMs: 30000, what: 'the engine restart' });
  // A poll answered before the restart may still show the engine it
  // replaced: wait for two more polls, so the zone reads the new engine.
  const polls = harness.answered.get_daemon_progress ?? 0;
  await waitFor(() => (harness.answered.get_daemon_progress ?? 0) >= polls + 2, {
    timeoutMs: 30000,
    what: 'a poll after the restart',
  });
  await waitForZone(page, 'idle');
}

// Types the key, validates it and the destination, and waits for the engine.
async function validateAll(page, harness) {
  await page.locator('input[type="password"]').fill(TEST_KEY);
  await page.locator('[data-action="config-validate"]').click();
  await expectOpen(page, 'destination');
  await page.locator('[data-action="destination-validate"]').click();
  await expectOpen(page, 'source');
  await engineRestarted(page, harness);
}

test('a saved key validates by itself at load and opens the destination', async (t) => {
  const { quarn, harness } = await session(t);
  const stored = await harness.invoke('set_api_key', { key: TEST_KEY });
  assert.equal(stored.ok, true);

  const { page } = await open(t, harness);
  await expectOpen(page, 'destination');
  assert.equal(await page.locator('input[type="password"]').getAttribute('placeholder'), `Saved: ••••••••${TEST_KEY.slice(-4)}`);
  await waitFor(async () => (await step(page, 'configuration').textContent()).includes('LAB-7'), { what: 'lab summary' });
  assert.match(await step(page, 'destination').textContent(), /Plate reader calibration/);
  assert.match(await page.locator('[data-element="project-id"]').textContent(), /QRN-PRJ-0042/);
  await screenshot(page, 'auto-validated');

  // The local Quarn saw the key at work; the page never started the engine.
  const targets = quarn.requests().map((r) => `${r.method} ${r.target} ${r.status}`);
  assert.ok(targets.includes('GET /v0/lab/upload-location 200'), targets.join('\n'));
  assert.ok(targets.some((line) => line.startsWith('GET /v0/projects/QRN-PRJ-0042 200')), targets.join('\n'));
  assert.equal(await step(page, 'source').getAttribute('data-disabled'), 'true');

  // The help link goes to the system browser through the host's scope check.
  await step(page, 'configuration').locator('.step-header').click();
  await page.getByRole('button', { name: /How to get an API key/ }).click();
  await waitFor(async () => (await harness.openedUrls()).length === 1, { what: 'the help page opened' });
  assert.deepEqual(await harness.openedUrls(), ['https://help.korvane.cloud/en/article/korvane-cloud-rest-api']);
});

// The page asks for the key's status as it loads; the answer can come after
// the user has already typed a key and validated both steps by hand (the
// commands run side by side). Read before the key was saved, it says no key
// is held; read after, it says one is. Neither may undo what the user did.
test('a key status that answers after the key was validated by hand leaves the view where the user took it', async (t) => {
  const cases = [
    ['read before the key was saved', 'early'],
    ['read after the key was saved', 'late'],
  ];
  for (const [name, read] of cases) {
    await t.test(name, async (t) => {
      const { harness } = await session(t);
      let release;
      const released = new Promise((resolve) => (release = resolve));
      const sent = [];
      let delivered = false;
      const { page } = await open(t, harness, {
        answer: async (command) => {
          sent.push(command);
          if (command !== 'get_api_key_status') return undefined;
          const early = read === 'early' ? harness.invoke(command) : null;
          await released;
          const answer = await (early ?? harness.invoke(command));
          delivered = true;
          return answer.ok ? { value: answer.value } : { error: answer.error };
        },
      });
      await waitFor(() => sent.includes('get_api_key_status'), { what: 'the key status asked' });
      await validateAll(page, harness);
      const before = sent.length;
      release();
      await waitFor(() => delivered, { what: 'the key status answered' });
      // Two more progress answers: the page has long since acted on the status.
      const polls = harness.answered.get_daemon_progress ?? 0;
      await waitFor(() => (harness.answered.get_daemon_progress ?? 0) >= polls + 2, { what: 'two more polls' });

      assert.deepEqual(
        sent.slice(before).filter((command) => command !== 'get_daemon_progress' && command !== 'agent_state'),
        [],
        'no second validation',
      );
      assert.equal(await step(page, 'source').getAttribute('data-open'), 'true');
      assert.equal(await step(page, 'destination').getAttribute('data-open'), 'false');
      assert.equal(await page.locator('input[type="password"]').getAttribute('placeholder'), `Saved: ••••••••${TEST_KEY.slice(-4)}`);
    });
  }
});

test('"Switch Project?" opens the web app on the origin the application is given', async (t) => {
  for (const webApp of [false, true]) {
    await t.test(webApp ? 'the local web app' : 'the built-in web app', async (t) => {
      const { quarn, harness } = await session(t, { webApp });
      assert.equal((await harness.invoke('set_api_key', { key: TEST_KEY })).ok, true);
      const { page } = await open(t, harness);
      await expectOpen(page, 'destination');
      await page.getByRole('button', { name: /Switch Project\?/ }).click();
      await waitFor(async () => (await harness.openedUrls()).length === 1, { what: 'the web app opened' });
      const origin = webApp ? quarn.origin : 'https://app.quarn.korvane.cloud';
      assert.deepEqual(await harness.openedUrls(), [`${origin}/sections/cockpit/laboratories`]);
    });
  }
});

test('validating a key and destination, then dropping a folder uploads every file', async (t) => {
  const { dir, harness } = await session(t, { engineEnv: { FAKE_ENGINE_BYTES_PER_SEC: '262144' } });
  const { page } = await open(t, harness);
  await page.clock.install();

  const validate = page.locator('[data-action="config-validate"]');
  await expectOpen(page, 'configuration');
  assert.equal(await validate.isDisabled(), true, 'nothing to validate without a key');
  await page.locator('input[type="password"]').fill('   ');
  assert.equal(await validate.isDisabled(), true, 'white space is no key');
  await screenshot(page, 'configuration');

  await page.locator('input[type="password"]').fill(TEST_KEY);
  await validate.click();
  await expectOpen(page, 'destination');
  await screenshot(page, 'destination');
  await page.locator('[data-action="destination-validate"]').click();
  await expectOpen(page, 'source');
  await engineRestarted(page, harness);
  await screenshot(page, 'ready');

  const folder = path.join(dir, 'plates');
  const files = makeFiles(folder, ['run-01/a.csv', 'run-01/b.csv', 'run-02/c.csv', 'run-02/d.csv', 'e.csv', 'f.csv', 'g.csv', 'h.csv'], 256 * 1024);

  // A drag that starts outside the zone names nothing; on it, the names show.
  await drag(page, harness, 'enter', { paths: [folder, '/x/one', '/x/two', '/x/three'], position: { x: 1, y: 1 } });
  assert.equal(await zone(page).getAttribute('data-state'), 'idle');
  const centre = await centreOf(page, '[data-element="drop-zone"]');
  await drag(page, harness, 'leave');
  await drag(page, harness, 'enter', { paths: [folder, '/x/one', '/x/two', '/x/three'], position: centre });
  await waitForZone(page, 'hovering');
  assert.equal(await zone(page).getAttribute('data-highlight'), 'true');
  const hovering = await zone(page).textContent();
  assert.match(hovering, /Release to upload/);
  assert.match(hovering, /plates/);
  assert.match(hovering, /\+1 more/);
  await screenshot(page, 'hovering');

  await drag(page, harness, 'drop', { paths: [folder], position: centre });
  await waitForZone(page, 'queue');
  assert.match(await zone(page).textContent(), /\d+ files? in upload queue/);
  await screenshot(page, 'queue');

  const toolbar = page.locator('[data-element="upload-toolbar"]');
  await waitFor(async () => /\/8/.test(await toolbar.textContent()), { what: 'file counts' });
  await waitFor(async () => / (KB|MB)\/s$/.test(await page.locator('[data-element="upload-rate"]').textContent()), {
    timeoutMs: 30000,
    what: 'a measured rate',
  });
  const current = await page.locator('[data-element="current-file"]').textContent();
  assert.ok(files.some((f) => `plates/${f.name}`.endsWith(current.replace(/^…/, ''))) || current === 'Uploading…', current);
  await screenshot(page, 'uploading');

  await waitForZone(page, 'complete');
  assert.equal(await zone(page).textContent(), '✓ Upload complete');
  await screenshot(page, 'complete');
  const uploaded = harness.uploaded();
  for (const file of files) {
    const seen = uploaded.find((u) => u.path === `plates/${file.name}`);
    assert.ok(seen, `the engine received plates/${file.name}: ${JSON.stringify(uploaded)}`);
    assert.equal(seen.sha256, file.sha256);
  }

  // The message goes after three seconds of the page's clock.
  await page.clock.fastForward(3100);
  await waitForZone(page, 'idle');
  assert.match(await toolbar.textContent(), /^Idle/);
});

test('automatic sync without seeding starts, and stops through the dialog', async (t) => {
  const { dir, harness } = await session(t, { engineEnv: { FAKE_ENGINE_CONFIRMATION_DELAY_MS: '100' } });
  const { page } = await open(t, harness);
  await validateAll(page, harness);

  const folder = path.join(dir, 'watched');
  makeFiles(folder, ['old.csv'], 1000);
  const chooser = await chooseFolder(harness, page.locator('[data-action="browse"]'), folder);
  assert.deepEqual(chooser, { title: 'Select local root path', directory: true, multiple: false, save: false, parent: 'main' });
  const dialog = page.locator('[data-dialog="seeding"]');
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /Sync existing files\?/);
  // The path reads left to right in full, isolated inside the right-to-left
  // box that keeps its end in view.
  const pathBox = page.locator('[data-element="folder-path"]');
  assert.equal(await pathBox.getAttribute('title'), folder);
  assert.equal(await pathBox.getAttribute('dir'), 'rtl');
  assert.deepEqual(
    await pathBox.locator('bdi').evaluate((el) => [el.textContent, getComputedStyle(el).direction, getComputedStyle(el).unicodeBidi]),
    [folder, 'ltr', 'isolate'],
  );
  await screenshot(page, 'seeding-question');
  await dialog.getByRole('button', { name: 'No, only new files' }).click();

  await waitForZone(page, 'auto-sync');
  assert.match(await zone(page).textContent(), /Manual upload paused during Auto Sync\.Stop ■ to re-enable\./);
  assert.equal(await page.locator('[data-action="browse"]').isDisabled(), true);
  assert.equal(await page.locator('[data-action="stop-sync"]').isDisabled(), false);
  await screenshot(page, 'auto-sync');

  const fresh = makeFiles(folder, ['new.csv'], 2000)[0];
  await waitFor(() => harness.uploaded().some((u) => u.path === 'new.csv' && u.sha256 === fresh.sha256), {
    timeoutMs: 30000,
    what: 'the new file uploaded',
  });

  // Choosing the destination asks first; keeping the sync changes nothing.
  await step(page, 'destination').locator('.step-header').click();
  const stop = page.locator('[data-dialog="stop-sync"]');
  await stop.waitFor();
  await screenshot(page, 'stop-dialog');
  await stop.getByRole('button', { name: 'Keep syncing' }).click();
  await stop.waitFor({ state: 'detached' });
  assert.equal(await zone(page).getAttribute('data-state'), 'auto-sync');
  assert.equal(await step(page, 'source').getAttribute('data-open'), 'true');

  await step(page, 'destination').locator('.step-header').click();
  await stop.getByRole('button', { name: 'Stop and change' }).click();
  await stop.waitFor({ state: 'detached' });
  await expectOpen(page, 'destination');
  const progress = await harness.invoke('get_daemon_progress', {});
  assert.equal(progress.value.auto_sync_running, false);
});

test('automatic sync with seeding uploads the existing files, then stops with the stop button', async (t) => {
  const { dir, harness } = await session(t, {
    engineEnv: { FAKE_ENGINE_FILE_MS: '400', FAKE_ENGINE_CONFIRMATION_DELAY_MS: '100' },
  });
  const { page } = await open(t, harness);
  await validateAll(page, harness);

  const folder = path.join(dir, 'instrument');
  const existing = makeFiles(folder, ['s1.csv', 's2.csv', 's3.csv', 's4.csv', 's5.csv'], 4096);
  await chooseFolder(harness, page.locator('[data-action="browse"]'), folder);
  await page.locator('[data-dialog="seeding"]').getByRole('button', { name: 'Yes, include existing files' }).click();

  await waitForZone(page, 'seeding');
  assert.match(await zone(page).textContent(), /Syncing existing files – auto-sync will be live once done\./);
  assert.match(await zone(page).textContent(), /Progress \d+%\d+ \/ 5 files/);
  assert.equal(
    await page.locator('[data-action="start-sync"]').isDisabled(),
    true,
  );
  await screenshot(page, 'seeding');

  await waitForZone(page, 'auto-sync');
  for (const file of existing) {
    // Staged under the folder's own name, as a dropped folder is.
    const seeded = `instrument/${file.name}`;
    assert.ok(harness.uploaded().some((u) => u.path === seeded && u.sha256 === file.sha256), `${seeded}: ${JSON.stringify(harness.uploaded())}`);
  }

  await page.locator('[data-action="stop-sync"]').click();
  await waitForZone(page, 'idle');
  assert.equal(await page.locator('[data-action="stop-sync"]').isDisabled(), true);
  assert.equal(await page.locator('[data-action="browse"]').isDisabled(), false);
});

test('an engine error shows in the banner until dismissed', async (t) => {
  const { harness } = await session(t, { engineEnv: { FAKE_ENGINE_STDERR: 'QuotaExceeded' } });
  const { page } = await open(t, harness);
  await validateAll(page, harness);

  const banner = page.locator('[data-element="engine-banner"]');
  await banner.waitFor({ timeout: 30000 });
  assert.match(await banner.textContent(), /Korvane Quarn refused the connection because a service limit was reached\./);
  await screenshot(page, 'engine-error');

  await banner.getByRole('button', { name: 'Dismiss engine error' }).click();
  await banner.waitFor({ state: 'detached' });
  // The engine keeps reporting the same error; it stays dismissed over the
  // next answers.
  const polls = harness.answered.get_daemon_progress;
  await waitFor(() => harness.answered.get_daemon_progress >= polls + 3, { what: 'three more progress answers' });
  assert.equal(await banner.count(), 0);
});

test('the view is chosen once from the location hash', async (t) => {
  const { harness } = await session(t);
  const cases = [
    ['#agent', 'agent'],
    ['#Agent', 'uploader'],
    ['#agent/more', 'uploader'],
    ['', 'uploader'],
  ];
  for (const [hash, view] of cases) {
    const opened = await openPage(browser, harness, { hash });
    const { page } = opened;
    await page.locator('#root > *').first().waitFor();
    assert.equal(await page.locator('.uploader').count(), view === 'uploader' ? 1 : 0, `hash ${hash}`);
    assert.equal(await page.locator('.agent-view').count(), view === 'agent' ? 1 : 0, `hash ${hash}`);
    if (view === 'uploader') {
      // A later change of the hash does not switch views.
      await page.evaluate(() => (window.location.hash = '#agent'));
      assert.equal(await page.locator('.uploader').count(), 1);
    }
    assert.deepEqual(await opened.problems(), []);
    await page.close();
  }
});
