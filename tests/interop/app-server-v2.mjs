// The app on the MCP TypeScript SDK v2 (@modelcontextprotocol/server), served
// on a candidate port in one of its three ways:
//   'modern'   only the stateless revision (legacy: 'reject')
//   'dual'     the SDK's default: the stateless revision, and 2025 requests
//              served statelessly
//   'sessions' the stateless revision beside 2025 sessions, routed with
//              isLegacyRequest() to a sessionful transport
import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';
import {
  McpServer,
  createMcpHandler,
  isLegacyRequest,
  WebStandardStreamableHTTPServerTransport,
} from '@modelcontextprotocol/server';
import * as z from 'zod/v4';

export const MODES = ['modern', 'dual', 'sessions'];

function buildServer(log) {
  const server = new McpServer({ name: 'velmorant-sdk2', version: '2.0.0' }, { capabilities: { tools: { listChanged: true } } });
  server.registerTool('echo', { description: 'Echoes', inputSchema: z.object({ text: z.string() }) }, async ({ text }) => ({
    content: [{ type: 'text', text }],
  }));
  server.registerTool(
    'route',
    {
      description: 'Returns its region, which also travels in a header',
      inputSchema: z.object({ region: z.string().meta({ 'x-mcp-header': 'Region' }), note: z.string().optional() }),
    },
    async ({ region }, ctx) => {
      log.push({ tool: 'route', region });
      return { content: [{ type: 'text', text: `region=${region}` }] };
    },
  );
  return server;
}

// A node:http request as a web Request, and a web Response written back.
async function toWeb(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const headers = new Headers();
  for (const [name, value] of Object.entries(req.headers)) headers.set(name, Array.isArray(value) ? value.join(', ') : value);
  const body = chunks.length ? Buffer.concat(chunks) : undefined;
  const controller = new AbortController();
  req.socket.on('close', () => controller.abort());
  return new Request(`http://${req.headers.host}${req.url}`, {
    method: req.method,
    headers,
    body: req.method === 'GET' || req.method === 'HEAD' ? undefined : body,
    signal: controller.signal,
  });
}

async function fromWeb(response, res) {
  res.writeHead(response.status, Object.fromEntries(response.headers));
  if (!response.body) return res.end();
  const reader = response.body.getReader();
  res.on('close', () => reader.cancel().catch(() => {}));
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      res.write(value);
    }
  } catch {}
  res.end();
}

/** Starts the app; resolves with { port, requests, log, close }. */
export async function startAppV2({ port, mode = 'dual' }) {
  const requests = [];
  const log = [];
  const modern = createMcpHandler(() => buildServer(log), mode === 'dual' ? {} : { legacy: 'reject' });
  const sessions = new Map();
  const legacy = async (request) => {
    const sid = request.headers.get('mcp-session-id');
    if (sid && sessions.has(sid)) return sessions.get(sid).handleRequest(request);
    if (sid) return Response.json({ jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null }, { status: 404 });
    const transport = new WebStandardStreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (id) => sessions.set(id, transport),
    });
    await buildServer(log).connect(transport);
    return transport.handleRequest(request);
  };
  const server = createServer(async (req, res) => {
    const request = await toWeb(req);
    requests.push({ method: req.method, headers: { ...req.headers }, body: await request.clone().text() });
    let response;
    if (mode === 'sessions' && (req.method !== 'POST' || (await isLegacyRequest(request)))) response = await legacy(request);
    else response = await modern.fetch(request);
    await fromWeb(response, res);
  });
  // The connector checks /status before it relays anything.
  const mcp = server.listeners('request')[0];
  server.removeAllListeners('request');
  server.on('request', (req, res) => {
    if (req.url === '/status') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ app: 'velmorant', state: 'running', version: '2.0.0' }));
    }
    mcp(req, res);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return {
    port,
    requests,
    log,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(() => resolve()); }),
  };
}
