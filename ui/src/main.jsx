// Entry point: chooses the view once from the location hash and renders it
// under the dark theme.
import { render } from 'preact';
import './fonts.js';
import theme from './theme.css?inline';
import uploaderStyles from './uploader/uploader.css?inline';
import { UploaderView } from './uploader/UploaderView.jsx';
import { Toaster } from './widgets/Toast.jsx';

// Component styles go in through a style element (inline styles are allowed
// by the page's policy), so the linked style sheet carries only font faces.
function installStyles() {
  const style = document.createElement('style');
  style.textContent = `${theme}\n${uploaderStyles}`;
  document.head.appendChild(style);
}

export function viewFor(hash) {
  return hash === '#agent' ? 'agent' : 'uploader';
}

function AgentPlaceholder() {
  return <main class="agent-placeholder">Agent access</main>;
}

installStyles();
const View = viewFor(window.location.hash) === 'agent' ? AgentPlaceholder : UploaderView;
render(
  <>
    <View />
    <Toaster />
  </>,
  document.getElementById('root'),
);
