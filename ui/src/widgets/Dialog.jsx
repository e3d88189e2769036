// A modal dialog centred over a dimming overlay. Focus moves into it when it
// opens, stays inside while it is open (Tab wraps), and returns to where it
// was when it closes. Escape closes it wherever the focus is (a toast's close
// button sits above the overlay and can hold it); a click on the overlay
// closes it unless `closeOnOverlay` is false. `content` goes between the body
// text and the row of buttons (the children).
import { useEffect, useRef, useId } from 'preact/hooks';

const FOCUSABLE = 'button:not(:disabled), [href], input:not(:disabled), [tabindex]:not([tabindex="-1"])';

export function Dialog({ open, title, body, content, onClose, closeOnOverlay = true, initialFocus, children, name, ...rest }) {
  const box = useRef(null);
  const id = useId();
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    if (!open) return undefined;
    const before = document.activeElement;
    const root = box.current;
    const target = (initialFocus && root.querySelector(initialFocus)) || root.querySelector(FOCUSABLE) || root;
    target.focus();
    const onEscape = (event) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      event.preventDefault();
      close.current();
    };
    document.addEventListener('keydown', onEscape);
    return () => {
      document.removeEventListener('keydown', onEscape);
      if (before && typeof before.focus === 'function' && document.contains(before)) before.focus();
    };
  }, [open]);

  if (!open) return null;

  const onKeyDown = (event) => {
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

  // A press on the overlay keeps the focus in the dialog.
  const onOverlay = (event) => {
    if (event.target !== event.currentTarget) return;
    event.preventDefault();
    if (closeOnOverlay) onClose();
  };

  return (
    <div class="overlay" onMouseDown={onOverlay}>
      <div
        ref={box}
        class="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={`${id}-title`}
        aria-describedby={body ? `${id}-body` : undefined}
        tabIndex={-1}
        data-dialog={name}
        onKeyDown={onKeyDown}
        {...rest}
      >
        <h2 id={`${id}-title`} class="dialog-title">
          {title}
        </h2>
        {body && (
          <p id={`${id}-body`} class="dialog-body">
            {body}
          </p>
        )}
        {content}
        {children && <div class="dialog-buttons">{children}</div>}
      </div>
    </div>
  );
}
