import { test } from "node:test";
import assert from "node:assert/strict";
import { sentRow, settledText } from "../../dist/js/screens/sent_watch.js";
import { personName, setNicknames } from "../../dist/js/format.js";

const ben = "ben.k7m2-x9pq-r4td";
const row = (latest, ids, delivery, subject = "Report") =>
  ({ id: "r" + latest, subject, participants: ids.map(() => ""), participantIds: ids, latest, delivery });
const counts = (pending, delivered, read, failed) => ({ pending, delivered, read, failed });

test("the sent row is the newest own row naming every recipient, dated from the send on", () => {
  const items = [row(900, [ben], counts(1, 0, 0, 0)), row(1000, ["ann.abcd-efgh-jkmn", ben], counts(0, 2, 0, 0)),
    { ...row(1100, [ben], null) }];
  assert.equal(sentRow(items, [ben], 950)?.id, "r1000");
  assert.equal(sentRow(items, [ben], 800)?.id, "r900");
  assert.equal(sentRow(items, [ben], 1050), null, "a received row (no delivery) is not it");
  assert.equal(sentRow(items, ["cy.abcd-efgh-jkmn"], 0), null);
});

test("the toast is said once the state settles", () => {
  const cases = [
    [counts(1, 0, 0, 0), null],
    [counts(0, 1, 0, 0), "Delivered: “Report” to ben (k7m2)."],
    [counts(0, 0, 1, 0), "Delivered and read: “Report” to ben (k7m2)."],
    [counts(0, 0, 0, 1), "Could not be delivered: “Report” to ben (k7m2)."],
  ];
  for (const [delivery, want] of cases) assert.equal(settledText(row(1, [ben], delivery)), want, JSON.stringify(delivery));
  assert.equal(settledText(row(1, [ben], counts(0, 1, 0, 0), "")), "Delivered: “(no subject)” to ben (k7m2).");
});

test("a nickname names its contact before any name, until it is taken away", () => {
  assert.equal(personName(ben, "Ben Kay"), "Ben Kay");
  setNicknames([{ userId: ben, nickname: "  Benny " }, { userId: "ann.abcd-efgh-jkmn", nickname: "" }]);
  assert.equal(personName(ben, "Ben Kay"), "Benny");
  assert.equal(personName("ann.abcd-efgh-jkmn", ""), "ann (abcd)");
  assert.equal(settledText(row(1, [ben], counts(0, 1, 0, 0))), "Delivered: “Report” to Benny.");
  setNicknames([]);
  assert.equal(personName(ben, ""), "ben (k7m2)");
});
