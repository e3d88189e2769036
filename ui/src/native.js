// The one module that talks to the desktop host. Everything else in the page
// is plain components and functions that receive what this module returns.
//
// The host injects `window.__KORVANE__` into its own pages before any page
// script runs. Application commands are plain names (`get_daemon_progress`);
// the host's built-in facilities are "group:command" names, checked by the
// host against the calling window's permissions.

function host() {
  const bridge = window.__KORVANE__;
  if (!bridge) throw new Error('The desktop host is not available.');
  return bridge;
}

// Calls a native command with one argument object; resolves with its JSON
// result or rejects with its error value (an error object or a text).
export function invoke(command, args = {}) {
  try {
    return host().invoke(command, args);
  } catch (error) {
    return Promise.reject(error.message);
  }
}

// Sends an application event to the native side (and to listening pages).
export function emit(event, payload = null) {
  return invoke('event:emit', { event, payload: JSON.stringify(payload) });
}

// Calls `handler({ event, payload })` for every event of that name; resolves
// with a function that stops listening.
export function listen(event, handler) {
  try {
    return host().listen(event, handler);
  } catch (error) {
    return Promise.reject(error.message);
  }
}

// Asks the user for one folder; resolves with its path, or null when the
// user cancels.
export function chooseFolder(title) {
  return invoke('dialog:open', { directory: true, multiple: false, title });
}

// Shows a message dialog with one OK button; resolves once it is closed.
export function showMessage(title, message, kind = 'info') {
  return invoke('dialog:message', { title, message, kind });
}

// The web app's origin as the application is configured; its pages are
// opened on it.
export function webOrigin() {
  return invoke('app:web_origin');
}

// Hands a URL to the system browser; only the URLs of the browser-open scope
// are accepted.
export function openUrl(url) {
  return invoke('shell:open', { url });
}

const DRAG_EVENTS = {
  'host:drag-enter': 'enter',
  'host:drag-over': 'over',
  'host:drag-drop': 'drop',
  'host:drag-leave': 'leave',
};

// Files dragged over the window: `handler({ type, paths, position })` with
// type enter, over, drop or leave; paths are real file paths (enter and
// drop), positions physical pixels within the page's view. Resolves with a
// function that stops listening.
export async function onDragDrop(handler) {
  const stops = await Promise.all(
    Object.entries(DRAG_EVENTS).map(([event, type]) =>
      listen(event, ({ payload }) =>
        handler({ type, paths: payload?.paths ?? [], position: payload?.position ?? null }),
      ),
    ),
  );
  return () => Promise.all(stops.map((stop) => stop()));
}
