import { test } from "node:test";
import assert from "node:assert/strict";
import { attachmentState } from "../../dist/js/screens/mailbox.js";

test("an attachment's label, question and offers follow its handling and risk", () => {
  // [handling, risk, label, asks, open, save]
  const cases = [
    ["clean", "normal", "Checked", false, true, true],
    ["clean", "warn", "Checked (the scan warned)", true, true, true],
    ["pending", "unknown", "Not checked yet", true, true, true],
    ["uninspected", "normal", "Could not be fully checked", true, true, true],
    ["risky", "warn", "May be harmful (the scan warned)", true, true, true],
    ["program", "normal", "Program", true, false, true],
    ["blocked", "blocked", "Blocked", false, false, false],
    ["something_new", "unknown", "Not checked yet", true, true, true],
  ];
  for (const [handling, risk, label, asks, open, save] of cases) {
    const s = attachmentState({ handling, risk });
    assert.deepEqual([s.label, Boolean(s.ask), s.open, s.save], [label, asks, open, save], handling + "/" + risk);
  }
});

test("a program by its name alone says which name made it one", () => {
  const cases = [
    [{ handling: "program", kind: "other", name: "figures.BIN" }, "Program, by its name (.bin)"],
    [{ handling: "program", kind: "executable", name: "setup.exe" }, "Program"],
    [{ handling: "program", kind: "other", name: "noextension" }, "Program"],
    [{ handling: "clean", kind: "other", name: "notes.txt" }, "Checked"],
  ];
  for (const [a, label] of cases) assert.equal(attachmentState({ risk: "normal", ...a }).label, label, a.name);
});
