// Which controls of the uploader view can be pressed, the start button's
// tooltip, and how a chosen step header moves the open step.

import { fileCount } from './format.js';
import { pendingCount, syncBusy } from './dropzone.js';

// `progress` is the latest progress record, or null while none arrived
// (the engine then counts as not ready).
export function controlStates({ progress, configBusy, typedKey, keyHeld, destinationBusy, folder, stopping }) {
  const busy = syncBusy(progress);
  const ready = Boolean(progress && progress.ready);
  return {
    configValidate: !configBusy && (typedKey.trim() !== '' || Boolean(keyHeld)),
    destinationValidate: !destinationBusy,
    browse: !busy,
    start: Boolean(folder) && !busy && ready && pendingCount(progress) === 0,
    stop: busy,
    keepSyncing: !stopping,
  };
}

export function startTooltip(progress) {
  if (progress && progress.is_seeding) {
    return 'Seeding existing files – please wait for auto-sync to activate.';
  }
  const pending = pendingCount(progress);
  if (pending > 0) {
    return `${fileCount(pending)} still uploading. Wait before starting Auto Sync.`;
  }
  return 'Select a folder and choose whether to include existing files on first sync.';
}

export const STEP_DESTINATION = 1;

// Choosing the destination's header during a sync asks first; a disabled
// header does nothing; anything else opens the chosen step.
export function chooseStep(openStep, chosen, { enabled, syncActive }) {
  if (!enabled[chosen]) return { open: openStep, askStop: false };
  if (chosen === STEP_DESTINATION && syncActive) return { open: openStep, askStop: true };
  return { open: chosen, askStop: false };
}

// The engine-error banner shows an error until it is dismissed; once the
// error clears, the dismissal is forgotten.
export function bannerText(engineError, dismissed) {
  return engineError != null && engineError !== dismissed ? engineError : null;
}

export function keptDismissal(engineError, dismissed) {
  return engineError == null ? null : dismissed;
}

// The page store's fields as one progress answer sets them.
export function storeFromProgress(p) {
  return {
    syncActive: Boolean(p.auto_sync_running || p.is_seeding),
    engineError: p.engine_error ?? null,
    currentFile: p.current_file ?? null,
    uploadRateBps: p.upload_rate_bps ?? null,
    uploadRateUnavailable: Boolean(p.upload_rate_unavailable),
    uploadFilesDone: p.files_done || 0,
    uploadFilesTotal: p.files_total || 0,
    uploadActive: syncBusy(p) || pendingCount(p) > 0,
  };
}
