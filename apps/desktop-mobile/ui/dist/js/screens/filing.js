// Filing mail by hand: the mail actions of the core (`mail_action_undoable`) for one open
// conversation or several selected rows, each undone from its toast (`mail_undo`); the folders
// and labels chosen by their names; the keyboard shortcuts and their list.

import { el, button, append } from "../dom.js";
import { failureMessage } from "../errors.js";
import { folderName } from "../format.js";
import { toast, noteBeside, shown } from "../ui.js";

// The folders a conversation can be moved to: every folder but drafts and the outbox (the core
// fills those itself) and the one it is in; user folders by their path.
export function moveChoices(folders, current) {
  return (folders || []).filter((f) => f.id !== "drafts" && f.id !== "outbox" && f.id !== current)
    .map((f) => ({ id: f.id, name: f.path || folderName(f) }));
}

// The snooze times offered, from `nowMs`: this evening (18:00, or in three hours once it is
// past), tomorrow at 08:00, next Monday at 08:00. Unix seconds.
export function snoozeChoices(nowMs = Date.now()) {
  const now = new Date(nowMs);
  const at = (days, hour) => {
    const d = new Date(now);
    d.setDate(d.getDate() + days);
    d.setHours(hour, 0, 0, 0);
    return Math.floor(d.getTime() / 1000);
  };
  const evening = now.getHours() < 17 ? at(0, 18) : Math.floor(nowMs / 1000) + 3 * 3600;
  const monday = ((8 - now.getDay()) % 7) || 7;
  return [
    { label: now.getHours() < 17 ? "This evening" : "In 3 hours", until: evening },
    { label: "Tomorrow morning", until: at(1, 8) },
    { label: "Next week", until: at(monday, 8) },
  ];
}

// What a conversation's messages say of it: starred, pinned or snoozed when any message is (the
// view does not say which are kept: Keep and Stop keeping are both offered).
export function conversationFlags(messages) {
  const any = (f) => messages.some(f);
  return { starred: any((m) => m.starred), pinned: any((m) => m.pinned),
           snoozed: any((m) => m.snoozedUntil != null) };
}

// The keyboard shortcuts of the mailbox, as the help lists them.
export const SHORTCUTS = [
  { key: "e", does: "Archive" },
  { key: "#", does: "Move to trash (Delete too)" },
  { key: "i", does: "Mark read" },
  { key: "u", does: "Mark unread" },
  { key: "s", does: "Star or unstar" },
  { key: "v", does: "Move to a folder" },
  { key: "l", does: "Add a label" },
  { key: "b", does: "Snooze" },
  { key: "r", does: "Reply" },
  { key: "a", does: "Reply all" },
  { key: "f", does: "Forward" },
  { key: "z", does: "Undo the last action" },
  { key: "j / k", does: "Open the next / previous conversation" },
  { key: "?", does: "Show these shortcuts" },
];

// The shortcut a key press names, or null: never while a field takes the typing, never with
// Control, Alt or Meta.
export function shortcutOf(event) {
  if (event.ctrlKey || event.altKey || event.metaKey) return null;
  const t = event.target;
  if (t && (t.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(t.tagName))) return null;
  if (event.key === "Delete") return "#";
  const known = new Set(["e", "#", "i", "u", "s", "v", "l", "b", "r", "a", "f", "z", "j", "k", "?"]);
  return known.has(event.key) ? event.key : null;
}

// The controls acting on `target` ({conversations: [...]}) in the folder `folder`:
// `folders` is the `mail_folders` view, `flags` what conversationFlags says of them (unknown for
// several rows: both Star and Unstar are offered), `labels` the labels they carry.
// `onDone(undoToken)` runs after each action the core took; a refusal is said beside the controls.
let notes = 0;
export function filingControls(ctx, target, { folder, folders, flags = null, labels = [], onDone }) {
  const note = el("p", { class: "error filing-note", role: "alert" });
  const bar = el("div", { class: "actions filing", role: "group", "aria-label": "File" });
  const act = async (action, done) => {
    note.textContent = "";
    bar.removeAttribute("aria-describedby");
    let result;
    try {
      result = await ctx.call("mail_action_undoable", { target, action }, undefined, { quiet: true });
    } catch (failure) {
      note.textContent = failureMessage(failure);
      note.id = note.id || "filing-note-" + ++notes;
      bar.setAttribute("aria-describedby", note.id);
      return;
    }
    onDone(result.undo ?? null, done);
  };
  const choose = (label, options, run) => {
    const select = el("select", { "aria-label": label, "data-filing": label },
      el("option", { value: "" }, label + "…"),
      options.map((o) => el("option", { value: o.value }, o.text)));
    select.addEventListener("change", () => {
      const o = options.find((x) => x.value === select.value);
      select.value = "";
      if (o) run(o);
    });
    return select;
  };
  const view = folders || { folders: [], labels: [] };
  const labelName = (id) => (view.labels.find((l) => l.id === id) || {}).name || id;
  const moves = moveChoices(view.folders, folder).map((f) => ({ value: f.id, text: f.name }));
  const addable = view.labels.filter((l) => !labels.includes(l.id)).map((l) => ({ value: l.id, text: folderName(l) }));
  const both = flags === null;
  const snoozes = snoozeChoices().map((s) => ({ value: String(s.until), text: s.label, until: s.until }));
  append(bar, [
    folder === "trash" ? button("Restore", () => act({ kind: "restore" }, "Restored."))
      : button("Archive", () => act({ kind: "archive" }, "Archived."), { "data-shortcut": "e" }),
    folder === "trash" ? null : button("Trash", () => act({ kind: "trash" }, "Moved to trash."), { "data-shortcut": "#" }),
    button("Mark read", () => act({ kind: "mark_read" }, "Marked read."), { "data-shortcut": "i" }),
    button("Mark unread", () => act({ kind: "mark_unread" }, "Marked unread."), { "data-shortcut": "u" }),
    both || !flags.starred ? button("Star", () => act({ kind: "star" }, "Starred."), { "data-shortcut": "s" }) : null,
    both || flags.starred ? button("Unstar", () => act({ kind: "unstar" }, "Star removed."), { "data-shortcut": "s" }) : null,
    both || !flags.pinned ? button("Pin", () => act({ kind: "pin" }, "Pinned.")) : null,
    both || flags.pinned ? button("Unpin", () => act({ kind: "unpin" }, "Unpinned.")) : null,
    button("Keep", () => act({ kind: "keep" }, "Kept: no rule deletes it.")),
    button("Stop keeping", () => act({ kind: "unkeep" }, "No longer kept.")),
    moves.length ? choose("Move to", moves, (o) => act({ kind: "move", folder: o.value }, `Moved to ${o.text}.`)) : null,
    addable.length ? choose("Add label", addable, (o) => act({ kind: "add_label", label: o.value }, `Labelled ${o.text}.`)) : null,
    choose("Snooze", snoozes, (o) => act({ kind: "snooze", until: o.until }, `Snoozed: ${o.text.toLowerCase()}.`)),
    both || flags.snoozed ? button("Unsnooze", () => act({ kind: "unsnooze" }, "Back in its folder.")) : null,
    labels.map((id) => button(`Remove label ${labelName(id)}`, () => act({ kind: "remove_label", label: id },
      `Label ${labelName(id)} removed.`), { class: "label-chip" }))]);
  return { element: el("div", { class: "filing-box" }, bar, note), bar, note };
}

// Shows what an action did with its Undo; `remember(token)` keeps the token for the "z" key.
export function actionDone(ctx, token, text, refresh, remember = () => {}) {
  refresh();
  remember(token);
  if (!token) return toast(ctx.toasts, text);
  toast(ctx.toasts, text, { action: "Undo", onAction: () => undoAction(ctx, token, refresh) });
}

export function undoAction(ctx, token, refresh) {
  return ctx.call("mail_undo", { token }).then(() => {
    refresh();
    toast(ctx.toasts, "Undone.");
  }, shown);
}

// The list of shortcuts in a dialog (Escape or Close ends it; the focus goes back).
export function shortcutsDialog(host) {
  const previous = document.activeElement;
  const onKey = (e) => {
    if (e.key === "Escape") close();
  };
  const close = () => {
    document.removeEventListener("keydown", onKey);
    dialog.remove();
    if (previous && previous.focus && previous.isConnected) previous.focus();
  };
  const closeButton = button("Close", close, { class: "primary" });
  const dialog = el("div", { class: "dialog shortcuts", role: "dialog", "aria-modal": "true", "aria-label": "Keyboard shortcuts" },
    el("h2", "Keyboard shortcuts"),
    el("p", { class: "hint" }, "In the mailbox, outside a field; they act on the selected rows, else on the open conversation."),
    el("table", el("tbody", SHORTCUTS.map((s) => el("tr", el("th", { class: "key" }, s.key), el("td", s.does))))),
    el("div", { class: "actions" }, closeButton));
  // Escape closes it wherever the focus is (a list read again may have moved it).
  document.addEventListener("keydown", onKey);
  host.querySelectorAll(".dialog.shortcuts").forEach((d) => d.remove());
  host.append(dialog);
  closeButton.focus();
  return dialog;
}
