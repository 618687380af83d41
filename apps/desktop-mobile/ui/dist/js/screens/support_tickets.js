// Support tickets: the list (status, severity, new answers, and on the support account the
// deadlines, an overdue one marked) and one ticket with its entries in order, their files to
// save, a reply with files, closing or reopening it, and rating it once it is resolved. The
// support account sets any status instead of rating, and takes the team's own steps: assign,
// an internal note, merge into another ticket, tags. Each control calls its command and shows
// the command's own failure beside it.

import { el, button, field, replace } from "../dom.js";
import { failureMessage } from "../errors.js";
import { formatDateTime } from "../format.js";
import { noteBeside as note } from "../ui.js";

const STATUS = { open: "Open", waiting_on_user: "Waiting for your answer", resolved: "Resolved", closed: "Closed" };
const DESK_STATUS = { open: "Open", waiting_on_user: "Waiting on the user", resolved: "Resolved", closed: "Closed" };
const SEVERITY = { low: "Low", normal: "Normal", high: "High", urgent: "Urgent" };

async function base64Of(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

function filesOf(input) {
  return Promise.all([...input.files].map(async (f) => ({ name: f.name, mime: f.type || "application/octet-stream", data: await base64Of(f) })));
}

// The deadline line of a ticket on the support account.
function deadlines(sla) {
  if (!sla) return null;
  const parts = [];
  if (sla.firstResponseDue != null) parts.push("Answer by " + formatDateTime(sla.firstResponseDue));
  if (sla.resolutionDue != null) parts.push("Resolve by " + formatDateTime(sla.resolutionDue));
  return el("span", { class: "ticket-sla" + (sla.breached ? " breached" : "") },
    (sla.breached ? "Overdue. " : "") + parts.join(", "));
}

// The tickets section of the support page; `desk` is true on the support account.
export function ticketsSection(ctx, desk) {
  const quiet = { quiet: true };
  const list = el("ul", { class: "ticket-list", "aria-label": "Tickets" });
  const listNote = el("p", { class: "error", role: "alert" });
  const detail = el("section", { class: "ticket-detail", "aria-label": "Ticket", hidden: true });
  const statusNames = desk ? DESK_STATUS : STATUS;

  async function showList() {
    replace(listNote);
    let tickets;
    try {
      tickets = await ctx.call("support_tickets", {}, undefined, quiet);
    } catch (failure) {
      replace(list);
      replace(listNote, failureMessage(failure));
      return;
    }
    replace(list, ...tickets.map((t) => el("li", { "data-ticket": t.id },
      button(t.subject, () => openTicket(t.id), { class: "ticket-open" }),
      el("span", { class: "ticket-status" }, " " + (statusNames[t.status] ?? t.status)),
      el("span", { class: "ticket-severity" }, " · " + (SEVERITY[t.severity] ?? t.severity)),
      t.unread ? el("span", { class: "badge", "aria-label": t.unread + " new" }, String(t.unread)) : null,
      desk ? el("span", { class: "ticket-requester" }, " " + (t.requesterName || t.requester)) : null,
      desk && t.assignee ? el("span", { class: "ticket-assignee" }, " · " + t.assignee) : null,
      desk && t.mergedInto ? el("span", { class: "ticket-merged" }, " · merged") : null,
      // The deadlines parted from the requester before them.
      ((due) => due && [" · ", due])(deadlines(t.sla)))));
    if (!tickets.length) list.append(el("li", { class: "empty" }, "No tickets yet."));
  }

  // The ticket read and shown; `done`, when given, says above it what the last action did.
  async function openTicket(id, done = "") {
    let shown;
    try {
      shown = await ctx.call("support_ticket", { id }, undefined, quiet);
    } catch (failure) {
      replace(listNote, failureMessage(failure));
      return;
    }
    showTicket(shown.ticket, done, shown.diagnostics ?? null);
    await showList();
  }

  // One step on the ticket: a refusal beside its button; once done, the ticket is read again so
  // what it now holds is what shows (a rating, once given, is not offered again).
  async function act(id, action, said, controls, done) {
    said.clear();
    controls.forEach((c) => (c.disabled = true));
    try {
      await ctx.call("support_act", { id, action }, undefined, quiet);
    } catch (failure) {
      said.say(failureMessage(failure));
      controls.forEach((c) => (c.disabled = false));
      return false;
    }
    await openTicket(id, done);
    return true;
  }

  function entryView(ticketId, entry) {
    const who = entry.author === "support" ? (desk ? "Support (you)" : "Support") : (desk ? "User" : "You");
    const saves = entry.attachments.map((name, index) => {
      const save = button("Save " + name, async () => {
        saved.clear();
        try {
          await ctx.call("mail_attachment_save", { messageId: entry.messageId, index, acknowledged: false }, undefined, quiet);
        } catch (failure) {
          saved.say(failureMessage(failure));
        }
      }, { class: "ticket-file" });
      const saved = note(save);
      return el("span", save, saved.box);
    });
    let what = entry.text;
    if (entry.kind === "status") what = "Status: " + (statusNames[entry.status] ?? entry.status) + (entry.text ? ". " + entry.text : "");
    if (entry.kind === "rating") what = "Rated " + entry.score + " of 5" + (entry.text ? ": " + entry.text : "");
    if (entry.kind === "assign") what = entry.agent ? "Assigned to " + entry.agent : "Unassigned";
    if (entry.kind === "note") what = "Note: " + entry.text;
    if (entry.kind === "merge") what = "Merged into " + entry.mergedInto;
    if (entry.kind === "tags") what = "Tags changed";
    return el("li", { class: "ticket-entry" + (entry.unread ? " unread" : ""), "data-kind": entry.kind },
      el("p", { class: "ticket-entry-head" }, who + ", " + formatDateTime(entry.at)),
      el("p", { class: "ticket-entry-text" }, what), ...saves);
  }

  // The diagnostics the user agreed to send with the ticket's opening, as they were sent (the
  // support account reads them open; the user can look at what went).
  function diagnosticsPart(diagnostics) {
    if (!diagnostics) return null;
    const lines = [["App version", diagnostics.app_version], ["System", [diagnostics.os, diagnostics.os_version, diagnostics.arch].filter(Boolean).join(" ")],
      ["Language", diagnostics.locale], ["Deployment", diagnostics.deployment]];
    const part = el("details", { class: "ticket-diagnostics" },
      el("summary", desk ? "Diagnostics the user sent" : "Diagnostics you sent"),
      el("dl", ...lines.filter(([, v]) => v).flatMap(([k, v]) => [el("dt", k), el("dd", v)])),
      el("pre", { "aria-label": "Diagnostics sent with the ticket" }, JSON.stringify(diagnostics, null, 2)));
    part.open = desk;
    return part;
  }

  function showTicket(t, done = "", diagnostics = null) {
    detail.hidden = false;
    detail.dataset.ticket = t.id;
    const text = el("textarea", { rows: 4 });
    const files = el("input", { type: "file", multiple: true });
    const send = button("Send reply", async () => {
      await act(t.id, { action: "reply", text: text.value, files: await filesOf(files) }, replyNote, [send], "Reply sent.");
    }, { class: "primary" });
    const replyNote = note(send);

    const controls = [];
    if (desk) {
      const status = el("select", {}, Object.entries(DESK_STATUS).map(([value, label]) => el("option", { value }, label)));
      status.value = t.status;
      const set = button("Set status", () => act(t.id, { action: "status", status: status.value, text: "", files: [] }, statusNote, [set], "Status set."));
      const statusNote = note(set);
      controls.push(field("Status", status), set, statusNote.box);
      // The team's own steps, kept on the support account's devices only.
      const team = (label, control, action) => {
        const go = button(label, () => act(t.id, action(control.value), said, [go], label + ": done."));
        const said = note(go);
        return [control, go, said.box];
      };
      const agent = el("input", { type: "text", maxlength: 64, value: t.assignee });
      const noteText = el("textarea", { rows: 2 });
      const into = el("input", { type: "text", maxlength: 32, autocomplete: "off" });
      const tags = el("input", { type: "text", value: t.tags.join(", ") });
      const [agentBox, ...assign] = team("Assign", agent, (v) => ({ action: "assign", agent: v.trim() }));
      const [noteBox, ...addNote] = team("Add note", noteText, (v) => ({ action: "note", text: v }));
      const [intoBox, ...merge] = team("Merge", into, (v) => ({ action: "merge", into: v.trim().toLowerCase() }));
      const [tagsBox, ...setTags] = team("Set tags", tags, (v) => ({ action: "tags", tags: v.split(",") }));
      controls.push(field("Agent", agentBox), ...assign, field("Internal note", noteBox), ...addNote,
        field("Merge into ticket", intoBox), ...merge, field("Tags", tagsBox), ...setTags);
    } else {
      const settled = t.status === "resolved" || t.status === "closed";
      const toggle = button(t.status === "closed" ? "Reopen ticket" : "Close ticket", () =>
        act(t.id, { action: "status", status: t.status === "closed" ? "open" : "closed", text: "", files: [] }, toggleNote, [toggle],
          t.status === "closed" ? "Ticket reopened." : "Ticket closed."));
      const toggleNote = note(toggle);
      controls.push(toggle, toggleNote.box);
      if (settled && t.rating != null) {
        controls.push(el("p", { class: "ticket-rated" }, `You rated this ticket ${t.rating} of 5.`));
      } else if (settled) {
        const score = el("select", {}, [5, 4, 3, 2, 1].map((n) => el("option", { value: String(n) }, String(n))));
        const comment = el("input", { type: "text", maxlength: 2000 });
        const rate = button("Rate", () => act(t.id, { action: "rate", score: Number(score.value), comment: comment.value }, rateNote, [rate], "Rating sent."));
        const rateNote = note(rate);
        controls.push(field("Rating", score), field("Comment", comment), rate, rateNote.box);
      }
    }
    replace(detail,
      el("h2", t.subject),
      el("p", { class: "hint ticket-done", role: "status" }, done),
      el("p", { class: "ticket-state" }, (statusNames[t.status] ?? t.status) + " · " + (SEVERITY[t.severity] ?? t.severity) +
        (desk ? " · " + (t.requesterName || t.requester) : "")),
      diagnosticsPart(diagnostics),
      el("ol", { class: "ticket-entries", "aria-label": "Entries" }, ...t.entries.map((e) => entryView(t.id, e))),
      field("Reply", text), field("Files", files),
      el("div", { class: "actions" }, send), replyNote.box,
      el("div", { class: "actions ticket-actions" }, ...controls));
  }

  const section = el("section", { class: "support-tickets", "aria-label": "Tickets" },
    el("h2", desk ? "Tickets you serve" : "Your tickets"),
    el("div", { class: "actions" }, button("Refresh", () => showList())), list, listNote, detail);
  return { section, showList };
}
