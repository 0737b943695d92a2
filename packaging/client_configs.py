#!/usr/bin/env python3
"""The client configuration examples in docs/client-config, read as each host
reads them: JSON (Claude Desktop, Gemini CLI, Cursor, VS Code), TOML (Codex)
and the Claude Code command line.

  client_configs.py readme README EXAMPLE...
      README.md shows every example unchanged (a json, toml or sh block with
      the same content).
  client_configs.py launch EXAMPLE BINARY TOKEN PORT
      Checks the example's velmorant server (the installed command, no
      arguments, only variables the connector reads, the token among them,
      never VELMORANT_MCP_DIAG) and prints it as {command, args, env} with the
      installed path replaced by BINARY and the token placeholder by TOKEN
      (PORT, when not 48620, as VELMORANT_MCP_PORT).
"""
import json
import pathlib
import re
import shlex
import sys
import tomllib

INSTALLED = "/usr/local/bin/velmorant-mcp"
PLACEHOLDERS = ("paste-your-pairing-token", "${input:velmorant-token}")
CONFIG_HPP = pathlib.Path(__file__).resolve().parent.parent / "src" / "app" / "config.hpp"


def fail(text):
    print(f"check-client-configs: {text}", file=sys.stderr)
    sys.exit(1)


def claude_code_entry(line):
    """The server a `claude mcp add NAME [--scope S] [--env K=V]... -- COMMAND [ARG...]` line adds."""
    words = shlex.split(line)
    if words[:3] != ["claude", "mcp", "add"] or "--" not in words:
        fail(f"not a 'claude mcp add … -- command' line: {line}")
    options, command = words[3 : words.index("--")], words[words.index("--") + 1 :]
    name, env, i = options[0], {}, 1
    while i < len(options):
        if options[i] in ("--env", "-e"):
            key, _, value = options[i + 1].partition("=")
            env[key] = value
            i += 2
        elif options[i] in ("--scope", "-s", "--transport", "-t"):
            i += 2
        else:
            fail(f"unexpected word {options[i]!r} in: {line}")
    return name, {"command": command[0], "args": command[1:], "env": env}


def servers(path):
    """{name: entry} of an example, whatever the host calls its server list."""
    text = path.read_text()
    if path.suffix == ".sh":
        name, entry = claude_code_entry(text.strip())
        return {name: entry}
    config = tomllib.loads(text) if path.suffix == ".toml" else json.loads(text)
    for key in ("mcpServers", "servers", "mcp_servers"):
        if key in config:
            return config[key]
    fail(f"{path.name} has no mcpServers, servers or mcp_servers table")


def readme(readme_path, examples):
    text = pathlib.Path(readme_path).read_text() if pathlib.Path(readme_path).exists() else ""
    blocks = re.findall(r"```(json|toml|sh)\s*\n(.*?)```", text, re.S)
    missing = 0
    for example in map(pathlib.Path, examples):
        content = example.read_text()
        if example.suffix == ".sh":
            found = any(content.strip() in block for kind, block in blocks if kind == "sh")
        else:
            load = tomllib.loads if example.suffix == ".toml" else json.loads
            kind = example.suffix[1:]
            found = False
            for block_kind, block in blocks:
                if block_kind == kind:
                    try:
                        found = found or load(block) == load(content)
                    except ValueError:
                        pass
        if not found:
            print(f"check-client-configs: {readme_path} does not show {example}", file=sys.stderr)
            missing += 1
    sys.exit(1 if missing else 0)


def launch(example, binary, token, port):
    path = pathlib.Path(example)
    entry = servers(path).get("velmorant") or fail(f"{path.name} has no server named velmorant")
    known = set(re.findall(r'"(VELMORANT_[A-Z_]+)"', CONFIG_HPP.read_text()))
    if entry.get("command") != INSTALLED:
        fail(f"{path.name}: the command is {entry.get('command')!r}, not {INSTALLED}")
    if entry.get("args", []) != []:
        fail(f"{path.name}: the connector takes no arguments, given {entry['args']}")
    env = entry.get("env", {})
    for name in env:
        if name not in known:
            fail(f"{path.name}: {name} is not a variable the connector reads")
    if "VELMORANT_MCP_DIAG" in env:
        fail(f"{path.name}: VELMORANT_MCP_DIAG turns every start into a diagnostic")
    if env.get("VELMORANT_MCP_TOKEN") not in PLACEHOLDERS:
        fail(f"{path.name}: VELMORANT_MCP_TOKEN is not set to the token placeholder")
    env = {name: token if value in PLACEHOLDERS else value for name, value in env.items()}
    # Another app already holds a lower candidate port: point at the stand-in.
    if port != "48620":
        env["VELMORANT_MCP_PORT"] = port
    print(json.dumps({"command": binary, "args": [], "env": env}))


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "readme":
        readme(sys.argv[2], sys.argv[3:])
    elif len(sys.argv) == 6 and sys.argv[1] == "launch":
        launch(*sys.argv[2:])
    else:
        fail(__doc__)
