// Text shaping shared by the uploader view: rates, file names, counts and the
// rule that turns any failure into the words shown to the user.

const RATE_UNITS = ['B/s', 'KB/s', 'MB/s', 'GB/s', 'TB/s'];

// Decimal units; the unit is chosen before rounding, so 999,950 B/s reads
// "1000.0 KB/s" rather than jumping to MB/s.
export function rateText(bps) {
  if (typeof bps !== 'number' || !Number.isFinite(bps) || bps <= 0) {
    return `0 ${RATE_UNITS[0]}`;
  }
  let value = bps;
  let unit = 0;
  while (value >= 1000 && unit < RATE_UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const figure = unit === 0 ? value.toFixed(0) : value.toFixed(1);
  return `${figure} ${RATE_UNITS[unit]}`;
}

// Keeps the end of a long name, which is the part that tells files apart.
// Lengths are UTF-16 code units, as the web platform counts them.
export function tailTruncate(text, limit = 40) {
  if (text.length <= limit) return text;
  return `…${text.slice(text.length - (limit - 1))}`;
}

// "1 file", "3 files".
export function fileCount(n) {
  return `${n} ${n === 1 ? 'file' : 'files'}`;
}

// Backslashes count as slashes; a trailing separator is not a name.
export function baseName(path) {
  const unified = String(path).replace(/\\/g, '/').replace(/\/+$/, '');
  const cut = unified.lastIndexOf('/');
  return cut < 0 ? unified : unified.slice(cut + 1);
}

export function seedProgress(seedTotal, seedQueued) {
  const total = Math.max(0, Number(seedTotal) || 0);
  const queued = Math.max(0, Number(seedQueued) || 0);
  const done = Math.min(Math.max(total - queued, 0), total);
  const percent = total === 0 ? 0 : Math.round((done / total) * 100);
  return { done, total, percent };
}

// A ToolError is shown by its message alone; never its kind, hint or status.
export function errorText(failure) {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error && failure.message) return failure.message;
  if (
    failure !== null &&
    typeof failure === 'object' &&
    typeof failure.message === 'string' &&
    failure.message !== ''
  ) {
    return failure.message;
  }
  return String(failure);
}
