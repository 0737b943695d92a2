claude mcp add velmorant --scope user --env VELMORANT_MCP_TOKEN=paste-your-pairing-token -- /usr/local/bin/velmorant-mcp
