// The organisation's administrators: who they are and in which role, the changes waiting for
// approval (with Approve and Cancel), a member's request to administer and an owner's check and
// proposal of one, role changes and removals, the grant that hands the organisation's secret to a
// new administrator, the record text that keeps administrators' copies in step, and the key
// rotation from its proposal to its publication. Every action calls its command; a refusal shows
// beside the control it concerns. Pasted grant, record and rekey texts are cleared from their
// fields once sent.

import { el, button, field, replace } from "../dom.js";
import { copyable, noteBox, noteFor, run, textForm, when } from "./billing.js";

const ROLES = ["owner", "policy_admin", "seat_admin", "auditor"];
export const ROLE_NAMES = { owner: "Owner", policy_admin: "Policy administrator", seat_admin: "Seat administrator", auditor: "Auditor" };
const KIND_NAMES = {
  add_admin: "Add an administrator",
  remove_admin: "Remove an administrator",
  set_role: "Change a role",
  policies: "Change the policy",
  rotate_keys: "Rotate the organisation key",
};

function roleSelect(cls) {
  return el("select", { class: cls }, ROLES.map((r) => el("option", { value: r }, ROLE_NAMES[r])));
}

// What a proposal's or approval's boolean answer means.
function decided(inForce) {
  return inForce ? "The change is in force." : "The change waits for another administrator's approval.";
}

// A form that sends its pasted text and clears it, whatever the answer.
function pasteForm(ctx, { label, key, action, cmd, cls, done }) {
  const input = el("textarea", { rows: "3", spellcheck: "false", class: cls });
  const note = noteFor(input);
  const submit = el("button", { type: "submit" }, action);
  const form = el("form", { class: "billing-form" }, field(label, input), note.note, submit);
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    const text = input.value;
    input.value = "";
    run(ctx, submit, note, cmd, { [key]: text }, done);
  });
  return form;
}

function adminList(view) {
  return el("ul", { class: "list org-admins" }, view.business.admins.map((a) =>
    el("li", { class: "org-admin-entry" }, el("span", { class: "admin-user" }, a.user_id),
      " — ", ROLE_NAMES[a.role] ?? a.role, a.me ? el("span", { class: "hint" }, " (you)") : null)));
}

function pendingRows(ctx, view, render, status) {
  const pending = view.business.pending;
  if (!pending.length) return el("p", { class: "hint" }, "No change is waiting.");
  return el("ul", { class: "list org-pending" }, pending.map((p) => {
    const note = noteBox();
    const approve = button("Approve", () => run(ctx, approve, note, "business_approve_change", { id: p.id }, async (inForce) => {
      await render(await ctx.call("business_screen"));
      status(decided(inForce));
    }), { "aria-label": `Approve: ${KIND_NAMES[p.kind] ?? p.kind}`, "aria-describedby": note.note.id, disabled: p.approved_by_me || undefined });
    const cancel = button("Cancel", () => run(ctx, cancel, note, "business_cancel_change", { id: p.id }, render),
      { "aria-label": `Cancel: ${KIND_NAMES[p.kind] ?? p.kind}`, "aria-describedby": note.note.id });
    return el("li", { class: "org-pending-change", "data-kind": p.kind },
      el("p", { class: "pending-kind" }, KIND_NAMES[p.kind] ?? p.kind,
        p.user_id ? `: ${p.user_id}` : "", p.role ? ` as ${ROLE_NAMES[p.role] ?? p.role}` : ""),
      el("p", { class: "hint pending-approvals" },
        `Approved ${p.approvals} of ${p.needed}${p.approved_by_me ? ", by you too" : ""}. Proposed by ${p.proposed_by} on ${when(p.proposed_at)}.`),
      approve, cancel, note.note);
  }));
}

// An owner checks a pasted request text, then proposes it with a role.
function requestForms(ctx, render, status) {
  const request = el("textarea", { rows: "3", spellcheck: "false", class: "admin-request-input" });
  const note = noteFor(request);
  const role = roleSelect("admin-request-role");
  const found = el("p", { class: "admin-request-check", role: "status" });
  const check = button("Check the request", () => run(ctx, check, note, "business_check_admin_request", { request: request.value.trim() }, (c) => {
    found.textContent = `${c.user_id}, asked on ${when(c.issued_at)}${c.already_admin ? " — already an administrator" : ""}.`;
  }));
  const propose = button("Propose as administrator", () => run(ctx, propose, note, "business_propose_admin", { request: request.value.trim(), role: role.value }, async (inForce) => {
    request.value = "";
    found.textContent = "";
    await render(await ctx.call("business_screen"));
    status(decided(inForce));
  }));
  return el("div", { class: "org-admin-request" },
    field("Administrator request", request), note.note, found, field("Role", role), check, propose);
}

// An owner proposes another role for an administrator, or its removal.
function roleForms(ctx, render, status) {
  const user = el("input", { type: "text", spellcheck: "false", autocomplete: "off", class: "admin-user-input" });
  const note = noteFor(user);
  const role = roleSelect("admin-role");
  const after = async (inForce) => {
    await render(await ctx.call("business_screen"));
    status(decided(inForce));
  };
  const change = button("Propose the role", () => run(ctx, change, note, "business_propose_role", { userId: user.value, role: role.value }, after));
  const remove = button("Propose the removal", () => run(ctx, remove, note, "business_propose_remove_admin", { userId: user.value }, after));
  return el("div", { class: "org-admin-roles" }, field("Administrator's user ID", user), note.note, field("New role", role), change, remove);
}

// The grant a new administrator's device takes up; the status answers.
export function acceptGrantForm(ctx, render) {
  return pasteForm(ctx, { label: "Grant you received", key: "grant", action: "Take up the grant", cmd: "business_accept_grant", cls: "admin-grant-input", done: render });
}

function grantForms(ctx, results) {
  return textForm(ctx, { label: "Grant for the administrator (user ID)", key: "userId", action: "Make the grant", cmd: "business_grant", cls: "admin-grant-user",
    done: (text) => replace(results, copyable("Hand this grant to the new administrator", text)) });
}

function recordForms(ctx, render, results) {
  const note = noteBox();
  const share = button("Show the record text", () => run(ctx, share, note, "business_sync_text", {}, (text) => {
    replace(results, copyable("Hand this record text to the other administrators", text));
  }), { "aria-describedby": note.note.id });
  return el("div", { class: "org-record" }, share, note.note,
    pasteForm(ctx, { label: "Record text from another administrator", key: "text", action: "Import the record", cmd: "business_import_sync", cls: "admin-sync-input", done: render }));
}

function rotationForms(ctx, view, render, results, status) {
  const note = noteBox();
  const propose = button("Propose a key rotation", () => run(ctx, propose, note, "business_propose_rotation", {}, async (inForce) => {
    await render(await ctx.call("business_screen"));
    status(decided(inForce));
  }), { "aria-describedby": note.note.id });
  const rekey = button("Show the rekey text", () => run(ctx, rekey, note, "business_rekey_text", {}, (text) => {
    replace(results, copyable("Hand this rekey text to the other administrators", text));
  }), { "aria-describedby": note.note.id });
  const publish = button("Publish the rotation to every device", () => run(ctx, publish, note, "business_publish_rotation", {}, (r) => {
    status(`Key epoch ${r.epoch} published to ${r.devices} devices; ${r.skipped} skipped.`);
  }), { "aria-describedby": note.note.id });
  const epoch = view.business.rotation?.epoch ?? 0;
  return el("div", { class: "org-rotation" }, el("p", { class: "rotation-epoch" }, `Key epoch ${epoch}.`),
    propose, rekey, publish, note.note,
    pasteForm(ctx, { label: "Rekey text from another administrator", key: "text", action: "Import the rotation", cmd: "business_import_rekey", cls: "admin-rekey-input", done: render }));
}

// The administrators' part of the organisation screen for an administrator's status.
export function administratorsSection(ctx, view, render) {
  const results = el("div", { class: "org-admin-results" });
  const said = el("p", { class: "org-admin-status", role: "status" });
  const status = (text) => {
    document.querySelector(".org-admin-status")?.replaceChildren(text);
  };
  const owner = view.business.admin_role === "owner";
  return el("div", { class: "org-administrators" },
    el("h2", "Administrators"), adminList(view), said,
    el("h3", "Waiting for approval"), pendingRows(ctx, view, render, status),
    owner ? el("h3", "Add an administrator") : null, owner ? requestForms(ctx, render, status) : null,
    owner ? el("h3", "Roles") : null, owner ? roleForms(ctx, render, status) : null,
    el("h3", "Grants"), grantForms(ctx, results),
    el("h3", "Record"), recordForms(ctx, render, results),
    el("h3", "Key rotation"), rotationForms(ctx, view, render, results, status),
    results);
}

// A member asks to become an administrator: the request text to hand to an owner.
export function requestAdministration(ctx) {
  const results = el("div", { class: "org-admin-results" });
  const note = noteBox("org-admin-ask-note");
  const ask = button("Ask to become an administrator", () => run(ctx, ask, note, "business_request_admin", {}, (text) => {
    replace(results, copyable("Hand this administrator request to an owner", text));
  }), { "aria-describedby": "org-admin-ask-note" });
  return el("div", { class: "org-admin-ask" }, ask, note.note, results);
}
