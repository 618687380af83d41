import { test } from "node:test";
import assert from "node:assert/strict";
import { blankRule, dayToSecs, secsToDay, moved } from "../../dist/js/screens/filters.js";
import { optionalNumber, sendLimitText } from "../../dist/js/screens/safety.js";

test("a new rule has every member the core reads, numbered 0", () => {
  const r = blankRule();
  assert.equal(r.id, 0);
  assert.deepEqual(Object.keys(r), ["id", "name", "enabled", "from", "to", "subject", "body",
    "hasAttachments", "addLabel", "moveTo", "star", "markRead", "stop", "matchAny", "trash", "notify",
    "automated"]);
});

test("dates are whole UTC days, and back", () => {
  assert.equal(dayToSecs("2030-03-17"), 1899936000);
  assert.equal(secsToDay(1899936000), "2030-03-17");
  for (const bad of ["", "2030-3-17", "tomorrow", "2030-02-30x"]) assert.equal(dayToSecs(bad), null, bad);
  assert.equal(secsToDay(null), "");
});

test("a rule moves up and down, and stays at either end", () => {
  assert.deepEqual(moved(["a", "b", "c"], 1, -1), ["b", "a", "c"]);
  assert.deepEqual(moved(["a", "b", "c"], 1, 1), ["a", "c", "b"]);
  assert.deepEqual(moved(["a", "b"], 0, -1), ["a", "b"]);
  assert.deepEqual(moved(["a", "b"], 1, 1), ["a", "b"]);
});

test("the safety numbers and the send-limit line", () => {
  const cases = [["  ", null], [" 20 ", 20], ["1", 1], ["10000", 10000], ["x", undefined], ["abc", undefined],
    ["-5", undefined], ["0", undefined], ["10001", undefined], ["2.5", undefined], ["1e3", undefined]];
  for (const [text, want] of cases) assert.equal(optionalNumber(text), want, JSON.stringify(text));
  assert.equal(optionalNumber("365", 1, 365), 365);
  assert.equal(optionalNumber("366", 1, 365), undefined);
  assert.equal(sendLimitText({ limit: 10, sentLastMinute: 3, pausedUntil: null }),
    "3 of 10 messages sent in the last minute.");
  assert.equal(sendLimitText({ limit: 2, sentLastMinute: 2, pausedUntil: 60 }, (s) => `t${s}`),
    "2 of 2 messages sent in the last minute. Sending waits until t60.");
});

test("the archive status in words", async () => {
  const { archiveStatusLines } = await import("../../dist/js/screens/archive.js");
  assert.deepEqual(archiveStatusLines({ covered: false }), ["Your mail is not copied to an organisation archive."]);
  const s = { covered: true, key_held: false, paused: "key_missing", org_name: null, keep_days: 0,
    unconfirmed: [{ overdue: false }], confirmed: 0, last_confirmed_at: null };
  assert.deepEqual(archiveStatusLines(s), [
    "Your mail is copied to the archive of your organisation.",
    "Sending and receiving wait: this device does not have the archive's key yet.",
    "0 copies confirmed. 1 waiting, 0 of them overdue."]);
});

test("a rule's actions by name, and the targets that are gone", async () => {
  const { describeActions, ruleTargets, findTarget, describeConditions, blankRule } = await import("../../dist/js/screens/filters.js");
  const targets = ruleTargets({ folders: [{ id: "inbox" }, { id: "drafts" }, { id: "archive" },
    { id: "folder:1", name: "Clients", path: "Clients" }, { id: "folder:2", name: "Acme", path: "Clients/Acme" }],
  labels: [{ id: "label:9", name: "Urgent" }] });
  const rule = (over) => ({ ...blankRule(), ...over });
  const cases = [
    [rule({ addLabel: "label:9", moveTo: "folder:2", star: true }), "Then add the label Urgent, move to Clients/Acme, star", []],
    [rule({ moveTo: "archive", stop: true }), "Then move to Archive, stop here (later rules are not tried)", []],
    [rule({ moveTo: "Acme" }), "Then move to Clients/Acme", []],
    [rule({ addLabel: "label:3", moveTo: "folder:7" }), "Then add the label a deleted label, move to a deleted folder",
      ["label", "folder"]],
    [rule({}), "Does nothing", []],
  ];
  for (const [r, text, missing] of cases) assert.deepEqual(describeActions(r, targets), { text, missing }, text);
  assert.equal(findTarget(targets.folders, "drafts"), null);
  assert.equal(describeConditions(rule({ from: "ann", subject: "x", matchAny: true })), 'From contains "ann" or Subject contains "x"');
});
