import { test } from "node:test";
import assert from "node:assert/strict";
import { refusedPart, vcardText } from "../../dist/js/screens/contact_notes.js";

test("a refused note is the nickname's when the nickname breaks its rules, else the notes'", () => {
  assert.equal(refusedPart("n".repeat(64)), "notes");
  assert.equal(refusedPart("n".repeat(65)), "nickname");
  assert.equal(refusedPart("é".repeat(64)), "notes", "characters, not bytes");
  assert.equal(refusedPart("Bob\nby"), "nickname");
});

test("a vCard import's counts in words", () => {
  assert.equal(vcardText({ cards: 1, updated: 0, notContacts: 0 }), "1 card read, 0 contacts updated.");
  assert.equal(vcardText({ cards: 3, updated: 1, notContacts: 2 }), "3 cards read, 1 contact updated, 2 not among your contacts.");
});

test("a refusal beside the nickname or the notes says the limit the text is over", async () => {
  const { refusalText } = await import("../../dist/js/screens/contact_notes.js");
  const cases = [
    ["nickname", "n".repeat(65), "No. A nickname has at most 64 characters; this one has 65."],
    ["nickname", "Bob\nby", "No. A nickname is one line."],
    ["notes", "x".repeat(70000), "No. Notes hold at most 4000 characters; these have 70000."],
    ["notes", "é".repeat(4000), "No."],
  ];
  for (const [part, text, want] of cases) assert.equal(refusalText(part, text, "No."), want, part);
});
