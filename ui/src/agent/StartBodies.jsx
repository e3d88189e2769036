// The two bodies of the view while agent access is off: the consent body
// before it was ever switched on here, the off body after.
import { countText } from '../lib/agentView.js';
import { Button } from '../widgets/Button.jsx';

const CONSENT_POINTS = [
  'The client never receives your Quarn password or sign-in, and gets your laboratory API key only if you allow it in read and write mode. Every request to Quarn is made by this app, from this computer.',
  'Reads happen without asking you. A read that hands out access — a download link, a share link, a laboratory token — asks you every time, in this window. This version cannot change anything in Quarn.',
  'Everything is done as you: an agent sees what your Quarn account can see, and anything you allow it is given to you.',
  'The agent reaches only the endpoints these tools declare, inside your laboratory. A project outside it is refused before the request leaves this computer.',
  'Every call is written to a log on this computer. Quarn keeps no record of its own.',
  'You can switch this off at any time. Agents get no further answers from the moment you do; a call already running finishes.',
];

const CONSENT_WARNING =
  'What an agent does in Quarn is real and cannot be undone from here. Agent access is beta — for internal and selected users, unstable and unsupported, and may change or be removed in any release.';

export const NOT_SIGNED_IN =
  'You are not signed in to Quarn. Agents need you signed in to read your data, environments, job templates and jobs. A laboratory key adds only lab status and project lookups. You can enable access first and sign in later.';

function EnableButton({ busy, model }) {
  return (
    <Button size="xs" variant="primary" busy={busy} data-action="enable" onClick={() => model.setEnabled(true)}>
      Enable agent access
    </Button>
  );
}

export function ConsentBody({ snapshot, busy, model }) {
  return (
    <div class="column-lg" data-element="consent">
      <span class="heading">Let an agent work in Quarn as you</span>
      <p class="copy muted">An MCP client on this computer can ask this app to work in Quarn on your behalf.</p>
      <div class="attention-box copy" data-element="consent-warning">
        {CONSENT_WARNING}
      </div>
      <ul class="points">
        {CONSENT_POINTS.map((point) => (
          <li key={point}>
            <span class="t-xs muted" aria-hidden="true">
              —
            </span>
            <span class="copy">{point}</span>
          </li>
        ))}
      </ul>
      {snapshot.identity?.user_email == null && (
        <div class="quiet-box copy muted" data-element="not-signed-in">
          {NOT_SIGNED_IN}
        </div>
      )}
      <div class="row-center">
        <span class="t-xs muted grow">Never enabled here</span>
        <EnableButton busy={busy} model={model} />
      </div>
    </div>
  );
}

export function OffBody({ snapshot, busy, model }) {
  const email = snapshot.identity?.user_email;
  const calls = snapshot.calls_today ?? 0;
  return (
    <div class="column-lg" data-element="off">
      <span class="row-center">
        <span class="dot dot-muted" aria-hidden="true" />
        <span class="heading">Agent access is off</span>
      </span>
      <div class="quiet-box column-xs" data-element="clients-now-see">
        <span class="t-xs muted semibold">Clients now get</span>
        <span class="copy mono">
          No answer. A client that was connected waits until it gives up; one started now reports the server as failed.
        </span>
        <span class="copy muted">Nothing is broken: switch this back on, then restart your assistant.</span>
      </div>
      {calls > 0 && (
        <span class="t-xs muted" data-element="off-calls">
          {`${countText(calls, 'call')} today. The log stays on this computer after switching off.`}
        </span>
      )}
      {email != null && (
        <div class="column-xs" data-element="still-signed-in">
          <span class="t-xs muted semibold">Still signed in</span>
          <span class="t-xs">
            <span class="email">{email}</span> <span class="muted">· no agent can use it while access is off</span>
          </span>
        </div>
      )}
      <div class="row-end">
        <EnableButton busy={busy} model={model} />
      </div>
    </div>
  );
}
