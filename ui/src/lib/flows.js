// The command sequences behind the uploader view's buttons. Each takes the
// page's `invoke` so the same code runs against the host or a test double.
// A failure rejects with the command's error value as it came.

export const NO_PROJECT_TEXT =
  'No active project is set for this lab. Open the Korvane cockpit to set one, then click Validate again.';

class NoProject extends Error {
  constructor() {
    super(NO_PROJECT_TEXT);
    this.name = 'NoProject';
  }
}

export function isNoProject(failure) {
  return failure instanceof NoProject;
}

async function activeProject(invoke) {
  const id = await invoke('get_active_experiment', {});
  if (id == null) throw new NoProject();
  const details = await invoke('get_experiment_details', { id });
  return { id, details };
}

// At load: a failing status call counts as no status.
export async function loadKeyStatus(invoke) {
  try {
    return (await invoke('get_api_key_status', {})) ?? null;
  } catch {
    return null;
  }
}

// Validation at load, when a key is held: no active project ends quietly
// (null); other failures reject.
export async function autoValidate(invoke) {
  try {
    return await activeProject(invoke);
  } catch (failure) {
    if (isNoProject(failure)) return null;
    throw failure;
  }
}

// Validate in the Configuration step. A typed key that is blank is not sent;
// a stored key's status goes to `onKeyStored` at once, before the project is
// read, so it is kept even when reading the project fails.
export async function validateConfiguration(invoke, typedKey, onKeyStored = () => {}) {
  const key = typedKey.trim();
  if (key !== '') onKeyStored(await invoke('set_api_key', { key }));
  return activeProject(invoke);
}

// Validate in the Destination step: the project is read again, so a project
// switched meanwhile in the web app is taken.
export function validateDestination(invoke) {
  return activeProject(invoke);
}
