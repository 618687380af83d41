// The user's own nickname and notes for one contact (the synced contact notes record), on the
// contact's detail screen: read from contacts_extras, saved with contacts_set_note; and the
// contact list as a vCard file, saved and read back through the core's dialogs. A refusal is
// shown beside the control it is about.

import { el, button, field } from "../dom.js";
import { failureMessage } from "../errors.js";
import { noted } from "./backup.js";

export const NICKNAME_MAX = 64;
export const NOTES_MAX = 4000;

// Which text a refused note is about: a nickname over 64 characters or holding a line break is
// the nickname's, anything else the notes'.
export function refusedPart(nickname) {
  return [...nickname].length > NICKNAME_MAX || /[\r\n]/.test(nickname) ? "nickname" : "notes";
}

// What a refusal says beside its field: the core's words and the limit the text is over, with
// how long it is (in characters, as the core counts them).
export function refusalText(part, text, message) {
  const n = [...text].length;
  if (part === "nickname") {
    return n > NICKNAME_MAX ? `${message} A nickname has at most ${NICKNAME_MAX} characters; this one has ${n}.`
      : `${message} A nickname is one line.`;
  }
  return n > NOTES_MAX ? `${message} Notes hold at most ${NOTES_MAX} characters; these have ${n}.` : message;
}

export function notesEditor(ctx, userId) {
  const nickname = el("input", { type: "text", autocomplete: "off" });
  const notes = el("textarea", { rows: "5" });
  const nicknameNote = noted(nickname);
  const notesNote = noted(notes);
  const status = el("p", { class: "hint", role: "status" });
  const save = el("button", { type: "submit" }, "Save notes");
  const form = el("form", { class: "contact-notes", "aria-label": "Your notes" },
    el("h2", "Your notes"), el("p", { class: "hint" }, "Only you see these; they are kept on all your devices."),
    field(`Nickname (at most ${NICKNAME_MAX} characters)`, nickname), nicknameNote.note,
    field(`Notes (at most ${NOTES_MAX} characters)`, notes), notesNote.note, save, status);
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    nicknameNote.say("");
    notesNote.say("");
    status.textContent = "";
    try {
      await ctx.call("contacts_set_note", { userId, nickname: nickname.value, notes: notes.value },
        undefined, { quiet: true });
    } catch (failure) {
      const part = refusedPart(nickname.value);
      (part === "nickname" ? nicknameNote : notesNote).say(
        refusalText(part, part === "nickname" ? nickname.value : notes.value, failureMessage(failure)));
      return;
    }
    status.textContent = "Saved.";
    ctx.readNicknames?.();
  });
  ctx.call("contacts_extras", {}, undefined, { quiet: true }).then((all) => {
    const mine = all.find((c) => c.userId === userId);
    if (mine) {
      nickname.value = mine.nickname;
      notes.value = mine.notes;
    }
  }, (failure) => {
    status.textContent = failureMessage(failure);
  });
  return form;
}

// What a vCard import answered, in words.
export function vcardText({ cards, updated, notContacts }) {
  const parts = [`${cards} card${cards === 1 ? "" : "s"} read`, `${updated} contact${updated === 1 ? "" : "s"} updated`];
  if (notContacts) parts.push(`${notContacts} not among your contacts`);
  return parts.join(", ") + ".";
}

// "Export as vCard" and "Import vCard" of the contacts overview. An import never adds contacts:
// it sets the nicknames and notes of the contacts its cards name.
export function vcardTools(ctx, done) {
  const status = el("p", { class: "hint", role: "status" });
  const exportButton = button("Export as vCard", async () => {
    note.say("");
    status.textContent = "";
    try {
      const saved = await ctx.call("contacts_export_vcard", { fileName: "contacts.vcf" }, undefined, { quiet: true });
      if (saved) status.textContent = "Saved.";
    } catch (failure) {
      note.say(failureMessage(failure));
    }
  });
  const importButton = button("Import vCard", async () => {
    note.say("");
    status.textContent = "";
    try {
      const result = await ctx.call("contacts_import_vcard", {}, undefined, { quiet: true });
      if (result) {
        status.textContent = vcardText(result);
        done();
      }
    } catch (failure) {
      note.say(failureMessage(failure));
    }
  });
  const note = noted(importButton);
  return el("div", { class: "vcard-tools" }, el("div", { class: "actions" }, exportButton, importButton), note.note, status);
}
