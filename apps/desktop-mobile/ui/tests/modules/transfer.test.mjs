import { test } from "node:test";
import assert from "node:assert/strict";
import { importKind, importedText } from "../../dist/js/screens/transfer.js";

const bytes = (text) => new TextEncoder().encode(text);

test("an upload's kind: by its extension in any case, else by a From opening", () => {
  const cases = [
    ["a.eml", "From x", "eml"],
    ["a.MBOX", "Subject: x", "mbox"],
    ["a.mbx", "", "mbox"],
    ["a.txt", "From x", "mbox"],
    ["a.TXT", "Subject: x", "eml"],
    ["noextension", "From ", "mbox"],
    ["short", "From", "eml"],
    [".mbox", "Subject: x", "eml"],
  ];
  for (const [name, head, kind] of cases) assert.equal(importKind(name, bytes(head)), kind, name);
});

test("the counts in words", () => {
  assert.equal(importedText({ imported: 3, duplicates: 0, skipped: 0 }), "3 imported into Archive.");
  assert.equal(importedText({ imported: 0, duplicates: 2, skipped: 1 }), "0 imported, 2 already here, 1 could not be read.");
  assert.equal(importedText({ imported: 5, duplicates: 1, skipped: 0, folders: 2 }),
    "5 imported (2 mailbox files into folders of their name, the rest into Archive), 1 already here.");
  assert.equal(importedText({ imported: 4, duplicates: 0, skipped: 0, folders: 1 }),
    "4 imported (1 mailbox file into a folder of its name, the rest into Archive).");
});
