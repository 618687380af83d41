import { test } from "node:test";
import assert from "node:assert/strict";
import { refusedPart } from "../../dist/js/screens/contact_notes.js";

test("a refused note is the nickname's when the nickname breaks its rules, else the notes'", () => {
  assert.equal(refusedPart("n".repeat(64)), "notes");
  assert.equal(refusedPart("n".repeat(65)), "nickname");
  assert.equal(refusedPart("é".repeat(64)), "notes", "characters, not bytes");
  assert.equal(refusedPart("Bob\nby"), "nickname");
});
