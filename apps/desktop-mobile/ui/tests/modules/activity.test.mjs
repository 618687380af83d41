import { test } from "node:test";
import assert from "node:assert/strict";
import { ACTIVITY_EVENTS, watchActivity } from "../../dist/js/activity.js";

test("every kind of input counts, reported at most once a period and only while open", () => {
  const target = new EventTarget();
  let clock = 0;
  let open = false;
  const reports = [];
  const stop = watchActivity(target, () => reports.push(clock), { open: () => open, every: 10_000, now: () => clock });
  target.dispatchEvent(new Event("keydown"));
  assert.deepEqual(reports, [], "nothing while locked");
  open = true;
  for (const name of ACTIVITY_EVENTS) {
    clock += 10_000;
    target.dispatchEvent(new Event(name));
    target.dispatchEvent(new Event(name));
    clock += 9_999;
    target.dispatchEvent(new Event(name));
    clock -= 9_999;
  }
  assert.deepEqual(reports, ACTIVITY_EVENTS.map((_, i) => (i + 1) * 10_000), "one report per period, each kind");
  stop();
  clock += 60_000;
  target.dispatchEvent(new Event("pointerdown"));
  assert.equal(reports.length, ACTIVITY_EVENTS.length, "stopped");
});
