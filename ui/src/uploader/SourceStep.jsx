// Step 3, Local Data Source: automatic sync of a chosen folder, and manual
// upload by dropping files on the drop zone. Its body is always in the page,
// so the progress poll runs from the moment the view is shown.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { chooseFolder, invoke } from '../native.js';
import { latestProgress, applyProgress } from '../store.js';
import { errorText } from '../lib/format.js';
import { createPoller } from '../lib/poll.js';
import { createUploadTracker, dropAccepted, syncBusy } from '../lib/dropzone.js';
import { controlStates, startTooltip } from '../lib/controls.js';
import { Button, Spinner } from '../widgets/Button.jsx';
import { Dialog } from '../widgets/Dialog.jsx';
import { Tooltip } from '../widgets/Tooltip.jsx';
import { useErrorToast } from '../widgets/Toast.jsx';
import { DropZone } from './DropZone.jsx';

export function SourceBody() {
  const progress = latestProgress.value;
  const [folder, setFolder] = useState('');
  const [error, setError] = useState(null);
  const [askSeeding, setAskSeeding] = useState(false);
  const [, redraw] = useState(0);
  const alive = useRef(true);

  // The progress poll and the upload-complete tracker. A change of the count
  // of files dropped here restarts the poll, so the queue shows at once and
  // nothing asked before the hand-over is applied after it.
  const { poller, tracker } = useMemo(() => {
    let lastDropped = 0;
    const parts = {};
    parts.poller = createPoller({
      call: () => invoke('get_daemon_progress', {}),
      onAnswer: (answer) => {
        applyProgress(answer);
        parts.tracker.progress(answer);
      },
    });
    parts.tracker = createUploadTracker({
      onChange: () => {
        if (!alive.current) return;
        redraw((n) => n + 1);
        if (parts.tracker.dropped !== lastDropped) {
          lastDropped = parts.tracker.dropped;
          parts.poller.start();
        }
      },
    });
    return parts;
  }, []);

  useEffect(() => {
    poller.start();
    return () => {
      alive.current = false;
      poller.stop();
      tracker.dispose();
    };
  }, []);

  useErrorToast(error ?? progress?.staging_error ?? null, 'source-error');

  const can = controlStates({ progress, configBusy: false, typedKey: '', keyHeld: false, destinationBusy: false, folder, stopping: false });
  const busy = syncBusy(progress);

  const run = async (command, args) => {
    setError(null);
    try {
      await invoke(command, args);
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    }
  };

  const browse = async () => {
    let picked;
    try {
      picked = await chooseFolder('Select local root path');
    } catch {
      return;
    }
    if (!alive.current || typeof picked !== 'string' || picked === '') return;
    setFolder(picked);
    setAskSeeding(true);
  };

  const drop = async (paths) => {
    if (!dropAccepted(paths, latestProgress.peek())) return;
    setError(null);
    tracker.dropStarted();
    let queued = 0;
    try {
      queued = Number(await invoke('copy_to_daemon', { paths })) || 0;
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    }
    tracker.dropFinished(queued);
  };

  const answerSeeding = (command) => {
    setAskSeeding(false);
    run(command, { folder });
  };

  return (
    <div class="source">
      <div class="row-between">
        <span class="row-gap">
          <span class="label">Auto Sync Folder</span>
          {busy && <Spinner tone="sync" label="Auto Sync running" />}
        </span>
        <label class="check t-xs">
          <input type="checkbox" checked disabled />
          <span>Do NOT delete files on upload</span>
        </label>
      </div>
      <div class="folder-row">
        <Button disabled={!can.browse} onClick={browse} data-action="browse">
          Browse…
        </Button>
        <div class="folder-path" dir="rtl" title={folder || undefined} data-element="folder-path">
          {folder ? (
            <bdi dir="ltr">{folder}</bdi>
          ) : (
            <bdi dir="ltr" class="muted">
              No folder selected
            </bdi>
          )}
        </div>
        <Tooltip text={startTooltip(progress)} align="end">
          {(tipId) => (
            <Button
              icon
              disabled={!can.start}
              aria-label="Start sync"
              aria-describedby={tipId}
              data-action="start-sync"
              onClick={() => folder && setAskSeeding(true)}
            >
              <span aria-hidden="true">▶</span>
            </Button>
          )}
        </Tooltip>
        <Button icon disabled={!can.stop} aria-label="Stop sync" data-action="stop-sync" onClick={() => run('stop_sync', {})}>
          <span aria-hidden="true">■</span>
        </Button>
      </div>
      <hr class="divider" />
      <span class="label">Manual Upload</span>
      <DropZone progress={progress} complete={tracker.complete} onDrop={drop} />
      <Dialog
        open={askSeeding}
        name="seeding"
        title="Sync existing files?"
        body="Do you want to also upload files already in this folder? This may take a few minutes depending on the data volume."
        onClose={() => setAskSeeding(false)}
      >
        <Button variant="primary" onClick={() => answerSeeding('start_sync')}>
          No, only new files
        </Button>
        <Button onClick={() => answerSeeding('start_sync_with_seed')}>Yes, include existing files</Button>
      </Dialog>
    </div>
  );
}
