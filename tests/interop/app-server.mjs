// A small stand-in for Velmorant's local MCP endpoint, built on the MCP
// TypeScript SDK so that the connector is exercised against the SDK's own
// Streamable HTTP server transport.
//
//   GET  /status  -> 200 {"app":"velmorant","state":"running","version":"interop"}
//   POST /mcp     -> one StreamableHTTPServerTransport (and one McpServer) per session
//   GET  /mcp     -> the session's standalone event stream
//   DELETE /mcp   -> 405, sessions only end when the app stops (allowDelete: the
//                    SDK's transport ends the session)
//
// With a token, /mcp answers 401 unless "Authorization: Bearer <token>" matches.
// Everything /mcp receives is recorded in `app.requests` so tests can check
// what the connector actually sent.

import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { EventEmitter } from 'node:events';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

export const CANDIDATE_PORTS = Array.from({ length: 10 }, (_, i) => 48620 + i);
export const STATUS_BODY = { app: 'velmorant', state: 'running', version: 'interop' };

function jsonRpcError(res, status, code, message, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(JSON.stringify({ jsonrpc: '2.0', error: { code, message }, id: null }));
}

// Keeps every event for resumption, in the order stored. The SDK's example
// store cannot be used here: it takes the stream id back out of an event id
// by cutting at the first "_", and the standalone stream's id starts with one,
// so a standalone stream could never be resumed.
class EventStore {
  constructor() {
    this.events = []; // { id, streamId, message }
    this.count = 0;
  }

  async storeEvent(streamId, message) {
    const id = `ev${++this.count}`;
    this.events.push({ id, streamId, message });
    return id;
  }

  async getStreamIdForEventId(eventId) {
    return this.events.find((e) => e.id === eventId)?.streamId;
  }

  async replayEventsAfter(lastEventId, { send }) {
    const at = this.events.findIndex((e) => e.id === lastEventId);
    if (at < 0) return '';
    const { streamId } = this.events[at];
    for (const e of this.events.slice(at + 1)) {
      if (e.streamId === streamId) await send(e.id, e.message);
    }
    return streamId;
  }
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// The tools, prompt and resource every session starts with.
function registerDefaults(server) {
  server.registerTool(
    'echo',
    { description: 'Echoes its text', inputSchema: { text: z.string() } },
    async ({ text }) => ({ content: [{ type: 'text', text }] }),
  );
  server.registerPrompt(
    'greeting',
    { description: 'Greets someone', argsSchema: { name: z.string() } },
    ({ name }) => ({ messages: [{ role: 'user', content: { type: 'text', text: `Hello, ${name}` } }] }),
  );
  server.registerResource(
    'readme',
    'velmorant://interop/readme',
    { description: 'A fixed text resource', mimeType: 'text/plain' },
    async (uri) => ({ contents: [{ uri: uri.href, mimeType: 'text/plain', text: 'interop readme' }] }),
  );
}

async function listenOnCandidate(httpServer, ports) {
  for (const port of ports) {
    const ok = await new Promise((resolve, reject) => {
      const onError = (err) => {
        httpServer.off('listening', onListening);
        if (err.code === 'EADDRINUSE') resolve(false);
        else reject(err);
      };
      const onListening = () => {
        httpServer.off('error', onError);
        resolve(true);
      };
      httpServer.once('error', onError);
      httpServer.once('listening', onListening);
      httpServer.listen(port, '127.0.0.1');
    });
    if (ok) return port;
  }
  throw new Error(`no free candidate port among ${ports.join(', ')}`);
}

/**
 * Starts the app on the first free port of `ports` (default: all candidate ports).
 *
 * options:
 *   ports               ports to try, in order
 *   token               pairing token required on /mcp (unset: no check)
 *   enableJsonResponse  answer POSTs with plain JSON instead of event streams
 *   keepAliveMs         interval of the ": keepalive" comments on event streams
 *   resumable           keep events for resumption: streams then carry "id:" lines
 *                       and start with an empty priming event
 *   retryInterval       the "retry:" (ms) of those priming events
 *   allowDelete         DELETE /mcp ends the session (otherwise 405)
 *   configure(server, session, app)
 *                       called for every new session's McpServer, after the defaults
 *
 * Returns the app: { port, url, sessions, requests, events, waitForStandaloneStream, stop }.
 * `events` emits 'session' (session), 'standalone-stream' (sessionId) and 'request' (record).
 */
export async function startApp(options = {}) {
  const {
    ports = CANDIDATE_PORTS,
    token,
    enableJsonResponse = false,
    keepAliveMs,
    resumable,
    retryInterval,
    allowDelete = false,
    configure,
  } = options;
  const sessions = new Map(); // session id -> { id, server, transport, standaloneStreams }
  const requests = [];
  const events = new EventEmitter();
  events.setMaxListeners(0);

  const app = { port: undefined, url: undefined, sessions, requests, events };

  async function newSession() {
    const server = new McpServer(
      { name: 'velmorant-interop', version: '0.0.0' },
      { capabilities: { logging: {} } },
    );
    const session = { id: undefined, server, transport: undefined, standaloneStreams: 0 };
    registerDefaults(server);
    configure?.(server, session, app);
    session.transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse,
      keepAliveMs,
      eventStore: resumable ? new EventStore() : undefined,
      retryInterval,
      onsessioninitialized: (id) => {
        session.id = id;
        sessions.set(id, session);
        events.emit('session', session);
      },
    });
    await server.connect(session.transport);
    return session;
  }

  async function handleMcp(req, res) {
    const auth = req.headers.authorization;
    const record = {
      method: req.method,
      headers: { ...req.headers },
      messages: [],
      status: undefined,
      ended: false,
      at: performance.now(),
    };
    requests.push(record);
    events.emit('request', record);
    res.on('close', () => {
      record.status ??= res.statusCode;
      record.ended = true;
    });
    const origWriteHead = res.writeHead;
    res.writeHead = function (status, ...rest) {
      record.status = status;
      const result = origWriteHead.call(this, status, ...rest);
      if (req.method === 'GET' && status === 200) {
        const s = sessions.get(req.headers['mcp-session-id']);
        if (s) {
          s.standaloneStreams += 1;
          events.emit('standalone-stream', s.id);
        }
      }
      return result;
    };

    if (token !== undefined && auth !== `Bearer ${token}`) {
      await readBody(req);
      return jsonRpcError(res, 401, -32001, 'Unauthorized: missing or wrong pairing token');
    }
    // DELETE too, unless allowed: sessions end when the app stops, not when a client asks.
    if (req.method !== 'GET' && req.method !== 'POST' && !(allowDelete && req.method === 'DELETE')) {
      return jsonRpcError(res, 405, -32000, 'Method not allowed.', { Allow: 'GET, POST' });
    }

    let body;
    if (req.method === 'POST') {
      const text = await readBody(req);
      try {
        body = JSON.parse(text);
      } catch {
        return jsonRpcError(res, 400, -32700, 'Parse error: Invalid JSON');
      }
      record.messages = Array.isArray(body) ? body : [body];
    }

    const sessionId = req.headers['mcp-session-id'];
    let session;
    if (sessionId !== undefined) {
      session = sessions.get(sessionId);
      if (!session) return jsonRpcError(res, 404, -32001, 'Session not found');
    } else if (req.method === 'POST' && record.messages.some((m) => isInitializeRequest(m))) {
      session = await newSession();
    } else {
      return jsonRpcError(res, 400, -32000, 'Bad Request: Mcp-Session-Id header is required');
    }
    await session.transport.handleRequest(req, res, body);
    if (session.id === undefined) await session.server.close(); // initialize was refused
  }

  const httpServer = http.createServer((req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    let work;
    if (path === '/status' && req.method === 'GET') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(STATUS_BODY));
      return;
    } else if (path === '/mcp') {
      work = handleMcp(req, res);
    } else {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    work.catch((err) => {
      if (!res.headersSent) jsonRpcError(res, 500, -32603, `Internal error: ${err.message}`);
      else res.destroy(err);
    });
  });

  app.port = await listenOnCandidate(httpServer, ports);
  app.url = `http://127.0.0.1:${app.port}`;

  /** The only session, or the one with the given id. */
  app.session = (id) => {
    if (id !== undefined) return sessions.get(id);
    if (sessions.size !== 1) throw new Error(`expected exactly one session, the app has ${sessions.size}`);
    return sessions.values().next().value;
  };

  /** Resolves with the session once the connector has initialized one (first one counts). */
  app.waitForSession = () =>
    sessions.size > 0
      ? Promise.resolve(sessions.values().next().value)
      : new Promise((resolve) => events.once('session', resolve));

  /** Resolves once the session has its standalone GET stream open. */
  app.waitForStandaloneStream = async (id) => {
    const s = id !== undefined ? sessions.get(id) : await app.waitForSession();
    if (s && s.standaloneStreams > 0) return s;
    return new Promise((resolve) => {
      const on = (sid) => {
        if (s === undefined || sid === s.id) {
          events.off('standalone-stream', on);
          resolve(sessions.get(sid));
        }
      };
      events.on('standalone-stream', on);
    });
  };

  /** Resolves with the first /mcp request (seen or to come) for which `match(record)` holds. */
  app.waitForRequest = (match) => {
    const seen = requests.find(match);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve) => {
      const on = (record) => {
        if (match(record)) {
          events.off('request', on);
          resolve(record);
        }
      };
      events.on('request', on);
    });
  };

  /** Messages the app received on POST /mcp, in order, optionally filtered by method. */
  app.received = (method) =>
    requests.flatMap((r) => r.messages).filter((m) => method === undefined || m.method === method);

  let stopped = false;
  app.stop = async () => {
    if (stopped) return;
    stopped = true;
    for (const s of sessions.values()) {
      await s.transport.close().catch(() => {});
      await s.server.close().catch(() => {});
    }
    sessions.clear();
    const closed = new Promise((resolve) => httpServer.close(resolve));
    httpServer.closeAllConnections();
    await closed;
  };

  return app;
}

// Run by hand: `node app-server.mjs [port] [token]` keeps an app up until Ctrl-C.
if (import.meta.url === `file://${process.argv[1]}`) {
  const port = process.argv[2] ? [Number(process.argv[2])] : CANDIDATE_PORTS;
  const app = await startApp({ ports: port, token: process.argv[3] });
  console.error(`interop app listening on ${app.url}`);
  process.on('SIGINT', async () => {
    await app.stop();
    process.exit(0);
  });
}
