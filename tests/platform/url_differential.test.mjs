// Our check of URLs sent as written against Node's WHATWG URL parser: for
// every URL of a generated corpus, ours must say "sent" exactly when
// `new URL(s).href === s` for an http or https URL (other schemes are never
// sent). Node's own parser is not free of faults: Node 20 keeps a "." or
// ".." segment that follows a segment beginning with "." ("/x/.a/../y"),
// which the standard removes, and lets "^" through raw in a path, which the
// standard percent-encodes since 2025. Wherever ours and Node's disagree,
// the URL is therefore also parsed by Chromium's URL parser, which must
// then side with ours against Node's.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { chromium } from 'playwright-core';

const VERDICTS = path.join(process.env.KORVANE_BIN_DIR, 'platform_url_verdicts');
const CHROMIUM = process.env.KORVANE_CHROMIUM || '/usr/bin/chromium';

// Chromium's verdicts on `urls`, by the same rule.
async function byChromium(urls) {
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox', '--disable-gpu'] });
  try {
    const page = await browser.newPage();
    return await page.evaluate(
      (list) =>
        list.map((text) => {
          try {
            const url = new URL(text);
            return url.href === text && (url.protocol === 'http:' || url.protocol === 'https:');
          } catch {
            return false;
          }
        }),
      urls,
    );
  } finally {
    await browser.close();
  }
}

// Node's verdict, and the scheme it read (none when it refused the text).
function byNode(text) {
  try {
    const url = new URL(text);
    return { sent: url.href === text, protocol: url.protocol };
  } catch {
    return { sent: false, protocol: null };
  }
}

// Every ASCII character, a few control and non-ASCII ones, and the
// sequences that matter to a parser.
const ascii = Array.from({ length: 128 }, (_, i) => String.fromCharCode(i));
const specials = ['\u00e9', '\u00a0', '\u2028', '\ufeff', '\ud83d\ude00', '%', '%2e', '%2E', '%2f', '%2F', '%00', '%zz', '%4', '%41'];
const pieces = [...ascii, ...specials];

function corpus() {
  const urls = new Set();
  const schemes = ['http://', 'https://', 'HTTP://', 'http:', 'http:/', 'http:///', 'http:\\\\', 'ftp://', 'ws://'];
  const hosts = [
    'app.quarn.example', 'localhost', '127.0.0.1', '127.1', '0x7f.0.0.1', '127.0.0.01', '1.2.3.4.', '1.2.3.256',
    '256', '0x', 'a.0x1', 'a.123', '123.a', 'a..b', '.a', 'a.', 'A.example', 'a_b', 'a-b', '-a', 'a*b', 'a~b',
    "a!$&'()+,;=b", 'a"b', 'a%41', 'a%zz', '\u00e9.example', 'xn--', 'a b', 'a\tb', 'a\u0000b', 'a^b', 'a|b',
    '[::1]', '[::]', '[0::1]', '[::0:1]', '[1:0:0:1:0:0:0:1]', '[1::1:0:0:0:1]', '[1:0:0:0:1::]', '[1:2:3:4:5:6:7:8]',
    '[1:2:3:4:5:6:7::]', '[::1:2:3:4:5:6:7]', '[1:0:2:3:4:5:6:7]', '[::ffff:1.2.3.4]', '[::ffff:102:304]',
    '[::1.2.3.4]', '[::1.2.3]', '[::01.2.3.4]', '[::1%25eth0]', '[::FFFF]', '[::ffff]', '[0001::]', '[1::]',
    '[1:::1]', '[::1', '::1]', '[::1]x', '[12345::]', '[1:2:3:4:5:6:7:8:9]', '',
  ];
  const ports = ['', ':', ':80', ':443', ':8080', ':08080', ':0', ':00', ':65535', ':65536', ':99999999999', ':8a', ': 80'];
  const userinfos = ['', '@', 'u@', 'u:p@', 'u:@', ':p@', ':@', 'u:p:q@', 'a@b@', 'u%40@', 'u p@', 'u;p@', 'u=p@', 'u[p@', 'u^@', 'u|@', 'u`@', 'u{@', 'u\u00e9@', "u!$&'()*+,-._~@"];
  const paths = [
    '', '/', '/a', '/a/', '//', '/./', '/../', '/a/.', '/a/..', '/a/./b', '/a/../b', '/%2e', '/%2E/', '/.%2e', '/%2e.',
    '/%2e%2E/x', '/.../', '/..a', '/a..', '/a%2Fb', '/a%2fb', '\\a', '/a\\b', '/{id}', '/a b', '/a%20b',
    '/sections/data/api/analysis/jobs', '/projects/RVEU:2026:00042', '/a?', '/a?b=c', '/a?b=c&d=e', '/a#', '/a#f', '/a?b#c',
    '?x', '#x',
  ];
  for (const scheme of schemes) {
    for (const host of hosts) {
      for (const port of ['', ':8080', ':80', ':443']) urls.add(`${scheme}${host}${port}/x`);
    }
  }
  for (const scheme of ['http://', 'https://']) {
    for (const port of ports) urls.add(`${scheme}h${port}/x`);
    for (const info of userinfos) urls.add(`${scheme}${info}h/x`);
    for (const p of paths) urls.add(`${scheme}h${p}`);
  }
  // Every piece in every part.
  for (const piece of pieces) {
    urls.add(`http://a${piece}b/`);
    urls.add(`http://u${piece}v@h/`);
    urls.add(`http://u:p${piece}q@h/`);
    urls.add(`http://h/a${piece}b`);
    urls.add(`http://h/${piece}`);
    urls.add(`http://h/${piece}/x`);
    urls.add(`http://h/x/${piece}${piece}`);
    urls.add(`http://h/a?q${piece}r`);
    urls.add(`http://h/a#f${piece}g`);
    urls.add(`http://h/a?q#f${piece}`);
    urls.add(`${piece}http://h/`);
    urls.add(`http://h/${piece === '\n' ? '' : 'a'}${piece}`);
  }
  // Dot segments in every spelling, alone and mixed.
  const dots = ['.', '..', '%2e', '%2E', '.%2e', '%2e.', '%2E%2e', '...', '.a', 'a.'];
  for (const one of dots) {
    for (const two of dots) {
      urls.add(`https://h/${one}/${two}`);
      urls.add(`https://h/x/${one}/${two}/y`);
      urls.add(`https://h/x/${one}${two}`);
    }
  }
  return [...urls];
}

test('our verdict on every generated URL is the verdict of Node\'s URL parser', async (t) => {
  const urls = corpus();
  const result = spawnSync(VERDICTS, [], { input: urls.map((u) => JSON.stringify(u)).join('\n') + '\n', encoding: 'utf8', maxBuffer: 64 << 20 });
  assert.equal(result.status, 0, result.stderr);
  const ours = result.stdout.trim().split('\n');
  assert.equal(ours.length, urls.length);
  const disagreements = [];
  let sent = 0;
  for (let i = 0; i < urls.length; i++) {
    const node = byNode(urls[i]);
    // Only http and https URLs are ever sent: any other scheme is refused.
    const expected = node.sent && (node.protocol === 'http:' || node.protocol === 'https:');
    if (expected) sent++;
    if ((ours[i] === '1') !== expected) disagreements.push({ url: urls[i], ours: ours[i] === '1', node: expected });
  }
  const chromiumVerdicts = disagreements.length ? await byChromium(disagreements.map((d) => d.url)) : [];
  const wrong = disagreements
    .filter((d, i) => chromiumVerdicts[i] !== d.ours)
    .map((d) => `${JSON.stringify(d.url)}: ours ${d.ours ? 'sends it' : 'refuses it'}, Node and Chromium do not`);
  assert.deepEqual(wrong, []);
  t.diagnostic(`${disagreements.length} of ${urls.length} settled by Chromium where Node's parser strays from the standard`);
  // The corpus holds both kinds in numbers, so neither verdict is trivially right.
  assert.ok(sent > 200 && urls.length - sent > 200, `${sent} of ${urls.length} sent as written`);
});
