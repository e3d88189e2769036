// Entry point: chooses the view once from the location hash and renders it
// under the dark theme.
import { render } from 'preact';
import './fonts.js';
import theme from './theme.css?inline';
import uploaderStyles from './uploader/uploader.css?inline';
import agentStyles from './agent/agent.css?inline';
import { UploaderView } from './uploader/UploaderView.jsx';
import { AgentView } from './agent/AgentView.jsx';
import { Toaster } from './widgets/Toast.jsx';

// Component styles go in through a style element (inline styles are allowed
// by the page's policy), so the linked style sheet carries only font faces.
function installStyles(viewStyles) {
  const style = document.createElement('style');
  style.textContent = `${theme}\n${viewStyles}`;
  document.head.appendChild(style);
}

export function viewFor(hash) {
  return hash === '#agent' ? 'agent' : 'uploader';
}

const agent = viewFor(window.location.hash) === 'agent';
installStyles(agent ? agentStyles : uploaderStyles);
const View = agent ? AgentView : UploaderView;
render(
  <>
    <View />
    <Toaster />
  </>,
  document.getElementById('root'),
);
