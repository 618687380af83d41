import { test } from "node:test";
import assert from "node:assert/strict";
import { parentChoices, deletedText } from "../../dist/js/screens/folder_tools.js";

const tree = [
  { id: "folder:1", name: "Clients" },
  { id: "folder:2", name: "Acme", parent: "folder:1" },
  { id: "folder:3", name: "Site", parent: "folder:2" },
  { id: "folder:4", name: "Beta", parent: "folder:1", path: "Clients/Beta" },
];

test("a parent is chosen by its path; a node and its subtree are never offered under it", () => {
  assert.deepEqual(parentChoices(tree), [["", "Top level"], ["folder:1", "Clients"], ["folder:2", "Clients/Acme"],
    ["folder:3", "Clients/Acme/Site"], ["folder:4", "Clients/Beta"]]);
  assert.deepEqual(parentChoices(tree, "folder:2").map(([id]) => id), ["", "folder:1", "folder:4"]);
  assert.deepEqual(parentChoices(tree, "folder:1").map(([id]) => id), [""]);
});

test("a damaged tree (a parent cycle) is walked no further than its size", () => {
  const cycle = [{ id: "folder:1", name: "A", parent: "folder:2" }, { id: "folder:2", name: "B", parent: "folder:1" }];
  assert.equal(parentChoices(cycle).length, 3);
  assert.deepEqual(parentChoices(cycle, "folder:1").map(([id]) => id), [""]);
});

test("what a deletion answered, in words", () => {
  const cases = [
    [{ deleted: 0, held: 0 }, "0 messages deleted."],
    [{ deleted: 1, held: 0 }, "1 message deleted."],
    [{ deleted: 2, held: 1 }, "2 messages deleted, 1 kept because it is on hold."],
    [{ deleted: 0, held: 3 }, "0 messages deleted, 3 kept because they are on hold."],
  ];
  for (const [result, text] of cases) assert.equal(deletedText(result), text);
});

test("a top-level folder name that is one of the mailbox's own is refused; a slash nests", async () => {
  const { folderNameCheck } = await import("../../dist/js/screens/folder_tools.js");
  const cases = [
    ["Inbox", true, ["Inbox"], true], ["  trash ", true, ["trash"], true], ["SPAM/x", true, ["SPAM", "x"], true],
    ["Inbox", false, ["Inbox"], false], ["Clients/Acme", true, ["Clients", "Acme"], false],
    ["Inboxes", true, ["Inboxes"], false], ["a//b/", true, ["a", "b"], false],
  ];
  for (const [text, atTop, parts, refused] of cases) {
    const r = folderNameCheck(text, atTop);
    assert.deepEqual(r.parts, parts, text);
    assert.equal(Boolean(r.problem), refused, text);
  }
});
