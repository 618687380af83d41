// Signatures: the saved signatures with their pictures, which one new messages, replies and
// forwards get for each sending address, where it goes in a reply, the work details templates
// show, and what the organisation adds. Every command answers the whole setup, which is shown
// again as it comes back. A refusal is shown beside the field it concerns.

import { el, button, field, replace } from "../dom.js";
import { heading, shown } from "../ui.js";
import { failureCode, failureMessage } from "../errors.js";

const DETAILS = [["title", "Title"], ["department", "Department"], ["company", "Company"],
  ["phone", "Phone"], ["mobile", "Mobile"]];

// The text a block of HTML shows, read without running or showing any of its markup.
export function htmlText(html) {
  if (typeof html !== "string" || html === "") return "";
  const doc = new DOMParser().parseFromString(html, "text/html");
  // Line breaks and blocks part words as the rendered signature would.
  doc.body.querySelectorAll("br").forEach((br) => br.replaceWith(" "));
  doc.body.querySelectorAll("p, div, li").forEach((block) => block.append(" "));
  return (doc.body.textContent || "").replace(/\s+/g, " ").trim();
}

// The signature's HTML as typed: a line break typed after text (not after a tag that already
// breaks the line: a <br> or a block's tag) becomes a <br>, so that it shows as typed; white
// space at the end is dropped. Idempotent: a <br> written before is not written again.
const BREAKING_TAG = /(<br\s*\/?>|<\/?(p|div|li|ul|ol|table|tr|td|th|h[1-6]|blockquote)\b[^>]*>)\s*$/i;
export function typedLineBreaks(html) {
  const lines = html.replace(/\r\n?/g, "\n").replace(/\s+$/, "").split("\n");
  return lines.map((l, i) => (i === lines.length - 1 || l.trim() === "" || BREAKING_TAG.test(l) ? l : l + "<br>"))
    .join("\n");
}

// A note beside its control: the control points at it while it says something.
function noteFor(control, id) {
  const note = el("p", { class: "error", role: "alert", id });
  const say = (text) => {
    note.textContent = text || "";
    if (text) control.setAttribute("aria-describedby", id);
    else control.removeAttribute("aria-describedby");
  };
  control.addEventListener("input", () => say(""));
  return { note, say };
}

function readDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

function choice(label, names, current) {
  const select = el("select", {},
    el("option", { value: "" }, "No signature"),
    names.map((n) => el("option", { value: n }, n)));
  select.value = current ?? "";
  return { select, row: field(label, select) };
}

export async function signatures(ctx) {
  const page = el("section", { class: "screen signatures" }, heading("Signatures"));
  ctx.mount(page);
  let view;
  try {
    view = await ctx.call("signature_setup");
  } catch {
    shown();
    replace(page, heading("Signatures"), el("p", { class: "hint" }, "Not available."),
      button("Back to settings", () => ctx.go("settings")));
    return;
  }
  render(view);

  function render(v, done = "") {
    view = v;
    const names = v.signatures.map((s) => s.name);
    replace(page, heading("Signatures"), button("Back to settings", () => ctx.go("settings")),
      el("p", { class: "hint", role: "status" }, done),
      savedList(v), editor(null), defaultsSection(v, names), optionsSection(v), orgSection(v));
  }

  // The answer of a command: the setup shown again with what was done, or the refusal beside its
  // control.
  async function change(cmd, args, place, done) {
    try {
      render(await ctx.call(cmd, args, undefined, { quiet: true }), done);
      return true;
    } catch (failure) {
      place(failure);
      return false;
    }
  }

  function savedList(v) {
    const list = el("ul", { class: "signature-list", "aria-label": "Saved signatures" });
    if (v.signatures.length === 0) list.append(el("li", { class: "hint" }, "No saved signatures."));
    for (const s of v.signatures) {
      const note = el("p", { class: "error", role: "alert" });
      list.append(el("li", { class: "signature-item" },
        el("p", { class: "signature-name" }, s.name),
        el("p", { class: "signature-text" }, htmlText(s.html)),
        el("div", { class: "actions" },
          button("Edit", () => page.querySelector(".signature-editor").replaceWith(editor(s)),
            { "aria-label": `Edit ${s.name}` }),
          button("Delete", () => change("signature_delete", { name: s.name },
            (f) => { note.textContent = failureMessage(f); }, `${s.name} deleted.`),
          { "aria-label": `Delete ${s.name}` })),
        note));
    }
    return el("section", { class: "settings-section", "aria-label": "Saved signatures" },
      el("h2", "Saved signatures"), list);
  }

  // Saving a new signature (`original` none) or changing one (its stored name as `original`).
  function editor(original) {
    const name = el("input", { type: "text", maxlength: "128", value: original?.name ?? "", autocomplete: "off" });
    const html = el("textarea", { rows: "5", spellcheck: "true" });
    html.value = original?.html ?? "";
    const pictures = el("input", { type: "file", accept: "image/png,image/jpeg,image/gif,image/webp", multiple: true });
    const nameNote = noteFor(name, "signature-name-note");
    const htmlNote = noteFor(html, "signature-html-note");
    const pictureNote = noteFor(pictures, "signature-picture-note");
    const note = el("p", { class: "error", role: "alert", id: "signature-note" });
    const added = el("ul", { class: "signature-pictures", "aria-label": "Pictures to add" });
    let images = [];
    let next = 1;
    pictures.addEventListener("change", async () => {
      pictureNote.say("");
      for (const file of pictures.files) {
        try {
          const cid = `cid:new-${next++}`;
          images.push({ cid, dataUrl: await readDataUrl(file) });
          // The picture shows where the signature refers to it.
          html.value += `<img src="${cid}" alt="">`;
          added.append(el("li", file.name));
        } catch {
          pictureNote.say(`${file.name}: the file could not be read.`);
        }
      }
      pictures.value = "";
    });
    const save = async () => {
      note.textContent = "";
      const input = { original: original ? original.name : null, name: name.value, html: typedLineBreaks(html.value), images };
      await change("signature_save", { input }, (failure) => {
        const code = failureCode(failure);
        const text = failureMessage(failure);
        const trimmed = name.value.trim();
        if (code === "attachment_too_large") pictureNote.say(text);
        else if (code === "invalid_draft" && (!trimmed || new TextEncoder().encode(trimmed).length > 128)) nameNote.say(text);
        // With pictures waiting, a refused part may be either: the form says it.
        else if ((code === "invalid_draft" || code === "content_too_large") && images.length === 0) htmlNote.say(text);
        else note.textContent = text;
      }, "Signature saved.");
    };
    return el("section", { class: "settings-section signature-editor", "aria-label": original ? "Edit signature" : "New signature" },
      el("h2", original ? `Edit ${original.name}` : "New signature"),
      el("form", { on: { submit: (e) => { e.preventDefault(); save(); } } },
        field("Signature name", name), nameNote.note,
        field("Signature (HTML)", html), htmlNote.note,
        field("Add pictures", pictures), pictureNote.note, added,
        el("div", { class: "actions" }, el("button", { type: "submit", class: "primary" }, "Save signature"),
          original ? button("New signature", () => page.querySelector(".signature-editor").replaceWith(editor(null))) : null),
        note));
  }

  function defaultsSection(v, names) {
    const rows = v.defaults.map((d) => {
      const fresh = choice(`New messages from ${d.identity}`, names, d.newMessage);
      const reply = choice(`Replies from ${d.identity}`, names, d.reply);
      const forward = choice(`Forwards from ${d.identity}`, names, d.forward);
      const note = el("p", { class: "error", role: "alert" });
      const pick = (s) => s.select.value || null;
      return el("div", { class: "signature-defaults" },
        el("h3", d.identity), fresh.row, reply.row, forward.row,
        button("Save choices", () => change("signature_set_defaults", {
          identity: d.identity,
          defaults: { identity: d.identity, newMessage: pick(fresh), reply: pick(reply), forward: pick(forward) },
        }, (f) => { note.textContent = failureMessage(f); }, "Choices saved."),
        { "aria-label": `Save choices for ${d.identity}` }),
        note);
    });
    return el("section", { class: "settings-section", "aria-label": "Which signature" },
      el("h2", "Which signature"), rows);
  }

  function optionsSection(v) {
    const placement = el("select", {},
      el("option", { value: "above_quote" }, "Above the quoted text"),
      el("option", { value: "below_quote" }, "Below the quoted text"));
    placement.value = v.placement;
    const inputs = DETAILS.map(([key, label]) => {
      const input = el("input", { type: "text", maxlength: "128", value: v.details[key] ?? "", autocomplete: "off" });
      return { key, input, row: field(label, input) };
    });
    const note = el("p", { class: "error", role: "alert", id: "signature-details-note" });
    for (const { input } of inputs) input.addEventListener("input", () => { note.textContent = ""; });
    const save = () => {
      const details = Object.fromEntries(inputs.map(({ key, input }) => [key, input.value]));
      change("signature_set_options", { placement: placement.value, details }, (f) => {
        note.textContent = failureMessage(f);
        for (const { input } of inputs) input.setAttribute("aria-describedby", note.id);
      }, "Details saved.");
    };
    return el("section", { class: "settings-section", "aria-label": "Placement and work details" },
      el("h2", "Placement and work details"), field("In replies, place the signature", placement),
      inputs.map((i) => i.row), note, button("Save details", save));
  }

  function orgSection(v) {
    if (!v.org) return null;
    const o = v.org;
    return el("section", { class: "settings-section", "aria-label": "From your organisation" },
      el("h2", "From your organisation"),
      o.html ? el("p", { class: "signature-text" }, htmlText(o.html)) : null,
      o.html ? el("p", { class: "hint" }, o.locked
        ? `${o.orgName || "Your organisation"} adds this signature to every message you send.`
        : `${o.orgName || "Your organisation"} offers this signature.`) : null,
      o.disclaimer ? el("p", { class: "signature-text" }, htmlText(o.disclaimer)) : null,
      o.disclaimer ? el("p", { class: "hint" }, o.disclaimerExternalOnly
        ? "This notice is added to messages that go outside the organisation."
        : "This notice is added to every message.") : null);
  }
}
