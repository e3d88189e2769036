// Error toasts at the top centre of the window. Components raise them with
// `useErrorToast(message, id)`; the toasts live on after the component that
// raised them and close after 10 seconds or by their close button.
import { useEffect, useRef, useState } from 'preact/hooks';
import { createToastHub, createToastMemory } from '../lib/toast.js';
import { AlertCircle, Cross } from './icons.jsx';

export const toastHub = createToastHub();

// Shows `message` under `id` whenever it changes to a new non-null text.
export function useErrorToast(message, id) {
  const shouldShow = useRef(null);
  if (shouldShow.current === null) shouldShow.current = createToastMemory();
  useEffect(() => {
    if (shouldShow.current(message)) toastHub.show(id, message);
  }, [message, id]);
}

export function Toaster() {
  const [toasts, setToasts] = useState(toastHub.toasts);
  useEffect(() => toastHub.subscribe(setToasts), []);
  return (
    <div class="toaster" role="region" aria-label="Notifications">
      {toasts.map((toast) => (
        <div key={toast.id} class="toast alert" role="alert" data-toast={toast.id}>
          <AlertCircle class="alert-icon" />
          <span>{toast.message}</span>
          <button type="button" class="close-btn" aria-label="Close" onClick={() => toastHub.close(toast.id)}>
            <Cross />
          </button>
        </div>
      ))}
    </div>
  );
}
