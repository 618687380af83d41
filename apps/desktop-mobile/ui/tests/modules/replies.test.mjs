import { test } from "node:test";
import assert from "node:assert/strict";
import { quoteTexts, replyNotices, reminderDue, REMINDERS, meetingInvite, REPLY_KINDS }
  from "../../dist/js/screens/replies.js";

test("the four reply kinds are the core's texts and every quote text is given", () => {
  assert.deepEqual(REPLY_KINDS.map((r) => r.kind), ["reply", "reply_all", "forward", "forward_attachment"]);
  const texts = quoteTexts("Monday");
  assert.deepEqual(Object.keys(texts), ["wrote", "forwarded", "from", "date", "subject", "to", "cc", "dateText"]);
  assert.equal(texts.dateText, "Monday");
  assert.match(texts.wrote, /\{date\}.*\{name\}/);
});

test("the notices name what the draft lacks", () => {
  const cases = [
    [{ leftOut: 0, attachmentsMissing: 0 }, []],
    [{ leftOut: 1, attachmentsMissing: 0 }, ["1 recipient was left out: not among your contacts."]],
    [{ leftOut: 2, attachmentsMissing: 1 }, ["2 recipients were left out: not among your contacts.",
      "1 attachment is not on this device and was not added."]],
    [{ leftOut: 0, attachmentsMissing: 3 }, ["3 attachments are not on this device and were not added."]],
  ];
  for (const [made, notices] of cases) assert.deepEqual(replyNotices(made), notices, JSON.stringify(made));
});

test("reminders fall after now and within the core's 366 days", () => {
  for (const r of REMINDERS) {
    const due = reminderDue(r, 1000);
    assert.ok(due > 1000 && due <= 1000 + 31622400, r.label);
  }
});

test("the meeting form's event is the core's NewInvite or a sentence to fix it", () => {
  const base = { summary: "Walk", location: "", description: "", allDay: false, start: "", end: "",
    startDate: "", endDate: "" };
  assert.equal(meetingInvite({ ...base, summary: "  " }).problem, "Give the meeting a title.");
  assert.equal(meetingInvite(base).problem, "Choose when the meeting starts and ends.");
  assert.equal(meetingInvite({ ...base, allDay: true, startDate: "2027-03-01" }).problem,
    "Choose the first and the last day.");
  assert.deepEqual(meetingInvite({ ...base, allDay: true, startDate: "2027-03-01", endDate: "2027-03-02" }).invite,
    { summary: "Walk", location: "", description: "", start: 0, end: 0, allDay: true,
      startDate: "2027-03-01", endDate: "2027-03-02" });
  const timed = meetingInvite({ ...base, start: "2027-01-01T09:00", end: "2027-01-01T10:00" }).invite;
  assert.equal(timed.end - timed.start, 3600);
  assert.equal(timed.allDay, false);
  assert.equal(timed.startDate, null);
});

test("replies and reminders are about the last message that is mail, never a draft", async () => {
  const { lastMail } = await import("../../dist/js/screens/replies.js");
  const m = (id, origin) => ({ id, origin });
  const cases = [
    [[m("a", "received"), m("b", "draft"), m("c", "draft")], "a"],
    [[m("a", "received"), m("b", "sent"), m("c", "draft")], "b"],
    [[m("a", "draft"), m("b", "imported")], "b"],
    [[m("a", "draft")], null],
    [[], null],
  ];
  for (const [messages, want] of cases) assert.equal(lastMail({ messages })?.id ?? null, want, JSON.stringify(messages));
});

test("an answer to one's invitation says who answered what, gathered by the event", async () => {
  const { attendeeAnswer, repliesByUid } = await import("../../dist/js/screens/replies.js");
  const cases = [
    [{ address: "ben@q.test", name: "ben", status: "accepted" }, "ben accepted"],
    [{ address: "ben@q.test", name: null, status: "declined" }, "ben@q.test declined"],
    [{ address: "cy@q.test", name: " ", status: "tentative" }, "cy@q.test answered tentatively"],
    [{ address: "cy@q.test", name: "Cy", status: "x_custom" }, "Cy answered"],
  ];
  for (const [party, want] of cases) assert.equal(attendeeAnswer(party), want);
  const reply = (uid, status) => ({ invite: { method: "reply", uid, attendees: [{ address: "ben@q.test", name: "ben", status }] } });
  assert.deepEqual(repliesByUid([{ invite: { method: "request", uid: "w", attendees: [] } }, reply("w", "accepted"),
    { invite: null }, reply("v", "declined")]), { w: ["ben accepted"], v: ["ben declined"] });
});
