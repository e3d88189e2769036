// Buttons of the two variants and two sizes. A busy button shows a spinner
// (and its loading text, when given) and cannot be pressed.
export function Button({
  variant = 'secondary',
  size = 'sm',
  busy = false,
  loadingText,
  disabled = false,
  icon = false,
  class: extra = '',
  children,
  ...rest
}) {
  const classes = `btn btn-${variant} btn-${size}${icon ? ' btn-icon' : ''}${extra ? ` ${extra}` : ''}`;
  return (
    <button type="button" class={classes} disabled={disabled || busy} aria-busy={busy ? 'true' : undefined} {...rest}>
      {busy ? (
        <>
          <span class="spinner" aria-hidden="true" />
          {loadingText ? <span>{loadingText}</span> : <span class="visually-hidden">{children}</span>}
        </>
      ) : (
        children
      )}
    </button>
  );
}

export const Spinner = ({ tone = 'brand', label }) => (
  <span class={`spinner spinner-${tone}`} role={label ? 'status' : undefined} aria-label={label} aria-hidden={label ? undefined : 'true'} />
);
