import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mcpConfig, setupPrompt, shellQuote } from '../src/lib/setup.js';

const WEB_APP = 'https://app.quarn.korvane.cloud';
const ORDINARY = '/Applications/Korvane/korvane-mcp';

// Bridge paths and whether the plain double-quoted form carries them.
const PATHS = [
  ['ordinary', ORDINARY, true],
  ['spaces', '/Applications/Korvane Quarn Uploader.app/Contents/MacOS/korvane-mcp', true],
  ['single quote', "/Users/o'brien/bin/korvane-mcp", true],
  ['double quote', '/tmp/a"b/korvane-mcp', false],
  ['dollar', '/tmp/$HOME/korvane-mcp', false],
  ['command substitution', '/tmp/$(touch pwned)/korvane-mcp', false],
  ['backtick', '/tmp/`id`/korvane-mcp', false],
  ['backslash', '/tmp/a\\"b\\n/korvane-mcp', false],
  ['exclamation mark', '/tmp/a!ls/korvane-mcp', false],
  ['everything at once', "/tmp/it's \"$x\" `y` \\z !w/korvane-mcp", false],
];

// The argument a shell hands to the command for `line` read as its input.
function argumentSeen(shell, args, quoted) {
  const out = execFileSync(shell, args, {
    input: `printf '[%s]' ${quoted}\n`,
    env: { PATH: process.env.PATH, HISTFILE: '/dev/null', PS1: '', HOME: '/nonexistent' },
    stdio: ['pipe', 'pipe', 'ignore'],
    cwd: '/tmp',
  }).toString();
  const match = out.match(/\[([\s\S]*)\]/);
  return match ? match[1] : `(no argument: ${out})`;
}

test('a quoted bridge path reaches the command exactly, in sh and in an interactive bash', () => {
  for (const [name, path, plain] of PATHS) {
    const quoted = shellQuote(path);
    assert.equal(argumentSeen('sh', ['-s'], quoted), path, `${name}: sh`);
    // Interactive bash also expands "!" from its history inside double quotes.
    assert.equal(argumentSeen('bash', ['--norc', '--noprofile', '-i'], quoted), path, `${name}: interactive bash`);
    if (plain) assert.equal(quoted, `"${path}"`, `${name}: double quotes carry it, so they are kept`);
    else assert.match(quoted, /^'.*'$/s, `${name}: single-quoted`);
  }
});

const PROMPT_HEAD = [
  "Set up the Korvane Quarn Uploader's MCP server in Claude Code for me.",
  '',
  '1. If a server named korvane-quarn is already registered, remove it (an error',
  '   saying it does not exist is fine):',
  '     claude mcp remove korvane-quarn',
  '2. Register it for my user. The path is exact; keep the quotes:',
];
const PROMPT_MIDDLE = [
  '3. Check that it connects:',
  '     claude mcp get korvane-quarn',
  '   If it does not, stop and tell me what it printed.',
  '4. Tell me to restart Claude Code (type /exit, then start claude again) so it',
  '   loads the server, and then to ask you: "Give me an overview of my Quarn projects".',
  '',
  'If anything is not ready when I ask, call local_get_uploader_status and tell me',
  'in plain words what I still need to do. It lists the exact steps.',
  '',
  'Good to know:',
  '- Korvane Quarn Uploader must be open, with Agent access switched on, or the',
  '  server cannot connect. If /mcp shows korvane-quarn as failed, that is the',
  "  cause, not Claude Code's settings.",
];
const PROMPT_TAIL = [
  '- This version only reads Quarn: projects, environments, job templates, jobs',
  '  and sessions. It cannot create or change anything yet; that is done in the',
  '  Quarn web app, https://app.quarn.korvane.cloud.',
];

test('the setup prompt, with and without the endpoint path', () => {
  const endpoint = '/home/ada/.local/share/cloud.korvane.uploader/mcp/endpoint.json';
  const cases = [
    ['no endpoint path', ORDINARY, null, `"${ORDINARY}"`, []],
    [
      'endpoint path',
      ORDINARY,
      endpoint,
      `"${ORDINARY}"`,
      ['- The app writes its connection details to:', `    ${endpoint}`],
    ],
    ['path with spaces', '/opt/Korvane Quarn/korvane-mcp', null, '"/opt/Korvane Quarn/korvane-mcp"', []],
    ['path with a dollar', '/opt/$PATH/korvane-mcp', null, "'/opt/$PATH/korvane-mcp'", []],
  ];
  for (const [name, shimPath, endpointPath, quoted, endpointLines] of cases) {
    const expected = [
      ...PROMPT_HEAD,
      `     claude mcp add --scope user korvane-quarn -- ${quoted}`,
      ...PROMPT_MIDDLE,
      ...endpointLines,
      ...PROMPT_TAIL,
    ];
    const prompt = setupPrompt({ shimPath, endpointPath, webApp: WEB_APP });
    assert.equal(prompt, expected.join('\n'), name);
    assert.equal(prompt.split('\n').length, endpointPath === null ? 23 : 25, name);
    assert.ok(!prompt.endsWith('\n'), name);
  }
});

test('no bridge path, no texts to copy', () => {
  for (const endpointPath of [null, '/x/mcp/endpoint.json']) {
    assert.equal(setupPrompt({ shimPath: null, endpointPath, webApp: WEB_APP }), null);
    assert.equal(setupPrompt({ shimPath: undefined, endpointPath, webApp: WEB_APP }), null);
  }
  assert.equal(mcpConfig(null), null);
  assert.equal(mcpConfig(undefined), null);
});

test('the MCP config names the bridge exactly, whatever its path holds', () => {
  assert.equal(
    mcpConfig(ORDINARY),
    [
      '{',
      '  "mcpServers": {',
      '    "korvane-quarn": {',
      `      "command": "${ORDINARY}",`,
      '      "args": []',
      '    }',
      '  }',
      '}',
    ].join('\n'),
  );
  for (const [name, path] of PATHS) {
    const config = JSON.parse(mcpConfig(path));
    assert.deepEqual(config, { mcpServers: { 'korvane-quarn': { command: path, args: [] } } }, name);
  }
});
