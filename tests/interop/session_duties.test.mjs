// What an MCP HTTP client owes the app's session, against the SDK's own
// server transport: event streams the app ends early are taken up again
// (a tool call's stream and the standalone stream), every request after
// initialize names the protocol version, and the session is deleted when
// the client goes away.

import assert from 'node:assert/strict';
import { LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';
import { scenario, within, deferred, REQUEST } from './harness.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

scenario("a tool call whose event stream the app ends early still delivers every notification and the result", async (ctx) => {
  const seen = [];
  const first = deferred();
  const app = await ctx.startApp({
    resumable: true,
    retryInterval: 200,
    configure(server) {
      server.registerTool('interrupted', { inputSchema: {} }, async (_args, extra) => {
        assert.equal(
          typeof extra.closeSSEStream,
          'function',
          'the SDK offers closeSSEStream only to a request that names protocol version 2025-11-25 or later',
        );
        const progress = (n) =>
          extra.sendNotification({
            method: 'notifications/progress',
            params: { progressToken: extra._meta.progressToken, progress: n, total: 3 },
          });
        await progress(1);
        await within(first.promise, 'progress 1 at the client');
        // The app ends the call's stream; what it sends meanwhile is kept
        // for the client's resume.
        extra.closeSSEStream();
        await sleep(100);
        await progress(2);
        await sleep(300);
        await progress(3);
        // The SDK's stdio client may settle the call before it handles a
        // progress notification that it read in the same chunk as the result
        // (it then drops it): give the last one time to arrive on its own.
        await sleep(100);
        return { content: [{ type: 'text', text: 'finished after the break' }] };
      });
    },
  });
  const { client } = await ctx.connect();

  const result = await client.callTool({ name: 'interrupted', arguments: {} }, undefined, {
    ...REQUEST,
    onprogress: (p) => {
      seen.push(p.progress);
      if (p.progress === 1) first.resolve();
    },
  });
  assert.equal(result.content[0].text, 'finished after the break');
  assert.deepEqual(seen, [1, 2, 3]);

  const resumes = app.requests.filter((r) => r.method === 'GET' && r.headers['last-event-id']);
  assert.ok(resumes.length >= 1, 'the connector resumed the stream with Last-Event-ID');
  assert.equal(resumes[0].headers['mcp-session-id'], app.session().id);
  assert.match(resumes[0].headers.accept ?? '', /text\/event-stream/);
});

for (const { label, resumable } of [
  { label: 'without event ids', resumable: false },
  { label: 'with event ids, a message sent while it was down is replayed', resumable: true },
]) {
  scenario(`the standalone stream ended by the app is opened again (${label})`, async (ctx) => {
    const app = await ctx.startApp({ resumable });
    const conn = await ctx.connect();
    const session = await within(app.waitForStandaloneStream(), 'the standalone event stream');

    await session.server.server.sendLoggingMessage({ level: 'info', data: 'before the end' });
    await conn.waitForNotification('notifications/message', (n) => n.params.data === 'before the end');

    const reopened = new Promise((resolve) => {
      const on = (sid) => {
        if (sid === session.id) {
          app.events.off('standalone-stream', on);
          resolve();
        }
      };
      app.events.on('standalone-stream', on);
    });
    session.transport.closeStandaloneSSEStream();
    if (resumable) {
      // Nobody listens right now: the store keeps it for the resume.
      await session.server.server.sendLoggingMessage({ level: 'info', data: 'while it was down' });
    }
    await within(reopened, 'the standalone stream opened again');
    await session.server.server.sendLoggingMessage({ level: 'info', data: 'after the reopen' });
    await conn.waitForNotification('notifications/message', (n) => n.params.data === 'after the reopen');

    const data = conn.notifications.filter((n) => n.method === 'notifications/message').map((n) => n.params.data);
    assert.deepEqual(
      data,
      resumable
        ? ['before the end', 'while it was down', 'after the reopen']
        : ['before the end', 'after the reopen'],
    );
    const gets = app.requests.filter((r) => r.method === 'GET');
    assert.equal(gets.length, 2, 'one GET to open the stream, one to open it again');
    assert.equal(gets[0].headers['last-event-id'], undefined);
    if (resumable) assert.ok(gets[1].headers['last-event-id'], 'the reopen names the last event seen');
    else assert.equal(gets[1].headers['last-event-id'], undefined, 'no event id was ever given');
  });
}

scenario('the app sees the protocol version after initialize and a DELETE when the client goes away', async (ctx) => {
  const app = await ctx.startApp({ allowDelete: true });
  const conn = await ctx.connect();
  await within(app.waitForStandaloneStream(), 'the standalone event stream');
  const { client } = conn;
  await client.listTools(undefined, REQUEST);
  await client.callTool({ name: 'echo', arguments: { text: 'hi' } }, undefined, REQUEST);
  const sessionId = app.session().id;

  await conn.close();
  const deleted = await within(
    app.waitForRequest((r) => r.method === 'DELETE'),
    'the DELETE of the session',
  );
  assert.equal(deleted.headers['mcp-session-id'], sessionId);

  const [initialize, ...rest] = app.requests;
  assert.equal(initialize.messages[0]?.method, 'initialize');
  assert.equal(initialize.headers['mcp-protocol-version'], undefined, 'initialize carries no version');
  assert.ok(rest.length >= 5, `initialized, tools/list, tools/call, the GET and the DELETE (got ${rest.length})`);
  for (const r of rest) {
    const what = `${r.method} ${r.messages.map((m) => m.method ?? 'answer').join(',')}`;
    assert.equal(r.headers['mcp-protocol-version'], LATEST_PROTOCOL_VERSION, what);
  }
  assert.equal(app.requests.at(-1), deleted, 'the DELETE came last');
});
