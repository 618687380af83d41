// Support: the support account's status with the way to make it a contact (a request over the
// network, or a contact text to pass on), the support e-mail address, the tickets
// (support_tickets.js), and a new ticket (category,
// severity, subject, message, files, and the diagnostics the user sees before choosing to send
// them). Every part calls its command and shows the command's own failure beside what it concerns.

import { el, button, field, replace } from "../dom.js";
import { failureCode, failureMessage } from "../errors.js";
import { heading, noteBeside as note } from "../ui.js";
import { ticketsSection } from "./support_tickets.js";

const CATEGORIES = [["account", "Account"], ["billing", "Billing"], ["delivery", "Sending and receiving"],
  ["contacts", "Contacts"], ["devices", "Devices"], ["security", "Security"], ["other", "Something else"]];
const SEVERITIES = [["low", "Low"], ["normal", "Normal"], ["high", "High"], ["urgent", "Urgent"]];

const STATUS_TEXT = {
  unconfigured: "Support cannot be reached from this app yet.",
  none: "Support is not one of your contacts yet.",
  requested: "Your contact request to support is on its way.",
  failed: "Your contact request to support did not go through.",
  ready: "Support is one of your contacts: you can open a ticket.",
};

function choice(options, selected) {
  const box = el("select", {}, options.map(([value, label]) => el("option", { value }, label)));
  box.value = selected;
  return box;
}

// The file's bytes as standard base64, read in slices so a large file needs no huge string.
async function base64Of(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

export async function support(ctx) {
  const quiet = { quiet: true };
  const statusLine = el("p", { class: "support-status", role: "status" });
  const contactBox = el("div", { class: "support-contact" });
  const email = el("p", { class: "support-email" });
  const ticketsBox = el("div", { class: "support-tickets-box" });

  // The ticket list's refresh, once the list is shown: a ticket just opened joins it at once.
  let showTickets = async () => {};
  // True while a contact request sent from this page is followed: a failure is then said
  // beside the button that sent it.
  let followingRequest = false;

  async function showStatus() {
    let status;
    try {
      status = await ctx.call("support_status", {}, undefined, quiet);
    } catch (failure) {
      replace(statusLine, failureMessage(failure));
      replace(contactBox);
      return;
    }
    statusLine.dataset.contact = status.contact;
    // The support account is never its own contact: it is told who it is and offered no request.
    const own = status.isSupportAccount;
    replace(statusLine, own ? "You are signed in as the support account." : STATUS_TEXT[status.contact] ?? status.contact,
      status.userId ? el("span", { class: "support-id" }, " Support: " + status.userId) : null);
    replace(contactBox);
    if (!own && (status.contact === "none" || status.contact === "failed")) {
      const controls = contactControls();
      contactBox.append(controls.box);
      if (followingRequest && status.contact === "failed") {
        controls.said.say(`${STATUS_TEXT.failed} Send it again, or pass a contact text to support instead.`);
      }
    }
    if (status.contact !== "requested") followingRequest = false;
    if (!status.configured) return;
    const tickets = ticketsSection(ctx, status.isSupportAccount);
    showTickets = tickets.showList;
    replace(ticketsBox, tickets.section);
    await tickets.showList();
  }

  function contactControls() {
    const request = button("Contact support", () => ask("support_request_contact"), { class: "primary" });
    const asText = button("Copy a contact text instead", () => ask("support_contact_text"));
    const said = note(request);
    const textArea = el("textarea", { readonly: true, rows: 3, hidden: true, "aria-label": "Contact text for support" });
    const copy = button("Copy", () => navigator.clipboard?.writeText(textArea.value), { hidden: true });
    async function ask(cmd) {
      said.clear();
      request.disabled = asText.disabled = true;
      try {
        const reply = await ctx.call(cmd, {}, undefined, quiet);
        if (reply.network) {
          // Handed to the network, not yet delivered: the status is followed until support
          // answers or the request fails (contacts_changed), and a failure is said here.
          followingRequest = true;
          await showStatus();
          return;
        }
        textArea.value = reply.text;
        textArea.hidden = copy.hidden = false;
        said.say("Pass this contact text to support by another way, for example by e-mail.");
      } catch (failure) {
        said.say(failureMessage(failure));
      } finally {
        request.disabled = asText.disabled = false;
      }
    }
    return { said, box: el("div", el("div", { class: "actions" }, request, asText), said.box, textArea, copy) };
  }

  // The new ticket.
  const category = choice(CATEGORIES, "other");
  const severity = choice(SEVERITIES, "normal");
  const subject = el("input", { type: "text", maxlength: 400, autocomplete: "off" });
  const message = el("textarea", { rows: 8 });
  const files = el("input", { type: "file", multiple: true });
  const include = el("input", { type: "checkbox" });
  const preview = el("pre", { class: "support-diagnostics", "aria-label": "Diagnostics that would be sent" });
  const open = button("Open ticket", () => submit(), { class: "primary" });
  const notes_ = { subject: note(subject), message: note(message), files: note(files), form: note(open) };
  const result = el("p", { class: "support-result", role: "status" });
  let diagnostics = null;

  async function loadDiagnostics() {
    try {
      diagnostics = await ctx.call("support_diagnostics", { locale: navigator.language || "" }, undefined, quiet);
      preview.textContent = JSON.stringify(diagnostics, null, 2);
      include.disabled = false;
    } catch (failure) {
      diagnostics = null;
      include.checked = false;
      include.disabled = true;
      preview.textContent = failureMessage(failure);
    }
  }

  // Where a refusal belongs: a blank or long subject, a blank message, the files, else the form.
  function placeOf(failure) {
    const code = failureCode(failure);
    if (code === "attachment_too_large") return "files";
    if (code === "invalid_draft") {
      const s = subject.value.trim();
      if (!s || [...s].length > 200 || /[\u0000-\u001f\u007f-\u009f]/.test(s)) return "subject";
      if (!message.value.trim() || [...message.value].length > 20000) return "message";
      if (files.files.length) return "files";
    }
    return "form";
  }

  async function submit() {
    Object.values(notes_).forEach((n) => n.clear());
    replace(result);
    open.disabled = true;
    try {
      const ticket = {
        category: category.value, severity: severity.value, subject: subject.value, description: message.value,
        diagnostics: include.checked && diagnostics ? diagnostics : null,
        files: await Promise.all([...files.files].map(async (f) => ({ name: f.name, mime: f.type || "application/octet-stream", data: await base64Of(f) }))),
      };
      const id = await ctx.call("support_open", { ticket }, undefined, quiet);
      result.dataset.ticket = id;
      replace(result, "Ticket " + id + " opened. Support answers by mail.");
      subject.value = message.value = "";
      files.value = "";
      await showTickets();
    } catch (failure) {
      notes_[placeOf(failure)].say(failureMessage(failure));
    } finally {
      open.disabled = false;
    }
  }

  const form = el("section", { class: "support-ticket", "aria-label": "New ticket" }, el("h2", "New ticket"),
    field("Category", category), field("Severity", severity),
    field("Subject", subject), notes_.subject.box,
    field("Message", message), notes_.message.box,
    field("Files", files), notes_.files.box,
    field("Include diagnostics", include),
    el("details", el("summary", "Diagnostics preview"), preview),
    el("div", { class: "actions" }, open), notes_.form.box, result);

  const view = el("div", { class: "screen support" }, heading("Support"),
    el("section", { class: "support-state", "aria-label": "Support contact" }, el("h2", "Contact"), statusLine, contactBox, email),
    ticketsBox, form);

  ctx.mount(view);
  // A contact request's progress (and support accepting it) arrives as a contacts change.
  ctx.state?.register({ support: () => { if (view.isConnected) showStatus(); } });
  await Promise.all([showStatus(), loadDiagnostics(),
    ctx.call("support_email", {}, undefined, quiet).then(
      (address) => replace(email, "Or write to ", el("span", { class: "support-address" }, address)),
      (failure) => replace(email, failureMessage(failure)))]);
}
