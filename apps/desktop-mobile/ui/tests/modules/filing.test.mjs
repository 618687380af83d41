import { test } from "node:test";
import assert from "node:assert/strict";
import { moveChoices, snoozeChoices, shortcutOf, SHORTCUTS, conversationFlags } from "../../dist/js/screens/filing.js";
import { restoredInput, restorable } from "../../dist/js/screens/drafts.js";

test("a conversation moves to any folder but drafts, the outbox and its own, user folders by path", () => {
  const folders = [{ id: "inbox" }, { id: "drafts" }, { id: "outbox" }, { id: "archive" }, { id: "trash" },
    { id: "folder:1", name: "Clients", path: "Clients" }, { id: "folder:2", name: "Acme", path: "Clients/Acme" }];
  assert.deepEqual(moveChoices(folders, "inbox"), [{ id: "archive", name: "Archive" }, { id: "trash", name: "Trash" },
    { id: "folder:1", name: "Clients" }, { id: "folder:2", name: "Clients/Acme" }]);
  assert.deepEqual(moveChoices(folders, "folder:2").map((f) => f.id), ["inbox", "archive", "trash", "folder:1"]);
  assert.deepEqual(moveChoices(undefined, "inbox"), []);
});

test("the snooze times lie ahead: this evening or in three hours, tomorrow at eight, next Monday at eight", () => {
  const cases = [
    // A Wednesday morning, a Wednesday evening, a Sunday and a Monday noon.
    [new Date(2027, 0, 6, 9, 30), "This evening", 18, 1, 5],
    [new Date(2027, 0, 6, 20, 0), "In 3 hours", 23, 1, 5],
    [new Date(2027, 0, 3, 10, 0), "This evening", 18, 1, 1],
    [new Date(2027, 0, 4, 12, 0), "This evening", 18, 1, 7],
  ];
  for (const [now, label, eveningHour, tomorrowDays, mondayDays] of cases) {
    const [evening, tomorrow, monday] = snoozeChoices(now.getTime());
    assert.equal(evening.label, label);
    assert.equal(new Date(evening.until * 1000).getHours(), eveningHour, String(now));
    const day = (secs) => Math.round((new Date(secs * 1000).setHours(0, 0, 0, 0) - new Date(now).setHours(0, 0, 0, 0)) / 86400000);
    assert.equal(day(tomorrow.until), tomorrowDays);
    assert.equal(new Date(tomorrow.until * 1000).getHours(), 8);
    assert.equal(day(monday.until), mondayDays, String(now));
    assert.equal(new Date(monday.until * 1000).getDay(), 1);
    for (const s of [evening, tomorrow, monday]) assert.ok(s.until * 1000 > now.getTime());
  }
});

test("a shortcut is a listed key pressed outside a field without Control, Alt or Meta", () => {
  const ev = (key, over = {}) => ({ key, target: { tagName: "BUTTON" }, ...over });
  const cases = [
    [ev("e"), "e"], [ev("Delete"), "#"], [ev("#"), "#"], [ev("?"), "?"], [ev("j"), "j"],
    [ev("e", { ctrlKey: true }), null], [ev("s", { metaKey: true }), null], [ev("x"), null],
    [ev("e", { target: { tagName: "INPUT" } }), null], [ev("r", { target: { tagName: "TEXTAREA" } }), null],
    [ev("v", { target: { tagName: "DIV", isContentEditable: true } }), null],
  ];
  for (const [event, want] of cases) assert.equal(shortcutOf(event), want, JSON.stringify(event));
  // Every key the handler knows is in the help, and nothing else.
  const listed = SHORTCUTS.flatMap((s) => s.key.split(" / "));
  for (const key of ["e", "#", "i", "u", "s", "v", "l", "b", "r", "a", "f", "z", "j", "k", "?"]) {
    assert.ok(listed.includes(key), key);
    assert.equal(shortcutOf(ev(key)), key);
  }
});

test("a conversation is starred, pinned or snoozed when any of its messages is", () => {
  assert.deepEqual(conversationFlags([{ starred: false }, { starred: true, snoozedUntil: null }]),
    { starred: true, pinned: false, snoozed: false });
  assert.deepEqual(conversationFlags([{ pinned: true, snoozedUntil: 5 }]), { starred: false, pinned: true, snoozed: true });
});

test("a deleted draft comes back as a new draft with what was shown", () => {
  const view = { id: "d1", inReplyTo: "m9", to: [{ userId: "grace@q.test", displayName: "Grace" }], cc: [], bcc: [],
    subject: "Re: Plans", html: "<p>old</p>", attachments: [], inline: [], hideIfForwarded: false, readReceipt: true,
    disappearAfterSecs: 3600 };
  assert.deepEqual(restoredInput(view), { id: null, inReplyTo: "m9", to: ["grace@q.test"], cc: [], bcc: [],
    subject: "Re: Plans", html: "<p>old</p>", hideIfForwarded: false, readReceipt: true, disappearAfterSecs: 3600 });
  assert.deepEqual(restoredInput({ ...view, to: ["ben@q.test"], html: "<p>typed</p>" }).to, ["ben@q.test"]);
  assert.equal(restorable(view), true);
  assert.equal(restorable({ ...view, attachments: [{ id: 1 }] }), false);
  assert.equal(restorable({ ...view, inline: [{ cid: "x" }] }), false);
});
