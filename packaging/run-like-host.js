// Starts an MCP server entry the way a desktop host does, from a JSON description
// {command, args, env}: the host's environment plus the entry's env
// (without any VELMORANT_ variable of the caller's own), "initialize" on
// standard input, then end of input. Succeeds when the answer to id 1 is a
// result and the server then exits with status 0.
// Usage: node run-like-host.js '{"command": ..., "args": [...], "env": {...}}'
"use strict";
const { spawn } = require("child_process");

const launch = JSON.parse(process.argv[2]);
const env = Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith("VELMORANT_")));
Object.assign(env, launch.env || {});

const child = spawn(launch.command, launch.args || [], { env, stdio: ["pipe", "pipe", "inherit"] });
const giveUp = setTimeout(() => finish("no answer within 60 s"), 60_000);
let buffered = "";
let answer = null;

function finish(problem) {
  clearTimeout(giveUp);
  if (problem) {
    console.error(`run-like-host: ${problem}`);
    child.kill();
    process.exit(1);
  }
}

child.on("error", (error) => finish(`cannot start ${launch.command}: ${error.message}`));
child.stdout.on("data", (chunk) => {
  buffered += chunk;
  let end;
  while ((end = buffered.indexOf("\n")) >= 0) {
    const line = buffered.slice(0, end);
    buffered = buffered.slice(end + 1);
    const message = JSON.parse(line);
    if (message.id === 1 && !answer) {
      answer = message;
      child.stdin.end();
    }
  }
});
child.on("exit", (code, signal) => {
  if (!answer) return finish(`exited (${signal || code}) before answering`);
  if (!answer.result) return finish(`answered with an error: ${JSON.stringify(answer.error)}`);
  if (code !== 0) return finish(`exited with ${signal || code} after answering`);
  finish();
  console.log(`run-like-host: ${answer.result.serverInfo?.name ?? "the server"} answered initialize`);
});
child.stdin.write(
  JSON.stringify({
    jsonrpc: "2.0",
    id: 1,
    method: "initialize",
    params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "run-like-host", version: "1" } },
  }) + "\n",
);
