// The body while agent access is on: the expired banner, then the Identity,
// Connection and Activity panels, one of them open.
import { useEffect, useState } from 'preact/hooks';
import { copyText, webOrigin } from '../native.js';
import {
  SIGNED_OUT,
  connectionSummary,
  countText,
  decisionTone,
  expiredTitle,
  identityDone,
  signedIn,
  timeOfDay,
} from '../lib/agentView.js';
import { mcpConfig, setupPrompt } from '../lib/setup.js';
import { Button } from '../widgets/Button.jsx';
import { InfoTip } from '../widgets/InfoTip.jsx';
import { StepPanel } from '../widgets/StepPanel.jsx';
import { Pencil } from '../widgets/icons.jsx';
import { NOT_SIGNED_IN } from './StartBodies.jsx';

const SIGN_IN_WHY = `${NOT_SIGNED_IN}\n\nSigning in lets an agent read Quarn as you, with your own permissions. Without it, only lab status and project lookups work, and only with a laboratory key.`;

const EXPIRED_TEXT =
  'Agents cannot read your data, environments, job templates or job history until you sign in again. Lab status and project lookups still work if a laboratory key is stored.';
const EXPIRED_NOTE =
  'Opens the Quarn sign-in window. Nothing happens until you do this — the app will not open it while you are away.';

function ExpiredBanner({ snapshot, busy, model }) {
  return (
    <div class="attention-box expired column-sm" data-element="sign-in-expired">
      <span class="expired-title">{expiredTitle(snapshot.identity?.user_expires_ms)}</span>
      <span class="copy">{EXPIRED_TEXT}</span>
      <span>
        <Button size="xs" busy={busy} data-action="sign-in-again" onClick={model.signIn}>
          Sign in again
        </Button>
      </span>
      <span class="copy muted">{EXPIRED_NOTE}</span>
    </div>
  );
}

function Identity({ snapshot, busy, model }) {
  const identity = snapshot.identity ?? {};
  const signed = signedIn(snapshot);
  return (
    <div class="stack">
      <span class="row-center">
        <span class="label">Acting as:</span>
        <span class={`one-line t-xs${signed ? '' : ' muted'}`} data-element="acting-as">
          {signed ? identity.user_email : SIGNED_OUT}
        </span>
        {!signed && <InfoTip name="sign-in-why" text={SIGN_IN_WHY} />}
      </span>
      <span>
        {signed ? (
          <Button size="xs" busy={busy} data-element="sign-out" onClick={model.signOut}>
            Sign out
          </Button>
        ) : (
          <Button size="xs" variant="primary" busy={busy} data-element="sign-in" onClick={model.signIn}>
            Sign in to Quarn
          </Button>
        )}
      </span>
      <span class="row-center">
        <span class="label">Uploading with:</span>
        {identity.lab_key_hint != null ? (
          <span class="one-line t-xs mono" data-element="uploading-with">
            {identity.lab_key_hint}
          </span>
        ) : (
          <span class="one-line t-xs muted" data-element="uploading-with">
            no laboratory key stored
          </span>
        )}
        {identity.lab_code != null && <span class="t-xs muted">{`· lab ${identity.lab_code}`}</span>}
      </span>
    </div>
  );
}

function Connection({ snapshot, model, webApp }) {
  const listening = snapshot.address != null;
  const clients = snapshot.clients ?? [];
  // The prompt names the web app the application is configured for; until
  // that is known the prompt is not available.
  const prompt =
    webApp == null ? null : setupPrompt({ shimPath: snapshot.shim_path, endpointPath: snapshot.endpoint_path, webApp });
  const config = mcpConfig(snapshot.shim_path);
  return (
    <div class="column-lg">
      <span class="row-center">
        <span class={`dot ${listening ? 'dot-brand' : 'dot-muted'}`} data-element="listen-dot" aria-hidden="true" />
        <span class="t-xs">Agent access is on</span>
        {listening && (
          <span class="t-xs mono muted" data-element="listen-address">
            {snapshot.address}
          </span>
        )}
        <span class="spacer" />
        <InfoTip
          name="shim-hint"
          align="end"
          text="Clients launch the bundled korvane-mcp shim, which carries no credentials and knows nothing about Quarn."
        />
      </span>
      <span class="row-center">
        <Button size="xs" variant="primary" data-action="copy-setup" onClick={() => model.copy(prompt, 'setup prompt', copyText)}>
          Copy Claude Code setup
        </Button>
        <InfoTip
          name="setup-hint"
          text="Paste it into Claude Code. It registers this app's server, then tells you to restart and ask it for an overview of your projects. For another client, use Copy MCP config."
        />
      </span>
      <span class="row-center">
        <Button size="xs" data-action="copy-config" onClick={() => model.copy(config, 'MCP config', copyText)}>
          Copy MCP config
        </Button>
        <Button size="xs" data-action="copy-path" onClick={() => model.copy(snapshot.endpoint_path, 'endpoint path', copyText)}>
          Copy expected path
        </Button>
      </span>
      {!listening && (
        <p class="copy muted" data-element="not-listening">
          Agent access is on, but no server is listening yet. Nothing can connect until it is.
        </p>
      )}
      {clients.length > 0 ? (
        <div class="column-xs" data-element="clients">
          <span class="row-tip">
            <span class="t-xs muted semibold">Connected clients</span>
            <InfoTip
              name="client-name-hint"
              text="The name a client reports about itself. Treat it as a label, not proof of who is calling."
            />
          </span>
          {clients.map((client) => (
            <span class="row-center" key={client.session}>
              <span class="dot dot-success" aria-hidden="true" />
              <span class="t-xs" data-element="client-name">
                {client.name}
              </span>
              <span class="t-xs mono muted">{client.session}</span>
            </span>
          ))}
        </div>
      ) : (
        listening && (
          <span class="row-tip" data-element="no-clients">
            <span class="t-xs semibold">No client has connected yet</span>
            <InfoTip
              name="no-clients-hint"
              text="The server is listening. If your client reports an error, it is failing before it reaches this app — most often because it is looking for the endpoint file somewhere else. Compare the path it prints with the one below."
            />
          </span>
        )
      )}
      {snapshot.endpoint_path != null && (
        <div class="column-xs">
          <span class="row-tip">
            <span class="t-xs muted semibold">Endpoint file this app writes</span>
            <InfoTip name="endpoint-hint" text="Readable only by you. Holds the address and a token minted for this launch of the app." />
          </span>
          <span class="quiet-box path-box mono" data-element="endpoint-path">
            {snapshot.endpoint_path}
          </span>
        </div>
      )}
    </div>
  );
}

function Activity({ snapshot, model }) {
  const recent = snapshot.recent ?? [];
  return (
    <div class="column-sm activity">
      <span class="row-tip">
        <span class="t-xs muted semibold">Recent calls</span>
        <InfoTip
          name="intent-hint"
          text="Records what was asked and allowed, not what Quarn then did. A triggered job returns before it runs."
        />
      </span>
      {recent.length === 0 ? (
        <span class="t-xs muted" data-element="no-calls">
          No calls yet.
        </span>
      ) : (
        <>
          <span class="t-xs muted" data-element="calls-today">
            {`${countText(snapshot.calls_today ?? 0, 'call')} today`}
          </span>
          <ul class="recent" data-element="recent-calls">
            {recent.map((call, i) => (
              <li key={`${i}-${call.ts}`} data-decision={call.decision}>
                <span class="dot" data-tone={decisionTone(call.decision) ?? 'none'} aria-hidden="true" />
                <span class="recent-tool mono">{call.tool}</span>
                <span class="t-xs muted">{timeOfDay(call.ts)}</span>
              </li>
            ))}
          </ul>
        </>
      )}
      <span>
        <Button size="xs" data-action="open-log" onClick={model.openLog}>
          Open full log
        </Button>
      </span>
    </div>
  );
}

const Edit = () => (
  <>
    <Pencil />
    <span>Edit</span>
  </>
);

export function EnabledBody({ snapshot, busy, model }) {
  const [openPanel, setOpenPanel] = useState(0);
  const [webApp, setWebApp] = useState(null);
  useEffect(() => {
    let live = true;
    webOrigin()
      .then((origin) => live && setWebApp(origin))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);
  const signed = signedIn(snapshot);
  const clients = snapshot.clients ?? [];
  return (
    <div class="enabled-body">
      {snapshot.sign_in_expired && <ExpiredBanner snapshot={snapshot} busy={busy} model={model} />}
      <StepPanel
        number={1}
        name="identity"
        title="Identity"
        open={openPanel === 0}
        enabled
        done={identityDone(snapshot)}
        action={<Edit />}
        summary={
          <>
            <span class="label">Acting as:</span>
            <span class="step-summary-value">{signed ? snapshot.identity.user_email : SIGNED_OUT}</span>
          </>
        }
        onChoose={() => setOpenPanel(0)}
      >
        <Identity snapshot={snapshot} busy={busy} model={model} />
      </StepPanel>
      <StepPanel
        number={2}
        name="connection"
        title="Connection"
        open={openPanel === 1}
        enabled
        done={clients.length > 0}
        summary={<span class="t-xs muted">{connectionSummary(snapshot)}</span>}
        onChoose={() => setOpenPanel(1)}
      >
        <Connection snapshot={snapshot} model={model} webApp={webApp} />
      </StepPanel>
      <StepPanel number={3} name="activity" title="Activity" open={openPanel === 2} enabled done={false} grow onChoose={() => setOpenPanel(2)}>
        <Activity snapshot={snapshot} model={model} />
      </StepPanel>
    </div>
  );
}
