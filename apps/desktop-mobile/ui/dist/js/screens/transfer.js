// Mail out of and into the mailbox: a message as an .eml file, a conversation as a PDF and a
// folder as an .mbox file, each saved where the person chooses in the system's save dialog; and
// "Import mail", which uploads each picked .eml or .mbox file as it is (its kind in the
// "x-mail-import" header) and says how many messages came in.

import { el, button, field } from "../dom.js";
import { failureMessage } from "../errors.js";
import { toast } from "../ui.js";
import { noted } from "./backup.js";

// The upload kind of a file: by its extension, else by its first five bytes ("From " opens a
// mailbox file).
export function importKind(name, firstBytes) {
  const dot = name.lastIndexOf(".");
  const ext = dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
  if (ext === "eml") return "eml";
  if (ext === "mbox" || ext === "mbx") return "mbox";
  const head = String.fromCharCode(...firstBytes.slice(0, 5));
  return head === "From " ? "mbox" : "eml";
}

// The counts of several uploads, in words, with where the mail went: imported mail is filed in
// Archive, a mailbox file's messages in a folder of the file's name when `folders` says so.
export function importedText({ imported, duplicates, skipped, folders = 0 }) {
  const where = !imported ? "" : folders
    ? ` (${folders} mailbox file${folders === 1 ? "" : "s"} into ${folders === 1 ? "a folder" : "folders"} of ${folders === 1 ? "its" : "their"} name, the rest into Archive)`
    : " into Archive";
  const parts = [`${imported} imported${where}`];
  if (duplicates) parts.push(`${duplicates} already here`);
  if (skipped) parts.push(`${skipped} could not be read`);
  return parts.join(", ") + ".";
}

// Saves one export where the person chooses (`mail_save_export`: the core makes the file, the
// system's save dialog asks where, the core writes it); `name` is the suggested file name, which
// the core makes safe. Cancelling the dialog says nothing.
async function saveExport(ctx, request, name, note) {
  note.say("");
  let saved;
  try {
    saved = await ctx.call("mail_save_export", { export: request, name }, undefined, { quiet: true });
  } catch (failure) {
    note.say(failureMessage(failure));
    return;
  }
  if (saved) toast(ctx.toasts, "Saved.");
}

// The captions the PDF prints before each header value, in the interface's language.
const PRINT_LABELS = { from: "From", to: "To", cc: "Cc", date: "Date", subject: "Subject", attachment: "Attachment" };

// "Export" of an open conversation: its last message as EML, the whole conversation as PDF.
export function conversationExports(ctx, view) {
  const last = view.messages[view.messages.length - 1];
  const eml = button("Export message (EML)", () => saveExport(ctx, { kind: "eml", id: last.id },
    last.subject || view.subject, note));
  const pdf = button("Export as PDF", () => saveExport(ctx, { kind: "pdf", id: view.id, labels: PRINT_LABELS },
    view.subject, note));
  const note = noted(eml);
  return el("div", { class: "actions exports", role: "group", "aria-label": "Export" }, eml, pdf, note.note);
}

// "Export folder (mbox)" of the open folder (`id` a folder key, `name` its shown name).
export function folderExport(ctx, id, name) {
  const b = button("Export folder (mbox)", () => saveExport(ctx, { kind: "mbox", folder: id }, name, note),
    { "aria-label": `Export ${name} as mbox` });
  const note = noted(b);
  return el("div", { class: "folder-export" }, b, note.note);
}

// "Import mail": the picked files uploaded one after another; the sum of their counts, or the
// refusal of a file beside the picker, naming it.
export function importPicker(ctx, done) {
  const input = el("input", { type: "file", multiple: true, accept: ".eml,.mbox,.mbx,message/rfc822,application/mbox" });
  const note = noted(input);
  const status = el("p", { class: "hint", role: "status" });
  input.addEventListener("change", async () => {
    note.say("");
    status.textContent = "";
    const total = { imported: 0, duplicates: 0, skipped: 0 };
    const files = [...input.files];
    for (const f of files) {
      status.textContent = `Importing ${f.name}…`;
      let counts;
      try {
        const bytes = await f.arrayBuffer();
        const kind = importKind(f.name, new Uint8Array(bytes, 0, Math.min(5, bytes.byteLength)));
        counts = await ctx.call("mail_import", bytes, { "x-mail-import": JSON.stringify({ kind }) }, { quiet: true });
      } catch (failure) {
        note.say(`${f.name}: ${failureMessage(failure)}`);
        break;
      }
      for (const k of Object.keys(total)) total[k] += counts[k];
    }
    status.textContent = files.length ? importedText(total) : "";
    input.value = "";
    if (total.imported) done();
  });
  // The program's own file dialog (`mail_import_files`), which also keeps each mailbox file's
  // messages in a folder of its name when asked.
  const perFile = el("input", { type: "checkbox" });
  const pick = button("Choose mail files", async () => {
    note.say("");
    status.textContent = "";
    let result;
    try {
      result = await ctx.call("mail_import_files", { target: { folder: null, mboxFolders: perFile.checked } },
        undefined, { quiet: true });
    } catch (failure) {
      note.say(failureMessage(failure));
      return;
    }
    if (!result) return;
    status.textContent = importedText(result);
    if (result.imported) done();
  });
  // The folder for each mailbox file is made by the program's own dialog alone: the box sits
  // with its button.
  return el("div", { class: "import-mail" }, field("Import mail (.eml or .mbox files) into Archive", input),
    el("fieldset", { class: "import-files" }, el("legend", "Or through the program's file dialog"),
      field("A folder for each mailbox file", perFile), pick), note.note, status);
}

// "Export all mail": the folders ticked (all at first, drafts left out) written by the core into
// one .zip of .mbox files where the person chooses; the summary, or the refusal beside the button.
export function exportAll(ctx, folders, folderName) {
  const shown = folders.filter((f) => f.id !== "drafts");
  const boxes = shown.map((f) => ({ f, box: el("input", { type: "checkbox", checked: true }) }));
  const status = el("p", { class: "hint", role: "status" });
  const run = button("Export all mail", async () => {
    note.say("");
    status.textContent = "";
    // A nested folder's file is named by its path ("Clients/Acme" makes "Clients_Acme.mbox"), so
    // two folders of one name in different places stay apart and the nesting can be read back.
    const chosen = boxes.filter((b) => b.box.checked).map((b) => ({ folder: b.f.id, name: b.f.path || folderName(b.f) }));
    if (!chosen.length) {
      note.say("Tick at least one folder.");
      return;
    }
    let result;
    try {
      result = await ctx.call("mail_export_all", { fileName: "mail", folders: chosen }, undefined, { quiet: true });
    } catch (failure) {
      note.say(failureMessage(failure));
      return;
    }
    if (!result) return;
    status.textContent = `${result.messages} message${result.messages === 1 ? "" : "s"} from ${result.folders} folder${result.folders === 1 ? "" : "s"} saved` +
      (result.missing ? `; ${result.missing} could not be read.` : ".");
  });
  const note = noted(run);
  return el("details", { class: "export-all" }, el("summary", "Export all mail"),
    el("fieldset", {}, el("legend", "Folders to export"), boxes.map(({ f, box }) => field(folderName(f), box))),
    run, note.note, status);
}
