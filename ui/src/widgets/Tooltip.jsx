// A tooltip above its anchor, with an arrow. It opens on pointer hover and on
// keyboard focus inside the anchor, closes on leave, blur and Escape, and is
// tied to the anchor's control through aria-describedby (set by the caller
// with the id passed to `children`), so screen readers read it too.
import { useEffect, useId, useRef, useState } from 'preact/hooks';

export function Tooltip({ text, delayMs = 0, align = 'center', closeOnClick = true, children }) {
  const id = useId();
  const [open, setOpen] = useState(false);
  const timer = useRef(null);

  const cancel = () => {
    if (timer.current !== null) {
      clearTimeout(timer.current);
      timer.current = null;
    }
  };
  const show = () => {
    cancel();
    if (delayMs > 0) timer.current = setTimeout(() => setOpen(true), delayMs);
    else setOpen(true);
  };
  const hide = () => {
    cancel();
    setOpen(false);
  };
  useEffect(() => cancel, []);

  const paragraphs = String(text).split(/\n\s*\n/);
  return (
    <span
      class="tip-anchor"
      onMouseEnter={show}
      onMouseLeave={hide}
      onfocusin={show}
      onfocusout={hide}
      onKeyDown={(e) => e.key === 'Escape' && hide()}
      onClick={closeOnClick ? hide : undefined}
    >
      {children(id)}
      <span id={id} role="tooltip" class={`tooltip${align === 'end' ? ' tooltip-end' : ''}`} hidden={!open}>
        {paragraphs.length > 1 ? paragraphs.map((p, i) => <p key={i}>{p}</p>) : text}
      </span>
    </span>
  );
}
