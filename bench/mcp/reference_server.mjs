// The reference endpoint for the benchmark: the same identity, prompts and
// checks as ours (bearer token, Host), written with the official MCP SDK's
// McpServer and its streamable HTTP transport, one transport per session.
// Reads the identity, prompts and tools from the JSON file given as its
// argument: the tool list is answered as ours lists it, and a call of the
// status tool with the same text ours answers (a tool of the same size).
// Prints "ADDRESS <host:port> <token>" once it listens.
import http from 'node:http';
import { randomBytes, randomUUID, timingSafeEqual } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { z } from 'zod';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import {
  CallToolRequestSchema, ErrorCode, ListToolsRequestSchema, McpError,
} from '@modelcontextprotocol/sdk/types.js';

const identity = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const token = randomBytes(32).toString('hex');
const expected = Buffer.from(`Bearer ${token}`);
let allowedHost;

function makeServer() {
  const mcp = new McpServer({ name: identity.name, version: identity.version },
    { instructions: identity.instructions, capabilities: { tools: {}, prompts: {} } });
  const tools = identity.tools || [];
  mcp.server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  mcp.server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const tool = identity.toolTexts?.[request.params.name];
    if (tool === undefined) throw new McpError(ErrorCode.InvalidParams, `unknown tool: ${request.params.name}`);
    return { content: [{ type: 'text', text: tool }], isError: false };
  });
  for (const prompt of identity.prompts) {
    const shape = {};
    for (const argument of prompt.arguments) {
      shape[argument.name] = argument.required ? z.string().describe(argument.description)
        : z.string().optional().describe(argument.description);
    }
    mcp.registerPrompt(prompt.name, { title: prompt.title, description: prompt.description, argsSchema: shape },
      async (args) => {
        const entries = Object.entries(args || {});
        const text = entries.length === 0 ? prompt.text
          : `${prompt.text}\n\nRequested: ${entries.map(([k, v]) => `${k} = ${v}`).join(', ')}.`;
        return { messages: [{ role: 'user', content: { type: 'text', text } }] };
      });
  }
  return mcp;
}

const transports = new Map();

const server = http.createServer(async (req, res) => {
  const auth = Buffer.from(req.headers.authorization || '');
  if (auth.length !== expected.length || !timingSafeEqual(auth, expected)) {
    res.writeHead(401).end('missing or wrong bearer token');
    return;
  }
  const sessionId = req.headers['mcp-session-id'];
  let transport = sessionId ? transports.get(sessionId) : undefined;
  if (!transport) {
    if (sessionId) {
      res.writeHead(404).end();
      return;
    }
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableDnsRebindingProtection: true,
      allowedHosts: [allowedHost],
      onsessioninitialized: (id) => transports.set(id, transport),
    });
    transport.onclose = () => transport.sessionId && transports.delete(transport.sessionId);
    await makeServer().connect(transport);
  }
  await transport.handleRequest(req, res);
});

server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  allowedHost = `127.0.0.1:${port}`;
  console.log(`ADDRESS ${allowedHost} ${token}`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
