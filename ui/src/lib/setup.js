// The two texts the agent view copies for an MCP client: the prompt that has
// Claude Code register this application's bridge, and the plain MCP config.
// Both are null while the bridge program's path is unknown.

// Inside double quotes a POSIX shell still expands `$` and backticks, treats
// `\` and `"` specially, and an interactive bash expands `!` from its
// history. A path free of these is written between double quotes as it is;
// any other between single quotes, which carry everything but `'` itself,
// and each `'` closes the quotes, adds an escaped quote and opens them again.
export function shellQuote(path) {
  if (!/["$`\\!]/.test(path)) return `"${path}"`;
  return `'${path.replaceAll("'", "'\\''")}'`;
}

export function setupPrompt({ shimPath, endpointPath, webApp }) {
  if (shimPath == null) return null;
  const lines = [
    "Set up the Korvane Quarn Uploader's MCP server in Claude Code for me.",
    '',
    '1. If a server named korvane-quarn is already registered, remove it (an error',
    '   saying it does not exist is fine):',
    '     claude mcp remove korvane-quarn',
    '2. Register it for my user. The path is exact; keep the quotes:',
    `     claude mcp add --scope user korvane-quarn -- ${shellQuote(shimPath)}`,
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
  if (endpointPath != null) {
    lines.push('- The app writes its connection details to:', `    ${endpointPath}`);
  }
  lines.push(
    '- This version only reads Quarn: projects, environments, job templates, jobs',
    '  and sessions. It cannot create or change anything yet; that is done in the',
    `  Quarn web app, ${webApp}.`,
  );
  return lines.join('\n');
}

export function mcpConfig(shimPath) {
  if (shimPath == null) return null;
  return JSON.stringify({ mcpServers: { 'korvane-quarn': { command: shimPath, args: [] } } }, null, 2);
}
