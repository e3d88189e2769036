// The agent access view: one card with the header, the mode bar and the
// preflight banner while access is on, the body for the current state and
// the footer; the approval dialog over it while a call waits. Everything
// shown comes from the polled snapshot and the snapshots actions return.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { invoke } from '../native.js';
import { createPoller } from '../lib/poll.js';
import { createAgentModel } from '../lib/agentModel.js';
import { agentStatus, bodyKind, modeHint, preflightBanner } from '../lib/agentView.js';
import { Button } from '../widgets/Button.jsx';
import { InfoTip } from '../widgets/InfoTip.jsx';
import { Switch } from '../widgets/Switch.jsx';
import { useErrorToast } from '../widgets/Toast.jsx';
import { ApprovalDialog } from './ApprovalDialog.jsx';
import { ConsentBody, OffBody } from './StartBodies.jsx';
import { EnabledBody } from './EnabledBody.jsx';

function Status({ snapshot }) {
  const { label, tone } = agentStatus(snapshot);
  return (
    <span class="agent-status" data-element="agent-status" data-tone={tone}>
      <span class="dot" aria-hidden="true" />
      <span>{label}</span>
    </span>
  );
}

function Header({ snapshot, busy, model }) {
  return (
    <header class="agent-header">
      <span class="agent-title">Agent access</span>
      <span class="badge badge-beta">BETA</span>
      <span class="spacer" />
      {snapshot && <Status snapshot={snapshot} />}
      {snapshot?.ever_enabled && (
        <Switch
          checked={snapshot.enabled}
          disabled={busy}
          label="Agent access"
          onChange={(on) => model.setEnabled(on)}
          data-element="agent-toggle"
        />
      )}
    </header>
  );
}

function ModeBar({ mode, busy, model }) {
  const readWrite = mode === 'read_write';
  const modeButton = (name, pressed, readWriteArg, text) => (
    <Button
      size="xs"
      variant={pressed ? 'primary' : 'secondary'}
      aria-pressed={pressed ? 'true' : 'false'}
      disabled={busy}
      data-element={name}
      onClick={() => model.setMode(readWriteArg)}
    >
      {text}
    </Button>
  );
  return (
    <div class="mode-bar" data-element="mode-bar" data-mode={readWrite ? 'read_write' : 'read_only'}>
      <span class="label">Agent may</span>
      <span class="mode-buttons">
        {modeButton('mode-read-only', !readWrite, false, 'Read only')}
        {modeButton('mode-read-write', readWrite, true, 'Read and write')}
      </span>
      <span class="spacer" />
      <InfoTip name="mode-hint" align="end" text={modeHint(mode)} />
    </div>
  );
}

function PreflightBanner({ banner, busy, model }) {
  const core = banner.kind === 'core';
  return (
    <div class="preflight" data-element="preflight-banner" data-kind={banner.kind}>
      <div class="preflight-text">
        {core ? (
          <>
            <span class="preflight-core" data-element="preflight-core">
              Update required
            </span>
            <span class="copy">This uploader can no longer talk to Quarn. Agent tools are switched off until it is updated.</span>
          </>
        ) : (
          <>
            <span class="copy" data-element="preflight-degraded">
              Some Quarn features are unavailable — this uploader may be out of date.
            </span>
            <span class="copy muted">{banner.affected}</span>
          </>
        )}
      </div>
      <Button size="xs" busy={busy} data-element="preflight-recheck" onClick={model.runPreflight}>
        Check again
      </Button>
    </div>
  );
}

function Body({ snapshot, busy, model }) {
  switch (bodyKind(snapshot)) {
    case 'loading':
      return <p class="t-xs muted reading">Reading agent state…</p>;
    case 'enabled':
      return <EnabledBody snapshot={snapshot} busy={busy} model={model} />;
    case 'off':
      return <OffBody snapshot={snapshot} busy={busy} model={model} />;
    default:
      return <ConsentBody snapshot={snapshot} busy={busy} model={model} />;
  }
}

export function AgentView() {
  const [view, setView] = useState({ snapshot: null, error: null, busy: false });
  const model = useMemo(() => createAgentModel({ invoke, onChange: setView }), []);
  useErrorToast(view.error, 'agent-error');

  useEffect(() => {
    const poller = createPoller({
      call: () => invoke('agent_state', {}),
      onAnswer: model.polled,
      onFailure: model.pollFailed,
      inArrivalOrder: true,
    });
    poller.start();
    return poller.stop;
  }, []);

  const { snapshot, busy } = view;
  const enabled = Boolean(snapshot?.enabled);
  const banner = preflightBanner(snapshot);
  return (
    <div class="agent-view">
      {snapshot?.pending && <ApprovalDialog key={snapshot.pending.id} pending={snapshot.pending} busy={busy} model={model} />}
      <div class="card">
        <Header snapshot={snapshot} busy={busy} model={model} />
        {enabled && <ModeBar mode={snapshot.mode} busy={busy} model={model} />}
        {banner && <PreflightBanner banner={banner} busy={busy} model={model} />}
        <main class="agent-body">
          <Body snapshot={snapshot} busy={busy} model={model} />
        </main>
        {enabled && (
          <footer class="agent-footer">Closing this window changes nothing · use the switch above to turn access off</footer>
        )}
      </div>
    </div>
  );
}
