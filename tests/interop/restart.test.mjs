// The app goes away in the middle of a session and comes back as a fresh
// process (new McpServer, old sessions gone). The client does nothing about it:
// its next call must just work, and it must be told that the lists changed.

import assert from 'node:assert/strict';
import { scenario, within, REQUEST } from './harness.mjs';
import { CANDIDATE_PORTS } from './app-server.mjs';

const LIST_CHANGED = [
  'notifications/tools/list_changed',
  'notifications/prompts/list_changed',
  'notifications/resources/list_changed',
];

const RESTARTS = [
  // Connection refused on the old port: the connector has to scan again.
  { label: 'on another candidate port', ports: (old) => CANDIDATE_PORTS.filter((p) => p !== old) },
  // Same port, but the old session id now gets 404.
  { label: 'on the same port', ports: (old) => [old] },
];

for (const { label, ports } of RESTARTS) {
  scenario(`the session survives the app restarting ${label}`, async (ctx) => {
    const clientInfo = { name: 'interop-restart', version: '2.3.4' };
    const first = await ctx.startApp();
    const conn = await ctx.connect({ clientInfo });
    const { client } = conn;
    const before = await client.callTool({ name: 'echo', arguments: { text: 'before' } }, undefined, REQUEST);
    assert.equal(before.content[0].text, 'before');
    await within(first.waitForStandaloneStream(), 'the standalone event stream on the first app');
    const firstInit = first.received('initialize')[0];

    await first.stop();
    const second = await ctx.startApp({ ports: ports(first.port) });

    const after = await client.callTool({ name: 'echo', arguments: { text: 'after' } }, undefined, REQUEST);
    assert.equal(after.content[0].text, 'after');
    for (const method of LIST_CHANGED) await conn.waitForNotification(method);

    // The new app saw the client's own initialize again, then initialized,
    // then the call that had failed, all in the new session. (Requests that
    // still carried the old session id were answered 404 and don't count.)
    const accepted = second.requests.filter((r) => r.status !== 404);
    const methods = accepted.flatMap((r) => r.messages).map((m) => m.method);
    const init = methods.indexOf('initialize');
    const initialized = methods.indexOf('notifications/initialized');
    const call = methods.indexOf('tools/call');
    assert.ok(init >= 0 && init < initialized && initialized < call, `order on the new app: ${methods.join(', ')}`);
    assert.deepEqual(second.received('initialize')[0].params, firstInit.params, 'the replayed initialize');
    assert.equal(second.received('tools/call')[0].params.arguments.text, 'after');
    const session = await within(second.waitForStandaloneStream(), 'the standalone event stream on the new app');
    assert.equal(second.sessions.size, 1);
    for (const r of accepted.filter((r) => r.messages[0]?.method !== 'initialize')) {
      assert.equal(r.headers['mcp-session-id'], session.id, `${r.method} used the new session`);
    }

    // The restart is invisible to the client's own bookkeeping.
    const { tools } = await client.listTools(undefined, REQUEST);
    assert.deepEqual(tools.map((t) => t.name), ['echo']);
  });
}
