// What the person does in the page counts as activity for the idle lock: every key, pointer,
// wheel and touch event, seen on the way down (capture), so that no screen's own handler can
// keep it from the lock. The core only needs to hear of it once in a while: at most one
// `session_activity` per `every` milliseconds, and only while the session is open.

export const ACTIVITY_EVENTS = ["keydown", "pointerdown", "pointermove", "wheel", "touchstart"];

// Starts watching `target`; answers the function that stops it.
export function watchActivity(target, report, { open, every = 10_000, now = () => Date.now() }) {
  let last = -Infinity;
  const seen = () => {
    if (!open()) return;
    const t = now();
    if (t - last < every) return;
    last = t;
    report();
  };
  for (const name of ACTIVITY_EVENTS) target.addEventListener(name, seen, { capture: true, passive: true });
  return () => {
    for (const name of ACTIVITY_EVENTS) target.removeEventListener(name, seen, { capture: true });
  };
}
