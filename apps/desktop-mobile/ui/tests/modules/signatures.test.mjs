import { test } from "node:test";
import assert from "node:assert/strict";
import { typedLineBreaks } from "../../dist/js/screens/signatures.js";

test("line breaks typed into a signature show as typed, once", () => {
  const cases = [
    ["Ada Lovelace\nEngineer", "Ada Lovelace<br>\nEngineer"],
    ["Ada\r\nEngineer\r\n\r\n", "Ada<br>\nEngineer"],
    ['Ada\n<img src="cid:new-1" alt="">', 'Ada<br>\n<img src="cid:new-1" alt="">'],
    ["<p>Ada</p>\n<p>Engineer</p>", "<p>Ada</p>\n<p>Engineer</p>"],
    ["Ada<br>\nEngineer", "Ada<br>\nEngineer"],
    ["<div>\nAda\n</div>", "<div>\nAda<br>\n</div>"],
    ["Ada\n\nEngineer", "Ada<br>\n\nEngineer"],
    ["<b>Ada</b>\nEngineer", "<b>Ada</b><br>\nEngineer"],
    ["", ""],
  ];
  for (const [typed, saved] of cases) {
    assert.equal(typedLineBreaks(typed), saved, typed);
    assert.equal(typedLineBreaks(saved), saved, "again: " + typed);
  }
});
