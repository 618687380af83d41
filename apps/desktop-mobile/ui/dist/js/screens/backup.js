// Settings sections of the local backup, of the retention rules and of the storage used. Each refusal the core gives
// is shown beside the field it is about; the recovery phrase is cleared from its field once sent.

import { el, button, field, replace } from "../dom.js";
import { failureCode, failureMessage, showFailure } from "../errors.js";
import { counted, folderName, formatDateTime, formatSize, FOLDER_NAMES } from "../format.js";

// A note beside its control: the control points at it while it says something.
let notes = 0;
export function noted(control) {
  const note = el("p", { class: "error", role: "alert", id: "settings-note-" + ++notes });
  const say = (text) => {
    note.textContent = text;
    if (text) control.setAttribute("aria-describedby", note.id);
    else control.removeAttribute("aria-describedby");
  };
  return { note, say };
}

function runLine(last) {
  if (!last) return "No backup has been written yet.";
  const when = formatDateTime(last.at);
  if (last.ok) return `Last backup: ${when}, ${formatSize(last.bytes)} (${last.items} items).`;
  return `The backup of ${when} failed: ${last.message}`;
}

function dueLine(status) {
  if (status.nextDue === null) return "Backups are off.";
  if (status.nextDue === 0) return "Next backup: as soon as possible.";
  return `Next backup: ${formatDateTime(status.nextDue)}.`;
}

// The local backup: status with the last run and the next due time, the folder, interval and
// recovery phrase, run now and turn off.
export function backupSection(ctx, status) {
  const box = el("div", { class: "backup" });
  const show = (s, runMessage = "") => replace(box, ...backupParts(ctx, s, show, runMessage));
  show(status);
  return box;
}

function backupParts(ctx, status, show, runMessage) {
  if (!status.available) {
    return [el("p", "Unlock your account to set up backups."), el("p", runLine(status.last))];
  }
  const folder = el("input", { type: "text", value: status.location ?? "", spellcheck: "false", autocomplete: "off" });
  const interval = el("input", { type: "number", min: "1", max: "90", value: String(status.intervalDays) });
  const phrase = el("textarea", { rows: "3", spellcheck: "false", autocomplete: "off" });
  const folderNote = noted(folder);
  const intervalNote = noted(interval);
  const phraseNote = noted(phrase);
  const runNote = el("p", { class: "error run-note", role: "alert" }, runMessage);
  for (const [control, n] of [[folder, folderNote], [interval, intervalNote], [phrase, phraseNote]]) {
    control.addEventListener("input", () => n.say(""));
  }
  const days = () => Number(interval.value);

  // Which field a refusal is about: the folder, the interval or the phrase.
  const refused = (failure) => {
    const code = failureCode(failure);
    const text = failureMessage(failure);
    if (code === "wrong_recovery_phrase" || code === "backup_not_configured") phraseNote.say(text);
    else if (code === "invalid_settings" && !(days() >= 1 && days() <= 90 && Number.isInteger(days()))) intervalNote.say(text);
    else if (code === "invalid_settings" || code === "backup_location_unavailable") folderNote.say(text);
    else showFailure(failure);
  };

  const save = async () => {
    const setup = { location: folder.value, intervalDays: Number.isFinite(days()) ? days() : 0 };
    if (phrase.value.trim()) setup.recoveryPhrase = phrase.value;
    phrase.value = "";
    try {
      show(await ctx.call("backup_configure", { setup }, undefined, { quiet: true }));
    } catch (failure) {
      refused(failure);
    }
  };
  // A failed run is recorded by the core: the status shows it, and its message stays under the
  // buttons.
  const runNow = async () => {
    let message = "";
    try {
      await ctx.call("backup_run_now", {}, undefined, { quiet: true });
    } catch (failure) {
      message = failureMessage(failure);
    }
    try {
      show(await ctx.call("backup_status"), message);
    } catch {
      // Shown by the call.
    }
  };
  const off = async () => {
    try {
      show(await ctx.call("backup_disable"));
    } catch {
      // Shown by the call.
    }
  };
  return [
    el("p", { class: "backup-last" }, runLine(status.last)),
    el("p", { class: "backup-due" }, dueLine(status)),
    el("p", { class: "hint" }, `The file ${status.fileName} is written into the folder and sealed with your recovery phrase.`),
    field("Backup folder (full path)", folder), folderNote.note,
    field("Days between backups (1 to 90)", interval), intervalNote.note,
    field(status.phraseHeld ? "Recovery phrase (only to change it)" : "Recovery phrase (24 words)", phrase), phraseNote.note,
    el("div", { class: "actions" },
      button("Save backup settings", save, { class: "primary" }),
      status.enabled ? button("Back up now", runNow) : null,
      status.enabled ? button("Turn off backups", off) : null),
    runNote,
  ];
}

// ---- retention

const SCOPES = [["mailbox", "All mail"], ["trash", "Trash"], ["folder", "One folder"]];

function ruleText(r) {
  const scope = r.rule.scope.kind === "folder" ? `the folder ${r.rule.scope.folder}` :
    r.rule.scope.kind === "trash" ? "the trash" : r.rule.scope.kind === "mailbox" ? "all mail" : r.rule.scope.kind;
  const what = r.rule.action === "remove_attachments" ? "Remove attachments from" : "Delete";
  const days = r.rule.olderThanDays === 1 ? "1 day" : `${r.rule.olderThanDays} days`;
  return `${what} ${scope} older than ${days}`;
}

// The rules with their switches, and a new rule: add shows its count, then the count is
// confirmed to switch it on; a count that changed meanwhile is shown, to confirm again.
export function retentionSection(ctx, view) {
  const box = el("div", { class: "retention" });
  // `pending` ({id, count}): a rule whose count waits for its confirmation.
  const reload = async (pending = null) => {
    try {
      draw(await ctx.call("retention_rules"), pending);
    } catch {
      // Shown by the call.
    }
  };
  const draw = (v, pending = null) => replace(box, ...retentionParts(ctx, v, reload, pending));
  draw(view);
  return box;
}

function retentionParts(ctx, view, reload, pending) {
  const confirmArea = el("div", { class: "retention-confirm", "aria-live": "polite" });
  const confirmRule = (id, count) => {
    const note = el("p", { class: "error", role: "alert" });
    const ask = el("p", `This rule applies to ${count} message(s) now.`);
    const yes = button(`Turn on for ${count} message(s)`, async () => {
      try {
        await ctx.call("retention_enable_rule", { id, confirmedCount: count }, undefined, { quiet: true });
        await reload();
      } catch (failure) {
        if (failureCode(failure) === "preview_changed") {
          try {
            const fresh = await ctx.call("retention_preview_rule", { id });
            replace(confirmArea, ...confirmRule(id, fresh.count));
            confirmArea.querySelector(".error").textContent = failureMessage(failure);
          } catch {
            // Shown by the call.
          }
        } else {
          note.textContent = failureMessage(failure);
        }
      }
    }, { class: "primary" });
    queueMicrotask(() => yes.focus());
    return [ask, note, el("div", { class: "actions" }, yes, button("Not now", () => reload()))];
  };
  if (pending) replace(confirmArea, ...confirmRule(pending.id, pending.count));

  const rows = view.rules.map((r) => {
    const toggle = r.enabled
      ? button("Turn off", () => ctx.call("retention_disable_rule", { id: r.id }).then(reload, () => {}))
      : button("Turn on…", async () => {
        try {
          const p = await ctx.call("retention_preview_rule", { id: r.id });
          replace(confirmArea, ...confirmRule(r.id, p.count));
        } catch {
          // Shown by the call.
        }
      });
    return el("li", { class: "rule" }, el("span", `${ruleText(r)} (${r.enabled ? "on" : "off"})`), " ", toggle, " ",
      button("Remove", () => ctx.call("retention_remove_rule", { id: r.id }).then(reload, () => {})));
  });

  const scope = el("select", {}, SCOPES.map(([v, label]) => el("option", { value: v }, label)));
  const folder = el("input", { type: "text", value: "inbox", spellcheck: "false" });
  const days = el("input", { type: "number", min: "1", max: "36500", value: "365" });
  const action = el("select", {}, el("option", { value: "delete_message" }, "Delete the messages"),
    el("option", { value: "remove_attachments" }, "Remove their attachments"));
  const formNote = noted(days);
  days.addEventListener("input", () => formNote.say(""));
  const add = async () => {
    const s = scope.value === "folder" ? { kind: "folder", folder: folder.value } : { kind: scope.value };
    const rule = { scope: s, olderThanDays: Number(days.value) || 0, ageFrom: "date", action: action.value };
    try {
      const added = await ctx.call("retention_add_rule", { rule }, undefined, { quiet: true });
      await reload({ id: added.id, count: added.count });
    } catch (failure) {
      formNote.say(failureMessage(failure));
    }
  };
  const summary = el("input", { type: "checkbox", checked: !!view.weeklySummary });
  summary.addEventListener("change", () => ctx.call("retention_set_weekly_summary", { on: summary.checked })
    .catch(() => { summary.checked = !summary.checked; }));

  return [
    view.rules.length ? el("ul", { class: "rules" }, rows) : el("p", "No retention rules."),
    confirmArea,
    el("h3", "New rule"),
    field("Messages in", scope), field("Folder (for one folder)", folder),
    field("Older than (days)", days), formNote.note, field("Then", action),
    el("div", { class: "actions" }, button("Add rule", add)),
    field("Weekly summary of what the rules removed", summary),
  ];
}

// ---- storage

// A storage folder's name: the mailbox's own folders by their names, the person's by their path
// in `folders` (the mail_folders view, or null when it could not be read).
export function storageFolderName(id, folders) {
  if (FOLDER_NAMES[id]) return FOLDER_NAMES[id];
  const own = folders?.folders?.find((f) => f.id === id);
  if (own) return own.path || folderName(own);
  return id.startsWith("folder:") ? "A deleted folder" : id;
}

export function storageSection(view, folders = null) {
  const disk = view.onDiskBytes === null ? "Unlock your account to see its size on this device."
    : `On this device: ${formatSize(view.onDiskBytes)}.`;
  return el("div", { class: "storage" },
    el("p", disk),
    el("p", `${counted(view.messages, "message")}, ${formatSize(view.mailBytes)}; ${view.withAttachments} with attachments (${formatSize(view.attachmentMessageBytes)}).`),
    view.folders.length ? el("ul", { class: "storage-folders" },
      view.folders.map((f) => el("li",
        `${storageFolderName(f.folder, folders)}: ${counted(f.messages, "message")}, ${formatSize(f.bytes)}`))) : null);
}
