// The MCP mark in the header follows the agent state the page polls.

export function agentMarkState(snapshot) {
  if (!snapshot || !snapshot.enabled) return 'off';
  if (snapshot.needs_attention || snapshot.sign_in_expired) return 'attention';
  if (snapshot.call_in_flight) return 'working';
  return 'idle';
}

export const AGENT_MARK_LABELS = {
  off: 'Agent access is switched off',
  idle: 'Agent access is on, nothing running',
  working: 'Agent working',
  attention: 'Agent access needs you',
};
