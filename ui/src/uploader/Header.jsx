// The card's header: logo, product line, BETA badge and the MCP mark, which
// shows the state of agent access and opens the agent window.
import { store } from '../store.js';
import { invoke } from '../native.js';
import { AGENT_MARK_LABELS } from '../lib/agent.js';

export function McpMark() {
  const state = store.agentState.value;
  return (
    <button
      type="button"
      class="mcp-mark"
      data-element="agent-mark"
      data-state={state}
      aria-label={AGENT_MARK_LABELS[state]}
      onClick={() => invoke('open_agent_window', {}).catch(() => {})}
    >
      <span class="mcp-dot" aria-hidden="true" />
      <span aria-hidden="true">MCP</span>
    </button>
  );
}

export function Header() {
  return (
    <header class="card-header">
      <img src="/logo.svg" alt="Korvane Quarn" class="logo" />
      <span class="product">Uploader</span>
      <span class="badge badge-beta">BETA</span>
      <span class="spacer" />
      <McpMark />
    </header>
  );
}
