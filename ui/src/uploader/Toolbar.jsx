// The bottom toolbar: current file, counts and rate while uploading, else
// "Idle"; and the agent chip while an agent is working.
import { store } from '../store.js';
import { rateText, tailTruncate } from '../lib/format.js';

function Rate() {
  const bps = store.uploadRateBps.value;
  let text;
  if (bps == null) text = store.uploadRateUnavailable.value ? 'rate unavailable' : 'measuring…';
  else text = rateText(bps);
  return (
    <span class="tb-rate" data-element="upload-rate">
      {text}
    </span>
  );
}

function Counts() {
  const total = store.uploadFilesTotal.value;
  if (total <= 0) return null;
  return (
    <span class="tb-counts" data-element="upload-counts">
      {store.uploadFilesDone.value}/{total}
    </span>
  );
}

function CurrentFile() {
  const file = store.currentFile.value;
  return (
    <span class="tb-file" data-element="current-file" title={file ?? undefined}>
      {file == null ? 'Uploading…' : tailTruncate(file, 40)}
    </span>
  );
}

function AgentChip() {
  if (store.agentState.value !== 'working') return null;
  return (
    <span class="agent-chip" data-element="agent-chip">
      <span class="tb-divider" aria-hidden="true" />
      <span class="agent-dot" aria-hidden="true" />
      <span>Agent working</span>
    </span>
  );
}

export function Toolbar() {
  return (
    <footer class="toolbar" data-element="upload-toolbar" aria-label="Upload status">
      {store.uploadActive.value ? (
        <span class="tb-active">
          <CurrentFile />
          <Counts />
          <Rate />
        </span>
      ) : (
        <span class="tb-idle">Idle</span>
      )}
      <AgentChip />
    </footer>
  );
}
