import { test } from "node:test";
import assert from "node:assert/strict";
import { resolutionLines } from "../../dist/js/screens/org_addresses.js";

test("what a resolution says", () => {
  const base = { address: "ann@acme.example", user_id: "ann.1111-2222-3333", outcome: "first_use",
    hosting: "hosted", dnssec: "secure", warning: null, contact: false, display_name: null };
  const cases = [
    [base, ["ann@acme.example belongs to ann.1111-2222-3333.", "This person is not one of your contacts.",
      "Seen for the first time: it is remembered from now on.", "Served by this service.",
      "The domain's record is signed (DNSSEC)."]],
    [{ ...base, contact: true, display_name: "Ann", outcome: "rebind_pending", hosting: "federated", dnssec: "insecure" },
      ["ann@acme.example belongs to Ann (ann.1111-2222-3333).", "This person is one of your contacts.",
        "Changed since it was last seen.", "Served by the organisation's own server.",
        "The domain's record is not signed (no DNSSEC)."]],
    // A contact without a name shows the ID; an unknown value is shown as it came.
    [{ ...base, contact: true, outcome: "unchanged", dnssec: "unchecked", hosting: "elsewhere" },
      ["ann@acme.example belongs to ann.1111-2222-3333.", "This person is one of your contacts.",
        "Unchanged since it was last seen.", "elsewhere", "The domain's record was not checked for a signature."]],
  ];
  for (const [resolution, lines] of cases) assert.deepEqual(resolutionLines(resolution), lines);
});
