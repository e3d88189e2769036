// Error toasts. Each component remembers the last message it showed under
// its toast id: the same text toasts again only after the message was null
// in between. The hub keeps the toasts on screen, one per id.

export const TOAST_LIFETIME_MS = 10000;

export function createToastMemory() {
  let last = null;
  // Answers whether `message` should be shown now.
  return (message) => {
    if (message == null) {
      last = null;
      return false;
    }
    if (message === last) return false;
    last = message;
    return true;
  };
}

export function createToastHub({ timers = globalThis, lifetimeMs = TOAST_LIFETIME_MS } = {}) {
  let toasts = [];
  const closers = new Map();
  const listeners = new Set();
  const notify = () => listeners.forEach((listener) => listener(toasts));

  function close(id) {
    if (!closers.has(id)) return;
    timers.clearTimeout(closers.get(id));
    closers.delete(id);
    toasts = toasts.filter((toast) => toast.id !== id);
    notify();
  }

  return {
    // A toast with this id still on screen changes its text in place;
    // otherwise a new one opens and closes by itself.
    show(id, message) {
      if (closers.has(id)) {
        toasts = toasts.map((toast) => (toast.id === id ? { id, message } : toast));
      } else {
        toasts = [...toasts, { id, message }];
        closers.set(
          id,
          timers.setTimeout(() => close(id), lifetimeMs),
        );
      }
      notify();
    },
    close,
    get toasts() {
      return toasts;
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
