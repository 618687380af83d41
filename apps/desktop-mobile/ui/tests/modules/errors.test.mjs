import { test } from "node:test";
import assert from "node:assert/strict";
import { failureMessage, NOT_AVAILABLE, SOMETHING_WRONG } from "../../dist/js/errors.js";

test("what a failure shows", () => {
  const logged = [];
  const log = { error: (...a) => logged.push(a.join(" ")) };
  const cases = [
    [{ code: "unlock_failed", message: "Could not unlock. Check your passphrase." }, "Could not unlock. Check your passphrase."],
    ["Command contacts_overview not found", NOT_AVAILABLE],
    ["invalid args `handle` for command `onboarding_begin`: invalid type: integer, expected a string", SOMETHING_WRONG],
    ["The network is down.", "The network is down."],
    [undefined, SOMETHING_WRONG],
  ];
  for (const [failure, want] of cases) assert.equal(failureMessage(failure, log), want, String(failure));
  assert.equal(logged.length, 2);
  assert.match(logged[0], /invalid args/);
});
