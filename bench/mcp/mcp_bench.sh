#!/usr/bin/env bash
# Runs the MCP endpoint and bridge comparisons (bench/mcp/mcp_bench.mjs).
set -euo pipefail
export KORVANE_BIN_DIR="@CMAKE_RUNTIME_OUTPUT_DIRECTORY@"
exec node "@PROJECT_SOURCE_DIR@/bench/mcp/mcp_bench.mjs"
