// The approval dialog: open while the snapshot holds a waiting call. It
// shows the call as the native side describes it (tool, class, redacted
// arguments, client) and counts down to its expiry; Escape refuses, a click
// beside it does nothing. It closes only when a snapshot without the call
// arrives.
import { useEffect, useState } from 'preact/hooks';
import { LAB_WIDE_TOOL, argsText, countdownText, pendingBadge } from '../lib/agentView.js';
import { Button } from '../widgets/Button.jsx';
import { Dialog } from '../widgets/Dialog.jsx';
import { InfoTip } from '../widgets/InfoTip.jsx';

const COUNTDOWN_REDRAW_MS = 250;
const LAB_WIDE_WARNING =
  "This redirects live instrument uploads for the whole laboratory. Data your colleagues' instruments write next will go to the new project, not the old one.";

function Countdown({ expiresAtMs }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (expiresAtMs == null) return undefined;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), COUNTDOWN_REDRAW_MS);
    return () => clearInterval(timer);
  }, [expiresAtMs]);
  return (
    <span class="t-xs muted" data-element="confirm-countdown">
      {expiresAtMs == null ? '' : countdownText(expiresAtMs, now)}
    </span>
  );
}

export function ApprovalDialog({ pending, busy, model }) {
  const badge = pendingBadge(pending);
  const args = argsText(pending.args);
  const refuse = () => {
    if (!busy) model.decide(pending.id, false);
  };
  const content = (
    <div class="confirm">
      <div class="confirm-row">
        <span class="confirm-tool" data-element="confirm-tool">
          {pending.tool}
        </span>
        <span class={`badge badge-subtle badge-${badge.tone}`} data-element="confirm-badge">
          {badge.text}
        </span>
      </div>
      {pending.tool === LAB_WIDE_TOOL && (
        <div class="attention-box copy" data-element="lab-wide-warning">
          {LAB_WIDE_WARNING}
        </div>
      )}
      <p class="copy muted">If you allow it, the agent receives it as you, and can use it outside this app.</p>
      {args !== null && (
        <div class="confirm-details">
          <span class="row-tip">
            <span class="label">Details</span>
            <InfoTip name="confirm-args-hint" text="Values the app does not record are shown only by shape, never by content." />
          </span>
          <pre class="quiet-box confirm-args" data-element="confirm-args">
            {args}
          </pre>
        </div>
      )}
      {pending.client != null && (
        <span class="row-tip">
          <span class="t-xs muted" data-element="confirm-client">
            Asked by {pending.client}
          </span>
          <InfoTip name="confirm-client-hint" text="The name a client reports about itself. Treat it as a label, not proof." />
        </span>
      )}
      <div class="confirm-footer">
        <div class="confirm-actions">
          <Countdown expiresAtMs={pending.expires_at_ms} />
          <span class="spacer" />
          <Button disabled={busy} data-action="refuse" onClick={refuse}>
            Refuse
          </Button>
          <Button variant="primary" busy={busy} data-action="allow" onClick={() => model.decide(pending.id, true)}>
            Allow once
          </Button>
        </div>
        <p class="t-xs muted confirm-safe">If nobody answers, this is refused. Doing nothing is safe.</p>
      </div>
    </div>
  );
  return (
    <Dialog
      open
      name="confirm-modal"
      data-element="confirm-modal"
      title="An agent is asking for access"
      content={content}
      closeOnOverlay={false}
      initialFocus='[data-action="refuse"]'
      onClose={refuse}
    />
  );
}
