// The folder pane's tools and the deletions of the mailbox: new folder, rename, move, delete and
// auto-label for the person's own folders, the same for labels with a colour, empty trash and
// delete forever, and the outbox's per-recipient retry and cancel with the request to delete a
// sent message. Each form sends one command; its refusal is shown beside the field it is about.

import { el, button, field, replace } from "../dom.js";
import { failureCode, failureMessage } from "../errors.js";
import { folderName, FOLDER_NAMES } from "../format.js";
import { confirmDialog, toast } from "../ui.js";
import { noted } from "./backup.js";

// The entries of `list` ("folder:N" or "label:N" ids) as choices of a parent, each by its path,
// with a first choice for the top level. `skip` (an id) and its subtree are left out: a node
// cannot be moved under itself.
export function parentChoices(list, skip = null, top = "Top level") {
  const byId = new Map(list.map((f) => [f.id, f]));
  const under = (f) => {
    for (let p = f, steps = 0; p && steps <= list.length; p = byId.get(p.parent), steps += 1) {
      if (p.id === skip) return true;
    }
    return false;
  };
  const path = (f) => {
    const names = [];
    for (let p = f, steps = 0; p && steps <= list.length; p = byId.get(p.parent), steps += 1) names.unshift(folderName(p));
    return f.path || names.join("/");
  };
  return [["", top], ...list.filter((f) => skip === null || !under(f)).map((f) => [f.id, path(f)])];
}

// What the page says of a folder name before it is sent: a top-level name that is one of the
// mailbox's own folders ("Inbox", "Trash", … in any case) is refused, as two folders of one name
// could not be told apart; `parts` are the folders a "/" in it makes, outermost first.
export function folderNameCheck(text, atTop) {
  const parts = text.split("/").map((p) => p.trim()).filter(Boolean);
  const first = parts[0] ?? "";
  const own = Object.values(FOLDER_NAMES).find((n) => n.toLowerCase() === first.toLowerCase());
  return { parts, problem: atTop && own ? `“${own}” is one of the mailbox's own folders: choose another name.` : "" };
}
export const FOLDER_NAME_RULE = "Choose a name of 1 to 128 characters that no folder beside it already has.";

// A choice list; `value`, when given, is chosen (null: the first choice's "").
function select(choices, value) {
  const s = el("select", {}, choices.map(([v, text]) => el("option", { value: v }, text)));
  if (value !== undefined) s.value = value ?? "";
  return s;
}

// What a deletion answered, in words.
export function deletedText({ deleted, held }) {
  const gone = deleted === 1 ? "1 message deleted" : `${deleted} messages deleted`;
  if (held === 0) return gone + ".";
  return `${gone}, ${held} kept because ${held === 1 ? "it is" : "they are"} on hold.`;
}

// A small form in `host`: fields (each with its note), a submit button and a cancel. `send`
// answers the command's promise; a refusal goes to the note `noteFor(code)` picks.
function inlineForm(host, { title, rows, submit, send, noteFor, done, check = () => null, words = {} }) {
  const formNote = el("p", { class: "error", role: "alert" });
  const form = el("form", { class: "tree-form", "aria-label": title },
    el("h3", title), rows.map((r) => [r.row, r.note ? r.note.note : null]), formNote,
    el("div", { class: "actions" }, el("button", { type: "submit", class: "primary" }, submit),
      button("Cancel", () => form.remove())));
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    for (const r of rows) if (r.note) r.note.say("");
    formNote.textContent = "";
    // The page's own check, said where the core's refusal would be.
    const problem = check();
    if (problem) return problem.note.say(problem.text);
    let answer;
    try {
      answer = await send();
    } catch (failure) {
      const code = failureCode(failure);
      const note = noteFor(code);
      if (note) note.say(words[code] ?? failureMessage(failure));
      else formNote.textContent = failureMessage(failure);
      return;
    }
    form.remove();
    done(answer);
  });
  form.addEventListener("keydown", (e) => {
    if (e.key === "Escape") form.remove();
  });
  replace(host, form);
  const first = form.querySelector("input, select");
  if (first) first.focus();
  return form;
}

function row(label, control) {
  return { control, row: field(label, control), note: noted(control) };
}

// The tools under the folder pane for `view` (mail_folders' answer) and the open `current` id.
// `changed()` reads the pane again; `go(id)` opens a folder.
export function folderTools(ctx, view, current, { changed, go }) {
  const host = el("div", { class: "tree-forms" });
  const custom = view.folders.filter((f) => f.kind === "folder");
  const labels = view.labels;
  const folder = custom.find((f) => f.id === current);
  const label = labels.find((f) => f.id === current);
  const call = (cmd, args) => ctx.call(cmd, args, undefined, { quiet: true });
  // The name refusal goes beside the name, a refused parent or label beside its choice.
  const notes = (name, other) => (code) => code === "invalid_name" ? name.note : other ? other.note : null;
  const parentArg = (s) => (s.control.value ? { parent: s.control.value } : {});
  const colour = (initial) => {
    const input = el("input", { type: "color", value: initial || "#3366ff" });
    const none = el("input", { type: "checkbox", checked: !initial });
    return { input, none, rows: [row("Colour", input), { row: field("No colour", none) }],
             value: () => (none.checked ? {} : { color: input.value }) };
  };

  // A folder's name field says as it is typed which folders a "/" makes; the refusal of a name
  // speaks of the name alone (a folder has no colour).
  const folderNameRow = (label, value = "") => {
    const r = row(label, el("input", { type: "text", autocomplete: "off", value }));
    const nests = el("p", { class: "hint nests", role: "status" });
    r.control.addEventListener("input", () => {
      const { parts } = folderNameCheck(r.control.value, false);
      nests.textContent = parts.length > 1 ? `Makes ${parts.length} folders, each inside the one before: ${parts.join(" › ")}.` : "";
    });
    r.row.append(nests);
    return r;
  };
  const topCheck = (name, atTop) => () => {
    const { problem } = folderNameCheck(name.control.value, atTop());
    return problem ? { note: name.note, text: problem } : null;
  };
  const folderWords = { invalid_name: FOLDER_NAME_RULE };

  const newFolder = () => {
    const name = folderNameRow("Folder name (a/b makes nested folders)");
    // A new folder starts at the top level; "Inside" chooses another place.
    const parent = row("Inside", select(parentChoices(custom), ""));
    inlineForm(host, { title: "New folder", rows: [name, parent], submit: "Create folder",
      send: () => call("mail_folder_create", { name: name.control.value, ...parentArg(parent) }),
      noteFor: notes(name, parent), check: topCheck(name, () => !parent.control.value), words: folderWords,
      done: (id) => {
        toast(ctx.toasts, `Created the folder “${name.control.value.trim()}”.`);
        changed();
        if (typeof id === "string") go(id);
      } });
  };
  const newLabel = () => {
    const name = row("Label name (a/b makes nested labels)", el("input", { type: "text", autocomplete: "off" }));
    const c = colour(null);
    const parent = row("Inside", select(parentChoices(labels), ""));
    inlineForm(host, { title: "New label", rows: [name, ...c.rows, parent], submit: "Create label",
      send: () => call("mail_label_create", { name: name.control.value, ...c.value(), ...parentArg(parent) }),
      noteFor: notes(name, parent),
      done: () => {
        toast(ctx.toasts, `Created the label “${name.control.value.trim()}”.`);
        changed();
      } });
  };
  const rename = (node, isLabel) => {
    const name = isLabel ? row("New name", el("input", { type: "text", autocomplete: "off", value: node.name || "" }))
      : folderNameRow("New name", node.name || "");
    const c = isLabel ? colour(node.color) : null;
    inlineForm(host, { title: `Rename “${folderName(node)}”`, rows: c ? [name, ...c.rows] : [name], submit: "Save name",
      check: isLabel ? () => null : topCheck(name, () => !node.parent), words: isLabel ? {} : folderWords,
      send: () => isLabel
        ? call("mail_label_rename", { label: node.id, name: name.control.value, ...c.value() })
        : call("mail_folder_rename", { folder: node.id, name: name.control.value }),
      noteFor: notes(name, null),
      done: () => changed() });
  };
  const move = (node, isLabel) => {
    const parent = row("Move into", select(parentChoices(isLabel ? labels : custom, node.id), node.parent || ""));
    inlineForm(host, { title: `Move “${folderName(node)}”`, rows: [parent], submit: "Move here",
      send: () => call(isLabel ? "mail_label_move" : "mail_folder_move",
        { [isLabel ? "label" : "folder"]: node.id, ...parentArg(parent) }),
      noteFor: notes(parent, parent),
      done: () => changed() });
  };
  const autoLabel = (node) => {
    const choice = row("Label messages moved here with", select([["", "No label"],
      ...parentChoices(labels).slice(1)], node.autoTag || ""));
    inlineForm(host, { title: `Auto-label “${folderName(node)}”`, rows: [choice], submit: "Save",
      send: () => call("mail_folder_auto_tag", { folder: node.id, ...(choice.control.value ? { label: choice.control.value } : {}) }),
      noteFor: notes(choice, choice),
      done: () => changed() });
  };
  const removeFolder = (node) => {
    const mode = row("Its subfolders and messages", select([
      ["move_up", "Move up a level"],
      ["archive_all", "Delete them too"]]));
    const said = el("p", { class: "hint" }, node.parent
      ? "Moved up: they go to the folder above. Deleted too: their messages go to Archive."
      : "Moved up: the subfolders become top folders, the messages go to Archive. Deleted too: their messages go to Archive.");
    inlineForm(host, { title: `Delete “${folderName(node)}”`, rows: [mode, { row: said }], submit: "Delete folder",
      send: () => call("mail_folder_delete", { folder: node.id, mode: mode.control.value }),
      noteFor: notes(mode, mode),
      done: () => {
        toast(ctx.toasts, `Deleted the folder “${folderName(node)}”.`);
        go(node.parent || "inbox");
      } });
  };
  const removeLabel = (node) => {
    inlineForm(host, { title: `Delete “${folderName(node)}”`,
      rows: [{ row: el("p", "The label is taken off every message; its sublabels move up.") }],
      submit: "Delete label", send: () => call("mail_label_delete", { label: node.id }), noteFor: () => null,
      done: () => {
        toast(ctx.toasts, `Deleted the label “${folderName(node)}”.`);
        go("inbox");
      } });
  };

  const node = folder || label;
  const isLabel = !!label;
  const named = node ? folderName(node) : "";
  return el("div", { class: "tree-tools" },
    el("div", { class: "actions", role: "group", "aria-label": "Folders and labels" },
      button("New folder", newFolder), button("New label", newLabel)),
    node ? el("div", { class: "actions", role: "group", "aria-label": `${isLabel ? "Label" : "Folder"} ${named}` },
      button("Rename", () => rename(node, isLabel), { "aria-label": `Rename ${named}` }),
      button("Move", () => move(node, isLabel), { "aria-label": `Move ${named}` }),
      isLabel ? null : button("Auto-label", () => autoLabel(node), { "aria-label": `Auto-label ${named}` }),
      button("Delete", () => (isLabel ? removeLabel(node) : removeFolder(node)), { "aria-label": `Delete ${named}` }))
      : null,
    host);
}

// "Empty trash": asks first, then says how many went and how many are on hold.
export async function emptyTrash(ctx, status, refresh) {
  const yes = await confirmDialog(ctx.overlay, { title: "Empty the trash?",
    body: "Every message in the trash is deleted for good, except mail on hold.", yes: "Empty trash" });
  if (!yes) return;
  let result;
  try {
    result = await ctx.call("mail_empty_trash", {}, undefined, { quiet: true });
  } catch (failure) {
    status.textContent = failureMessage(failure);
    return;
  }
  status.textContent = deletedText(result);
  refresh();
}

// "Delete forever" of one conversation.
export async function deleteForever(ctx, id, status, refresh) {
  const yes = await confirmDialog(ctx.overlay, { title: "Delete for good?",
    body: "The messages of this conversation are deleted for good, except mail on hold.", yes: "Delete forever" });
  if (!yes) return;
  let result;
  try {
    result = await ctx.call("mail_delete_forever", { target: { conversations: [id] } }, undefined, { quiet: true });
  } catch (failure) {
    status.textContent = failureMessage(failure);
    return;
  }
  status.textContent = deletedText(result);
  refresh(result);
}

const OPEN = new Set(["waiting", "delivering", "expired"]);

// The per-recipient tools of one's own message: "Retry" for a copy that expired, "Cancel" while it
// is not delivered, each with its refusal beside the recipient; and "Ask recipients to delete".
export function deliveryTools(ctx, m, entry, note, refresh) {
  const who = entry.displayName || entry.userId;
  const run = async (cmd, args, said) => {
    note.say("");
    try {
      await ctx.call(cmd, args, undefined, { quiet: true });
    } catch (failure) {
      note.say(failureMessage(failure));
      return;
    }
    toast(ctx.toasts, said);
    refresh();
  };
  return [
    entry.status === "expired" ? button("Retry", () => run("mail_outbox_retry", { id: m.id, recipient: entry.userId },
      `Sending to ${who} again.`), { "aria-label": `Retry sending to ${who}` }) : null,
    OPEN.has(entry.status) ? button("Cancel", () => run("mail_outbox_cancel", { id: m.id, recipient: entry.userId },
      `Cancelled sending to ${who}.`), { "aria-label": `Cancel sending to ${who}` }) : null,
  ];
}

export function remoteDeleteButton(ctx, m, refresh) {
  const ask = button("Ask recipients to delete", async () => {
    const yes = await confirmDialog(ctx.overlay, { title: "Ask the recipients to delete it?",
      body: "Each recipient's app is asked to delete its copy; copies not yet delivered are cancelled.",
      yes: "Ask to delete" });
    if (!yes) return;
    note.say("");
    let asked;
    try {
      asked = await ctx.call("mail_remote_delete", { id: m.id }, undefined, { quiet: true });
    } catch (failure) {
      note.say(failureMessage(failure));
      return;
    }
    toast(ctx.toasts, asked === 1 ? "Asked 1 recipient to delete it." : `Asked ${asked} recipients to delete it.`);
    refresh();
  }, { class: "remote-delete" });
  const note = noted(ask);
  return el("div", { class: "actions" }, ask, note.note);
}
