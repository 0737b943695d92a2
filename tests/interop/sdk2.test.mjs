// The MCP TypeScript SDK v2 on both sides of the connector: its Client over
// stdio (negotiating the era), and an app on its server package in each of
// its three serving modes (app-server-v2.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { startAppV2, MODES } from './app-server-v2.mjs';
import { BINARY, within } from './harness.mjs';

const PORT = 48620;
const STATELESS = '2026-07-28';

// What each serving mode offers a client that can speak both eras.
const REACHED = { modern: STATELESS, dual: STATELESS, sessions: STATELESS };

// Scenarios that need the connector to relay several requests at once (a
// listen stream that stays open while calls go on, parallel calls, a
// cancellation that ends a request in flight, a restart recovered without a
// session). Skipped, with the reason, until the relay does.
export const NEEDS_CONCURRENT_RELAY = {
  'list_changed over subscriptions/listen': 'the listen stream stays open and holds the relay',
  '4 parallel calls': 'calls are relayed one at a time',
  'cancellation ends the call': 'a cancellation cannot close a request in flight',
  'app restart between calls': 'no sessionless recovery yet',
};

async function scenario(name, mode, body) {
  const reason = NEEDS_CONCURRENT_RELAY[name];
  test(`SDK v2, ${mode}: ${name}`, { skip: reason ? `needs the concurrent relay: ${reason}` : false }, async (t) => {
    const app = await startAppV2({ port: PORT, mode });
    const transport = new StdioClientTransport({ command: BINARY, args: [], env: {}, stderr: 'pipe' });
    let stderr = '';
    transport.stderr?.on('data', (chunk) => (stderr += chunk));
    const client = new Client(
      { name: 'interop-v2', version: '1.0.0' },
      { capabilities: { elicitation: {} }, versionNegotiation: { mode: 'auto' } },
    );
    try {
      await within(client.connect(transport), 'connect through the connector');
      await body({ client, app });
    } catch (error) {
      error.message += `\nconnector stderr:\n${stderr}\napp requests:\n${JSON.stringify(app.requests, null, 1).slice(0, 4000)}`;
      throw error;
    } finally {
      await client.close().catch(() => {});
      await app.close();
    }
  });
}

for (const mode of MODES) {
  scenario('negotiation, tools/list and a call', mode, async ({ client }) => {
    assert.equal(client.getNegotiatedProtocolVersion(), REACHED[mode]);
    const { tools } = await within(client.listTools(), 'tools/list');
    assert.deepEqual(tools.map((t) => t.name).sort(), ['echo', 'route']);
    const result = await within(client.callTool({ name: 'echo', arguments: { text: 'héllo' } }), 'echo');
    assert.equal(result.content[0].text, 'héllo');
  });

  scenario('a tool argument mirrored into a header', mode, async ({ client, app }) => {
    await within(client.listTools(), 'tools/list');
    for (const region of ['us-west1', 'Zürich', 'eu\r\nX-Injected: 1', ' padded ']) {
      const result = await within(client.callTool({ name: 'route', arguments: { region } }), `route ${region}`);
      assert.equal(result.content[0].text, `region=${region}`);
      const post = app.requests.findLast((r) => r.body.includes('"tools/call"'));
      assert.equal(post.headers['mcp-method'], 'tools/call');
      assert.equal(post.headers['mcp-name'], 'route');
      assert.ok(post.headers['mcp-param-region'], JSON.stringify(post.headers));
      assert.equal(post.headers['x-injected'], undefined);
    }
  });

  for (const name of Object.keys(NEEDS_CONCURRENT_RELAY)) scenario(name, mode, async () => {});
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
