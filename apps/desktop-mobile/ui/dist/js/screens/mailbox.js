// The mailbox: the folder pane, the list of a folder (pages of 50) and the open conversation.
// Mail bodies are the core's sanitised HTML, shown only in a sandboxed frame of a blob: address
// (no scripts, no same-origin); every other text from a message is set as text.

import { el, button, replace } from "../dom.js";
import { timeFormatter, formatSize, formatAddress, formatAddresses, formatDateTime, folderName, deliveryWord,
  deliveryText, formatTime, personName } from "../format.js";
import { heading, shown, toast, confirmDialog } from "../ui.js";
import { failureMessage, showFailure, NOT_AVAILABLE } from "../errors.js";
import { htmlToText, localReply } from "./compose.js";
import { savedSearches, searchPanel } from "./search.js";
import { folderTools, emptyTrash, deleteForever, deliveryTools, remoteDeleteButton } from "./folder_tools.js";
import { noted } from "./backup.js";
import { conversationExports, exportAll, folderExport, importPicker } from "./transfer.js";
import { REPLY_KINDS, quoteTexts, replyNotices, remindMenu, followUps, inviteCard, lastMail, repliesByUid }
  from "./replies.js";
import { filingControls, conversationFlags, actionDone, undoAction, shortcutOf, shortcutsDialog } from "./filing.js";
import { deleteDraft } from "./drafts.js";

export const PAGE = 50;

// One row of the list. Exported for the rendering figure. A row with delivery counts is one's own
// mail: it names the people it went to. With `onSelect(id, on)` the row has a box that selects it
// for the actions on several rows.
export function listRow(item, onOpen, formatTime = timeFormatter(), onSelect = null) {
  const unread = item.unread > 0;
  const subject = item.subject || "(no subject)";
  const ids = item.participantIds || [];
  const who = item.participants.map((p, i) => personName(ids[i] ?? "", p)).join(", ");
  const delivery = deliveryText(item.delivery);
  return el("li", { class: unread ? "row unread" : "row" },
    onSelect ? el("input", { type: "checkbox", class: "row-select", "aria-label": "Select " + subject,
                             on: { change: (e) => onSelect(item.id, e.target.checked) } }) : null,
    el("button", { type: "button", class: "row-open", "data-id": item.id, on: { click: () => onOpen(item) } },
      el("span", { class: "row-who", title: ids.join(", ") || who }, item.delivery ? "To: " + who : who),
      el("span", { class: "row-subject", title: subject }, subject),
      el("span", { class: "row-preview" }, item.preview),
      el("span", { class: "row-time" }, formatTime(item.latest)),
      delivery ? el("span", { class: "row-delivery" }, delivery) : null,
      item.hasAttachments ? el("span", { class: "row-clip" }, "Attachment") : null));
}

export function renderRows(list, items, onOpen, onSelect = null) {
  const frag = document.createDocumentFragment();
  const formatTime = timeFormatter();
  for (const item of items) frag.append(listRow(item, onOpen, formatTime, onSelect));
  list.append(frag);
}

// What the reading screen says of an attachment, from the view's `handling` (the scan record's
// outcome, "pending" while the file has no scan record) and `risk`: its label, the sentence the
// acknowledgement asks with (none for a checked clean file), and whether it may be opened or
// saved at all (a program is never opened from a message; a blocked file is never released).
const HANDLING = {
  clean: { label: "Checked", ask: null, open: true, save: true },
  uninspected: { label: "Could not be fully checked", ask: "could not be fully checked for harmful content.",
                 open: true, save: true },
  risky: { label: "May be harmful", ask: "may be harmful.", open: true, save: true },
  program: { label: "Program", ask: "is a program or script: it can change your computer.", open: false, save: true },
  blocked: { label: "Blocked", ask: null, open: false, save: false },
  pending: { label: "Not checked yet", ask: "has not been checked for harmful content yet.", open: true, save: true },
};
export function attachmentState(a) {
  const known = HANDLING[a.handling] ?? HANDLING.pending;
  const warned = a.risk === "warn" && a.handling !== "blocked" ? " (the scan warned)" : "";
  // The scan's own warning asks even where the file's kind alone would not.
  const ask = known.ask ?? (a.risk === "warn" ? "was marked by the scan." : null);
  // A program by its name alone (its content of no known type) says so: the name is the rule.
  const dot = (a.name || "").lastIndexOf(".");
  const byName = a.handling === "program" && a.kind === "other" && dot > 0
    ? `, by its name (.${a.name.slice(dot + 1).toLowerCase()})` : "";
  return { label: known.label + byName + warned, ask, open: known.open, save: known.save };
}

// The sanitised body in a frame that runs nothing and shares no origin with the page.
export function bodyFrame(html) {
  const doc = "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" " +
    "content=\"default-src 'none'; img-src data: blob:; style-src 'unsafe-inline'\">" + html;
  const url = URL.createObjectURL(new Blob([doc], { type: "text/html" }));
  const frame = el("iframe", { class: "body-frame", sandbox: "", src: url, title: "Message body",
                               referrerpolicy: "no-referrer" });
  frame.addEventListener("load", () => URL.revokeObjectURL(url), { once: true });
  return frame;
}

export function mailbox(ctx, folder = "inbox", { openId = null } = {}) {
  const mail = ctx.state.mail;
  mail.folder = folder;
  const folderPane = el("nav", { class: "folders", "aria-label": "Folders" });
  const list = el("ul", { class: "list", "aria-label": "Conversations" });
  const more = button("Load more", () => loadMore(), { class: "load-more", hidden: true });
  const count = el("p", { class: "hint list-count", role: "status" });
  const sort = el("select", { "aria-label": "Sort", class: "sort" },
    el("option", { value: "newest" }, "Newest first"), el("option", { value: "oldest" }, "Oldest first"),
    el("option", { value: "unread_first" }, "Unread first"));
  sort.value = mail.sort;
  sort.addEventListener("change", () => {
    mail.sort = sort.value;
    loadFirst();
  });
  const reading = el("section", { class: "reading", "aria-label": "Conversation" });
  const title = heading(folderName({ id: folder }), 2);
  let folderView = null;
  const saved = savedSearches(ctx, (request) => search.runSaved(request));
  const search = searchPanel(ctx, { onOpen: (id) => open(id), folders: () => folderView, onSaved: () => saved.refresh() });
  // What the last deletion of the trash or of a conversation answered.
  const deletion = el("p", { class: "hint deletion-status", role: "status" });
  // The rows selected for an action on several at once, and the bar of those actions.
  const selected = new Set();
  const bulk = el("div", { class: "bulk", "aria-label": "Selected conversations", role: "region", hidden: true });
  // The undo token of the last action, for the "z" key.
  let lastUndo = null;
  let drawn = 0;
  const listPane = el("section", { class: "list-pane", "aria-label": "Mail list" },
    search.element,
    el("div", { class: "list-head" }, title, folder === "drafts" ? null : sort,
      folder === "trash" ? button("Empty trash", () => emptyTrash(ctx, deletion, refreshAll)) : null,
      button("Keyboard shortcuts", () => shortcutsDialog(ctx.overlay), { class: "shortcuts-open" })),
    deletion, bulk, count, list, more);
  // Made once: the pane is drawn again after an import, the picker and its summary stay.
  const importer = importPicker(ctx, () => refreshAll());
  const openFolder = (id) => ctx.go(/^[a-z]+$/.test(id) ? "mail/" + id : "mail", { folder: id });

  const request = (offset) => mail.sort === "newest"
    ? ctx.call("mail_list", { folder: mail.folder, offset, limit: PAGE })
    : ctx.call("mail_list_with", { folder: mail.folder, offset, limit: PAGE,
                                   options: { sort: mail.sort, threaded: true } });

  function showPage(listing, more_) {
    const before = more_ ? ctx.state.mail.items.length : 0;
    const state = ctx.state.takeListing(listing, { more: more_ });
    if (!more_) {
      list.replaceChildren();
      selected.clear();
      showBulk();
    }
    renderRows(list, state.items.slice(before), open, select);
    more.hidden = !state.cursor;
    count.textContent = state.items.length === 0 ? "Nothing here." : `${state.items.length} of ${state.total}`;
  }
  // The drafts folder lists what the Drafts screen lists: each draft opens in the compose screen.
  async function loadDrafts() {
    let found;
    try {
      found = await ctx.call("compose_drafts");
    } catch {
      return shown();
    }
    const formatTime_ = timeFormatter();
    replace(list, found.map((d) => {
      const subject = d.subject || "(no subject)";
      const to = d.to.map((t) => personName(t)).join(", ");
      return el("li", { class: "row draft" },
        el("button", { type: "button", class: "row-open", "data-id": d.id, on: { click: () => editDraft(d.id) } },
          el("span", { class: "row-who", title: to }, to ? "To: " + to : "No recipients yet"),
          el("span", { class: "row-subject", title: subject }, subject),
          el("span", { class: "row-time" }, formatTime_(d.savedAt))),
        button("Delete", () => deleteDraft(ctx, d.id, { done: () => refreshAll() }),
          { class: "row-delete", "aria-label": `Delete draft ${subject}` }));
    }));
    more.hidden = true;
    count.textContent = found.length === 0 ? "No drafts." : `${found.length} of ${found.length}`;
  }
  async function editDraft(id) {
    let draft;
    try {
      draft = await ctx.call("compose_load_draft", { id });
    } catch {
      return shown();
    }
    ctx.go("compose", { draft });
  }
  async function loadFirst() {
    if (folder === "drafts") return loadDrafts();
    try {
      showPage(await request(0), false);
    } catch {
      shown();
    }
  }
  async function loadMore() {
    if (!ctx.state.mail.cursor) return;
    try {
      showPage(await request(ctx.state.mail.items.length), true);
    } catch {
      shown();
    }
  }
  async function loadFolders() {
    let view;
    try {
      view = await ctx.call("mail_folders");
    } catch {
      return shown();
    }
    folderView = view;
    const entry = (f) => el("li", { "data-depth": String(Math.min(f.depth || 0, 6)) },
      button(folderName(f), () => openFolder(f.id),
        { class: f.id === mail.folder ? "folder current" : "folder", "data-folder": f.id,
          "aria-current": f.id === mail.folder ? "page" : false }),
      f.unread > 0 ? el("span", { class: "badge", "aria-label": `${f.unread} unread` }, String(f.unread)) : null);
    const current = [...view.folders, ...view.labels, ...view.views].find((f) => f.id === mail.folder);
    if (current) title.textContent = folderName(current);
    replace(folderPane,
      button("Write", () => ctx.go("compose"), { class: "primary write" }),
      el("ul", { class: "folder-list" }, view.folders.map(entry)),
      view.labels.length ? el("h3", "Labels") : null, el("ul", { class: "folder-list" }, view.labels.map(entry)),
      view.views.length ? el("h3", "Views") : null, el("ul", { class: "folder-list" }, view.views.map(entry)),
      folderTools(ctx, view, mail.folder, { changed: loadFolders, go: openFolder }),
      // A folder (not a label or a view) can be exported; drafts are not mail yet.
      view.folders.some((f) => f.id === mail.folder) && mail.folder !== "drafts"
        ? folderExport(ctx, mail.folder, title.textContent) : null,
      button("Follow-ups", () => {
        ctx.state.mail.open = null;
        followUps(ctx, reading, (conversation) => open(conversation, { markRead: false }));
      }, { class: "follow-ups-open" }),
      importer, exportAll(ctx, view.folders, folderName),
      saved.element);
  }

  // An action the core took: the lists read again (and the open conversation, which may have
  // left this folder), the toast with its Undo.
  const afterAction = () => {
    refreshAll();
    if (ctx.state.mail.open) open(ctx.state.mail.open, { markRead: false, quietGone: true });
  };
  const done = (token, text) => actionDone(ctx, token, text, afterAction, (t) => (lastUndo = t));

  function select(id, on) {
    if (on) selected.add(id);
    else selected.delete(id);
    showBulk();
  }
  function showBulk() {
    bulk.hidden = selected.size === 0;
    if (bulk.hidden) return bulk.replaceChildren();
    const controls = filingControls(ctx, { conversations: [...selected] }, { folder: mail.folder, folders: folderView,
      onDone: (token, text) => done(token, `${selected.size} conversation${selected.size === 1 ? "" : "s"}: ${text}`) });
    replace(bulk, el("p", { class: "bulk-count" }, `${selected.size} selected`),
      button("Clear selection", () => {
        selected.clear();
        list.querySelectorAll(".row-select").forEach((c) => (c.checked = false));
        showBulk();
      }), controls.element);
  }

  // The conversation's received messages reported as spam, or as not spam: the spam filter
  // learns from them and they move to Spam, or back to the inbox.
  async function report(view, cmd, done) {
    const ids = view.messages.filter((m) => m.origin === "received").map((m) => m.id).slice(0, 200);
    try {
      await ctx.call(cmd, { ids });
    } catch {
      return shown();
    }
    replace(reading);
    refreshAll();
    toast(ctx.toasts, done);
  }

  async function open(item, { markRead = true, quietGone = false } = {}) {
    const id = typeof item === "string" ? item : item.id;
    let view;
    try {
      view = await ctx.call("mail_conversation", { id }, undefined, { quiet: quietGone });
    } catch (failure) {
      // A conversation an action emptied (all its messages deleted) is no longer shown.
      if (quietGone) {
        ctx.state.mail.open = null;
        reading.replaceChildren();
        return;
      }
      return showFailure(failure);
    }
    ctx.state.mail.open = id;
    if (markRead) ctx.call("mail_open_conversation", { id }).then(() => shownRead(id), shown);
    // The answers already given, for the invitations the conversation carries.
    let answers = {};
    if (view.messages.some((m) => m.invite)) {
      try {
        ({ answers } = await ctx.call("mail_invite_answers", {}, undefined, { quiet: true }));
      } catch {
        answers = {};
      }
    }
    showConversation(view, answers);
  }

  // A conversation marked read: its row is no longer bold, and the counts are read again.
  function shownRead(id) {
    const item = ctx.state.mail.items.find((i) => i.id === id);
    if (item) item.unread = 0;
    for (const b of list.querySelectorAll(".row-open")) {
      if (b.dataset.id === id) b.closest(".row").classList.remove("unread");
    }
    loadFolders();
  }

  function showConversation(view, answers = {}) {
    const id = view.id;
    // Replies, forwards and reminders are about the conversation's mail, never a draft in it.
    const last = lastMail(view);
    const mailOnly = view.messages.filter((m) => m.origin !== "draft");
    const replied = repliesByUid(view.messages);
    const labels = view.labels ?? [...new Set(mailOnly.flatMap((m) => m.labels || []))];
    const filing = mailOnly.length ? filingControls(ctx, { conversations: [id] }, { folder: mail.folder, folders: folderView,
      flags: conversationFlags(mailOnly), labels, onDone: done }) : null;
    // How many times the pane was drawn: a page waiting on a drawing reads it.
    reading.dataset.drawn = String(++drawn);
    replace(reading,
      heading(view.subject || "(no subject)", 2),
      filing ? filing.element : null,
      el("div", { class: "actions conversation-actions" },
        !view.messages.some((m) => m.origin === "received") ? null : folder === "spam"
          ? button("Not spam", () => report(view, "mail_not_spam", "Moved to the inbox."))
          : button("Spam", () => report(view, "mail_report_spam", "Reported as spam.")),
        last ? REPLY_KINDS.map((r) => button(r.label, () => reply(view, r.kind), { "data-reply": r.kind })) : null,
        last ? remindMenu(ctx, last.id) : null,
        mail.folder === "trash" ? button("Delete forever", () => deleteForever(ctx, id, deletion, () => {
          ctx.state.mail.open = null;
          reading.replaceChildren();
          refreshAll();
        })) : null),
      conversationExports(ctx, view),
      view.messages.map((m) => message(m, answers, replied)));
  }

  // The core makes the reply or forward draft (recipients, subject, the quoted message, the
  // attachments); a build without that command gets a plain reply written here.
  async function reply(view, kind = "reply") {
    const last = lastMail(view);
    if (!last) return;
    const dateText = formatDateTime(last.date);
    let made;
    try {
      made = await ctx.call("mail_reply", { id: last.id, kind, text: quoteTexts(dateText) },
        undefined, { quiet: true });
    } catch (failure) {
      if (failureMessage(failure) !== NOT_AVAILABLE || kind !== "reply") return showFailure(failure);
      const text = last.html ? htmlToText(last.html) : last.text || "";
      return ctx.go("compose", { reply: localReply(view, { dateText, text }), conversation: view.id });
    }
    let draft;
    try {
      draft = await ctx.call("compose_load_draft", { id: made.draftId });
    } catch {
      return shown();
    }
    ctx.go("compose", { draft, fresh: true, conversation: view.id });
    for (const notice of replyNotices(made)) toast(ctx.toasts, notice);
  }

  // A draft in its conversation: one's own unsent text, with Edit and Delete, never shown as mail.
  function draftArticle(m) {
    const subject = m.subject || "(no subject)";
    return el("article", { class: "message draft", "data-id": m.id, "aria-label": "Draft" },
      el("header", { class: "message-head" },
        el("p", { class: "from" }, el("strong", "Draft"), m.to.length ? " to " + formatAddresses(m.to) : null),
        el("p", { class: "date" }, "Saved " + formatDateTime(m.date))),
      m.text ? el("pre", { class: "body-text" }, m.text) : null,
      el("div", { class: "actions" },
        button("Edit draft", () => editDraft(m.id), { "aria-label": `Edit draft ${subject}` }),
        button("Delete draft", () => deleteDraft(ctx, m.id, { done: afterAction }), { "aria-label": `Delete draft ${subject}` })));
  }

  function message(m, answers = {}, replied = {}) {
    if (m.origin === "draft") return draftArticle(m);
    const links = m.links.map((l) => el("li",
      button(l.text || l.href, async () => {
        const yes = await confirmDialog(ctx.overlay, { title: "Open this link?",
          body: `This opens ${l.href} in your browser.`, yes: "Open link" });
        if (yes) ctx.call("mail_open_link", { messageId: m.id, index: l.index, confirmed: true }).catch(shown);
      }, { class: "link", disabled: !l.openable, title: l.href }),
      l.warnings.length ? el("span", { class: "warn" }, " This link may not go where its text says.") : null));
    // A picture the body shows in place is no file of its own to open.
    const attachments = m.attachments.filter((a) => !a.inline).map((a) => {
      const state = attachmentState(a);
      const run = (cmd) => async () => {
        let acknowledged = false;
        if (state.ask) {
          acknowledged = await confirmDialog(ctx.overlay, { title: "This file may be unsafe",
            body: `${a.name} ${state.ask} Continue only if you trust the sender.`, yes: "Continue" });
          if (!acknowledged) return;
        }
        let done;
        try {
          done = await ctx.call(cmd, { messageId: m.id, index: a.index, acknowledged });
        } catch {
          return shown();
        }
        // A save answers true when a file was written, false when the person cancelled.
        if (cmd === "mail_attachment_save" && done === true) toast(ctx.toasts, `Saved ${a.name}.`);
      };
      return el("li", { class: "attachment", "data-handling": a.handling },
        el("span", { class: "att-name" }, a.name), " ",
        el("span", { class: "att-size" }, formatSize(a.size)), " ",
        el("span", { class: "att-risk handling-" + a.handling }, state.label),
        button("Open", run("mail_attachment_open"), { "aria-label": `Open ${a.name}`, disabled: !state.open }),
        button("Save", run("mail_attachment_save"), { "aria-label": `Save ${a.name}`, disabled: !state.save }));
    });
    // One's own message: each recipient's state with its retry or cancel, and the request to delete.
    const refreshOpen = () => ctx.state.mail.open && open(ctx.state.mail.open, { markRead: false });
    const deliveryRow = (d) => {
      const state = el("span", `${formatAddress({ userId: d.userId, displayName: d.displayName ?? "" })}: ${deliveryWord(d)}`,
        d.at ? ` (${formatTime(d.at)})` : "");
      const note = noted(state);
      return el("li", { "data-user": d.userId }, state, " ", deliveryTools(ctx, m, d, note, refreshOpen), note.note);
    };
    return el("article", { class: "message", "data-id": m.id },
      el("header", { class: "message-head" },
        el("p", { class: "from", title: m.from.userId }, formatAddress(m.from), m.verified ? el("span", { class: "verified" }, " ✓ verified") : null),
        el("p", { class: "to", title: m.to.map((r) => r.userId).join(", ") }, "To: " + formatAddresses(m.to)),
        el("p", { class: "date" }, formatDateTime(m.date)),
        m.delivery && m.delivery.length ? el("ul", { class: "delivery", "aria-label": "Delivery" },
          m.delivery.map(deliveryRow)) : null,
        m.origin === "sent" ? remoteDeleteButton(ctx, m, refreshOpen) : null),
      m.invite ? inviteCard(ctx, m, answers, undefined, replied[m.invite.uid] ?? []) : null,
      m.html ? bodyFrame(m.html) : el("pre", { class: "body-text" }, m.text),
      links.length ? el("ul", { class: "links", "aria-label": "Links" }, links) : null,
      attachments.length ? el("ul", { class: "attachments", "aria-label": "Attachments" }, attachments) : null);
  }

  function refreshAll() {
    loadFolders();
    loadFirst();
  }

  // The keyboard shortcuts: on the selected rows, else the open conversation.
  const root = el("div", { class: "mailbox" }, folderPane, listPane, reading);
  const onKey = (e) => {
    if (!root.isConnected) return document.removeEventListener("keydown", onKey);
    if (document.querySelector(".dialog")) return;
    const key = shortcutOf(e);
    if (!key) return;
    e.preventDefault();
    if (key === "?") return void shortcutsDialog(ctx.overlay);
    if (key === "z") return void (lastUndo && undoAction(ctx, lastUndo, afterAction).then(() => (lastUndo = null)));
    if (key === "j" || key === "k") return step(key === "j" ? 1 : -1);
    const box = selected.size ? bulk : reading;
    if (key === "v" || key === "l" || key === "b") {
      const name = { v: "Move to", l: "Add label", b: "Snooze" }[key];
      const select = box.querySelector(`select[data-filing="${name}"]`);
      return select && select.focus();
    }
    if (key === "r" || key === "a" || key === "f") {
      const kind = { r: "reply", a: "reply_all", f: "forward" }[key];
      const b = reading.querySelector(`button[data-reply="${kind}"]`);
      return b && b.click();
    }
    const b = box.querySelector(`.filing button[data-shortcut="${key}"]`);
    if (b) b.click();
  };
  document.addEventListener("keydown", onKey);
  // The next or previous row of the list opened.
  function step(by) {
    const rows = [...list.querySelectorAll(".row-open")];
    const at = rows.findIndex((b) => b.dataset.id === ctx.state.mail.open);
    const next = rows[Math.min(rows.length - 1, Math.max(0, at < 0 ? 0 : at + by))];
    if (next) {
      next.focus();
      next.click();
    }
  }

  ctx.mount(root);
  saved.refresh();
  ctx.state.register({
    folders: loadFolders,
    list: loadFirst,
    conversation: () => ctx.state.mail.open && open(ctx.state.mail.open, { markRead: false }),
    reload: () => {
      ctx.state.mail.open = null;
      reading.replaceChildren();
      refreshAll();
    },
    open: (id) => typeof id === "string" && open(id),
  });

  refreshAll();
  if (openId) open(openId, { markRead: false });
}
