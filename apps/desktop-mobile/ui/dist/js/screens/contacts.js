// Contacts: the overview (contacts, requests, outgoing, blocked), adding by ID, answering
// requests, the detail with the safety number and its QR code, verifying (also by scanning the
// contact's code), blocking, invite links, the personal code, scanning contact codes and the
// screen of a pending invite.

import { el, button, field, replace } from "../dom.js";
import { failureMessage } from "../errors.js";
import { formatDateTime, personName } from "../format.js";
import { confirmDialog, heading, shown } from "../ui.js";
import { notesEditor, vcardTools } from "./contact_notes.js";
import { personalCodePanel, scanPanel } from "./contact_codes.js";

const RELATION_TEXT = {
  new: "New",
  already_contact: "Already a contact",
  request_sent: "Request sent",
  blocked: "Blocked",
  own: "That is your own ID",
  expired: "Expired",
};
const OUTGOING_TEXT = {
  sending: "Sending",
  waiting: "Waiting",
  delivered: "Delivered",
  failed: "Could not be delivered",
  expired: "Expired",
};

// The states of a sent request that may be sent again.
const RETRYABLE = new Set(["failed", "expired"]);

export function relationText(relation) {
  return RELATION_TEXT[relation] ?? String(relation);
}

const pick = (o, camel, snake) => o[camel] ?? o[snake];

// Draws a QR code (`QrCodeView`: size and the modules row by row, "1" dark) on a canvas.
export function qrCanvas(qr, scale = 6, label = "QR code") {
  const quiet = 4;
  const side = (qr.size + quiet * 2) * scale;
  const canvas = el("canvas", { width: String(side), height: String(side), role: "img", "aria-label": label });
  const g = canvas.getContext("2d");
  if (!g) return canvas;
  g.fillStyle = "#ffffff";
  g.fillRect(0, 0, side, side);
  g.fillStyle = "#000000";
  for (let y = 0; y < qr.size; y++) {
    for (let x = 0; x < qr.size; x++) {
      if (qr.modules[y * qr.size + x] === "1") g.fillRect((x + quiet) * scale, (y + quiet) * scale, scale, scale);
    }
  }
  return canvas;
}

// The program's links (its scheme, byte for byte) and web invite links (a base, then "/i/").
const LINK = /^(vantrel:\/\/|https?:\/\/[^/]+(\/[^?#]*)?\/i\/)/;

// What "Add by ID" takes: an ID, or a pasted link (an invite, the personal code, a contact link),
// which the core opens as it opens a link from outside (`contacts_open_link`).
export function pastedTarget(text) {
  const t = text.trim();
  return LINK.test(t) ? { link: t } : { userId: t };
}

export async function contacts(ctx, arg = {}) {
  const section = el("section", { class: "screen contacts" });
  const addNote = el("p", { class: "hint add-result", role: "status", id: "add-result" });
  const idInput = el("input", { type: "text", spellcheck: "false", autocomplete: "off", value: arg?.addUserId ?? "",
    placeholder: "An ID, or a pasted invite or contact link", "aria-describedby": "add-result" });
  const ownId = el("code", { class: "own-id-text", tabindex: "0", "aria-label": "Your ID" });
  const selectOwnId = () => {
    const range = document.createRange();
    range.selectNodeContents(ownId);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  };
  ownId.addEventListener("focus", selectOwnId);
  ownId.addEventListener("click", selectOwnId);
  const noteInput = el("input", { type: "text" });
  const lists = el("div", { class: "contact-lists" });
  const invite = el("div", { class: "invite" });

  const refresh = async () => {
    let view;
    try {
      view = await ctx.call("contacts_overview");
    } catch {
      return shown();
    }
    ctx.state.contacts.overview = view;
    ownId.textContent = view.own_user_id;
    const requests = view.requests.map((r) => el("li", { class: "request" },
      el("span", { title: r.user_id }, personName(r.user_id, r.display_name)), r.note ? el("q", r.note) : null,
      button("Accept", () => ctx.call("contacts_accept_request", { userId: r.user_id }).then(refresh, shown),
        { "aria-label": `Accept ${personName(r.user_id, r.display_name)}` }),
      button("Decline", () => ctx.call("contacts_decline_request", { userId: r.user_id }).then(refresh, shown),
        { "aria-label": `Decline ${personName(r.user_id, r.display_name)}` })));
    replace(lists,
      el("h2", "Contacts"),
      view.contacts.length === 0 ? el("p", "No contacts yet.") :
        el("ul", { class: "list" }, view.contacts.map((c) => el("li",
          button(personName(c.user_id, c.display_name), () => ctx.go("contact", { userId: c.user_id }),
            { class: "contact", title: c.user_id }),
          c.verified ? el("span", { class: "verified" }, " ✓ verified") : null))),
      el("h2", "Requests"), requests.length ? el("ul", { class: "list" }, requests) : el("p", "No requests."),
      el("h2", "Sent requests"), view.outgoing.length ? el("ul", { class: "list" }, view.outgoing.map((o) =>
        el("li", { class: "outgoing", "data-status": o.status },
          `${personName(o.user_id, o.display_name)} — ${OUTGOING_TEXT[o.status] ?? String(o.status)}`,
          RETRYABLE.has(o.status) ? retryButton(o) : null))) : el("p", "None."),
      el("h2", "Blocked"), view.blocked_people.length ? el("ul", { class: "list" }, view.blocked_people.map((b) =>
        el("li", `${personName(b.user_id, b.display_name)} `,
          button("Unblock", () => ctx.call("contacts_unblock", { userId: b.user_id }).then(refresh, shown),
            { "aria-label": `Unblock ${personName(b.user_id, b.display_name)}` })))) : el("p", "Nobody."));
  };

  // A failed or expired request goes again as a new one; its answer is said on its row.
  function retryButton(o) {
    const name = personName(o.user_id, o.display_name);
    const again = button("Try again", async () => {
      again.disabled = true;
      again.textContent = "Sending…";
      try {
        await ctx.call("discovery_send_id_request", { userId: o.user_id, note: "" }, undefined, { quiet: true });
        refresh();
      } catch (failure) {
        again.disabled = false;
        again.textContent = "Try again";
        const row = again.closest("li");
        row.querySelector(".retry-error")?.remove();
        row.append(el("span", { class: "error retry-error", role: "alert" }, " " + failureMessage(failure)));
      }
    }, { class: "retry", "aria-label": `Send the request to ${name} again` });
    return again;
  }

  const sendButton = el("button", { type: "submit", class: "primary" }, "Send request");
  const add = async () => {
    addNote.textContent = "";
    addNote.classList.remove("error");
    delete addNote.dataset.relation;
    const target = pastedTarget(idInput.value);
    let { userId } = target;
    if (target.link) {
      // An invitation opens its screen, as the link would from outside; a contact link's ID is
      // asked for below.
      let route;
      try {
        route = await ctx.call("contacts_open_link", { text: target.link }, undefined, { quiet: true });
      } catch (failure) {
        addNote.textContent = failureMessage(failure);
        addNote.classList.add("error");
        return idInput.focus();
      }
      if (route.screen !== "contact_add") return ctx.go("invite");
      userId = route.user_id;
    }
    if (!userId) return idInput.focus();
    // The ID is looked up in the directory before anything is sent: that takes a moment.
    sendButton.disabled = true;
    addNote.textContent = "Looking up the ID…";
    addNote.dataset.busy = "";
    try {
      const relation = await ctx.call("discovery_send_id_request", { userId, note: noteInput.value }, undefined, { quiet: true });
      addNote.textContent = relationText(relation);
      addNote.dataset.relation = relation;
      refresh();
    } catch (failure) {
      addNote.textContent = failureMessage(failure);
      addNote.classList.add("error");
    } finally {
      delete addNote.dataset.busy;
      sendButton.disabled = false;
    }
  };
  const makeInvite = async () => {
    let view;
    try {
      view = await ctx.call("contacts_create_invite", { validSecs: 7 * 24 * 3600 });
    } catch {
      return shown();
    }
    replace(invite, el("p", "Share this link: ", el("code", { class: "invite-url" }, view.url)),
      el("p", { class: "hint" }, "Valid until " + formatDateTime(view.expires_at)),
      qrCanvas(view.qr, 4, "Invite QR code"));
  };

  // "My code" and "Scan a code" open beside the form; a scanned invite opens its screen, a
  // scanned ID fills the form.
  const codes = el("div", { class: "contact-codes" });
  const showCode = async () => {
    const { panel, load } = personalCodePanel(ctx, qrCanvas);
    replace(codes, panel);
    await load();
    panel.querySelector("h2")?.setAttribute("tabindex", "-1");
    panel.querySelector("h2")?.focus();
  };
  const showScan = () => {
    const scanner = scanPanel(ctx, {
      onResult: (result) => {
        if (result.kind === "invite") {
          ctx.go("invite");
          return true;
        }
        if (result.kind === "user_id") {
          idInput.value = result.route.user_id;
          replace(codes);
          idInput.focus();
          return true;
        }
        scanner.status.textContent = "That code is a safety number: scan it from the contact's page.";
        return false;
      },
    });
    replace(codes, scanner.panel);
    scanner.panel.querySelector("button")?.focus();
  };

  idInput.addEventListener("input", () => {
    addNote.textContent = "";
    addNote.classList.remove("error");
  });
  replace(section, heading("Contacts"),
    el("p", { class: "own-id" }, "Your ID: ", ownId,
      el("span", { class: "hint" }, " — give it to people who want to add you; select it to copy it.")),
    el("form", { class: "add-by-id", on: { submit: (e) => { e.preventDefault(); add(); } } },
      field("Add by ID", idInput), addNote, field("Note", noteInput),
      el("div", { class: "actions" }, sendButton,
        button("Create invite link", makeInvite), button("My code", showCode),
        button("Scan a code", showScan),
        button("Organisation addresses", () => ctx.go("contacts/org")))),
    invite, codes, vcardTools(ctx, () => refresh()), lists);
  ctx.mount(section);
  ctx.state.register({ contacts: refresh, detail: () => {} });
  await refresh();
}

export async function contactDetail(ctx, userId) {
  const section = el("section", { class: "screen contact-detail" });
  const show = async () => {
    let safety;
    try {
      safety = await ctx.call("contacts_safety_number", { userId });
    } catch {
      return shown();
    }
    const id = pick(safety, "userId", "user_id");
    replace(section, heading(personName(id, pick(safety, "displayName", "display_name"))),
      el("p", id),
      el("h2", "Safety number"),
      el("p", { class: "safety-number" }, safety.groups.join(" ")),
      qrCanvas(safety.qr, 5, "Safety number QR code"),
      el("p", safety.verified ? "You have verified this contact." : "Compare the number with your contact, then mark it verified."),
      verifyByScan(),
      el("div", { class: "actions" },
        safety.verified ? null : button("Mark verified", () => ctx.call("contacts_mark_verified", { userId }).then(show, shown)),
        button("Block", () => ctx.call("contacts_block", { userId }).then(() => ctx.go("contacts"), shown)),
        button("Remove contact", async () => {
          const yes = await confirmDialog(ctx.overlay, { title: "Remove this contact?",
            body: "They are taken out of your contacts, and your notes on them are emptied on all your devices.",
            yes: "Remove" });
          if (yes) ctx.call("contacts_remove", { userId }).then(() => ctx.go("contacts"), shown);
        }),
        button("Back", () => ctx.go("contacts"))),
      notesEditor(ctx, id));
  };
  // The contact's own safety-number code scanned: the core compares it with this contact's.
  function verifyByScan() {
    const result = el("p", { class: "scan-result", role: "status" });
    const scanner = scanPanel(ctx, {
      contact: userId,
      onResult: (r) => {
        if (r.kind === "verified") result.textContent = "The scanned code matches: you may mark this contact verified.";
        else if (r.kind === "mismatch") result.textContent = "The scanned code does not match this contact.";
        else return false;
        return true;
      },
    });
    return el("div", { class: "verify-scan" }, scanner.panel, result);
  }
  ctx.mount(section);
  ctx.state.register({ detail: show, contacts: () => {} });
  await show();
}

// The screen a contact link leads to ("navigate" or a pending route at start).
export async function pendingInvite(ctx) {
  let view;
  try {
    view = await ctx.call("contacts_invite_screen");
  } catch {
    return shown();
  }
  const note = el("p", { class: "hint", role: "status" });
  const id = pick(view, "userId", "user_id");
  const status = el("p", "Status: " + relationText(view.status));
  const back = button("Back", () => ctx.go("contacts"));
  const send = view.status === "new" ? button("Send a contact request", async () => {
    try {
      const sent = await ctx.call("contacts_send_invite_request", { note: "" });
      note.textContent = relationText(sent.status);
      status.textContent = "Status: " + relationText(sent.status);
      if (sent.status !== "new") {
        send.remove();
        back.focus();
      }
    } catch {
      shown();
    }
  }, { class: "primary" }) : null;
  ctx.mount(el("section", { class: "screen invite-screen" }, heading("Contact invitation"),
    el("p", id), el("p", "Fingerprint: ", el("code", view.fingerprint)), status, note,
    el("div", { class: "actions" }, send, back)));
  // Once the other side answers (the contacts change), the status is read again: "Request sent"
  // becomes "already a contact" without leaving the screen.
  ctx.state.register({ contacts: async () => {
    let now;
    try {
      now = await ctx.call("contacts_invite_screen", {}, undefined, { quiet: true });
    } catch {
      return;
    }
    status.textContent = "Status: " + relationText(now.status);
    if (now.status !== "new" && send && send.isConnected) send.remove();
    if (now.status !== "new") note.textContent = "";
  } });
}
