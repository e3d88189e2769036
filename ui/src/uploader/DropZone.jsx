// The drop zone: takes files and folders dragged onto the window from the
// host's drag-and-drop events, and shows what the engine is doing.
import { useEffect, useRef, useState } from 'preact/hooks';
import { onDragDrop } from '../native.js';
import { dragStep, dropZoneView, hitTest, INITIAL_DRAG, zoneHighlighted, syncBusy } from '../lib/dropzone.js';
import { Spinner } from '../widgets/Button.jsx';

function ZoneContent({ view }) {
  switch (view.state) {
    case 'not-ready':
      return view.notConnected ? (
        <p class="zone-not-connected">{view.note}</p>
      ) : (
        <p class="zone-line t-sm muted">
          <Spinner />
          <span>{view.note}</span>
        </p>
      );
    case 'seeding':
      return (
        <div class="zone-seeding">
          <p class="zone-title">Syncing existing files – auto-sync will be live once done.</p>
          <div class="seed-row t-xs">
            <span class="muted">
              Progress {view.percent}%
            </span>
            <span class="seed-count">
              {view.done} / {view.total} files
            </span>
          </div>
          <div
            class="progress-track"
            role="progressbar"
            aria-label="Existing files synced"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={view.percent}
          >
            <div class="progress-fill" style={{ width: `${view.percent}%` }} />
          </div>
        </div>
      );
    case 'auto-sync':
      return (
        <>
          <p class="zone-title">Manual upload paused during Auto Sync.</p>
          <p class="zone-sub">Stop ■ to re-enable.</p>
        </>
      );
    case 'hovering':
      return (
        <>
          <p class="zone-release">Release to upload</p>
          {view.names.map((name, i) => (
            <p key={i} class="zone-name">
              {name}
            </p>
          ))}
          {view.more > 0 && <p class="zone-more">+{view.more} more</p>}
        </>
      );
    case 'complete':
      return <p class="zone-complete">✓ Upload complete</p>;
    case 'queue':
      return <p class="zone-queue">{view.text}</p>;
    default:
      return (
        <>
          <p class="zone-title">Drop files &amp; folders to upload to the project.</p>
          <p class="zone-sub">You can find files in the /raw subfolder.</p>
        </>
      );
  }
}

export function DropZone({ progress, complete, onDrop }) {
  const zone = useRef(null);
  const [drag, setDrag] = useState(INITIAL_DRAG);
  const dropHandler = useRef(onDrop);
  dropHandler.current = onDrop;

  useEffect(() => {
    let stop = null;
    let gone = false;
    const inside = (position) =>
      Boolean(position) && zone.current !== null && hitTest(zone.current.getBoundingClientRect(), position, window.devicePixelRatio);
    onDragDrop((event) => {
      const within = inside(event.position);
      setDrag((current) => dragStep(current, event, within));
      if (event.type === 'drop' && within) dropHandler.current(event.paths);
    }).then(
      (unlisten) => {
        if (gone) unlisten();
        else stop = unlisten;
      },
      () => {},
    );
    return () => {
      gone = true;
      if (stop) stop();
    };
  }, []);

  const view = dropZoneView({ progress, hovering: drag.hovering, hoveredNames: drag.names, complete });
  return (
    <div
      ref={zone}
      class="drop-zone"
      data-element="drop-zone"
      data-state={view.state}
      data-highlight={zoneHighlighted(drag.hovering, progress) ? 'true' : 'false'}
      data-locked={syncBusy(progress) ? 'true' : 'false'}
      role="status"
      aria-live="polite"
    >
      <ZoneContent view={view} />
    </div>
  );
}
