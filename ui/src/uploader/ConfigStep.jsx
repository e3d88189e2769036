// Step 1, Configuration: the laboratory API key. At load it reads the key
// status and, when a key is held, validates by itself.
import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { invoke, openUrl } from '../native.js';
import { errorText } from '../lib/format.js';
import { autoValidate, loadKeyStatus, validateConfiguration } from '../lib/flows.js';
import { controlStates } from '../lib/controls.js';
import { Button } from '../widgets/Button.jsx';
import { useErrorToast } from '../widgets/Toast.jsx';
import { ExternalLink, WarningTriangle } from '../widgets/icons.jsx';
import { API_KEY_HELP_URL } from '../links.js';

// Runs `fn` only while the component is still in the page.
function useAlive() {
  const alive = useRef(true);
  useEffect(() => () => (alive.current = false), []);
  return alive;
}

export function ConfigBody({ onProject }) {
  const [typedKey, setTypedKey] = useState('');
  const [status, setStatus] = useState(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const alive = useAlive();
  // Set once Validate is pressed. The status read at load may answer only
  // after that (the commands run side by side): it then starts no validation
  // of its own, and a status the press saved is fresher than it.
  const pressed = useRef(false);
  const fieldId = useId();
  useErrorToast(error, 'config-error');

  useEffect(() => {
    (async () => {
      const loaded = await loadKeyStatus(invoke);
      if (!alive.current) return;
      if (pressed.current) {
        setStatus((current) => current ?? loaded);
        return;
      }
      setStatus(loaded);
      if (!loaded || !loaded.has_key) return;
      setBusy(true);
      try {
        const project = await autoValidate(invoke);
        if (alive.current && project) onProject(project);
      } catch (failure) {
        if (alive.current) setError(errorText(failure));
      } finally {
        if (alive.current) setBusy(false);
      }
    })();
  }, []);

  const validate = async () => {
    pressed.current = true;
    setBusy(true);
    setError(null);
    try {
      const project = await validateConfiguration(invoke, typedKey, (stored) => {
        if (!alive.current) return;
        setStatus(stored);
        setTypedKey('');
      });
      if (alive.current) onProject(project);
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const keyHeld = Boolean(status && status.has_key);
  const can = controlStates({ progress: null, configBusy: busy, typedKey, keyHeld, destinationBusy: false, folder: '', stopping: false });
  const placeholder = keyHeld ? `Saved: ${status.hint ?? '••••••••'}` : 'Paste API key';
  const showWarning = keyHeld && !status.persisted && status.warning;

  return (
    <div class="stack">
      <div class="row-between">
        <label class="label" for={fieldId}>
          API key
        </label>
        <button type="button" class="link" onClick={() => openUrl(API_KEY_HELP_URL).catch(() => {})}>
          How to get an API key <ExternalLink />
        </button>
      </div>
      <input
        id={fieldId}
        class="input"
        type="password"
        autocomplete="off"
        spellcheck={false}
        value={typedKey}
        placeholder={placeholder}
        aria-describedby={keyHeld ? `${fieldId}-note` : undefined}
        onInput={(e) => {
          setTypedKey(e.currentTarget.value);
          setError(null);
        }}
      />
      {keyHeld && (
        <p id={`${fieldId}-note`} class="note">
          A key is saved. Leave this blank to keep it, or paste a new one to replace it.
        </p>
      )}
      {showWarning && (
        <div class="alert alert-warning" role="status">
          <WarningTriangle class="alert-icon" />
          <span>{status.warning}</span>
        </div>
      )}
      <div class="row-end">
        <Button busy={busy} loadingText="Validating…" disabled={!can.configValidate} onClick={validate} data-action="config-validate">
          Validate
        </Button>
      </div>
    </div>
  );
}
