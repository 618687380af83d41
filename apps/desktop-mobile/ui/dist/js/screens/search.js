// The search above the mailbox list: a labelled field (Enter runs the search, Escape clears it),
// a panel of filters (sender, dates, attachments, label, folder), the hits with a note when the
// core kept only the first 200, and "Save search", which asks for a name. A hit opens its
// conversation. Every failure shows the command's own message (the call wrapper's error line).

import { el, button, field, replace } from "../dom.js";
import { timeFormatter, folderName, formatAddress } from "../format.js";
import { shown, toast } from "../ui.js";

export const TRUNCATED_NOTE = "Showing the first 200 matches. Add words or filters to narrow the search.";

// A day of a date field ("YYYY-MM-DD") as the Unix second its local midnight starts, or null.
export function dayStart(text, dayOffset = 0) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text || "");
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]) + dayOffset);
  return Math.floor(d.getTime() / 1000);
}

// The request of the search box and its panel. Blank filters are left out; "to" includes its
// whole day (the core's bound is exclusive); "label" is the number of a "label:N" id; "folder" a
// view name as the folder list gives it. Nothing is checked here: the core answers a request
// outside its limits with its own message.
export function searchRequest({ query = "", from = "", dateFrom = "", dateTo = "", attachments = "any",
                                label = "", folder = "" } = {}) {
  const request = { query };
  const sender = from.trim();
  if (sender) request.from = sender;
  const start = dayStart(dateFrom);
  if (start !== null) request.dateFrom = start;
  const end = dayStart(dateTo, 1);
  if (end !== null) request.dateTo = end;
  if (attachments === "with") request.hasAttachment = true;
  if (attachments === "without") request.hasAttachment = false;
  const l = /^label:(\d+)$/.exec(label);
  if (l) request.label = Number(l[1]);
  if (folder) request.folder = folder;
  return request;
}

// One hit: subject, sender, preview, date, the unread and attachment marks and its folder.
export function hitRow(hit, onOpen, formatTime = timeFormatter(), folderNames = {}) {
  const subject = hit.subject || "(no subject)";
  const folder = hit.folder ? (folderNames[hit.folder] || folderName({ id: hit.folder })) : "";
  return el("li", { class: hit.unread ? "row hit unread" : "row hit" },
    el("button", { type: "button", class: "row-open", "data-id": hit.messageId,
                   "data-conversation": hit.conversationId, on: { click: () => onOpen(hit) } },
      el("span", { class: "row-who", title: hit.from }, hit.from ? formatAddress(hit.from) : "(unknown sender)"),
      el("span", { class: "row-subject", title: subject }, subject),
      el("span", { class: "row-preview" }, hit.preview),
      el("span", { class: "row-time" }, formatTime(hit.date)),
      hit.unread ? el("span", { class: "row-unread" }, "Unread") : null,
      hit.hasAttachments ? el("span", { class: "row-clip" }, "Attachment") : null,
      folder ? el("span", { class: "row-folder" }, folder) : null));
}

// The saved searches of the mailbox's side pane, pinned ones first in pin order, then the others
// in stored order. Each runs with `onRun(request)`, and can be pinned, unpinned or deleted.
export function savedSearches(ctx, onRun) {
  const list = el("ul", { class: "folder-list saved-searches", "aria-label": "Saved searches" });
  const box = el("div", { class: "saved-search-pane", hidden: true }, el("h3", "Saved searches"), list);
  async function refresh() {
    let saved, pinned;
    try {
      [saved, pinned] = await Promise.all([ctx.call("search_saved"), ctx.call("search_pinned")]);
    } catch {
      return shown();
    }
    const byId = new Map(saved.map((s) => [s.id, s]));
    const order = [...pinned.map((id) => byId.get(id)), ...saved.filter((s) => !pinned.includes(s.id))];
    replace(list, order.map((s) => {
      const isPinned = pinned.includes(s.id);
      return el("li", { class: isPinned ? "saved-search pinned" : "saved-search", "data-search": String(s.id) },
        button(s.name, () => onRun(s.request), { class: "folder" }),
        button(isPinned ? "Unpin" : "Pin", () => ctx.call("search_pin", { id: s.id, pinned: !isPinned }).then(refresh, shown),
          { class: "link", "aria-label": `${isPinned ? "Unpin" : "Pin"} ${s.name}` }),
        button("Delete", () => ctx.call("search_delete_saved", { id: s.id }).then(refresh, shown),
          { class: "link", "aria-label": `Delete ${s.name}` }));
    }));
    box.hidden = order.length === 0;
  }
  return { element: box, refresh };
}

// The search's part of the mailbox. `onOpen(conversationId)` opens a hit's conversation;
// `folders()` answers the folder view last read (for the panel's choices and the folder names).
export function searchPanel(ctx, { onOpen, folders = () => null, onSaved = () => {} } = {}) {
  const input = el("input", { type: "search", class: "search-field", autocomplete: "off",
                              placeholder: "Words, from:, tag:, in:, is:", "aria-describedby": "search-help" });
  const help = el("p", { class: "hint search-help", id: "search-help" },
    "Every word must appear; \"words in quotes\" must appear together. End a word with * to find the "
    + "words that begin with it: zephyr* finds zephyrine. from:ben and to:ben pick mail by a "
    + "person's handle, name or address, or by a contact's name as your contacts list shows it, "
    + "such as a nickname you gave: from:Auntie. tag:name and in:folder pick a label or a "
    + "folder; is:unread, is:read, is:starred, is:pinned, is:snoozed and is:scheduled pick messages "
    + "by their state, and -is: their opposite.");
  const from = el("input", { type: "text", class: "search-from", autocomplete: "off" });
  const dateFrom = el("input", { type: "date", class: "search-date-from" });
  const dateTo = el("input", { type: "date", class: "search-date-to" });
  const attachments = el("select", { class: "search-attachments" },
    el("option", { value: "any" }, "Any"), el("option", { value: "with" }, "With attachments"),
    el("option", { value: "without" }, "Without attachments"));
  const label = el("select", { class: "search-label" });
  const folder = el("select", { class: "search-folder" });
  const panel = el("fieldset", { class: "search-panel", hidden: true },
    el("legend", "Filters"), help,
    field("From (address)", from), field("From date", dateFrom), field("To date", dateTo),
    field("Attachments", attachments), field("Label", label), field("Folder", folder));
  const filters = button("Filters", () => {
    fillChoices();
    panel.hidden = !panel.hidden;
    filters.setAttribute("aria-expanded", String(!panel.hidden));
  }, { class: "search-filters", "aria-expanded": "false" });
  const note = el("p", { class: "hint search-note", role: "status" });
  const hits = el("ul", { class: "list hits", "aria-label": "Search results" });
  const name = el("input", { type: "text", class: "search-name", autocomplete: "off" });
  const naming = el("form", { class: "search-naming", hidden: true },
    field("Name of the search", name),
    el("div", { class: "actions" }, el("button", { type: "submit", class: "primary" }, "Save"),
      button("Cancel", () => {
        naming.hidden = true;
      })));
  const save = button("Save search", () => {
    naming.hidden = false;
    name.focus();
  }, { class: "search-save", hidden: true });
  const results = el("section", { class: "search-results", "aria-label": "Search", hidden: true },
    el("div", { class: "list-head" }, note, save), naming, hits);

  let current = null;  // the request of the hits shown
  let names = {};

  function fillChoices() {
    const view = folders();
    if (!view) return;
    names = {};
    for (const f of [...view.folders, ...view.labels]) names[f.id] = folderName(f);
    const keepLabel = label.value;
    const keepFolder = folder.value;
    replace(label, el("option", { value: "" }, "Any label"),
      view.labels.filter((l) => /^label:\d+$/.test(l.id)).map((l) => el("option", { value: l.id }, folderName(l))));
    replace(folder, el("option", { value: "" }, "Any folder"),
      view.folders.map((f) => el("option", { value: f.id }, folderName(f))));
    label.value = keepLabel;
    folder.value = keepFolder;
  }

  function request() {
    return searchRequest({ query: input.value, from: from.value, dateFrom: dateFrom.value, dateTo: dateTo.value,
                           attachments: attachments.value, label: label.value, folder: folder.value });
  }

  const run = () => runRequest(request());
  // A saved search's request: the box shows its words, the hits are of the whole request.
  const runSaved = (asked) => {
    input.value = asked.query || "";
    return runRequest(asked);
  };

  async function runRequest(asked) {
    let found;
    try {
      found = await ctx.call("search_messages", { request: asked });
    } catch {
      return shown();
    }
    current = asked;
    fillChoices();
    const formatTime = timeFormatter();
    replace(hits, found.hits.map((h) => hitRow(h, (hit) => onOpen(hit.conversationId), formatTime, names)));
    note.textContent = found.truncated ? TRUNCATED_NOTE
      : found.hits.length === 0 ? "No messages match." : `${found.hits.length} found.`;
    save.hidden = false;
    results.hidden = false;
  }

  function clear() {
    input.value = "";
    current = null;
    hits.replaceChildren();
    note.textContent = "";
    naming.hidden = true;
    save.hidden = true;
    results.hidden = true;
  }

  naming.addEventListener("submit", async (e) => {
    e.preventDefault();
    if (!current) return;
    let stored;
    try {
      stored = await ctx.call("search_save", { name: name.value, request: current });
    } catch {
      return shown();
    }
    naming.hidden = true;
    name.value = "";
    toast(ctx.toasts, `Saved the search “${stored.name}”.`);
    onSaved(stored);
  });
  const keys = (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      run();
    } else if (e.key === "Escape") {
      e.preventDefault();
      clear();
    }
  };
  input.addEventListener("keydown", keys);
  for (const control of [from, dateFrom, dateTo]) control.addEventListener("keydown", keys);

  const box = el("div", { class: "search", role: "search" },
    el("div", { class: "search-bar" }, field("Search mail", input), filters,
      button("Search", run, { class: "search-run" })),
    panel, results);
  return { element: box, run, runSaved, clear, input };
}
