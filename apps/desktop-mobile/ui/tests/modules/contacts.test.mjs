import { test } from "node:test";
import assert from "node:assert/strict";
import { pastedTarget } from "../../dist/js/screens/contacts.js";

test("a pasted ID is the ID to add; a pasted link goes to the core whole", () => {
  const cases = [
    ["ken@quenvale.test", { userId: "ken@quenvale.test" }],
    ["  ken.ab12-cd34-ef56 \n", { userId: "ken.ab12-cd34-ef56" }],
    ["vantrel://contact/ken.ab12-cd34-ef56", { link: "vantrel://contact/ken.ab12-cd34-ef56" }],
    [" vantrel://contact/ken@quenvale.test\n", { link: "vantrel://contact/ken@quenvale.test" }],
    // Only the program's scheme as it writes it is a link; anything else goes to the lookup as typed.
    ["VANTREL://contact/ken", { userId: "VANTREL://contact/ken" }],
    ["vantrel:contact/ken", { userId: "vantrel:contact/ken" }],
    ["vantrel://invite/AbC", { link: "vantrel://invite/AbC" }],
    ["https://quenvale.test/i/abc#k", { link: "https://quenvale.test/i/abc#k" }],
    ["https://quenvale.test/base/i/abc", { link: "https://quenvale.test/base/i/abc" }],
    ["https://quenvale.test/about", { userId: "https://quenvale.test/about" }],
    ["", { userId: "" }],
  ];
  for (const [text, want] of cases) assert.deepEqual(pastedTarget(text), want, JSON.stringify(text));
});
