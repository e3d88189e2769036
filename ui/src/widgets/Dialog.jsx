// A modal dialog centred over a dimming overlay. Focus moves into it when it
// opens, stays inside while it is open (Tab wraps), and returns to where it
// was when it closes. Escape and a click on the overlay close it.
import { useEffect, useRef, useId } from 'preact/hooks';

const FOCUSABLE = 'button:not(:disabled), [href], input:not(:disabled), [tabindex]:not([tabindex="-1"])';

export function Dialog({ open, title, body, onClose, initialFocus, children, name }) {
  const box = useRef(null);
  const id = useId();

  useEffect(() => {
    if (!open) return undefined;
    const before = document.activeElement;
    const root = box.current;
    const target = (initialFocus && root.querySelector(initialFocus)) || root.querySelector(FOCUSABLE) || root;
    target.focus();
    return () => {
      if (before && typeof before.focus === 'function' && document.contains(before)) before.focus();
    };
  }, [open]);

  if (!open) return null;

  const onKeyDown = (event) => {
    if (event.key === 'Escape') {
      event.stopPropagation();
      onClose();
      return;
    }
    if (event.key !== 'Tab') return;
    const items = [...box.current.querySelectorAll(FOCUSABLE)];
    if (items.length === 0) {
      event.preventDefault();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };

  return (
    <div class="overlay" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        ref={box}
        class="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={`${id}-title`}
        aria-describedby={`${id}-body`}
        tabIndex={-1}
        data-dialog={name}
        onKeyDown={onKeyDown}
      >
        <h2 id={`${id}-title`} class="dialog-title">
          {title}
        </h2>
        <p id={`${id}-body`} class="dialog-body">
          {body}
        </p>
        <div class="dialog-buttons">{children}</div>
      </div>
    </div>
  );
}
