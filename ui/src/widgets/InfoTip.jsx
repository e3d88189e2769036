// An info icon that shows its text in a tooltip after 200 ms. It is
// focusable and announced by its text; a click does not close the tooltip.
import { Tooltip } from './Tooltip.jsx';
import { InfoOutline } from './icons.jsx';

export function InfoTip({ text, align, name }) {
  return (
    <Tooltip text={text} delayMs={200} closeOnClick={false} align={align}>
      {(id) => (
        <span class="info-tip" tabIndex={0} role="img" aria-label={text} aria-describedby={id} data-element={name}>
          <InfoOutline />
        </span>
      )}
    </Tooltip>
  );
}
