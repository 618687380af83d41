// Organisation addresses (name@company.example): whom one belongs to, looked up through the
// domain's own DNS record and verified by the core (org_resolve_address); the changes held for
// review, each with Accept and Refuse (org_rebind_warnings, org_decide_rebind); and the account's
// own organisation addresses (org_own_addresses). Every refusal is said beside the field or the
// button it concerns.

import { el, button, field, replace } from "../dom.js";
import { failureMessage } from "../errors.js";
import { heading } from "../ui.js";

const OUTCOMES = {
  first_use: "Seen for the first time: it is remembered from now on.",
  unchanged: "Unchanged since it was last seen.",
  rebind_pending: "Changed since it was last seen.",
};

const DNSSEC = {
  secure: "The domain's record is signed (DNSSEC).",
  insecure: "The domain's record is not signed (no DNSSEC).",
  unchecked: "The domain's record was not checked for a signature.",
};

const HOSTING = {
  hosted: "Served by this service.",
  federated: "Served by the organisation's own server.",
};

let ids = 0;

// The lines that describe one resolution, as texts (the module tests read them).
export function resolutionLines(r) {
  const who = r.contact && r.display_name ? `${r.display_name} (${r.user_id})` : r.user_id;
  return [
    `${r.address} belongs to ${who}.`,
    r.contact ? "This person is one of your contacts." : "This person is not one of your contacts.",
    OUTCOMES[r.outcome] ?? r.outcome,
    HOSTING[r.hosting] ?? r.hosting,
    DNSSEC[r.dnssec] ?? r.dnssec,
  ];
}

// One pending change with its message and the two decisions; `done` runs after a decision.
export function warningItem(ctx, warning, done) {
  const note = el("p", { class: "error", role: "alert", id: `org-warning-note-${++ids}` });
  const decide = async (accept, control) => {
    note.textContent = "";
    control.disabled = true;
    try {
      await ctx.call("org_decide_rebind", { address: warning.address, accept }, undefined, { quiet: true });
    } catch (e) {
      note.textContent = failureMessage(e);
      control.setAttribute("aria-describedby", note.id);
      control.disabled = false;
      control.focus();
      return;
    }
    done(accept);
  };
  const accept = button("Accept", () => decide(true, accept), { "aria-label": `Accept the change of ${warning.address}` });
  const refuse = button("Refuse", () => decide(false, refuse), { "aria-label": `Refuse the change of ${warning.address}` });
  const was = `Pinned to ${warning.pinned_user_id}`;
  const now = warning.new_user_id ? `; it now names ${warning.new_user_id}.` : ".";
  return el("li", { class: "org-warning" },
    el("p", { role: "alert" }, warning.message),
    el("p", { class: "hint" }, was + now),
    el("div", { class: "actions" }, accept, refuse), note);
}

// The look-up field with its result below it; `changed` runs when a look-up finds a change to
// review and when that change is decided, so a list of the pending changes can follow.
export function orgAddressLookup(ctx, changed = () => {}) {
  const input = el("input", { type: "text", spellcheck: "false", autocomplete: "off",
    placeholder: "name@company.example" });
  const note = el("p", { class: "error", role: "alert", id: `org-lookup-note-${++ids}` });
  const result = el("div", { class: "org-resolution", role: "status" });
  const say = (text) => {
    note.textContent = text;
    if (text) input.setAttribute("aria-describedby", note.id);
    else input.removeAttribute("aria-describedby");
    input.setAttribute("aria-invalid", text ? "true" : "false");
  };
  const show = (r) => replace(result,
    el("ul", { class: "org-resolution-lines" }, resolutionLines(r).map((line) => el("li", line))),
    r.warning ? el("ul", { class: "org-warnings" }, warningItem(ctx, r.warning, (accepted) => {
      replace(result, el("p", accepted ? "The change was accepted." : "The change was refused."));
      changed();
    })) : null);
  const lookUp = async () => {
    say("");
    replace(result);
    const address = input.value.trim();
    if (!address) {
      say("Type an organisation address.");
      input.focus();
      return;
    }
    lookButton.disabled = true;
    try {
      const r = await ctx.call("org_resolve_address", { address }, undefined, { quiet: true });
      show(r);
      if (r.warning) changed();
    } catch (e) {
      say(failureMessage(e));
      input.focus();
    } finally {
      lookButton.disabled = false;
    }
  };
  const lookButton = button("Look up", lookUp);
  input.addEventListener("input", () => say(""));
  input.addEventListener("keydown", (e) => { if (e.key === "Enter") { e.preventDefault(); lookUp(); } });
  return el("div", { class: "org-lookup" },
    field("Organisation address", input), note, lookButton, result);
}

// Every change held for review; reloaded after each decision.
export function orgWarningsList(ctx) {
  const box = el("div", { class: "org-warning-list" });
  const load = async () => {
    let warnings;
    try {
      warnings = await ctx.call("org_rebind_warnings", {}, undefined, { quiet: true });
    } catch (e) {
      replace(box, el("p", { class: "error", role: "alert" }, failureMessage(e)));
      return;
    }
    replace(box, warnings.length
      ? el("ul", { class: "org-warnings", "aria-label": "Changed organisation addresses" },
        warnings.map((w) => warningItem(ctx, w, load)))
      : el("p", { class: "hint" }, "No organisation address has changed."));
  };
  load();
  return { box, load };
}

// The account's own organisation addresses, checked again when shown; `level` is its heading's
// tag where it sits inside another section.
export function ownOrgAddresses(ctx, level = "h2") {
  const box = el("div", { class: "own-org-addresses", role: "status" }, el("p", { class: "hint" }, "Checking…"));
  (async () => {
    let addresses;
    try {
      addresses = await ctx.call("org_own_addresses", {}, undefined, { quiet: true });
    } catch (e) {
      replace(box, el("p", { class: "error", role: "alert" }, failureMessage(e)));
      return;
    }
    replace(box, addresses.length
      ? el("ul", { "aria-label": "Your organisation addresses" }, addresses.map((a) => el("li", a)))
      : el("p", { class: "hint" }, "You have no organisation address."));
  })();
  return el("section", { class: "own-org" }, el(level, "Your organisation addresses"), box);
}

// The screen, reached from the contacts: the look-up, the pending changes and the own addresses.
export function orgAddresses(ctx) {
  const { box, load } = orgWarningsList(ctx);
  const page = el("section", { class: "screen org-addresses" }, heading("Organisation addresses"),
    orgAddressLookup(ctx, load),
    el("section", { class: "org-pending" }, el("h2", "Changes to review"), box),
    ownOrgAddresses(ctx));
  ctx.mount(page);
}
