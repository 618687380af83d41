import { test } from "node:test";
import assert from "node:assert/strict";
import { failureMessage, failurePart, partMessage, NOT_AVAILABLE, SOMETHING_WRONG } from "../../dist/js/errors.js";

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

test("a refusal naming its part says which", () => {
  const invalid = { code: "invalid_draft", message: "Part of this message is not valid." };
  const cases = [
    [{ ...invalid, part: "subject" }, "Part of this message is not valid: the subject."],
    [{ ...invalid, part: "html" }, "Part of this message is not valid: the message text."],
    [{ ...invalid, part: "attachment" }, "Part of this message is not valid: the file."],
    // A part this page has no words for, or none: the message as the core wrote it.
    [{ ...invalid, part: "somethingNew" }, "Part of this message is not valid."],
    [invalid, "Part of this message is not valid."],
  ];
  for (const [failure, want] of cases) assert.equal(partMessage(failure), want, failure.part);
  assert.equal(failurePart({ ...invalid, part: "subject" }), "subject");
  assert.equal(failurePart("Command x not found"), null);
});

test("a weak secret's refusal names the method chosen and its rule", async () => {
  const { lockRefusal, lockRules } = await import("../../dist/js/screens/onboarding.js");
  const weak = { code: "weak_secret", message: "Choose a longer PIN or password." };
  assert.equal(lockRefusal(weak, lockRules(false).password), "Choose a longer passphrase: at least 12 characters.");
  assert.equal(lockRefusal(weak, lockRules(true).pin), "Choose a longer PIN: 6 to 12 digits.");
  assert.equal(lockRefusal({ code: "storage_failed", message: "Could not save." }, lockRules(false).password), "Could not save.");
});
