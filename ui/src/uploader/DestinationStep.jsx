// Step 2, Quarn Destination: the laboratory's active project. Validating it
// reads the project again and restarts the upload engine for manual upload.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, openUrl, webOrigin } from '../native.js';
import { errorText } from '../lib/format.js';
import { validateDestination } from '../lib/flows.js';
import { Button, Spinner } from '../widgets/Button.jsx';
import { useErrorToast } from '../widgets/Toast.jsx';
import { ExternalLink } from '../widgets/icons.jsx';
import { LABORATORIES_PATH, webAppUrl } from './links.js';

export function DestinationBody({ project, onValidated }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const alive = useRef(true);
  useEffect(() => () => (alive.current = false), []);
  useErrorToast(error, 'destination-error');

  if (!project) {
    return (
      <div class="loading">
        <Spinner />
        <span class="t-sm muted">Loading…</span>
      </div>
    );
  }

  const validate = async () => {
    setBusy(true);
    setError(null);
    try {
      const fresh = await validateDestination(invoke);
      if (alive.current) onValidated(fresh);
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  return (
    <div class="stack">
      <span class="label">Active Project</span>
      <span>
        <span class="badge badge-project" data-element="project-id">
          {project.id}
        </span>
      </span>
      <span class="project-title">{project.details.title ?? '—'}</span>
      <hr class="divider" />
      <div class="row-equal">
        <Button
          onClick={() =>
            webOrigin()
              .then((origin) => openUrl(webAppUrl(origin, LABORATORIES_PATH)))
              .catch(() => {})
          }
        >
          Switch Project? <ExternalLink />
        </Button>
        <Button variant="primary" busy={busy} loadingText="Validating…" onClick={validate} data-action="destination-validate">
          Validate
        </Button>
      </div>
    </div>
  );
}
