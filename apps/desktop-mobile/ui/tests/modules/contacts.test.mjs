import { test } from "node:test";
import assert from "node:assert/strict";
import { pastedTarget } from "../../dist/js/screens/contacts.js";

const INVITE = { error: "Invite links open from outside the program: click the link, or open it with your browser." };

test("a pasted ID or contact link becomes the ID to add; an invite link is named, not sent", () => {
  const cases = [
    ["ken@quenvale.test", { userId: "ken@quenvale.test" }],
    ["  ken.ab12-cd34-ef56 \n", { userId: "ken.ab12-cd34-ef56" }],
    ["vantrel://contact/ken.ab12-cd34-ef56", { userId: "ken.ab12-cd34-ef56" }],
    [" vantrel://contact/ken@quenvale.test\n", { userId: "ken@quenvale.test" }],
    // Only the exact prefix is a contact link; anything else goes to the lookup as typed.
    ["VANTREL://contact/ken", { userId: "VANTREL://contact/ken" }],
    ["vantrel://contacts/ken", { userId: "vantrel://contacts/ken" }],
    ["vantrel://contact/", { userId: "" }],
    ["vantrel://invite/AbC", INVITE],
    ["https://quenvale.test/i/abc#k", INVITE],
    ["https://quenvale.test/base/i/abc", INVITE],
    ["", { userId: "" }],
  ];
  for (const [text, want] of cases) assert.deepEqual(pastedTarget(text), want, JSON.stringify(text));
});
