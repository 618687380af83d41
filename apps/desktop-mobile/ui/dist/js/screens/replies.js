// Answering mail from the reading pane: reply, reply all and the two forwards made as drafts by
// the core; "Remind me" and the follow-ups list; the invitation card with its answers; and the
// composer's meeting form, which attaches an invitation to the draft.

import { el, button, field, replace } from "../dom.js";
import { failureMessage } from "../errors.js";
import { formatDateTime, formatAddresses } from "../format.js";
import { heading, shown, toast, noteBeside } from "../ui.js";

export const REPLY_KINDS = [
  { kind: "reply", label: "Reply" },
  { kind: "reply_all", label: "Reply all" },
  { kind: "forward", label: "Forward" },
  { kind: "forward_attachment", label: "Forward as attachment" },
];

// The message a reply, a forward or a reminder is about: the conversation's last message that is
// mail (received, sent or imported), never a draft of one's own in it; null for drafts alone.
export function lastMail(view) {
  for (let i = view.messages.length - 1; i >= 0; i--) {
    if (view.messages[i].origin !== "draft") return view.messages[i];
  }
  return null;
}

// The quote block's texts in the interface's language, with the message's date as shown here.
export function quoteTexts(dateText) {
  return { wrote: "On {date}, {name} wrote:", forwarded: "Forwarded message", from: "From",
    date: "Date", subject: "Subject", to: "To", cc: "Cc", dateText };
}

// What the person is told of a draft the core made: recipients left out, attachments not here.
export function replyNotices(made) {
  const out = [];
  if (made.leftOut > 0) {
    out.push(`${made.leftOut} recipient${made.leftOut === 1 ? " was" : "s were"} left out: not among your contacts.`);
  }
  if (made.attachmentsMissing > 0) {
    out.push(`${made.attachmentsMissing} attachment${made.attachmentsMissing === 1 ? " is" : "s are"} not on this device and ${made.attachmentsMissing === 1 ? "was" : "were"} not added.`);
  }
  return out;
}

// The due times "Remind me" offers, from `nowSecs`: tomorrow, in three days, next week.
export const REMINDERS = [
  { label: "Tomorrow", secs: 86400 },
  { label: "In 3 days", secs: 3 * 86400 },
  { label: "Next week", secs: 7 * 86400 },
];
export function reminderDue(choice, nowSecs = Math.floor(Date.now() / 1000)) {
  return nowSecs + choice.secs;
}

// "Remind me" for one message: a menu of due times; the core's refusal is said beside it.
export function remindMenu(ctx, messageId, onSet = () => {}) {
  const select = el("select", { "aria-label": "Remind me to follow up" },
    el("option", { value: "" }, "Remind me…"),
    REMINDERS.map((r, i) => el("option", { value: String(i) }, r.label)));
  const note = noteBeside(select);
  select.addEventListener("change", async () => {
    const choice = REMINDERS[Number(select.value)];
    if (!choice) return;
    note.clear();
    try {
      await ctx.call("mail_follow_up_set", { messageId, due: reminderDue(choice) }, undefined, { quiet: true });
    } catch (failure) {
      note.say(failureMessage(failure));
      return;
    } finally {
      select.value = "";
    }
    toast(ctx.toasts, `You will be reminded ${choice.label.toLowerCase()}.`);
    onSet();
  });
  return el("span", { class: "remind" }, select, note.box);
}

// The follow-ups: each reminder with its message, when it is due, and "Done" to clear it.
export async function followUps(ctx, host, onOpen) {
  let list;
  try {
    list = await ctx.call("mail_follow_ups");
  } catch {
    return shown();
  }
  const rows = list.map((f) => {
    const note = el("p", { class: "error", role: "alert" });
    return el("li", { class: f.isDue ? "follow-up due" : "follow-up", "data-id": f.messageId },
      button(f.subject || "(no subject)", () => onOpen(f.conversationId), { class: "link" }),
      el("span", { class: "follow-up-to" }, f.to.length ? " To: " + f.to.join(", ") : ""),
      el("span", { class: "follow-up-due" }, (f.isDue ? " Due since " : " Due ") + formatDateTime(f.due)),
      button("Done", async () => {
        try {
          await ctx.call("mail_follow_up_clear", { messageId: f.messageId }, undefined, { quiet: true });
        } catch (failure) {
          note.textContent = failureMessage(failure);
          return;
        }
        followUps(ctx, host, onOpen);
      }, { "aria-label": `Done with ${f.subject || "(no subject)"}` }),
      note);
  });
  replace(host, heading("Follow-ups", 2),
    rows.length ? el("ul", { class: "list follow-ups", "aria-label": "Follow-ups" }, rows)
      : el("p", { class: "hint" }, "No follow-ups."));
}

const ANSWERS = [
  { answer: "accepted", label: "Accept", word: "Accepted" },
  { answer: "tentative", label: "Tentative", word: "Tentative" },
  { answer: "declined", label: "Decline", word: "Declined" },
];

function inviteWhen(invite) {
  const one = (t) => (t ? (t.allDay ? t.local : t.utc != null ? formatDateTime(t.utc) : t.local + (t.tzid ? ` (${t.tzid})` : "")) : "");
  const start = one(invite.start);
  const end = one(invite.end);
  return end && end !== start ? `${start} – ${end}` : start;
}

// An attendee's answer in words, as the organiser reads it: "ben accepted".
const ANSWERED = { accepted: "accepted", tentative: "answered tentatively", declined: "declined",
  delegated: "delegated the invitation", needs_action: "has not answered yet" };
export function attendeeAnswer(party) {
  const who = (party.name || "").trim() || party.address;
  return `${who} ${ANSWERED[party.status] ?? "answered"}`;
}

// The answers the conversation's reply messages carry, by the invitation's uid: what the
// organiser's card of that invitation shows.
export function repliesByUid(messages) {
  const out = {};
  for (const m of messages) {
    if (m.invite?.method !== "reply") continue;
    for (const a of m.invite.attendees || []) (out[m.invite.uid] ??= []).push(attendeeAnswer(a));
  }
  return out;
}

// The invitation a message carries: its event, the answer recorded for it (from `answers`, the
// `mail_invite_answers` record) and, on a received request, the three answers; a refusal is said
// in the card. An answer to one's own invitation (method "reply") says who answered what and
// offers nothing to answer; `replied` lists the answers the conversation holds for the event.
export function inviteCard(ctx, message, answers = {}, onAnswered = () => {}, replied = []) {
  const invite = message.invite;
  if (invite.method === "reply") {
    return el("section", { class: "invite-card invite-reply", "aria-label": "Answer to your invitation" },
      el("h3", invite.summary || "(no title)"),
      el("p", { class: "invite-when" }, inviteWhen(invite)),
      el("p", { class: "invite-answer", role: "status" }, (invite.attendees || []).map(attendeeAnswer).join(", ") || "An answer"));
  }
  const recorded = answers[invite.uid];
  const status = el("p", { class: "invite-answer", role: "status" },
    recorded ? `You answered: ${ANSWERS.find((a) => a.answer === recorded[0])?.word ?? recorded[0]}` : "");
  const note = el("p", { class: "error", role: "alert" });
  const comment = el("textarea", { rows: "2", maxlength: "2000" });
  const received = message.origin === "received";
  const buttons = ANSWERS.map((a) => button(a.label, async (e) => {
    note.textContent = "";
    const all = e.target.closest(".invite-actions").querySelectorAll("button");
    all.forEach((b) => (b.disabled = true));
    try {
      await ctx.call("mail_invite_respond", { messageId: message.id, index: invite.attachmentIndex,
        answer: a.answer, subject: `${a.word}: ${invite.summary}`, comment: comment.value || null },
      undefined, { quiet: true });
    } catch (failure) {
      note.textContent = failureMessage(failure);
      return;
    } finally {
      all.forEach((b) => (b.disabled = false));
    }
    status.textContent = `You answered: ${a.word}`;
    toast(ctx.toasts, "Your answer was sent.");
    onAnswered();
  }, { "aria-label": `${a.label} ${invite.summary}` }));
  return el("section", { class: "invite-card", "aria-label": "Invitation" },
    el("h3", invite.cancelled ? `Cancelled: ${invite.summary}` : invite.summary || "(no title)"),
    el("p", { class: "invite-when" }, inviteWhen(invite)),
    invite.location ? el("p", { class: "invite-where" }, invite.location) : null,
    invite.organizer ? el("p", { class: "invite-organizer" },
      "Organizer: " + formatAddresses([{ userId: invite.organizer.address, displayName: invite.organizer.name ?? "" }])) : null,
    status,
    replied.length ? el("p", { class: "invite-replies", role: "status" }, "Answers: " + replied.join(", ")) : null,
    received && !invite.cancelled ? field("Comment (optional)", comment) : null,
    received && !invite.cancelled ? el("div", { class: "actions invite-actions" }, buttons) : null,
    note);
}

// "YYYY-MM-DDTHH:MM" of a datetime-local control as Unix seconds (the page's time zone).
function localSeconds(value) {
  const ms = new Date(value).getTime();
  return Number.isFinite(ms) ? Math.floor(ms / 1000) : null;
}

// The event the meeting form describes, as the core reads it, or a sentence saying what to fix.
export function meetingInvite({ summary, location, description, allDay, start, end, startDate, endDate }) {
  if (!summary.trim()) return { problem: "Give the meeting a title." };
  if (allDay) {
    if (!startDate || !endDate) return { problem: "Choose the first and the last day." };
    return { invite: { summary, location, description, start: 0, end: 0, allDay: true, startDate, endDate } };
  }
  const from = localSeconds(start);
  const to = localSeconds(end);
  if (from == null || to == null || from < 0) return { problem: "Choose when the meeting starts and ends." };
  return { invite: { summary, location, description, start: from, end: to, allDay: false, startDate: null, endDate: null } };
}

// "Add meeting" in the composer: the event's form; `ensureDraft` answers the draft's id (saving
// it first), `onAttached` takes the attachment view the core answers.
export function meetingForm(ctx, ensureDraft, onAttached) {
  const summary = el("input", { type: "text" });
  const location = el("input", { type: "text" });
  const description = el("textarea", { rows: "3" });
  const allDay = el("input", { type: "checkbox" });
  const start = el("input", { type: "datetime-local" });
  const end = el("input", { type: "datetime-local" });
  const startDate = el("input", { type: "date" });
  const endDate = el("input", { type: "date" });
  const timed = el("div", { class: "meeting-times" }, field("Starts", start), field("Ends", end));
  const days = el("div", { class: "meeting-days", hidden: true }, field("First day", startDate), field("Last day", endDate));
  allDay.addEventListener("change", () => {
    timed.hidden = allDay.checked;
    days.hidden = !allDay.checked;
  });
  const note = el("p", { class: "error", role: "alert", id: "meeting-note" });
  const attach = button("Attach invitation", async () => {
    note.textContent = "";
    const made = meetingInvite({ summary: summary.value, location: location.value, description: description.value,
      allDay: allDay.checked, start: start.value, end: end.value, startDate: startDate.value, endDate: endDate.value });
    if (made.problem) {
      note.textContent = made.problem;
      return;
    }
    attach.disabled = true;
    try {
      const draftId = await ensureDraft();
      const view = await ctx.call("compose_attach_invite", { draftId, invite: made.invite }, undefined, { quiet: true });
      onAttached(view);
      details.open = false;
      toast(ctx.toasts, "The invitation is attached. Its recipients are the message's To and Cc.");
    } catch (failure) {
      note.textContent = failureMessage(failure);
    } finally {
      attach.disabled = false;
    }
  });
  const details = el("details", { class: "meeting" },
    el("summary", "Add meeting"),
    field("Title", summary), field("Place", location), field("Notes", description),
    field("All day", allDay), timed, days, note, el("div", { class: "actions" }, attach));
  return details;
}
