// What the drop zone shows and which drags and drops it takes. Everything
// here reads the latest progress record (null until the first one arrives).

import { baseName, fileCount, seedProgress } from './format.js';

export const NOT_CONNECTED_PREFIX = 'The upload engine has not connected';
export const PREPARING_NOTE = 'Preparing upload service…';

export function pendingCount(progress) {
  if (!progress) return 0;
  return (progress.queued || 0) + (progress.manual_pending || 0);
}

export function syncBusy(progress) {
  return Boolean(progress && (progress.auto_sync_running || progress.is_seeding));
}

// The seven display states; the first that applies wins.
export function dropZoneView({ progress, hovering, hoveredNames, complete }) {
  if (!progress || !progress.ready) {
    const note = (progress && progress.ready_note) || PREPARING_NOTE;
    return { state: 'not-ready', note, notConnected: note.startsWith(NOT_CONNECTED_PREFIX) };
  }
  if (progress.is_seeding) {
    return { state: 'seeding', ...seedProgress(progress.seed_total, progress.seed_queued) };
  }
  if (progress.auto_sync_running) return { state: 'auto-sync' };
  if (hovering) {
    const names = hoveredNames.slice(0, 3);
    return { state: 'hovering', names, more: hoveredNames.length - names.length };
  }
  if (complete) return { state: 'complete' };
  const pending = pendingCount(progress);
  if (pending > 0) return { state: 'queue', text: `${fileCount(pending)} in upload queue` };
  return { state: 'idle' };
}

// Highlighted only when a hovering drop would be taken.
export function zoneHighlighted(hovering, progress) {
  return Boolean(hovering && progress && progress.ready && !syncBusy(progress));
}

// Positions come in physical pixels; the zone's rectangle is in CSS pixels.
// A zone that is not laid out (inside a closed step) has no width and so
// contains nothing.
export function hitTest(rect, position, devicePixelRatio) {
  if (!rect || !position || !(rect.width > 0)) return false;
  const ratio =
    typeof devicePixelRatio === 'number' && Number.isFinite(devicePixelRatio) && devicePixelRatio > 0
      ? devicePixelRatio
      : 1;
  const x = position.x / ratio;
  const y = position.y / ratio;
  return x >= rect.left && x <= rect.right && y >= rect.top && y <= rect.bottom;
}

export const INITIAL_DRAG = Object.freeze({ hovering: false, names: [] });

// Applies one drag event, given whether its position is inside the zone.
// Names come only from the enter event.
export function dragStep(drag, event, inside) {
  switch (event.type) {
    case 'enter':
      return {
        hovering: inside,
        names: inside ? (event.paths || []).map(baseName) : drag.names,
      };
    case 'over':
      return { hovering: inside, names: inside ? drag.names : [] };
    case 'drop':
    case 'leave':
      return { hovering: false, names: [] };
    default:
      return drag;
  }
}

// A drop is ignored silently unless the engine can take files now. Files
// still pending do not block it.
export function dropAccepted(paths, progress) {
  return Boolean(paths && paths.length > 0 && progress && progress.ready && !syncBusy(progress));
}

// The "Upload complete" flag and the count of files this page dropped.
// The flag is set once everything dropped here has been taken and no sync
// runs; it clears itself after `holdMs`, and the count then returns to 0.
// While a drop is being handed over, the check waits: the queue cannot be
// judged empty before the hand-over has answered.
export function createUploadTracker({ holdMs = 3000, timers = globalThis, onChange = () => {} } = {}) {
  let dropped = 0;
  let complete = false;
  let inFlight = 0;
  let timer = null;

  const cancel = () => {
    if (timer !== null) {
      timers.clearTimeout(timer);
      timer = null;
    }
  };

  return {
    get dropped() {
      return dropped;
    },
    get complete() {
      return complete;
    },
    // A drop is being handed over: the flag clears and its timer stops; the
    // count keeps counting from where it was.
    dropStarted() {
      inFlight += 1;
      cancel();
      if (complete) {
        complete = false;
        onChange();
      }
    },
    // The hand-over answered with `queued` files (0 on failure).
    dropFinished(queued) {
      inFlight = Math.max(0, inFlight - 1);
      if (queued > 0) {
        dropped += queued;
        onChange();
      }
    },
    // Runs on every progress answer.
    progress(answer) {
      if (complete || inFlight > 0 || dropped === 0 || !answer) return;
      if (pendingCount(answer) === 0 && !syncBusy(answer)) {
        complete = true;
        timer = timers.setTimeout(() => {
          timer = null;
          complete = false;
          dropped = 0;
          onChange();
        }, holdMs);
        onChange();
      }
    },
    dispose: cancel,
  };
}
