// The page until the uploader and agent views arrive: it proves the command
// channel and the drag-and-drop path and carries the dark theme's background.
import { render } from 'preact';
import { signal } from '@preact/signals';
import './fonts.js';
import { invoke, onDragDrop } from './native.js';

const BACKGROUND = 'rgb(38 38 38)';
const TEXT = 'rgb(226 232 240)';

const channel = signal('Connecting to the native side…');
const dropped = signal([]);

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

function Page() {
  return (
    <main
      style={{
        boxSizing: 'border-box',
        height: '100%',
        padding: '24px',
        fontFamily: '"Source Sans 3", Helvetica, Arial, sans-serif',
        userSelect: 'none',
      }}
    >
      <h1 style={{ fontSize: '20px', fontWeight: 600, margin: '0 0 12px' }}>
        Korvane Quarn Uploader
      </h1>
      <p id="channel" style={{ fontSize: '13px', margin: '0 0 12px' }}>
        {channel.value}
      </p>
      <ul id="drops" style={{ fontSize: '13px', margin: 0, paddingLeft: '18px' }}>
        {dropped.value.map((path) => (
          <li key={path}>{path}</li>
        ))}
      </ul>
    </main>
  );
}

function start() {
  for (const element of [document.documentElement, document.body]) {
    element.style.height = '100%';
    element.style.margin = '0';
    element.style.background = BACKGROUND;
    element.style.color = TEXT;
  }
  const root = document.getElementById('root');
  root.style.height = '100%';
  render(<Page />, root);

  invoke('get_daemon_progress').then(
    () => (channel.value = 'Connected to the native side.'),
    (error) => (channel.value = `The native side answered: ${errorText(error)}`),
  );
  onDragDrop(({ type, paths }) => {
    if (type === 'drop') dropped.value = paths;
  }).catch((error) => (channel.value = errorText(error)));
}

start();
