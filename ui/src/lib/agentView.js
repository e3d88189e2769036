// What the agent access view shows for a snapshot: the header's status, which
// body, the mode bar, the preflight banner, the approval dialog's parts and
// the panels' summaries. Plain functions of the snapshot (and the clock).

export const capabilityNames = {
  orientation: 'who you are signed in as',
  projects: 'finding and reading projects',
  files: 'browsing and reading project data',
  environments: 'analysis environments',
  templates: 'job templates',
  jobs: 'running and following jobs',
  sessions: 'interactive sessions',
  other: 'some Quarn features',
};

export function capabilityText(capability) {
  return Object.hasOwn(capabilityNames, capability) ? capabilityNames[capability] : String(capability);
}

// `tone` names the dot's and the label's colours.
export function agentStatus(snapshot) {
  if (!snapshot.enabled) return { label: 'Off', tone: 'off' };
  if (snapshot.needs_attention) return { label: 'Needs you', tone: 'attention' };
  if (snapshot.call_in_flight) return { label: 'Working', tone: 'working' };
  const clients = snapshot.clients?.length ?? 0;
  if (clients > 0) return { label: `On · ${clients} ${clients === 1 ? 'client' : 'clients'}`, tone: 'on' };
  return { label: 'On · no clients', tone: 'on' };
}

// loading | enabled | off | consent
export function bodyKind(snapshot) {
  if (snapshot == null) return 'loading';
  if (snapshot.enabled) return 'enabled';
  if (snapshot.ever_enabled) return 'off';
  return 'consent';
}

const TAKES_EFFECT = 'Takes effect on the next call. You can change this while an agent is working.';

export function modeHint(mode) {
  const first =
    mode === 'read_write'
      ? 'Also allows reads that hand out access — download links, share links, laboratory tokens. Each one asks you first. This version cannot change anything in Quarn.'
      : 'Agents can only read. Nothing that hands out access is given, whatever an agent asks for.';
  return `${first}\n\n${TAKES_EFFECT}`;
}

// Null when no banner shows; else `core` (update required) or `degraded`
// with the affected features in words.
export function preflightBanner(snapshot) {
  const report = snapshot?.preflight;
  if (!snapshot?.enabled || report == null || report.inconclusive) return null;
  if (report.core_failed) return { kind: 'core' };
  const degraded = report.degraded ?? [];
  if (degraded.length === 0) return null;
  return { kind: 'degraded', affected: `Affected: ${degraded.map(capabilityText).join(', ')}` };
}

// Whole seconds left before a waiting call lapses, never below 0.
export function secondsLeft(expiresAtMs, nowMs) {
  return Math.max(0, Math.ceil((expiresAtMs - nowMs) / 1000));
}

export function countdownText(expiresAtMs, nowMs) {
  const left = secondsLeft(expiresAtMs, nowMs);
  return left > 0 ? `Refuses itself in ${left}s` : 'Refusing…';
}

export const LAB_WIDE_TOOL = 'quarn_set_active_project';

export function pendingBadge(pending) {
  return {
    text: pending.class === 'always_confirm' ? 'EVERY TIME' : 'CHANGE',
    tone: pending.tool === LAB_WIDE_TOOL ? 'orange' : 'gray',
  };
}

export function argsText(args) {
  return args == null ? null : JSON.stringify(args, null, 2);
}

export function countText(count, noun) {
  return `${count} ${count === 1 ? noun : `${noun}s`}`;
}

export function signedIn(snapshot) {
  return snapshot.identity?.user_email != null;
}

export const SIGNED_OUT = 'nobody — signed out';

export function identityDone(snapshot) {
  return signedIn(snapshot) || snapshot.identity?.lab_key_hint != null;
}

export function connectionSummary(snapshot) {
  const clients = snapshot.clients ?? [];
  if (clients.length > 0) return clients.map((client) => client.name).join(', ');
  return snapshot.address ?? 'not listening';
}

// The dot of a recent call; null leaves it without colour.
export function decisionTone(decision) {
  switch (decision) {
    case 'approved':
      return 'success';
    case 'auto_approved':
      return 'brand';
    case 'denied':
    case 'timed_out':
    case 'refused':
      return 'muted';
    default:
      return null;
  }
}

// A local time of day, hour and minute with two digits each, or '' when
// `value` (milliseconds or a date text) is not a date.
export function timeOfDay(value, locale = undefined, timeZone = undefined) {
  if (value == null || value === '') return '';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return '';
  return date.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit', timeZone });
}

export function expiredTitle(userExpiresMs, locale, timeZone) {
  const at = userExpiresMs == null ? '' : timeOfDay(userExpiresMs, locale, timeZone);
  return at === '' ? 'Your Quarn sign-in has expired' : `Your Quarn sign-in expired at ${at}`;
}
