import { test } from "node:test";
import assert from "node:assert/strict";
import { publishedText } from "../../dist/js/screens/organisation_policy.js";

test("a publication says what was published, and nothing for version 0", () => {
  assert.equal(publishedText({ version: 3, anchor_version: 7, enrolled: true }),
    "Published policy version 3 with organisation record 7. This device follows it.");
  assert.equal(publishedText({ version: 2, anchor_version: 7, enrolled: false }),
    "Published policy version 2 with organisation record 7. This device follows another organisation.");
  assert.match(publishedText({ version: 0, anchor_version: 5, enrolled: true }), /^Nothing was published/);
});
