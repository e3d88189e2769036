// The uploader view: a card with the header and three steps, the engine-error
// banner and the toolbar.
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../native.js';
import { store } from '../store.js';
import { errorText } from '../lib/format.js';
import { createPoller } from '../lib/poll.js';
import { agentMarkState } from '../lib/agent.js';
import { chooseStep } from '../lib/controls.js';
import { StepPanel } from '../widgets/StepPanel.jsx';
import { Dialog } from '../widgets/Dialog.jsx';
import { Button } from '../widgets/Button.jsx';
import { useErrorToast } from '../widgets/Toast.jsx';
import { Pencil } from '../widgets/icons.jsx';
import { Header } from './Header.jsx';
import { ConfigBody } from './ConfigStep.jsx';
import { DestinationBody } from './DestinationStep.jsx';
import { SourceBody } from './SourceStep.jsx';
import { EngineBanner } from './EngineBanner.jsx';
import { Toolbar } from './Toolbar.jsx';

const Edit = () => (
  <>
    <Pencil />
    <span>Edit</span>
  </>
);

function Summary({ label, value }) {
  return (
    <>
      <span class="label">{label}</span>
      <span class="step-summary-value">{value ?? '—'}</span>
    </>
  );
}

// Agent access shows in the MCP mark; a failed poll leaves the mark as it was.
function useAgentMarkPoll() {
  useEffect(() => {
    const poller = createPoller({
      call: () => invoke('agent_state', {}),
      onAnswer: (snapshot) => (store.agentState.value = agentMarkState(snapshot)),
    });
    poller.start();
    return poller.stop;
  }, []);
}

export function UploaderView() {
  const [openStep, setOpenStep] = useState(0);
  const [project, setProject] = useState(null);
  const [destinationValidated, setDestinationValidated] = useState(false);
  const [daemonError, setDaemonError] = useState(null);
  const [stopAsked, setStopAsked] = useState(false);
  const [stopping, setStopping] = useState(false);
  useAgentMarkPoll();
  useErrorToast(daemonError == null ? null : `Daemon error: ${daemonError}`, 'daemon-error');

  const enabled = [true, project !== null, destinationValidated];
  const choose = (step) => {
    const next = chooseStep(openStep, step, { enabled, syncActive: store.syncActive.peek() });
    if (next.askStop) setStopAsked(true);
    else setOpenStep(next.open);
  };

  const configured = (validated) => {
    setProject(validated);
    setOpenStep(1);
  };

  const destinationDone = (validated) => {
    setProject(validated);
    setDestinationValidated(true);
    setOpenStep(2);
    setDaemonError(null);
    invoke('init_daemon', {}).catch((failure) => setDaemonError(errorText(failure)));
  };

  const stopAndChange = async () => {
    setStopping(true);
    setDaemonError(null);
    try {
      await invoke('stop_sync', {});
      setStopAsked(false);
      setOpenStep(1);
    } catch (failure) {
      setDaemonError(errorText(failure));
    } finally {
      setStopping(false);
    }
  };

  return (
    <div class="uploader">
      <div class="card">
        <Header />
        <main class="card-body">
          <EngineBanner />
          <Dialog
            open={stopAsked}
            name="stop-sync"
            title="Stop the running sync?"
            body="Changing the destination restarts the upload service, which stops the sync that is running now. Files already uploaded stay uploaded; anything still in the queue will not be sent."
            onClose={() => !stopping && setStopAsked(false)}
          >
            <Button disabled={stopping} onClick={() => setStopAsked(false)}>
              Keep syncing
            </Button>
            <Button variant="primary" busy={stopping} loadingText="Stopping…" onClick={stopAndChange}>
              Stop and change
            </Button>
          </Dialog>
          <StepPanel
            number={1}
            name="configuration"
            title="Configuration"
            open={openStep === 0}
            enabled={enabled[0]}
            done={project !== null}
            action={project !== null && <Edit />}
            summary={project !== null && <Summary label="Lab:" value={project.details.laboratoryCode} />}
            onChoose={() => choose(0)}
          >
            <ConfigBody onProject={configured} />
          </StepPanel>
          <StepPanel
            number={2}
            name="destination"
            title="Quarn Destination"
            open={openStep === 1}
            enabled={enabled[1]}
            done={destinationValidated}
            action={destinationValidated && <Edit />}
            summary={project !== null && <Summary label="Active Project:" value={project.details.title} />}
            onChoose={() => choose(1)}
          >
            <DestinationBody project={project} onValidated={destinationDone} />
          </StepPanel>
          <StepPanel
            number={3}
            name="source"
            title="Local Data Source"
            open={openStep === 2}
            enabled={enabled[2]}
            done={false}
            grow
            onChoose={() => choose(2)}
          >
            <SourceBody />
          </StepPanel>
          <Toolbar />
        </main>
      </div>
    </div>
  );
}
