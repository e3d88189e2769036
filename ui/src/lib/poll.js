// A poll that calls a command at once and then on every interval, without
// waiting for earlier calls to answer. Answers can therefore arrive late and
// out of order; two rules keep a stale answer from overwriting a fresh one:
//  - every (re)start bumps an epoch, and answers to calls sent in an earlier
//    epoch are dropped (a restart means "what was asked before no longer
//    reflects what we know", e.g. files were just queued);
//  - every call carries a sequence number, and an answer older than one
//    already applied is dropped.
// Failures follow the same rules, so an old failure never hides a newer
// answer either. With `inArrivalOrder`, the second rule is off and every
// answer of the current epoch is applied as it arrives (the agent view's
// rule).

export function createPoller({
  call,
  onAnswer,
  onFailure = () => {},
  intervalMs = 1000,
  timers = globalThis,
  inArrivalOrder = false,
}) {
  let epoch = 0;
  let sequence = 0;
  let applied = 0;
  let handle = null;

  function tick() {
    const sentEpoch = epoch;
    const sentSequence = ++sequence;
    const current = () => sentEpoch === epoch && (inArrivalOrder || sentSequence > applied);
    let pending;
    try {
      pending = Promise.resolve(call());
    } catch (failure) {
      pending = Promise.reject(failure);
    }
    pending.then(
      (answer) => {
        if (!current()) return;
        applied = sentSequence;
        onAnswer(answer);
      },
      (failure) => {
        if (!current()) return;
        applied = sentSequence;
        onFailure(failure);
      },
    );
  }

  function cancelTimer() {
    if (handle !== null) {
      timers.clearInterval(handle);
      handle = null;
    }
  }

  return {
    // One call at once, then one every interval. Calling it again restarts.
    start() {
      cancelTimer();
      epoch += 1;
      tick();
      handle = timers.setInterval(tick, intervalMs);
    },
    // Stops the timer and drops every answer still on its way.
    stop() {
      cancelTimer();
      epoch += 1;
    },
    get running() {
      return handle !== null;
    },
  };
}
