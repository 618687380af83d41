// Writing: recipients with suggestions and the send check, the subject, a plain body sent as
// simple HTML (a picture pasted into it sent in place), attachments sent as raw bodies, autosave, send with the undo delay. In window
// "main" a draft can move to a compose window of its own; in a compose window (`ctx.window`) the
// window is told each new draft id, and it closes once the message is sent or discarded.

import { el, button, field, replace } from "../dom.js";
import { failureMessage, failurePart, partMessage, showFailure } from "../errors.js";
import { formatSize } from "../format.js";
import { heading, shown, toast } from "../ui.js";
import { composeSignature } from "./compose_signature.js";
import { resolutionLines, warningItem } from "./org_addresses.js";
import { meetingForm, lastMail } from "./replies.js";
import { deleteDraft } from "./drafts.js";
import { followDelivery } from "./sent_watch.js";

export const UNDO_SECS = 10;
// A sent row is dated by the core's clock: one dated this much before the page's Send is still it.
const SENT_CLOCK_SLACK_SECS = 5;

// The undo toast goes this long before the due time the core answered, so an Undo pressed at its
// last moment still reaches the core in time.
export const UNDO_MARGIN_MS = 300;

// How long the undo toast may offer Undo: until the core's due time (Unix seconds, the core's
// clock) less the margin; 0 when that time has passed.
export function undoWindowMs(dueAt, nowMs = Date.now()) {
  if (typeof dueAt !== "number" || !Number.isFinite(dueAt)) return 0;
  return Math.max(0, dueAt * 1000 - nowMs - UNDO_MARGIN_MS);
}
export const AUTOSAVE_MS = 2000;

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

// A picture of the draft stands in the typed text as a line of its own naming it.
export function pictureLine(name) {
  return `[picture: ${name}]`;
}
const PICTURE_LINE = /^\[picture: ([^\]\n]+)\]$/;

// The typed text as simple HTML: each paragraph (blank-line separated) a <p>, line breaks <br>,
// every character of the text escaped. A paragraph whose every line starts with ">" is quoted
// text: it becomes a <blockquote> of the lines without their marks. A line that names one of
// `pictures` (the draft's inline pictures) as `pictureLine` writes it becomes that picture.
export function textToHtml(text, pictures = new Set()) {
  const escapeText = (t) => t.replace(/[&<>"']/g, (c) => ESCAPES[c]);
  const line = (l) => {
    const m = PICTURE_LINE.exec(l);
    if (!m || !pictures.has(m[1])) return escapeText(l);
    const name = escapeText(m[1]);
    return `<img src="cid:${name}" alt="${name}">`;
  };
  const escape = (t) => t.split("\n").map(line).join("<br>");
  return text.replace(/\r\n?/g, "\n").split(/\n{2,}/).filter((p) => p.length > 0).map((p) => {
    const lines = p.split("\n");
    if (lines.every((l) => l.startsWith(">"))) {
      return "<blockquote><p>" + escape(lines.map((l) => l.replace(/^> ?/, "")).join("\n")) + "</p></blockquote>";
    }
    return "<p>" + escape(p) + "</p>";
  }).join("");
}

// Quotes a text for a reply: every line marked with "> " (an empty line with ">" alone).
export function quoteText(text) {
  return text.replace(/\r\n?/g, "\n").replace(/\n+$/, "").split("\n").map((l) => (l ? "> " + l : ">")).join("\n");
}

// The text of an element of a parsed draft: its paragraphs (line breaks kept) separated by blank
// lines, a quoted block with its lines marked, other content as its text.
function blockText(node) {
  const parts = [];
  for (const child of node.childNodes) {
    if (child.nodeType === 1 && child.tagName === "BLOCKQUOTE") {
      const inner = blockText(child);
      if (inner) parts.push(quoteText(inner));
    } else if (child.nodeType === 1 && child.tagName === "P") {
      child.querySelectorAll("br").forEach((b) => b.replaceWith("\n"));
      child.querySelectorAll("img").forEach((img) => {
        const src = img.getAttribute("src") || "";
        img.replaceWith(/^cid:/i.test(src) ? pictureLine(src.slice(4)) : "");
      });
      parts.push(child.textContent);
    } else if (child.nodeType === 1 && child.tagName === "BR") {
      parts.push("");
    } else if (child.textContent.trim()) {
      parts.push(child.textContent);
    }
  }
  return parts.join("\n\n");
}

// The simple HTML of a stored draft back as text (parsed inertly, read as text).
export function htmlToText(html) {
  const doc = new DOMParser().parseFromString(html, "text/html");
  return blockText(doc.body);
}

// A reply written here when the core cannot make it (a build without `mail_reply`): to the last
// message's sender, "Re: " before the subject unless it has one, the message quoted below a line
// naming its date and sender. `dateText` and `text` are the shown date and the message's text.
export function localReply(view, { dateText, text }) {
  const last = lastMail(view);
  const subject = (view.subject || "").trim();
  const id = last.from.userId ?? last.from.user_id;
  const name = (last.from.displayName ?? last.from.display_name ?? "").trim() || id;
  return {
    inReplyTo: last.id,
    to: [id],
    subject: /^re:/i.test(subject) ? subject : "Re: " + subject,
    body: "\n\n" + `On ${dateText}, ${name} wrote:` + "\n\n" + quoteText(text),
  };
}

// The "x-compose-attach" header of an upload: its JSON with every character outside printable
// ASCII written as a \u escape, as a header carries only those (a file name may have any).
export function attachHeader(meta) {
  return JSON.stringify(meta).replace(/[^\x20-\x7e]/g,
    (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
}

// A subject the core takes has at most 998 bytes of UTF-8 (a longer one makes the whole message
// "not valid"): said beside the subject before anything is saved or sent.
export const MAX_SUBJECT_BYTES = 998;
export function subjectProblem(text) {
  const bytes = new TextEncoder().encode(text).length;
  return bytes > MAX_SUBJECT_BYTES
    ? `The subject is too long: ${bytes} bytes, at most ${MAX_SUBJECT_BYTES} can be sent.` : "";
}

export function splitRecipients(text) {
  return text.split(/[,;\s]+/).map((s) => s.trim()).filter(Boolean);
}

export function compose(ctx, arg = {}) {
  const draft = { id: arg.draft?.id ?? null, inReplyTo: arg.draft?.inReplyTo ?? null,
    attachments: arg.draft?.attachments ?? [] };
  const to = el("input", { type: "text", autocomplete: "off", spellcheck: "false", list: undefined });
  const suggestions = el("ul", { class: "suggestions", role: "listbox", "aria-label": "Suggestions" });
  const subject = el("input", { type: "text" });
  const body = el("textarea", { rows: "12" });
  const file = el("input", { type: "file" });
  const attached = el("ul", { class: "attachments", "aria-label": "Attached files" });
  const note = el("p", { class: "error", role: "alert", id: "compose-note" });
  // A refusal of the recipients sits beside the To field and goes once the field is changed.
  const toNote = el("p", { class: "error", role: "alert", id: "compose-to-note" });
  const sendButton = el("button", { type: "submit", class: "primary" }, "Send");
  // Send waits while a send or an upload runs (each holds it once).
  let holds = 0;
  const holdSend = (on) => {
    holds += on ? 1 : -1;
    sendButton.disabled = holds > 0;
  };
  const sending = el("p", { class: "hint progress", role: "status" });
  const sayTo = (text) => {
    toNote.textContent = text;
    if (text) to.setAttribute("aria-describedby", toNote.id);
    else to.removeAttribute("aria-describedby");
  };
  // What the organisation addresses among refused recipients resolve to, below the To field: whom
  // each belongs to, or a change held for review with Accept and Refuse.
  const toOrg = el("div", { class: "compose-org", role: "status" });
  to.addEventListener("input", () => {
    sayTo("");
    replace(toOrg);
  });
  const subjectNote = el("p", { class: "error", role: "alert", id: "compose-subject-note" });
  const bodyNote = el("p", { class: "error", role: "alert", id: "compose-body-note" });
  const attachNote = el("p", { class: "error", role: "alert", id: "compose-attach-note" });
  // A note beside its field: the field points at it while it says something.
  const beside = (input, box) => (text) => {
    box.textContent = text;
    if (text) input.setAttribute("aria-describedby", box.id);
    else input.removeAttribute("aria-describedby");
  };
  const sayBody = beside(body, bodyNote);
  const sayAttach = beside(file, attachNote);
  body.addEventListener("input", () => sayBody(""));
  // A refusal the core says is about one part goes beside that part's field; answers whether it
  // found one.
  const placeFailure = (failure) => {
    const say = { subject: beside(subject, subjectNote), html: sayBody, attachment: sayAttach }[failurePart(failure)];
    if (!say) return false;
    say(partMessage(failure));
    return true;
  };
  // Answers whether the subject may go; else says why beside it.
  const subjectOk = () => {
    const problem = subjectProblem(subject.value);
    subjectNote.textContent = problem;
    if (problem) subject.setAttribute("aria-describedby", subjectNote.id);
    else subject.removeAttribute("aria-describedby");
    return !problem;
  };
  subject.addEventListener("input", () => { if (subjectNote.textContent) subjectOk(); });
  for (const f of [to, subject, body]) f.addEventListener("input", () => { note.textContent = ""; });
  const saved = el("p", { class: "hint", role: "status" });

  // A new message, a reply the core or this screen made and a forward start with the default
  // signature; a stored draft keeps its own.
  const fresh = !arg.draft || Boolean(arg.fresh);
  const kind = arg.draft?.forward ? "forward" : arg.draft?.inReplyTo || arg.reply ? "reply" : "new";
  const signature = composeSignature(ctx, { kind, draft: arg.draft, fresh, toText: htmlToText,
    quote: arg.reply ? arg.reply.body : arg.draft ? htmlToText(arg.draft.html || "") : null });

  if (arg.draft) {
    to.value = (arg.draft.to || []).map((r) => r.userId ?? r).join(", ");
    subject.value = arg.draft.subject || "";
    // A reply the core just made opens with room to write above its quote.
    body.value = (arg.fresh ? "\n\n" : "") + signature.text;
  } else if (arg.reply) {
    draft.inReplyTo = arg.reply.inReplyTo;
    to.value = arg.reply.to.join(", ");
    subject.value = arg.reply.subject;
    body.value = arg.reply.body;
  }

  // The draft's inline pictures, by the names the typed text gives them.
  const bodyHtml = (text) => textToHtml(text, new Set(draft.attachments.filter((a) => a.inline).map((a) => a.name)));
  const input = () => ({
    id: draft.id, inReplyTo: draft.inReplyTo, to: splitRecipients(to.value), cc: [], bcc: [],
    subject: subject.value, html: signature.html(body.value, bodyHtml), hideIfForwarded: false, readReceipt: false,
    disappearAfterSecs: null,
  });

  let timer = null;
  let saving = null;
  async function save() {
    clearTimeout(timer);
    if (!subjectOk()) throw new Error("the subject is too long");
    await signature.ready;
    if (saving) await saving.catch(() => {});
    saving = ctx.call("compose_save_draft", { draft: input() }, undefined, { quiet: true });
    try {
      let result;
      try {
        result = await saving;
      } catch (failure) {
        if (!placeFailure(failure)) showFailure(failure);
        throw failure;
      }
      const fresh = result.id !== draft.id;
      draft.id = result.id;
      saved.textContent = "Draft saved.";
      if (fresh && ctx.window) await ctx.call("window_compose_saved", { draftId: result.id }).catch(shown);
      return result;
    } finally {
      saving = null;
    }
  }
  const changed = () => {
    clearTimeout(timer);
    timer = setTimeout(() => save().catch(shown), AUTOSAVE_MS);
  };
  for (const f of [to, subject, body]) f.addEventListener("input", changed);

  let asked = 0;
  to.addEventListener("input", async () => {
    const parts = to.value.split(/[,;]/);
    const query = parts[parts.length - 1].trim();
    const ticket = ++asked;
    if (query.length < 2) return suggestions.replaceChildren();
    let found = [];
    try {
      found = await ctx.call("compose_contacts", { query });
    } catch {
      return shown();
    }
    if (ticket !== asked) return;
    replace(suggestions, found.map((r) => el("li", button(`${r.displayName} <${r.userId}>`, () => {
      parts[parts.length - 1] = " " + r.userId;
      to.value = parts.join(",").replace(/^\s+/, "") + ", ";
      suggestions.replaceChildren();
      to.focus();
    }, { class: "suggestion", role: "option" }))));
  });

  function showAttached() {
    replace(attached, draft.attachments.map((a) => el("li", `${a.name} (${formatSize(a.size)})`)));
  }
  showAttached();
  // While files go to the draft the control and Send wait, and the form says which file goes.
  const attaching = el("p", { class: "hint progress attaching", role: "status" });
  // Each file sent to the draft in turn, with Send held while they go and the form saying which
  // goes: `added(view)` is told each stored one, `refused(file, failure)` each refusal.
  async function upload(files, { inline, saying, added, refused }) {
    holdSend(true);
    try {
      for (const f of files) {
        attaching.textContent = saying(f);
        if (!draft.id) {
          // The upload needs the draft's id; a refused save has said why where it belongs.
          try {
            await save();
          } catch {
            break;
          }
        }
        try {
          const bytes = await f.arrayBuffer();
          const meta = { draftId: draft.id, name: f.name || "picture", mime: f.type || "application/octet-stream", inline };
          const view = await ctx.call("compose_attach", bytes, { "x-compose-attach": attachHeader(meta) },
            { quiet: true });
          draft.attachments.push(view);
          showAttached();
          added(view);
        } catch (failure) {
          refused(f, failure);
        }
      }
    } finally {
      attaching.textContent = "";
      holdSend(false);
    }
  }

  file.addEventListener("change", async () => {
    const files = [...file.files];
    if (files.length === 0) return;
    sayAttach("");
    file.disabled = true;
    try {
      await upload(files, { inline: false, saying: (f) => `Attaching ${f.name}…`, added: () => {},
        // Every refusal of an upload is about its file: said beside the control, naming it.
        refused: (f, failure) => sayAttach(`${f.name}: ${partMessage(failure)}`) });
    } finally {
      file.disabled = false;
      file.value = "";
    }
  });

  // A picture pasted into the text goes to the draft as an inline picture, and its line goes
  // where the text cursor was; what is not a picture is pasted as the text box pastes it.
  body.addEventListener("paste", async (e) => {
    const files = [...(e.clipboardData?.files || [])].filter((f) => f.type.startsWith("image/"));
    if (files.length === 0) return;
    e.preventDefault();
    sayBody("");
    await upload(files, { inline: true, saying: () => "Adding the picture…",
      added: (view) => {
        const at = body.selectionStart ?? body.value.length;
        const before = body.value.slice(0, at);
        const after = body.value.slice(body.selectionEnd ?? at);
        const line = (before && !before.endsWith("\n") ? "\n" : "") + pictureLine(view.name) +
          (after.startsWith("\n") ? "" : "\n");
        body.value = before + line + after;
        body.setSelectionRange(before.length + line.length, before.length + line.length);
        changed();
      },
      refused: (f, failure) => sayBody(`The picture could not be added: ${partMessage(failure)}`) });
  });

  async function send() {
    note.textContent = "";
    sayTo("");
    replace(toOrg);
    const recipients = splitRecipients(to.value);
    if (recipients.length === 0) {
      sayTo("Add at least one recipient.");
      return to.focus();
    }
    clearTimeout(timer);
    if (!subjectOk()) return subject.focus();
    holdSend(true);
    sending.textContent = "Sending the message…";
    let sent;
    try {
      let check;
      try {
        check = await ctx.call("contacts_send_check", { recipients });
      } catch {
        return shown();
      }
      if (!check.ok) {
        const names = [...check.not_contacts, ...check.paused.map((p) => p.user_id), ...check.deleted, ...check.disabled];
        sayTo("These recipients cannot receive mail from you yet: " + names.join(", "));
        await showOrgRecipients(check.not_contacts);
        return to.focus();
      }
      await signature.ready;
      try {
        sent = await ctx.call("compose_send", { draft: input(), request: { undoSecs: UNDO_SECS, sendAt: null } },
          undefined, { quiet: true });
      } catch (failure) {
        if (!placeFailure(failure)) note.textContent = failureMessage(failure);
        return;
      }
    } finally {
      holdSend(false);
      sending.textContent = "";
    }
    if (ctx.window) {
      // The window stays for the undo time, then closes.
      ctx.mount(el("section", { class: "screen compose-sent" }, heading("Message sent"),
        el("p", "It leaves when the time to undo it is over.")));
    } else {
      // A reply goes back to the conversation it answers.
      ctx.go("mail", arg.conversation ? { open: arg.conversation } : undefined);
    }
    // Once the message is due the core files it among the sent mail: the open lists read it then,
    // and the page follows its delivery until a toast can say it arrived (or did not).
    const sentSecs = Math.floor(Date.now() / 1000) - SENT_CLOCK_SLACK_SECS;
    const after = ctx.window ? ctx.close : () => {
      ctx.state.run(["folders", "list", "conversation"]);
      followDelivery(ctx, recipients, sentSecs);
    };
    const left = undoWindowMs(sent.dueAt);
    if (left === 0) return toast(ctx.toasts, "Sent.", { onEnd: after });
    toast(ctx.toasts, "Sending…", { action: "Undo", seconds: left / 1000, onEnd: after,
      onAction: async () => {
        let back;
        try {
          back = await ctx.call("compose_undo_send", { id: sent.id });
        } catch {
          return shown();
        }
        ctx.go("compose", { draft: back });
      } });
  }

  // Each refused recipient that reads as an address is looked up as an organisation address; one
  // that is none (or cannot be looked up now) keeps the plain refusal above.
  async function showOrgRecipients(texts) {
    const found = await Promise.all(texts.filter((t) => t.includes("@")).map((address) =>
      ctx.call("org_resolve_address", { address }, undefined, { quiet: true }).catch(() => null)));
    const items = found.filter(Boolean).map((r) => r.warning
      ? warningItem(ctx, r.warning, (accepted) => {
        replace(toOrg, el("p", accepted ? `The change of ${r.address} was accepted.`
          : `The change of ${r.address} was refused: nothing is sent to it.`));
      })
      : el("li", resolutionLines(r).slice(0, 2).join(" ")));
    replace(toOrg, items.length ? el("ul", { class: "org-warnings", "aria-label": "Organisation addresses" }, items)
      : null);
  }

  // Discard deletes the stored draft. In window "main" its toast offers Undo, which stores the
  // draft again as it was shown and opens it; a compose window closes with it.
  async function discard() {
    clearTimeout(timer);
    if (saving) await saving.catch(() => {});
    const back = () => ctx.go("mail", arg.conversation && !ctx.window ? { open: arg.conversation } : undefined);
    if (!draft.id) return back();
    if (ctx.window) {
      try {
        await ctx.call("compose_delete_draft", { id: draft.id });
      } catch {
        return shown();
      }
      return back();
    }
    const current = { to: splitRecipients(to.value), subject: subject.value, html: signature.html(body.value, bodyHtml) };
    await deleteDraft(ctx, draft.id, { text: "Draft discarded.", current, done: async (id) => {
      if (!id) return back();
      try {
        ctx.go("compose", { draft: await ctx.call("compose_load_draft", { id }), conversation: arg.conversation });
      } catch {
        shown();
      }
    } });
  }

  // The draft, saved, goes on in a window of its own.
  async function detach() {
    try {
      await save();
      await ctx.call("window_compose_open", { draftId: draft.id });
    } catch {
      return shown();
    }
    ctx.go("mail");
  }

  const form = el("form", { class: "compose-form", on: { submit: (e) => { e.preventDefault(); send(); } } },
    field("To", to), toNote, toOrg, suggestions, field("Subject", subject), subjectNote, field("Message", body), bodyNote,
    signature.element,
    field("Attach files", file), attachNote, attaching, attached,
    // The invitation goes to the recipients as saved: the draft is saved first.
    meetingForm(ctx, async () => {
      await save();
      return draft.id;
    }, (view) => {
      draft.attachments.push(view);
      showAttached();
    }),
    note, saved,
    el("div", { class: "actions" },
      sendButton,
      button("Save draft", () => save().catch(shown)),
      ctx.window ? null : button("Open in a window", detach),
      button("Discard", discard)), sending);
  ctx.mount(el("section", { class: "screen compose" }, heading(draft.inReplyTo ? "Reply" : "New message"), form));
  if (draft.inReplyTo && to.value) {
    // A reply has its recipient: the writing starts above the quote.
    body.focus();
    body.setSelectionRange(0, 0);
  } else {
    to.focus();
  }
}

// The saved drafts, each reopened into the compose screen.
export async function drafts(ctx) {
  let list;
  try {
    list = await ctx.call("compose_drafts");
  } catch {
    return shown();
  }
  const open = async (id) => {
    try {
      ctx.go("compose", { draft: await ctx.call("compose_load_draft", { id }) });
    } catch {
      shown();
    }
  };
  ctx.mount(el("section", { class: "screen drafts" }, heading("Drafts"),
    list.length === 0 ? el("p", "No drafts.") :
      el("ul", { class: "list" }, list.map((d) => el("li", { class: "draft-row" },
        button(d.subject || "(no subject)", () => open(d.id)),
        button("Delete", () => deleteDraft(ctx, d.id, { done: () => drafts(ctx) }),
          { class: "row-delete", "aria-label": `Delete draft ${d.subject || "(no subject)"}` }))))));
}
