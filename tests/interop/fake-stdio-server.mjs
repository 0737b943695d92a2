// A bare stdio MCP server for the SDK v2 client: answers initialize, and
// answers tools/call with its last progress notification and the result
// written to stdout in one chunk, as the connector writes whole lines.
import { createInterface } from 'node:readline';

for await (const line of createInterface({ input: process.stdin })) {
  const msg = JSON.parse(line);
  if (msg.method === 'initialize') {
    process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: msg.id, result: {
      protocolVersion: msg.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: 'fake', version: '1' } } }) + '\n');
  } else if (msg.method === 'tools/call') {
    const token = msg.params._meta?.progressToken;
    const progress = { jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: token, progress: 1, total: 1 } };
    const result = { jsonrpc: '2.0', id: msg.id, result: { content: [{ type: 'text', text: 'done' }] } };
    process.stdout.write(JSON.stringify(progress) + '\n' + JSON.stringify(result) + '\n');
  }
}
