// Shared plumbing for the interop tests: the SDK's Client talking to the real
// connector binary over stdio, apps from app-server.mjs, bounded waits, and a
// `scenario` wrapper that cleans up and attaches the connector's stderr and the
// app's request log to any failure.

import { test } from 'node:test';
import { existsSync } from 'node:fs';
import { EventEmitter } from 'node:events';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { startApp } from './app-server.mjs';

export const BINARY = process.env.VELMORANT_MCP_BINARY || '/work/main/build/src/velmorant-mcp';

export const PAIRING_MESSAGE =
  "Velmorant rejected this connector's pairing token. Reinstall the extension from " +
  "Velmorant's Settings ▸ Agents (Install for Claude Desktop…) to re-pair.";
// The same refusal when no token was set at all.
export const NO_TOKEN_MESSAGE =
  "Velmorant refused this connector: no pairing token is set. Copy the token from " +
  "Velmorant's Settings ▸ Agents into VELMORANT_MCP_TOKEN in this MCP server's env, then reconnect.";

// Generous bounds that only keep a broken connector from hanging the suite.
export const WAIT_MS = 20_000;
export const REQUEST = { timeout: WAIT_MS };

/** Rejects with a readable message when `promise` has not settled within `ms`. */
export function within(promise, what, ms = WAIT_MS) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

/** A value that tests and app-side handlers can hand to each other. */
export function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

class Connector {
  constructor({ token, capabilities = {}, clientInfo = { name: 'interop-client', version: '1.0.0' } }) {
    const env = {};
    if (token !== undefined) env.VELMORANT_MCP_TOKEN = token;
    if (process.env.VELMORANT_MCP_DIAG) env.VELMORANT_MCP_DIAG = process.env.VELMORANT_MCP_DIAG;
    this.clientInfo = clientInfo;
    this.stderrText = '';
    this.notifications = [];
    this.errors = [];
    this.closed = false;
    this.events = new EventEmitter();
    this.events.setMaxListeners(0);

    this.transport = new StdioClientTransport({ command: BINARY, args: [], env, stderr: 'pipe' });
    this.transport.stderr.on('data', (chunk) => {
      this.stderrText += chunk.toString('utf8');
      this.events.emit('stderr');
    });
    this.client = new Client(clientInfo, { capabilities });
    this.client.fallbackNotificationHandler = async (n) => {
      this.notifications.push(n);
      this.events.emit('notification', n);
    };
    this.client.onerror = (err) => this.errors.push(err);
    this.client.onclose = () => {
      this.closed = true;
    };
  }

  connect() {
    return within(this.client.connect(this.transport, REQUEST), 'initialize through the connector');
  }

  /** Resolves with the first notification (already received or arriving) that matches. */
  waitForNotification(method, match = () => true) {
    const test = (n) => n.method === method && match(n);
    const seen = this.notifications.find(test);
    if (seen) return Promise.resolve(seen);
    return within(
      new Promise((resolve) => {
        const on = (n) => {
          if (test(n)) {
            this.events.off('notification', on);
            resolve(n);
          }
        };
        this.events.on('notification', on);
      }),
      `${method} at the client`,
    );
  }

  /** Resolves once the connector's stderr contains `text`. */
  waitForStderr(text) {
    if (this.stderrText.includes(text)) return Promise.resolve();
    return within(
      new Promise((resolve) => {
        const on = () => {
          if (this.stderrText.includes(text)) {
            this.events.off('stderr', on);
            resolve();
          }
        };
        this.events.on('stderr', on);
      }),
      `"${text}" on the connector's stderr`,
    );
  }

  async close() {
    await this.client.close().catch(() => {});
  }
}

function describeApp(app) {
  const lines = app.requests.map((r) => {
    const msgs = r.messages
      .map((m) => m.method ?? (m.error ? `error for ${m.id}` : `result for ${m.id}`))
      .join(', ');
    const sid = r.headers['mcp-session-id'] ? ` session=${r.headers['mcp-session-id'].slice(0, 8)}` : '';
    const status = r.status === undefined ? 'no answer yet' : `${r.status}${r.ended ? '' : ', still open'}`;
    return `  ${r.method} -> ${status}${sid}${msgs ? ` [${msgs}]` : ''}`;
  });
  return `app on port ${app.port}:\n${lines.join('\n') || '  (no /mcp requests)'}`;
}

/**
 * One interop test. `fn(ctx)` gets:
 *   ctx.startApp(options)   an app from app-server.mjs, stopped afterwards
 *   ctx.connector(options)  a Client + connector process, not yet connected
 *   ctx.connect(options)    the same, connected (initialize done)
 * On failure the connector's stderr and each app's request log are appended to the error.
 */
export function scenario(name, fn) {
  test(name, { timeout: 120_000 }, async () => {
    const apps = [];
    const connectors = [];
    const ctx = {
      async startApp(options) {
        const app = await startApp(options);
        apps.push(app);
        return app;
      },
      connector(options = {}) {
        const c = new Connector(options);
        connectors.push(c);
        return c;
      },
      async connect(options = {}) {
        const c = ctx.connector(options);
        await c.connect();
        return c;
      },
    };
    try {
      if (!existsSync(BINARY)) {
        throw new Error(`connector binary not found at ${BINARY} (set VELMORANT_MCP_BINARY)`);
      }
      await fn(ctx);
      for (const c of connectors) {
        // Anything the client could not parse or match (a stray stdout line, a
        // response for an unknown id) shows up here.
        if (c.errors.length) {
          throw new Error(`client reported errors:\n${c.errors.map((e) => `  ${e.message}`).join('\n')}`);
        }
      }
    } catch (err) {
      const stderr = connectors.map((c, i) => `--- connector ${i} stderr ---\n${c.stderrText}`).join('\n');
      const log = apps.map(describeApp).join('\n');
      err.message += `\n${stderr}\n--- what the app saw ---\n${log}`;
      throw err;
    } finally {
      for (const c of connectors) await c.close();
      for (const a of apps) await a.stop();
    }
  });
}
