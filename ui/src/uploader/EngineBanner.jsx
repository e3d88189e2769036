// The engine's error across the window above the toolbar, until the user
// dismisses it. A dismissed error shows again once it has cleared and come
// back; a different error shows at once.
import { useEffect, useState } from 'preact/hooks';
import { store } from '../store.js';
import { bannerText, keptDismissal } from '../lib/controls.js';
import { AlertCircle, Cross } from '../widgets/icons.jsx';

export function EngineBanner() {
  const error = store.engineError.value;
  const [dismissed, setDismissed] = useState(null);
  useEffect(() => {
    const kept = keptDismissal(error, dismissed);
    if (kept !== dismissed) setDismissed(kept);
  }, [error]);

  const text = bannerText(error, dismissed);
  if (text == null) return null;
  return (
    <div class="engine-banner alert" role="alert" data-element="engine-banner">
      <AlertCircle class="alert-icon" />
      <span class="banner-text">{text}</span>
      <button type="button" class="close-btn" aria-label="Dismiss engine error" onClick={() => setDismissed(error)}>
        <Cross />
      </button>
    </div>
  );
}
