// Request/response traffic through the connector: the basic MCP calls in both
// of the app's answer styles, the pairing token, and large payloads.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { z } from 'zod';
import { scenario, within, PAIRING_MESSAGE, NO_TOKEN_MESSAGE, REQUEST } from './harness.mjs';

const ANSWER_STYLES = [
  { label: 'event streams', enableJsonResponse: false },
  { label: 'JSON answers', enableJsonResponse: true },
];

for (const { label, enableJsonResponse } of ANSWER_STYLES) {
  scenario(`basic calls round-trip with ${label}`, async (ctx) => {
    const app = await ctx.startApp({ enableJsonResponse });
    const conn = await ctx.connect();
    const { client } = conn;

    assert.equal(client.getServerVersion()?.name, 'velmorant-interop');
    assert.ok(client.getServerCapabilities()?.tools, 'server capabilities came through initialize');
    await conn.waitForStderr(`[velmorant-mcp] Connected to Velmorant on port ${app.port}`);

    const { tools } = await client.listTools(undefined, REQUEST);
    assert.deepEqual(tools.map((t) => t.name), ['echo']);

    // Non-ASCII text and JSON escapes must survive both hops.
    const text = 'Grüße ▸ "quoted" \\ back\\slash\nsecond line 😀';
    const called = await client.callTool({ name: 'echo', arguments: { text } }, undefined, REQUEST);
    assert.deepEqual(called.content, [{ type: 'text', text }]);

    const { prompts } = await client.listPrompts(undefined, REQUEST);
    assert.deepEqual(prompts.map((p) => p.name), ['greeting']);
    const prompt = await client.getPrompt({ name: 'greeting', arguments: { name: 'Ada' } }, REQUEST);
    assert.equal(prompt.messages[0].content.text, 'Hello, Ada');

    const { resources } = await client.listResources(undefined, REQUEST);
    assert.deepEqual(resources.map((r) => r.uri), ['velmorant://interop/readme']);
    const read = await client.readResource({ uri: 'velmorant://interop/readme' }, REQUEST);
    assert.equal(read.contents[0].text, 'interop readme');

    assert.deepEqual(await client.ping(REQUEST), {});

    // What went over HTTP: one session, every POST with the headers the SDK's
    // transport insists on, and the session id on everything after initialize.
    const sessionId = app.session().id;
    const posts = app.requests.filter((r) => r.method === 'POST');
    assert.deepEqual(
      app.received().map((m) => m.method),
      ['initialize', 'notifications/initialized', 'tools/list', 'tools/call', 'prompts/list',
        'prompts/get', 'resources/list', 'resources/read', 'ping'],
    );
    for (const [i, r] of posts.entries()) {
      assert.match(r.headers['content-type'] ?? '', /^application\/json\b/, `POST ${i} content-type`);
      assert.match(r.headers.accept ?? '', /application\/json/, `POST ${i} accept`);
      assert.match(r.headers.accept ?? '', /text\/event-stream/, `POST ${i} accept`);
      assert.equal(r.headers.authorization, undefined, `POST ${i} has no Authorization without a token`);
      assert.equal(r.headers['mcp-session-id'], i === 0 ? undefined : sessionId, `POST ${i} session id`);
      assert.ok(r.status === 200 || r.status === 202, `POST ${i} answered ${r.status}`);
    }
    await within(app.waitForStandaloneStream(sessionId), 'the standalone event stream');
    const gets = app.requests.filter((r) => r.method === 'GET');
    assert.equal(gets[0].headers['mcp-session-id'], sessionId);
    assert.match(gets[0].headers.accept ?? '', /text\/event-stream/);
  });
}

const TOKEN_CASES = [
  { label: 'the matching token is accepted', connectorToken: 'pair-7f3a', accepted: true },
  { label: 'a wrong token is refused', connectorToken: 'pair-0000', accepted: false, message: PAIRING_MESSAGE },
  { label: 'a missing token is refused', connectorToken: undefined, accepted: false, message: NO_TOKEN_MESSAGE },
];

for (const { label, connectorToken, accepted, message } of TOKEN_CASES) {
  scenario(`pairing token: ${label}`, async (ctx) => {
    const app = await ctx.startApp({ token: 'pair-7f3a' });
    const conn = ctx.connector({ token: connectorToken });

    if (accepted) {
      await conn.connect();
      const called = await conn.client.callTool({ name: 'echo', arguments: { text: 'ok' } }, undefined, REQUEST);
      assert.equal(called.content[0].text, 'ok');
      for (const r of app.requests) {
        assert.equal(r.headers.authorization, 'Bearer pair-7f3a', `${r.method} carried the token`);
      }
      return;
    }

    await assert.rejects(conn.connect(), (err) => {
      assert.equal(err.code, -32000, `error code (message: ${err.message})`);
      assert.ok(err.message.includes(message), `error message: ${err.message}`);
      return true;
    });
    assert.ok(app.requests.length >= 1, 'the connector reached the app');
    assert.ok(app.requests.every((r) => r.status === 401));
    assert.equal(app.sessions.size, 0);
  });
}

// Deterministic text with multi-byte characters, quotes, backslashes and
// newlines spread through it, so that a split or re-encoded chunk shows up.
function bigText(bytes) {
  const unit = 'Velmorant interop ▸ "payload" \\ é ✓ 😀 0123456789abcdefghijklmnopqrstuvwxyz\n';
  const unitBytes = Buffer.byteLength(unit);
  return unit.repeat(Math.ceil(bytes / unitBytes));
}
const sha256 = (s) => createHash('sha256').update(s, 'utf8').digest('hex');

for (const { label, enableJsonResponse } of ANSWER_STYLES) {
  scenario(`large payloads arrive intact with ${label}`, async (ctx) => {
    await ctx.startApp({
      enableJsonResponse,
      configure(server) {
        server.registerTool(
          'blob',
          { inputSchema: { bytes: z.number(), upload: z.string() } },
          async ({ bytes, upload }) => ({
            content: [
              { type: 'text', text: sha256(upload) },
              { type: 'text', text: bigText(bytes) },
            ],
          }),
        );
      },
    });
    const { client } = await ctx.connect();

    const upload = bigText(1024 * 1024);
    const result = await client.callTool(
      { name: 'blob', arguments: { bytes: 4 * 1024 * 1024, upload } },
      undefined,
      REQUEST,
    );
    assert.equal(result.content[0].text, sha256(upload), '1 MiB argument reached the app intact');
    const expected = bigText(4 * 1024 * 1024);
    const got = result.content[1].text;
    assert.ok(Buffer.byteLength(got) >= 4 * 1024 * 1024);
    assert.equal(got.length, expected.length, 'result length');
    assert.equal(sha256(got), sha256(expected), '4 MiB result content');
  });
}

// With no app to be found, startup gives up; the SDK's client gets the reason
// as the answer to its initialize, as a host shows it, not a closed pipe.
scenario('a startup that gives up answers initialize with its reason', async (ctx) => {
  const conn = ctx.connector({ token: 'pair-7f3a' });
  await assert.rejects(conn.connect(), (err) => {
    assert.equal(err.code, -32000, `error code (message: ${err.message})`);
    assert.ok(err.message.includes("Velmorant isn't running. Open Velmorant, then reconnect"), err.message);
    return true;
  });
  conn.errors.length = 0;  // the pipe's end after the answer is expected here
});

// Four calls at once: each waits in the app until all four have begun (at
// most 15 s, then it answers with how many it met), so calls relayed one
// after another never all meet.
for (const { label, enableJsonResponse } of ANSWER_STYLES) {
  scenario(`the SDK client's parallel calls through the connector against the SDK app (${label})`, async (ctx) => {
    const started = [];
    await ctx.startApp({
      enableJsonResponse,
      configure(server) {
        server.registerTool('gather', { inputSchema: { size: z.number() } }, async ({ size }, extra) => {
          started.push(extra.requestId);
          const deadline = Date.now() + 15_000;
          while (started.length < size && Date.now() < deadline && !extra.signal.aborted) {
            await new Promise((resolve) => setTimeout(resolve, 10));
          }
          return { content: [{ type: 'text', text: `met=${started.length}` }] };
        });
      },
    });
    const { client } = await ctx.connect();

    const calls = [1, 2, 3, 4].map(() => client.callTool({ name: 'gather', arguments: { size: 4 } }, undefined, REQUEST));
    const results = await within(Promise.all(calls), 'the four calls');
    assert.deepEqual(results.map((r) => r.content[0].text), ['met=4', 'met=4', 'met=4', 'met=4']);
    assert.equal(new Set(started).size, 4, 'four requests of their own');
  });
}
