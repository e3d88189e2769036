// An on/off switch: a button with the switch role, toggled by click, Enter
// or Space; its label names what it switches.
export function Switch({ checked, onChange, label, disabled = false, name, ...rest }) {
  return (
    <button
      type="button"
      role="switch"
      class="switch"
      aria-checked={checked ? 'true' : 'false'}
      aria-label={label}
      disabled={disabled}
      data-switch={name}
      onClick={() => onChange(!checked)}
      {...rest}
    >
      <span class="switch-thumb" aria-hidden="true" />
    </button>
  );
}
