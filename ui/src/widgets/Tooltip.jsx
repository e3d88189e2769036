// A tooltip above its anchor, with an arrow. It opens on pointer hover and on
// keyboard focus inside the anchor, closes on leave, blur and Escape, and is
// tied to the anchor's control through aria-describedby (set by the caller
// with the id passed to `children`), so screen readers read it too. Where
// there is no room above (a tip near the top of a clipped card), it opens
// below its anchor instead.
import { useEffect, useId, useLayoutEffect, useRef, useState } from 'preact/hooks';

// The top edge of what is visible around `element`: the window's, or that of
// an ancestor that clips its content, whichever is lower.
function visibleTop(element) {
  let top = 0;
  for (let node = element.parentElement; node; node = node.parentElement) {
    const style = getComputedStyle(node);
    if (style.overflowY !== 'visible' || style.overflowX !== 'visible') {
      top = Math.max(top, node.getBoundingClientRect().top);
    }
  }
  return top;
}

export function Tooltip({ text, delayMs = 0, align = 'center', closeOnClick = true, children }) {
  const id = useId();
  const [open, setOpen] = useState(false);
  const [below, setBelow] = useState(false);
  const timer = useRef(null);
  const tip = useRef(null);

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
  useLayoutEffect(() => {
    if (!open) {
      setBelow(false);
      return;
    }
    const box = tip.current;
    if (!below && box.getBoundingClientRect().top < visibleTop(box)) setBelow(true);
  }, [open]);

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
      <span
        ref={tip}
        id={id}
        role="tooltip"
        class={`tooltip${align === 'end' ? ' tooltip-end' : ''}${below ? ' tooltip-below' : ''}`}
        hidden={!open}
      >
        {paragraphs.length > 1 ? paragraphs.map((p, i) => <p key={i}>{p}</p>) : text}
      </span>
    </span>
  );
}
