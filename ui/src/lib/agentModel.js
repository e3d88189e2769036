// The agent access view's state (the last snapshot, the error text and one
// busy flag for every action) and the rules by which polls and actions
// change it. `invoke` is the page's command call, `onChange` receives every
// new state.
import { errorText } from './format.js';

// The commands whose answer is a snapshot that replaces the shown one.
const RETURNS_SNAPSHOT = new Set([
  'agent_set_enabled',
  'agent_set_mode',
  'agent_decide',
  'agent_refresh_session',
  'agent_sign_out',
]);

export function createAgentModel({ invoke, onChange = () => {} }) {
  let state = { snapshot: null, error: null, busy: false };
  // Busy holds until the last of overlapping actions has ended.
  let running = 0;
  const update = (changes) => {
    state = { ...state, ...changes };
    onChange(state);
  };

  // Runs an action with busy set; a failure becomes the view's error.
  async function busyWhile(work) {
    running += 1;
    update({ busy: true });
    try {
      await work();
    } catch (failure) {
      update({ error: errorText(failure) });
    } finally {
      running -= 1;
      update({ busy: running > 0 });
    }
  }

  const act = (command, args = {}) =>
    busyWhile(async () => {
      const answer = await invoke(command, args);
      update(RETURNS_SNAPSHOT.has(command) ? { snapshot: answer, error: null } : { error: null });
    });

  return {
    get state() {
      return state;
    },

    // Poll answers replace the snapshot whether or not an action runs.
    polled: (snapshot) => update({ snapshot, error: null }),
    pollFailed: (failure) => update({ error: errorText(failure) }),

    setEnabled: (enabled) => act('agent_set_enabled', { enabled }),
    setMode: (readWrite) => act('agent_set_mode', { readWrite }),
    decide: (id, approved) => act('agent_decide', { id, approved }),
    signOut: () => act('agent_sign_out'),
    runPreflight: () => act('agent_run_preflight'),

    // The sign-in window opens; a refresh right after it fills the identity
    // when the user was already signed in there. Its failure is the normal
    // case (nobody has signed in yet) and shows nothing: the polls pick the
    // identity up once the sign-in completes.
    signIn: () =>
      busyWhile(async () => {
        await invoke('agent_sign_in', {});
        let refreshed;
        try {
          refreshed = await invoke('agent_refresh_session', {});
        } catch {
          update({ error: null });
          return;
        }
        update({ snapshot: refreshed, error: null });
      }),

    // Does not set busy.
    openLog: async () => {
      try {
        await invoke('open_agent_log', {});
      } catch (failure) {
        update({ error: errorText(failure) });
      }
    },

    // Copies `text` with `write` (the clipboard); `name` says what it is.
    // Does not set busy; success shows nothing.
    copy: async (text, name, write) => {
      if (text == null || text === '') {
        update({ error: `The ${name} is not available yet.` });
        return;
      }
      try {
        await write(text);
      } catch {
        update({ error: `Could not copy the ${name} to the clipboard.` });
      }
    },
  };
}
