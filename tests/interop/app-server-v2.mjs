// The app on the MCP TypeScript SDK v2 (@modelcontextprotocol/server), served
// on a candidate port in one of its three ways:
//   'modern'   only the stateless revision (legacy: 'reject')
//   'dual'     the SDK's default: the stateless revision, and 2025 requests
//              served statelessly
//   'sessions' the stateless revision beside 2025 sessions, routed with
//              isLegacyRequest() to a sessionful transport
import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';
import { EventEmitter } from 'node:events';
import {
  McpServer,
  createMcpHandler,
  isLegacyRequest,
  inputRequired,
  acceptedContent,
  WebStandardStreamableHTTPServerTransport,
} from '@modelcontextprotocol/server';
import * as z from 'zod/v4';

export const MODES = ['modern', 'dual', 'sessions'];

// How long a tool that waits for its peers (or to be cancelled) waits at most.
const TOOL_WAIT_MS = 15_000;

/** Resolves after `ms`, or at once when `signal` aborts; says which. */
function sleep(ms, signal) {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve('aborted');
    const onAbort = () => { clearTimeout(timer); resolve('aborted'); };
    const timer = setTimeout(() => { signal.removeEventListener('abort', onAbort); resolve('elapsed'); }, ms);
    signal.addEventListener('abort', onAbort, { once: true });
  });
}

const confirmation = z.object({ confirm: z.boolean() });

// `state` is the app's: the journal the tools write (`log`, with an `events`
// emitter that announces each entry) and the tools added while it runs.
function buildServer(state) {
  const { log } = state;
  const note = (entry) => { log.push(entry); state.events.emit('log', entry); };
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
      note({ tool: 'route', region });
      return { content: [{ type: 'text', text: `region=${region}` }] };
    },
  );
  // Waits until `size` calls of its `group` have begun (each answers with
  // how many it saw), so calls relayed one after another never all meet.
  server.registerTool(
    'gather',
    { description: 'Waits for its peers', inputSchema: z.object({ group: z.string(), size: z.number() }) },
    async ({ group, size }, ctx) => {
      note({ tool: 'gather', group, phase: 'start' });
      const started = () => log.filter((e) => e.tool === 'gather' && e.group === group && e.phase === 'start').length;
      const deadline = Date.now() + TOOL_WAIT_MS;
      while (started() < size && Date.now() < deadline && !ctx.mcpReq.signal.aborted) await sleep(10, ctx.mcpReq.signal);
      note({ tool: 'gather', group, phase: 'end' });
      return { content: [{ type: 'text', text: `met=${started()}` }] };
    },
  );
  // Runs until the client cancels it (or a long bound passes).
  server.registerTool('hang', { description: 'Runs until cancelled', inputSchema: z.object({}) }, async (_, ctx) => {
    note({ tool: 'hang', phase: 'start' });
    const how = await sleep(TOOL_WAIT_MS, ctx.mcpReq.signal);
    note({ tool: 'hang', phase: how === 'aborted' ? 'cancelled' : 'elapsed' });
    return { content: [{ type: 'text', text: how }] };
  });
  // Asks the user to confirm before it answers: an input-required result
  // first, then the retried call with the user's answer.
  server.registerTool('confirm', { description: 'Asks first', inputSchema: z.object({ action: z.string() }) }, async ({ action }, ctx) => {
    const answer = acceptedContent(ctx.mcpReq.inputResponses, 'confirm', confirmation);
    note({ tool: 'confirm', action, answer });
    if (answer === undefined) {
      return inputRequired({
        inputRequests: { confirm: inputRequired.elicit({ message: `Really ${action}?`, requestedSchema: confirmation }) },
      });
    }
    return { content: [{ type: 'text', text: `${action}: ${answer.confirm ? 'confirmed' : 'declined'}` }] };
  });
  for (const name of state.added) {
    server.registerTool(name, { description: 'Added while the app runs', inputSchema: z.object({}) }, async () => ({
      content: [{ type: 'text', text: name }],
    }));
  }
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

/**
 * Starts the app; resolves with { port, requests, log, waitForLog, waitForEnd, addTool, close }.
 * waitForLog(match) resolves with the first journal entry (seen or to come)
 * that matches; addTool(name) adds a tool and tells the listening clients.
 */
export async function startAppV2({ port, mode = 'dual' }) {
  const requests = [];
  const log = [];
  const state = { log, events: new EventEmitter(), added: [] };
  state.events.setMaxListeners(0);
  const modern = createMcpHandler(() => buildServer(state), mode === 'dual' ? {} : { legacy: 'reject' });
  const sessions = new Map();
  const legacy = async (request) => {
    const sid = request.headers.get('mcp-session-id');
    if (sid && sessions.has(sid)) return sessions.get(sid).handleRequest(request);
    if (sid) return Response.json({ jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null }, { status: 404 });
    const transport = new WebStandardStreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (id) => sessions.set(id, transport),
    });
    await buildServer(state).connect(transport);
    return transport.handleRequest(request);
  };
  const server = createServer(async (req, res) => {
    const request = await toWeb(req);
    const record = { method: req.method, headers: { ...req.headers }, body: await request.clone().text(), ended: false };
    requests.push(record);
    res.on('close', () => {
      record.ended = true;
      state.events.emit('ended', record);
    });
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
    waitForLog: (match) => {
      const seen = log.find(match);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve) => {
        const on = (entry) => {
          if (!match(entry)) return;
          state.events.off('log', on);
          resolve(entry);
        };
        state.events.on('log', on);
      });
    },
    /** Resolves once the exchange `record` has ended (the answer written, or the connection closed). */
    waitForEnd: (record) =>
      record.ended ? Promise.resolve() : new Promise((resolve) => {
        const on = (ended) => {
          if (ended !== record) return;
          state.events.off('ended', on);
          resolve();
        };
        state.events.on('ended', on);
      }),
    addTool: (name) => {
      state.added.push(name);
      modern.notify.toolsChanged();
    },
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(() => resolve()); }),
  };
}
