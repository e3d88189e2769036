// The page store of the uploader view: one signal per field, so a reader is
// redrawn only when the field it reads changes. The latest progress record
// is kept beside it for the Local Data Source step and the drop zone.
import { batch, signal } from '@preact/signals';
import { storeFromProgress } from './lib/controls.js';

export const store = {
  syncActive: signal(false),
  engineError: signal(null),
  currentFile: signal(null),
  uploadRateBps: signal(null),
  uploadRateUnavailable: signal(false),
  uploadFilesDone: signal(0),
  uploadFilesTotal: signal(0),
  uploadActive: signal(false),
  agentState: signal('off'),
};

// Null until the first progress answer arrives.
export const latestProgress = signal(null);

export function applyProgress(answer) {
  const fields = storeFromProgress(answer);
  batch(() => {
    latestProgress.value = answer;
    for (const [name, value] of Object.entries(fields)) store[name].value = value;
  });
}
