// Mail out of and into the mailbox: a message as an .eml file, a conversation as a PDF and a
// folder as an .mbox file, each handed to the person as a download of the bytes the core made;
// and "Import mail", which uploads each picked .eml or .mbox file as it is (its kind in the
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

// The counts of several uploads, in words.
export function importedText({ imported, duplicates, skipped }) {
  const parts = [`${imported} imported`];
  if (duplicates) parts.push(`${duplicates} already here`);
  if (skipped) parts.push(`${skipped} could not be read`);
  return parts.join(", ") + ".";
}

// A file name from a subject: what a file system refuses replaced, "message" when nothing is left.
export function fileName(base, extension, fallback) {
  const cleaned = (base || "").replace(/[\u0000-\u001f\u007f/\\:*?"<>|]+/g, " ").replace(/\s+/g, " ").trim().slice(0, 100);
  return `${cleaned || fallback}.${extension}`;
}

// Hands `bytes` to the person as a download named `name`.
function download(bytes, name, type) {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.hidden = true;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

async function exportBytes(ctx, cmd, args, name, type, note) {
  note.say("");
  let bytes;
  try {
    bytes = await ctx.call(cmd, args, undefined, { quiet: true });
  } catch (failure) {
    note.say(failureMessage(failure));
    return;
  }
  download(bytes, name, type);
  toast(ctx.toasts, `Exported ${name}.`);
}

// The captions the PDF prints before each header value, in the interface's language.
const PRINT_LABELS = { from: "From", to: "To", cc: "Cc", date: "Date", subject: "Subject", attachment: "Attachment" };

// "Export" of an open conversation: its last message as EML, the whole conversation as PDF.
export function conversationExports(ctx, view) {
  const last = view.messages[view.messages.length - 1];
  const eml = button("Export message (EML)", () => exportBytes(ctx, "mail_export_eml", { id: last.id },
    fileName(last.subject || view.subject, "eml", "message"), "message/rfc822", note));
  const pdf = button("Export as PDF", () => exportBytes(ctx, "mail_export_pdf", { id: view.id, labels: PRINT_LABELS },
    fileName(view.subject, "pdf", "conversation"), "application/pdf", note));
  const note = noted(eml);
  return el("div", { class: "actions exports", role: "group", "aria-label": "Export" }, eml, pdf, note.note);
}

// "Export folder (mbox)" of the open folder (`id` a folder key, `name` its shown name).
export function folderExport(ctx, id, name) {
  const b = button("Export folder (mbox)", () => exportBytes(ctx, "mail_export_mbox", { folder: id },
    fileName(name, "mbox", "mail"), "application/mbox", note), { "aria-label": `Export ${name} as mbox` });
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
  return el("div", { class: "import-mail" }, field("Import mail (.eml or .mbox files)", input), note.note, status);
}
