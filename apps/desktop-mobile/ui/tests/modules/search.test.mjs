import { test } from "node:test";
import assert from "node:assert/strict";
import { searchRequest, dayStart } from "../../dist/js/screens/search.js";

const local = (y, m, d) => Math.floor(new Date(y, m - 1, d).getTime() / 1000);

test("the panel's fields become the request; blank ones are left out", () => {
  const cases = [
    ["words only", { query: "harbour tag:Work" }, { query: "harbour tag:Work" }],
    ["nothing at all", {}, { query: "" }],
    ["a sender, trimmed", { from: "  ada@example.org " }, { query: "", from: "ada@example.org" }],
    ["a blank sender", { from: "   " }, { query: "" }],
    ["dates: the to day is included whole", { dateFrom: "2026-03-01", dateTo: "2026-03-31" },
     { query: "", dateFrom: local(2026, 3, 1), dateTo: local(2026, 4, 1) }],
    ["a date that does not read", { dateFrom: "March", dateTo: "" }, { query: "" }],
    ["with attachments", { attachments: "with" }, { query: "", hasAttachment: true }],
    ["without attachments", { attachments: "without" }, { query: "", hasAttachment: false }],
    ["any attachments", { attachments: "any" }, { query: "" }],
    ["a label by its number", { label: "label:12" }, { query: "", label: 12 }],
    ["a label id of another form", { label: "l1" }, { query: "" }],
    ["a folder as its view name", { folder: "folder:3" }, { query: "", folder: "folder:3" }],
  ];
  for (const [what, fields, want] of cases) assert.deepEqual(searchRequest(fields), want, what);
});

test("a day starts at its local midnight; the day after crosses months and years", () => {
  assert.equal(dayStart("2026-12-31", 1), local(2027, 1, 1));
  assert.equal(dayStart("2026-02-28", 1), local(2026, 3, 1));
  assert.equal(dayStart(""), null);
  assert.equal(dayStart("2026-2-3"), null);
});
