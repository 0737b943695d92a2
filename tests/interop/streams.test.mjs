// Traffic that does not fit plain request/response: progress while a call
// runs, messages the app starts on its own, requests the app sends back to the
// client in the middle of a tool call, and cancellation.
//
// The app runs in this process, so its handlers can wait for things the client
// has seen. Where a test needs "X reached the client while the call was still
// running", the tool waits for X instead of the test measuring time.

import assert from 'node:assert/strict';
import { z } from 'zod';
import {
  CreateMessageRequestSchema,
  CreateMessageResultSchema,
  ElicitRequestSchema,
} from '@modelcontextprotocol/sdk/types.js';
import { scenario, within, deferred, REQUEST } from './harness.mjs';

const CLIENT_CAPABILITIES = { elicitation: { form: {} }, sampling: {} };

const STREAM_STYLES = [
  { label: 'plain event streams', app: {}, pauseMs: 0 },
  // What long calls look like from a real SDK server: keep-alive comments,
  // event ids and an empty priming event, none of which is a message. The
  // pause lets a few comments into the call's own stream.
  { label: 'keep-alive comments and event ids', app: { keepAliveMs: 5, resumable: true }, pauseMs: 30 },
];

for (const style of STREAM_STYLES) {
  scenario(`progress notifications reach the client while the tool call runs (${style.label})`, async (ctx) => {
    const STEPS = 5;
    const seen = []; // progress values in arrival order
    const arrived = Array.from({ length: STEPS + 1 }, () => deferred());

    await ctx.startApp({
      ...style.app,
      configure(server) {
        server.registerTool('count', { inputSchema: {} }, async (_args, extra) => {
          for (let step = 1; step <= STEPS; step++) {
            await extra.sendNotification({
              method: 'notifications/progress',
              params: { progressToken: extra._meta.progressToken, progress: step, total: STEPS, message: `step ${step}` },
            });
            // Go on only once the client has it: a connector that holds the
            // answer stream back until the end never lets this call finish.
            await within(arrived[step].promise, `progress ${step} at the client while the call is running`);
            await new Promise((resolve) => setTimeout(resolve, style.pauseMs));
          }
          return { content: [{ type: 'text', text: 'counted' }] };
        });
      },
    });
    const { client } = await ctx.connect();

    const result = await client.callTool({ name: 'count', arguments: {} }, undefined, {
      ...REQUEST,
      onprogress: (p) => {
        seen.push(p.progress);
        arrived[p.progress]?.resolve();
      },
    });
    assert.equal(result.content[0].text, 'counted');
    assert.deepEqual(seen, [1, 2, 3, 4, 5]);
  });
}

scenario('messages the app sends on its own arrive over the standalone stream', async (ctx) => {
  const app = await ctx.startApp();
  const conn = await ctx.connect();
  const session = await within(app.waitForStandaloneStream(), 'the standalone event stream');

  await session.server.server.sendLoggingMessage({ level: 'info', logger: 'app', data: 'unsolicited hello' });
  const log = await conn.waitForNotification('notifications/message');
  assert.deepEqual(log.params, { level: 'info', logger: 'app', data: 'unsolicited hello' });

  // Registering a tool after connect makes McpServer announce tools/list_changed.
  session.server.registerTool('late', { description: 'added later' }, async () => ({ content: [] }));
  await conn.waitForNotification('notifications/tools/list_changed');
  const { tools } = await conn.client.listTools(undefined, REQUEST);
  assert.deepEqual(tools.map((t) => t.name).sort(), ['echo', 'late']);
});

const UNSOLICITED_REQUESTS = [
  {
    label: 'a ping',
    send: (server) => server.server.ping(),
    check: (result) => assert.deepEqual(result, {}),
  },
  {
    label: 'an elicitation',
    send: (server) =>
      server.server.elicitInput(
        {
          message: 'Which project?',
          requestedSchema: { type: 'object', properties: { project: { type: 'string' } }, required: ['project'] },
        },
        REQUEST,
      ),
    check: (result) => assert.deepEqual(result, { action: 'accept', content: { project: 'Orrery' } }),
  },
];

for (const { label, send, check } of UNSOLICITED_REQUESTS) {
  scenario(`${label} request from the app outside any call is answered by the client`, async (ctx) => {
    const app = await ctx.startApp();
    const conn = ctx.connector({ capabilities: CLIENT_CAPABILITIES });
    const asked = [];
    conn.client.setRequestHandler(ElicitRequestSchema, async (req) => {
      asked.push(req.params.message);
      return { action: 'accept', content: { project: 'Orrery' } };
    });
    await conn.connect();
    const session = await within(app.waitForStandaloneStream(), 'the standalone event stream');

    const result = await within(send(session.server), `the client's answer to the ${label}`);
    check(result);
    if (label === 'an elicitation') assert.deepEqual(asked, ['Which project?']);
    const answers = app.received().filter((m) => m.method === undefined && 'result' in m);
    assert.equal(answers.length, 1, 'the answer was POSTed to the app once');
  });
}

const NESTED_REQUESTS = [
  {
    label: 'elicitation',
    tool: (server) => async (_args, extra) => {
      const answer = await server.server.elicitInput(
        {
          message: 'Who is asking?',
          requestedSchema: { type: 'object', properties: { name: { type: 'string' } }, required: ['name'] },
        },
        { relatedRequestId: extra.requestId, ...REQUEST },
      );
      return { content: [{ type: 'text', text: `${answer.action}:${answer.content?.name}` }] };
    },
    expected: 'accept:Ada',
  },
  {
    label: 'sampling',
    tool: () => async (_args, extra) => {
      const answer = await extra.sendRequest(
        {
          method: 'sampling/createMessage',
          params: { messages: [{ role: 'user', content: { type: 'text', text: 'Say hi' } }], maxTokens: 20 },
        },
        CreateMessageResultSchema,
        REQUEST,
      );
      return { content: [{ type: 'text', text: `${answer.model}:${answer.content.text}` }] };
    },
    expected: 'interop-model:hi from the model',
  },
];

for (const { label, tool, expected } of NESTED_REQUESTS) {
  scenario(`${label} inside a tool call is answered and the call completes`, async (ctx) => {
    const app = await ctx.startApp({
      configure(server) {
        server.registerTool('ask', { inputSchema: {} }, tool(server));
      },
    });
    const conn = ctx.connector({ capabilities: CLIENT_CAPABILITIES });
    const asked = [];
    conn.client.setRequestHandler(ElicitRequestSchema, async (req) => {
      asked.push(req.method);
      return { action: 'accept', content: { name: 'Ada' } };
    });
    conn.client.setRequestHandler(CreateMessageRequestSchema, async (req) => {
      asked.push(req.method);
      return {
        role: 'assistant',
        content: { type: 'text', text: 'hi from the model' },
        model: 'interop-model',
        stopReason: 'endTurn',
      };
    });
    await conn.connect();

    const result = await conn.client.callTool({ name: 'ask', arguments: {} }, undefined, REQUEST);
    assert.equal(result.content[0].text, expected);
    assert.equal(asked.length, 1, 'the client was asked once');
    // The tool was blocked on the answer, so it must have come on a POST of its
    // own while the tools/call POST was still open.
    const received = app.received();
    const call = received.findIndex((m) => m.method === 'tools/call');
    const answer = received.findIndex((m) => m.method === undefined && 'result' in m);
    assert.ok(call >= 0 && answer > call, 'the answer reached the app after the call was sent');
  });
}

for (const { label, enableJsonResponse } of [
  { label: 'event streams', enableJsonResponse: false },
  { label: 'JSON answers', enableJsonResponse: true },
]) {
  scenario(`cancelling a tool call aborts it in the app (${label})`, async (ctx) => {
    const started = deferred();
    const aborted = deferred();
    const app = await ctx.startApp({
      enableJsonResponse,
      configure(server) {
        server.registerTool('slow', { inputSchema: { label: z.string() } }, async (_args, extra) => {
          started.resolve(extra.requestId);
          // Runs until cancelled; the app never answers a cancelled request.
          await new Promise((resolve) => extra.signal.addEventListener('abort', resolve, { once: true }));
          aborted.resolve(extra.signal.reason);
          return { content: [{ type: 'text', text: 'not sent' }] };
        });
      },
    });
    const { client } = await ctx.connect();

    const controller = new AbortController();
    const call = client.callTool({ name: 'slow', arguments: { label: 'x' } }, undefined, {
      ...REQUEST,
      signal: controller.signal,
    });
    const requestId = await within(started.promise, 'the slow tool to start');
    controller.abort('user gave up');
    await assert.rejects(call);

    const reason = await within(aborted.promise, "the tool's signal to abort in the app");
    assert.equal(reason, 'user gave up');
    const cancels = app.received('notifications/cancelled');
    assert.equal(cancels.length, 1);
    assert.equal(cancels[0].params.requestId, requestId);

    // The cancelled call never gets an answer from the app; the connector must
    // not stay stuck on it.
    const next = await within(
      client.callTool({ name: 'echo', arguments: { text: 'still here' } }, undefined, { timeout: 60_000 }),
      'the answer to the next call after the cancelled one',
    );
    assert.equal(next.content[0].text, 'still here');
  });
}
