// The MCP TypeScript SDK v2 on both sides of the connector: its Client over
// stdio (negotiating the era), and an app on its server package in each of
// its three serving modes (app-server-v2.mjs).
import { test } from 'node:test';
import { EventEmitter } from 'node:events';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { startAppV2, MODES } from './app-server-v2.mjs';
import { BINARY, within } from './harness.mjs';

const PORT = 48620;
const STATELESS = '2026-07-28';

// What each serving mode offers a client that can speak both eras.
const REACHED = { modern: STATELESS, dual: STATELESS, sessions: STATELESS };

// One SDK v2 client through the connector against an app in `mode`. `body`
// gets { client, app, stopApp, startApp, stderrShows, notified, errors }:
// `app` is the app now running (startApp() starts a fresh one on the same
// port), stderrShows(line) waits for a line of the connector,
// notified(method, count = 1) resolves with the count-th notification of
// that method the client got, and `errors` collects what the client could not place.
function scenario(name, mode, body) {
  test(`SDK v2, ${mode}: ${name}`, { timeout: 120_000 }, async () => {
    const ctx = { app: await startAppV2({ port: PORT, mode }), notifications: [], errors: [] };
    const events = new EventEmitter();
    const transport = new StdioClientTransport({ command: BINARY, args: [], env: {}, stderr: 'pipe' });
    let stderr = '';
    transport.stderr?.on('data', (chunk) => (stderr += chunk));
    const client = new Client(
      { name: 'interop-v2', version: '1.0.0' },
      { capabilities: { elicitation: {} }, versionNegotiation: { mode: 'auto' } },
    );
    client.fallbackNotificationHandler = async (n) => {
      ctx.notifications.push(n);
      events.emit('notification', n);
    };
    client.onerror = (error) => ctx.errors.push(error);
    ctx.client = client;
    ctx.stopApp = () => ctx.app.close();
    ctx.startApp = async () => (ctx.app = await startAppV2({ port: PORT, mode }));
    ctx.stderrShows = (line) => within(new Promise((resolve) => {
      const look = () => stderr.includes(line) && (transport.stderr.off('data', look), resolve());
      transport.stderr.on('data', look);
      setImmediate(look);
    }), `"${line}" on the connector's stderr`);
    ctx.notified = (method, count = 1) => {
      const of = () => ctx.notifications.filter((n) => n.method === method);
      if (of().length >= count) return Promise.resolve(of()[count - 1]);
      return within(new Promise((resolve) => {
        const on = () => {
          if (of().length < count) return;
          events.off('notification', on);
          resolve(of()[count - 1]);
        };
        events.on('notification', on);
      }), `${method} #${count} at the client`);
    };
    try {
      await within(client.connect(transport), 'connect through the connector');
      await body(ctx);
      assert.deepEqual(ctx.errors.map((e) => e.message), [], 'the client placed every message it got');
    } catch (error) {
      error.message += `\nconnector stderr:\n${stderr}\napp requests:\n${JSON.stringify(ctx.app.requests, null, 1).slice(0, 4000)}`;
      throw error;
    } finally {
      await client.close().catch(() => {});
      await ctx.app.close();
    }
  });
}

const text = (result) => result.content[0].text;

const RESTARTS = [
  { label: 'back before the next call', callWhileAway: false },
  { label: 'the next call made while it is away', callWhileAway: true },
];

for (const mode of MODES) {
  scenario('negotiation, tools/list and a call', mode, async ({ client }) => {
    assert.equal(client.getNegotiatedProtocolVersion(), REACHED[mode]);
    const { tools } = await within(client.listTools(), 'tools/list');
    assert.deepEqual(tools.map((t) => t.name).sort(), ['confirm', 'echo', 'gather', 'hang', 'route']);
    const result = await within(client.callTool({ name: 'echo', arguments: { text: 'héllo' } }), 'echo');
    assert.equal(text(result), 'héllo');
  });

  scenario('a tool argument mirrored into a header', mode, async ({ client, app }) => {
    await within(client.listTools(), 'tools/list');
    for (const region of ['us-west1', 'Zürich', 'eu\r\nX-Injected: 1', ' padded ']) {
      const result = await within(client.callTool({ name: 'route', arguments: { region } }), `route ${region}`);
      assert.equal(text(result), `region=${region}`);
      const post = app.requests.findLast((r) => r.body.includes('"tools/call"'));
      assert.equal(post.headers['mcp-method'], 'tools/call');
      assert.equal(post.headers['mcp-name'], 'route');
      assert.ok(post.headers['mcp-param-region'], JSON.stringify(post.headers));
      assert.equal(post.headers['x-injected'], undefined);
    }
  });

  // The listen stream stays open beside the calls; a change of the app's
  // tools reaches the client over it.
  scenario('list_changed over subscriptions/listen', mode, async ({ client, app, notified }) => {
    const subscription = await within(client.listen({ toolsListChanged: true }), 'the acknowledgement of subscriptions/listen');
    assert.equal(subscription.honoredFilter.toolsListChanged, true);
    assert.equal(text(await within(client.callTool({ name: 'echo', arguments: { text: 'beside' } }), 'a call while listening')), 'beside');

    app.addTool('added');
    await notified('notifications/tools/list_changed');
    const { tools } = await within(client.listTools(), 'tools/list after the change');
    assert.ok(tools.some((t) => t.name === 'added'), tools.map((t) => t.name).join(', '));

    // Closed by the client, the listen stream ends in the app too.
    await within(subscription.close(), 'closing the subscription');
    assert.equal(await within(subscription.closed, 'the subscription to end'), 'local');
    const listen = app.requests.find((r) => r.body.includes('"subscriptions/listen"'));
    await within(app.waitForEnd(listen), 'the listen stream to end in the app');
    assert.equal(text(await within(client.callTool({ name: 'echo', arguments: { text: 'after' } }), 'a call after listening')), 'after');
  });

  // Each call waits in the app until all four have begun: relayed one at a
  // time, none would meet the others.
  scenario('4 parallel calls', mode, async ({ client, app }) => {
    const calls = [1, 2, 3, 4].map(() => client.callTool({ name: 'gather', arguments: { group: 'four', size: 4 } }));
    const results = await within(Promise.all(calls), 'the four calls');
    assert.deepEqual(results.map(text), ['met=4', 'met=4', 'met=4', 'met=4']);
    const phases = app.log.filter((e) => e.tool === 'gather').map((e) => e.phase);
    assert.deepEqual(phases.slice(0, 4), ['start', 'start', 'start', 'start']);
  });

  // The client gives up on a call: it ends there at once, the app sees the
  // request end, and the connector goes on relaying.
  scenario('cancellation ends the call', mode, async ({ client, app }) => {
    const abort = new AbortController();
    const call = client.callTool({ name: 'hang', arguments: {} }, { signal: abort.signal });
    call.catch(() => {});
    await within(app.waitForLog((e) => e.tool === 'hang' && e.phase === 'start'), 'the call in the app');
    abort.abort('the user gave up');
    await within(assert.rejects(call), 'the call to end in the client', 2_000);
    await within(app.waitForLog((e) => e.tool === 'hang' && e.phase !== 'start'), 'the cancellation in the app');
    assert.equal(app.log.find((e) => e.tool === 'hang' && e.phase !== 'start').phase, 'cancelled');
    assert.equal(text(await within(client.callTool({ name: 'echo', arguments: { text: 'next' } }), 'the next call')), 'next');
  });

  // The app is stopped and started again on its port between two calls,
  // while the client listens: the next call just works, and the client is
  // told the tools may have changed, on its subscription.
  for (const { label, callWhileAway } of RESTARTS) {
    scenario(`app restart between calls (${label})`, mode, async (ctx) => {
      const { client, notified } = ctx;
      const subscription = await within(client.listen({ toolsListChanged: true }), 'the acknowledgement of subscriptions/listen');
      assert.equal(text(await within(client.callTool({ name: 'echo', arguments: { text: 'before' } }), 'the call before')), 'before');
      const listenId = JSON.parse(ctx.app.requests.find((r) => r.body.includes('"subscriptions/listen"')).body).id;

      await ctx.stopApp();
      let after;
      if (callWhileAway) {
        // Made while the connector looks for the app, and waits for it.
        after = client.callTool({ name: 'echo', arguments: { text: 'after' } });
        await ctx.stderrShows('Velmorant not reachable — relaunching the app…');
      }
      const second = await ctx.startApp();
      after ??= client.callTool({ name: 'echo', arguments: { text: 'after' } });
      assert.equal(text(await within(after, 'the call after')), 'after');
      const changed = await notified('notifications/tools/list_changed');
      assert.equal(changed.params?._meta?.['io.modelcontextprotocol/subscriptionId'], listenId, JSON.stringify(changed));
      assert.ok(second.requests.some((r) => r.body.includes('"subscriptions/listen"')), 'the listen stream was opened again');
      assert.equal(second.requests.filter((r) => r.body.includes('"initialize"')).length, 0, 'no session was opened');

      // The subscription goes on over the stream opened again.
      second.addTool('added');
      const later = await notified('notifications/tools/list_changed', 2);
      assert.equal(later.params?._meta?.['io.modelcontextprotocol/subscriptionId'], listenId, JSON.stringify(later));
      await within(subscription.close(), 'closing the subscription');
      assert.equal(await within(subscription.closed, 'the subscription to end'), 'local', 'the client never saw it break');
    });
  }

  // The app asks the user through the client before it answers (an
  // input-required result); the client's retry carries the answer.
  scenario('elicitation by an input-required result', mode, async ({ client, app }) => {
    const asked = [];
    client.setRequestHandler('elicitation/create', async (request) => {
      asked.push(request.params.message);
      return { action: 'accept', content: { confirm: true } };
    });
    const result = await within(client.callTool({ name: 'confirm', arguments: { action: 'deploy' } }), 'the confirmed call');
    assert.equal(text(result), 'deploy: confirmed');
    assert.deepEqual(asked, ['Really deploy?']);
    const rounds = app.log.filter((e) => e.tool === 'confirm');
    assert.deepEqual(rounds.map((e) => e.answer), [undefined, { confirm: true }]);
    const calls = app.requests.filter((r) => r.body.includes('"tools/call"')).map((r) => JSON.parse(r.body));
    assert.equal(calls.length, 2);
    assert.notEqual(calls[0].id, calls[1].id, 'the retry is a request of its own');
    assert.deepEqual(calls[1].params.inputResponses?.confirm, { action: 'accept', content: { confirm: true } });
  });
}

// A known behaviour of the SDK v2 client, shown without the connector: a
// progress notification that arrives in the same read as the call's result is
// dropped, because the result settles the call before the progress handler
// runs. The connector writes each line whole, so the last progress before a
// result often comes in one read with it.
test('SDK v2 client: a progress line read together with the result is dropped', async () => {
  const transport = new StdioClientTransport({ command: process.execPath, args: [new URL('./fake-stdio-server.mjs', import.meta.url).pathname] });
  const client = new Client({ name: 'interop-v2', version: '1.0.0' });
  try {
    await within(client.connect(transport), 'connect to the fake server');
    const seen = [];
    const result = await within(client.callTool({ name: 'x', arguments: {} }, undefined, { onprogress: (p) => seen.push(p) }), 'the call');
    assert.equal(result.content[0].text, 'done');
    assert.deepEqual(seen, [], 'the SDK client now delivers the progress: this test and the README note can go');
  } finally {
    await client.close().catch(() => {});
  }
});
