// Mail filters: the rules the core applies to arriving mail, in order (added, edited, moved up
// or down, switched on and off), the automatic reply with its dates, and running the rules once
// over the inbox. The whole list is saved at once; the core answers it with the new rules'
// numbers, and a refusal is shown beside the save it concerns.

import { el, button, field, replace } from "../dom.js";
import { heading } from "../ui.js";
import { failureMessage, failurePart } from "../errors.js";
import { folderName } from "../format.js";
import { moveChoices } from "./filing.js";
import { noted } from "./backup.js";

// What each part of the automatic reply takes, said after the core's refusal beside it.
const REPLY_LIMITS = {
  subject: "The subject has at most 998 bytes.",
  html: "The message is at most 65,536 bytes of HTML that reads as mail.",
  end: "“Until” must be a later day than “From”.",
  resendAfterDays: "Answer the same sender again after 1 to 30 days.",
};

const TEXTS = [["from", "From contains"], ["to", "To contains"], ["subject", "Subject contains"],
  ["body", "Text contains"]];
const FLAGS = [["star", "Star"], ["markRead", "Mark read"], ["trash", "Move to trash"],
  ["notify", "Notify even so"], ["stop", "Stop here (later rules are not tried)"]];

// A new rule as the core reads it: number 0 until it is saved.
export function blankRule() {
  return { id: 0, name: "", enabled: true, from: null, to: null, subject: null, body: null,
    hasAttachments: null, addLabel: null, moveTo: null, star: false, markRead: false, stop: false,
    matchAny: false, trash: false, notify: false, automated: null };
}

// Seconds since 1970 from a date field's "YYYY-MM-DD" (the start of that day, UTC), or null.
export function dayToSecs(text) {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(text)) return null;
  const ms = Date.parse(text + "T00:00:00Z");
  return Number.isFinite(ms) ? Math.floor(ms / 1000) : null;
}
export function secsToDay(secs) {
  return typeof secs === "number" ? new Date(secs * 1000).toISOString().slice(0, 10) : "";
}

// The list with `index` moved by `step` (−1 up, +1 down); unchanged at either end.
export function moved(list, index, step) {
  const to = index + step;
  if (to < 0 || to >= list.length) return list;
  const out = list.slice();
  [out[index], out[to]] = [out[to], out[index]];
  return out;
}

// What a rule looks for, in words.
export function describeConditions(rule) {
  const parts = TEXTS.filter(([k]) => rule[k] !== null).map(([k, label]) => `${label} "${rule[k]}"`);
  if (rule.hasAttachments !== null) parts.push(rule.hasAttachments ? "has attachments" : "no attachments");
  return parts.length ? parts.join(rule.matchAny ? " or " : " and ") : "No condition";
}

// The folders and labels a rule may name, from the `mail_folders` view: {id, name} each.
export function ruleTargets(view) {
  return { folders: moveChoices(view?.folders, null), labels: (view?.labels || []).map((l) => ({ id: l.id, name: folderName(l) })) };
}

// The folder or label a rule names: by its id ("folder:2", "label:1", "archive"), or by the name
// a rule may hold instead (a folder's own name, the last part of its path).
export function findTarget(list, value) {
  return list.find((t) => t.id === value) ?? list.find((t) => t.name === value || t.name.split("/").pop() === value) ?? null;
}

// What a rule does, in words, its label and folder by name; `missing` lists the targets it names
// that no longer exist (deleted since).
export function describeActions(rule, targets) {
  const missing = [];
  const named = (list, id, what) => {
    const found = findTarget(list, id);
    if (!found) missing.push(what);
    return found ? found.name : "a deleted " + what;
  };
  const parts = [];
  if (rule.addLabel !== null) parts.push(`add the label ${named(targets.labels, rule.addLabel, "label")}`);
  if (rule.moveTo !== null) parts.push(`move to ${named(targets.folders, rule.moveTo, "folder")}`);
  for (const [key, text] of FLAGS) if (rule[key]) parts.push(text.toLowerCase());
  return { text: parts.length ? "Then " + parts.join(", ") : "Does nothing", missing };
}

export async function filters(ctx) {
  const page = el("section", { class: "screen filters" }, heading("Mail filters"));
  ctx.mount(page);
  let saved;
  try {
    saved = await ctx.call("mail_filters");
  } catch {
    replace(page, heading("Mail filters"), el("p", { class: "hint" }, "Not available."),
      button("Back to settings", () => ctx.go("settings")));
    return;
  }
  // The folders and labels by name; without them a rule's targets show as they are stored.
  const folderView = await ctx.call("mail_folders", {}, undefined, { quiet: true }).catch(() => null);
  const targets = ruleTargets(folderView);
  let rules = saved.rules.slice();
  let reply = { ...saved.autoReply };
  const status = el("p", { class: "hint", role: "status" });
  const note = el("p", { class: "error", role: "alert", id: "filters-note" });
  const list = el("ol", { class: "filter-list", "aria-label": "Rules, in the order they are tried" });
  const editorHost = el("div");
  let replyNotes = {};
  render();

  function render() {
    replace(page, heading("Mail filters"), button("Back to settings", () => ctx.go("settings")),
      status, rulesSection(), editorHost, replySection(),
      el("div", { class: "actions" },
        button("Save filters", save, { class: "primary", "aria-describedby": "filters-note" }),
        button("Run the rules on the inbox now", run)),
      note);
  }

  function rulesSection() {
    replace(list);
    if (rules.length === 0) list.append(el("li", { class: "hint" }, "No rules."));
    rules.forEach((r, i) => {
      const on = el("input", { type: "checkbox", checked: r.enabled });
      on.addEventListener("change", () => { rules[i] = { ...r, enabled: on.checked }; });
      const name = r.name || `Rule ${i + 1}`;
      const does = describeActions(r, targets);
      list.append(el("li", { class: does.missing.length && folderView ? "filter-item broken" : "filter-item" },
        el("p", { class: "filter-name" }, name), el("p", { class: "filter-text" }, "When " + describeConditions(r)),
        el("p", { class: "filter-actions" }, does.text),
        does.missing.length && folderView ? el("p", { class: "warn filter-warning" },
          `The ${does.missing.join(" and the ")} this rule names no longer exists: edit the rule.`) : null,
        field(`Use ${name}`, on),
        el("div", { class: "actions" },
          button("Edit", () => edit(i), { "aria-label": `Edit ${name}` }),
          button("Up", () => { rules = moved(rules, i, -1); render(); }, { "aria-label": `Move ${name} up`, disabled: i === 0 }),
          button("Down", () => { rules = moved(rules, i, 1); render(); }, { "aria-label": `Move ${name} down`, disabled: i === rules.length - 1 }),
          button("Remove", () => { rules.splice(i, 1); render(); }, { "aria-label": `Remove ${name}` }))));
    });
    return el("section", { class: "settings-section", "aria-label": "Rules" }, el("h2", "Rules"), list,
      button("Add a rule", () => edit(-1)));
  }

  // The rule editor: `index` −1 adds a new rule at the end.
  function edit(index) {
    const r = index >= 0 ? rules[index] : blankRule();
    const name = el("input", { type: "text", maxlength: "256", value: r.name, autocomplete: "off" });
    const texts = TEXTS.map(([key, label]) => {
      const input = el("input", { type: "text", maxlength: "256", value: r[key] ?? "", autocomplete: "off" });
      return { key, input, row: field(label, input) };
    });
    const any = el("select", {}, el("option", { value: "all" }, "All conditions"),
      el("option", { value: "any" }, "Any condition"));
    any.value = r.matchAny ? "any" : "all";
    const attachments = el("select", {}, el("option", { value: "" }, "Either"),
      el("option", { value: "yes" }, "With attachments"), el("option", { value: "no" }, "Without attachments"));
    attachments.value = r.hasAttachments === null ? "" : r.hasAttachments ? "yes" : "no";
    // The label and the folder by name; one the rule names that is gone stays chosen, marked.
    const choice = (none, list, current, gone) => {
      const found = current === null ? null : findTarget(list, current);
      const select = el("select", {}, el("option", { value: "" }, none),
        list.map((t) => el("option", { value: t.id }, t.name)),
        current !== null && !found ? el("option", { value: current }, gone) : null);
      select.value = found ? found.id : current ?? "";
      return select;
    };
    const label = choice("No label", targets.labels, r.addLabel, "A deleted label");
    const move = choice("Do not move", targets.folders, r.moveTo, "A deleted folder");
    const flags = FLAGS.map(([key, text]) => {
      const box = el("input", { type: "checkbox", checked: r[key] });
      return { key, box, row: field(text, box) };
    });
    const orNull = (v) => (v.trim() === "" ? null : v);
    const keep = () => {
      const next = { ...r, name: name.value, matchAny: any.value === "any", addLabel: orNull(label.value),
        moveTo: orNull(move.value),
        hasAttachments: attachments.value === "" ? null : attachments.value === "yes" };
      for (const { key, input } of texts) next[key] = orNull(input.value);
      for (const { key, box } of flags) next[key] = box.checked;
      if (index >= 0) rules[index] = next;
      else rules.push(next);
      replace(editorHost);
      render();
      status.textContent = "Not saved yet.";
    };
    replace(editorHost, el("section", { class: "settings-section filter-editor", "aria-label": index >= 0 ? "Edit rule" : "New rule" },
      el("h2", index >= 0 ? "Edit rule" : "New rule"),
      el("form", { on: { submit: (e) => { e.preventDefault(); keep(); } } },
        field("Rule name", name), texts.map((t) => t.row), field("Match", any),
        field("Attachments", attachments), field("Add the label", label), field("Move to", move),
        flags.map((f) => f.row),
        el("div", { class: "actions" }, el("button", { type: "submit", class: "primary" }, "Keep this rule"),
          button("Cancel", () => replace(editorHost))))));
    name.focus();
  }

  function replySection() {
    const on = el("input", { type: "checkbox", checked: reply.enabled });
    const subject = el("input", { type: "text", maxlength: "998", value: reply.subject, autocomplete: "off" });
    const html = el("textarea", { rows: "4", spellcheck: "true" });
    html.value = reply.html;
    const start = el("input", { type: "date", value: secsToDay(reply.start) });
    const end = el("input", { type: "date", value: secsToDay(reply.end) });
    const days = el("input", { type: "number", min: "1", max: "30", value: String(reply.resendAfterDays) });
    const read = () => {
      reply = { ...reply, enabled: on.checked, subject: subject.value, html: html.value,
        start: dayToSecs(start.value), end: dayToSecs(end.value),
        resendAfterDays: Number.parseInt(days.value, 10) || 0 };
    };
    for (const c of [on, subject, html, start, end, days]) c.addEventListener("change", read);
    // A refusal the core names (the reply's member, or "rules") is said beside that field.
    replyNotes = { subject: noted(subject), html: noted(html), end: noted(end), resendAfterDays: noted(days) };
    for (const [part, control] of [["subject", subject], ["html", html], ["end", end], ["resendAfterDays", days]]) {
      control.addEventListener("input", () => replyNotes[part].say(""));
    }
    return el("section", { class: "settings-section", "aria-label": "Automatic reply" }, el("h2", "Automatic reply"),
      field("Answer arriving mail automatically", on), field("Subject (empty: Re: and theirs)", subject),
      replyNotes.subject.note, field("Message (HTML)", html), replyNotes.html.note,
      field("From (empty: now)", start), field("Until (empty: no end)", end), replyNotes.end.note,
      field("Answer the same sender again after (days)", days), replyNotes.resendAfterDays.note);
  }

  async function save() {
    note.textContent = "";
    status.textContent = "";
    for (const n of Object.values(replyNotes)) n.say("");
    try {
      saved = await ctx.call("mail_set_filters", { filters: { rules, autoReply: reply } }, undefined, { quiet: true });
    } catch (failure) {
      // Nothing was saved: the refusal is brought into view beside the field it names, else
      // beside the save button.
      const beside = replyNotes[failurePart(failure)];
      if (beside) {
        beside.say(`${failureMessage(failure)} ${REPLY_LIMITS[failurePart(failure)]}`);
        beside.note.scrollIntoView({ block: "nearest" });
        return;
      }
      note.textContent = failureMessage(failure) +
        (failurePart(failure) === "rules" ? " A rule holds a blank or too long text (at most 256 bytes), or there are more than 200 rules." : "");
      note.scrollIntoView({ block: "nearest" });
      return;
    }
    rules = saved.rules.slice();
    reply = { ...saved.autoReply };
    render();
    status.textContent = "Filters saved.";
  }

  async function run() {
    note.textContent = "";
    status.textContent = "";
    try {
      const { matched } = await ctx.call("mail_run_filters", {}, undefined, { quiet: true });
      status.textContent = `${matched} message(s) matched.`;
    } catch (failure) {
      note.textContent = failureMessage(failure);
    }
  }
}
