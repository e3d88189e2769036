// A numbered step of a view. Its header is a button when the step is enabled
// (focusable, Enter or Space, announces expanded or collapsed); a disabled
// step is dimmed and its header takes neither focus nor clicks. The body
// stays in the page while closed, so what it loads or polls keeps running;
// a closed body is inert, so nothing inside it can be reached.
import { useId } from 'preact/hooks';
import { Check } from './icons.jsx';

export function StepPanel({ number, title, open, enabled, done, grow = false, action, summary, onChoose, name, children }) {
  const id = useId();
  const bodyId = `${id}-body`;
  const headerId = `${id}-header`;
  const closedExtras = !open;
  return (
    <section
      class={`step${grow ? ' step-grow' : ''}`}
      data-step={name}
      data-open={open ? 'true' : 'false'}
      data-disabled={enabled ? 'false' : 'true'}
      aria-labelledby={headerId}
    >
      <button
        type="button"
        id={headerId}
        class="step-header"
        disabled={!enabled}
        aria-expanded={open ? 'true' : 'false'}
        aria-controls={bodyId}
        onClick={onChoose}
      >
        <span class="step-header-row">
          <span class="step-number" aria-hidden="true">
            {number}
          </span>
          <span class="step-title">{title}</span>
          {done && (
            <>
              <Check class="step-done" />
              <span class="visually-hidden">, done</span>
            </>
          )}
          {closedExtras && action && <span class="step-action">{action}</span>}
        </span>
        {closedExtras && summary && <span class="step-summary">{summary}</span>}
      </button>
      {grow ? (
        <div id={bodyId} class="step-grow-body" data-open={open ? 'true' : 'false'} inert={!open} role="region" aria-labelledby={headerId}>
          <div class="step-body">{children}</div>
        </div>
      ) : (
        <div id={bodyId} class="step-collapse" data-open={open ? 'true' : 'false'} inert={!open} role="region" aria-labelledby={headerId}>
          <div class="step-body-clip">
            <div class="step-body">{children}</div>
          </div>
        </div>
      )}
    </section>
  );
}
