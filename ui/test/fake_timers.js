// A manual clock for timer-driven logic: nothing fires until `advance`.
export function fakeTimers() {
  let now = 0;
  let nextId = 1;
  const pending = new Map();
  const add = (fn, delay, every) => {
    const id = nextId++;
    pending.set(id, { fn, at: now + delay, every });
    return id;
  };
  const clear = (id) => pending.delete(id);
  return {
    setTimeout: (fn, delay) => add(fn, delay, null),
    setInterval: (fn, delay) => add(fn, delay, delay),
    clearTimeout: clear,
    clearInterval: clear,
    get now() {
      return now;
    },
    get count() {
      return pending.size;
    },
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let nextKey = null;
        for (const [id, t] of pending) {
          if (t.at <= end && (nextKey === null || t.at < pending.get(nextKey).at)) nextKey = id;
        }
        if (nextKey === null) break;
        const t = pending.get(nextKey);
        now = t.at;
        if (t.every) t.at += t.every;
        else pending.delete(nextKey);
        t.fn();
      }
      now = end;
    },
  };
}

// A promise with its settle functions, to answer calls in any order.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Lets pending promise callbacks run.
export const settle = () => new Promise((resolve) => setImmediate(resolve));
