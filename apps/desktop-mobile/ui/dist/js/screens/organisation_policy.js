// The organisation's policy as this device follows it (managed_view): the organisation, the
// version applied, whether it is current, the days since the service last confirmed it, the lock
// that applies and every setting of the policy in force. A device that follows no organisation
// offers the field to join with an enrolment link (org_enroll); a refusal is said beside it. The
// link is cleared from its field once sent: it admits its holder to the organisation's policy.

import { el, button, field, replace } from "../dom.js";
import { failureMessage } from "../errors.js";
import { noted } from "./backup.js";
import { copyable, noteBox, noteFor, run, when } from "./billing.js";
import { bodyFrame } from "./mailbox.js";

const COMPLIANCE = {
  current: "This device applies the organisation's latest policy.",
  update_pending: "A newer policy of the organisation is waiting to be applied.",
  out_of_date: "This device has not confirmed the organisation's policy for more than seven days.",
};

const LOCKS = {
  out_of_date: "Locked: the organisation's policy has not been confirmed for too long.",
  app_too_old: "Locked: the organisation requires a newer version of this app.",
  revoked: "Locked: the organisation has revoked this device.",
  wipe: "The organisation has ordered this device's data erased.",
};

function policyView(view) {
  const days = view.days_since_confirmed === 1 ? "1 day" : `${view.days_since_confirmed} days`;
  return el("div", { class: "org-policy" },
    el("p", { class: "org-name" }, `Managed by ${view.org}`),
    el("p", `Policy version ${view.version}. ${COMPLIANCE[view.compliance] ?? ""}`),
    el("p", `Last confirmed ${days} ago.`),
    view.lock ? el("p", { class: "error", role: "alert" }, LOCKS[view.lock] ?? view.lock) : null,
    el("table", { class: "org-policy-entries", "aria-label": "Policy settings" },
      el("thead", el("tr", el("th", "Area"), el("th", "Setting"), el("th", "Value"))),
      el("tbody", view.policies.map((p) => el("tr", ...policyRow(p).map((cell) => el("td", cell)))))));
}

function joinForm(ctx, show) {
  const link = el("input", { type: "text", spellcheck: "false", autocomplete: "off" });
  const { note, say } = noted(link);
  link.addEventListener("input", () => say(""));
  const join = async () => {
    const text = link.value;
    link.value = "";
    say("");
    let org;
    try {
      org = await ctx.call("org_enroll", { link: text }, undefined, { quiet: true });
    } catch (e) {
      say(failureMessage(e));
      link.focus();
      return;
    }
    const view = await ctx.call("managed_view").catch(() => null);
    show(view, `This device now follows the policy of ${org}.`);
  };
  link.addEventListener("keydown", (e) => { if (e.key === "Enter") join(); });
  return el("div", { class: "org-join" },
    el("p", "This device does not follow an organisation's policy."),
    field("Join with enrolment link", link), note, button("Join", join));
}

// The section's content from the managed_view reply (null: no organisation's policy applies).
export function organisationSection(ctx, view) {
  const box = el("div", { class: "organisation" });
  const show = (v, message = "") => replace(box, message ? el("p", { role: "status" }, message) : null,
    v ? policyView(v) : joinForm(ctx, show));
  show(view);
  return box;
}

// ---- the administrator's side: the organisation's policy as the record holds it, edited and
// published. Each form calls its command and says its answer (in force, or waiting for a second
// administrator) or its refusal beside its own button.

const BLOCKED_TYPES = [
  ["executable", "Programs"], ["script", "Scripts"], ["shortcut", "Shortcuts"], ["disk_image", "Disk images"],
  ["macro_office", "Office files with macros"], ["compound_file", "Compound files"], ["app_package", "App packages"],
  ["archive", "Archives"],
];
const DEVICE_KINDS = [["desktop", "Desktop"], ["phone", "Phone"], ["tablet", "Tablet"], ["node", "Node"], ["gateway", "Gateway"]];
const LOCK_TYPES = [["any", "Any unlock"], ["password_only", "Password only"],
  ["platform_or_security_key", "Device unlock or security key"], ["security_key_only", "Security key only"]];

// The policy's rows in words: each (area, key, value) the core lists as the area's name, what the
// setting does and its value, in the person's words. A row this table does not know keeps the
// core's key (its underscores as spaces) and value.
const AREA_WORDS = {
  retention: "Retention", archive: "Archive", security: "Security", content: "Content", contacts: "Contacts",
  sponsored: "Sponsored contacts", appearance: "Appearance", offsite: "Offsite backup",
};
const days = (v) => (v === "1" ? "1 day" : `${v} days`);
const words = (table) => (v) => table[v] ?? v;
const list = (table) => (v) => v.split(", ").map((x) => table[x] ?? x).join(", ");
const KIND_WORDS = { ...Object.fromEntries(DEVICE_KINDS), archive: "Archive", other: "Other" };
const BLOCKED_WORDS = Object.fromEntries(BLOCKED_TYPES);
const METHOD_WORDS = {
  handle_lookup: "Look-up by handle", public_profiles: "Public profiles", phone_email: "Phone number or e-mail address",
  nearby: "Nearby", introductions: "Introductions", invite_links: "Invitation links",
};
const DESTINATION_WORDS = {
  folder: "a folder", sharepoint: "SharePoint", onedrive: "OneDrive", s3: "S3 storage", azure_blob: "Azure Blob storage", webdav: "WebDAV",
};
function bytesText(v) {
  const n = Number(v);
  if (!Number.isFinite(n)) return v;
  if (n >= 1024 * 1024) return `${+(n / (1024 * 1024)).toFixed(1)} MB`;
  if (n >= 1024) return `${+(n / 1024).toFixed(1)} KB`;
  return `${n} bytes`;
}
const SETTING_WORDS = {
  "retention.max_days": ["Mail is kept at most", days],
  "retention.min_days": ["Mail is kept at least", days],
  "retention.legal_hold": ["Legal hold", words({ you: "Applies to you" })],
  "retention.trash_days": ["The trash is emptied after", days],
  "archive.enabled": ["Compliance archive", words({ you: "Your mail is archived", others: "Other members' mail is archived" })],
  "archive.keep_days": ["Archived mail is kept for", days],
  "security.app_lock": ["App lock", words({ required: "Required" })],
  "security.app_lock_type": ["Unlock with", words(Object.fromEntries(LOCK_TYPES))],
  "security.max_auto_lock_minutes": ["Locks after at most", (v) => (v === "1" ? "1 minute" : `${v} minutes`)],
  "security.wipe_after_failed_unlocks": ["Data erased after", (v) => (v === "1" ? "1 failed unlock" : `${v} failed unlocks`)],
  "security.block_screenshots": ["Screenshots", words({ on: "Blocked" })],
  "security.allowed_device_kinds": ["Devices allowed", list(KIND_WORDS)],
  "security.max_devices_per_user": ["Devices per person", (v) => `At most ${v}`],
  "security.min_app_version": ["Oldest app version allowed", (v) => v],
  "security.lock_when_out_of_date": ["Locks when the policy is not confirmed for", days],
  "content.blocked_types": ["Attachments blocked", list(BLOCKED_WORDS)],
  "content.max_attachment_bytes": ["Largest attachment", bytesText],
  "content.content_disarm": ["Attachments made safe", words({ always: "Always" })],
  "content.threat_intel": ["Threat checks", words({ on: "On", off: "Off" })],
  "content.export": ["Exporting mail", words({ off: "Not allowed" })],
  "content.print": ["Printing", words({ off: "Not allowed" })],
  "content.hide_if_forwarded_default": ["Hidden if forwarded, by default", words({ on: "On" })],
  "contacts.external": ["Contacts outside the organisation", words({ blocked: "Not allowed" })],
  "contacts.external_domains": ["Contacts outside the organisation only at", (v) => v],
  "contacts.discovery_off": ["Being found turned off", words(METHOD_WORDS)],
  "sponsored.may_sponsor": ["You may sponsor contacts", words({ yes: "Yes" })],
  "sponsored.default_scope": ["Sponsored contacts may", words({ two_way: "Write and reply", reply_only: "Reply only" })],
  "sponsored.monthly_budget_cents": ["Monthly sponsoring budget", (v) => (Number.isFinite(Number(v)) ? (Number(v) / 100).toFixed(2) : v)],
  "appearance.company_theme": ["Company theme", words({ on: "Used" })],
  "appearance.company_logo": ["Company logo", words({ on: "Shown" })],
  "appearance.theme_locked": ["Theme", words({ on: "Set by the organisation" })],
  "offsite.enforced": ["Offsite copies required", (v) => `To ${DESTINATION_WORDS[v] ?? v}`],
  "offsite.encrypted": ["Offsite copies encrypted", words({ on: "Yes" })],
  "offsite.delete_local_after_days": ["Local copies deleted after", days],
  "offsite.user_destinations": ["Your own offsite destinations", words({ off: "Not allowed" })],
};

// [area, setting, value] of one policy row, in words.
export function policyRow({ area, key, value }) {
  const known = SETTING_WORDS[`${area}.${key}`];
  const plain = key.replaceAll("_", " ");
  return [AREA_WORDS[area] ?? area, known ? known[0] : plain.charAt(0).toUpperCase() + plain.slice(1),
    known ? known[1](value) : value];
}

function checkbox(label, checked, cls) {
  const box = el("input", { type: "checkbox", class: cls });
  box.checked = Boolean(checked);
  return el("div", { class: "field check" }, el("label", box, " ", label));
}
function numberInput(value, cls, max) {
  return el("input", { type: "number", min: "0", max: String(max), step: "1", class: cls, value: value ?? "" });
}
function select(options, value, cls) {
  const s = el("select", { class: cls }, options.map(([v, label]) => el("option", { value: v }, label)));
  s.value = value;
  return s;
}
// A number field's value: null when empty (the setting left out); the core refuses what it cannot hold.
function numberOf(input) {
  const text = input.value.trim();
  return text === "" ? null : Number(text);
}
function checkedOf(group) {
  return [...group.querySelectorAll("input[type=checkbox]")].filter((b) => b.checked).map((b) => b.dataset.value);
}
function checkGroup(legend, options, chosen, cls) {
  return el("fieldset", { class: cls }, el("legend", legend), options.map(([v, label]) => {
    const row = checkbox(label, chosen.includes(v));
    row.querySelector("input").dataset.value = v;
    return row;
  }));
}
const inForce = (yes) => (yes ? "In force." : "Waiting for a second administrator's approval.");

// One form with its button and note; `read` builds the arguments, `said` the reply's text.
function policyForm(ctx, { cls, action, cmd, read, said, render }, ...controls) {
  const submit = el("button", { type: "submit" }, action);
  const note = noteBox();
  submit.setAttribute("aria-describedby", note.note.id);
  const status = el("p", { role: "status", class: "org-form-status" });
  // The core checks every bound and says which refusal applies; the browser's own checks would
  // stop the form before it.
  const form = el("form", { class: `billing-form ${cls}` }, ...controls, submit, note.note, status);
  form.noValidate = true;
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    status.textContent = "";
    run(ctx, submit, note, cmd, read(), async (reply) => {
      status.textContent = said(reply);
      if (render) await render();
    });
  });
  return form;
}

function policiesForm(ctx, basic, render) {
  const b = basic ?? { blocked_types: [], require_app_lock: false, external_contacts: "allowed", allow_export: true, allow_print: true };
  const types = checkGroup("Blocked attachment types", BLOCKED_TYPES, b.blocked_types ?? [], "org-blocked-types");
  const maxMb = numberInput(b.max_attachment_mb, "org-max-attachment", 2048);
  const keepMax = numberInput(b.retention_max_days, "org-retention-max", 36500);
  const keepMin = numberInput(b.retention_min_days, "org-retention-min", 36500);
  const appLock = checkbox("Require the app lock", b.require_app_lock, "org-app-lock");
  const autoLock = numberInput(b.max_auto_lock_minutes, "org-auto-lock", 65535);
  const lockType = select(LOCK_TYPES, b.app_lock_type ?? "any", "org-lock-type");
  const external = select([["allowed", "Allowed"], ["blocked", "Blocked"]], b.external_contacts ?? "allowed", "org-external");
  const exporting = checkbox("Allow export", b.allow_export, "org-export");
  const printing = checkbox("Allow printing", b.allow_print, "org-print");
  const wipeAfter = numberInput(b.wipe_after_failed_unlocks, "org-wipe-after", 100);
  const limitKinds = checkbox("Only these device kinds", Array.isArray(b.allowed_device_kinds), "org-limit-kinds");
  const kinds = checkGroup("Device kinds", DEVICE_KINDS, b.allowed_device_kinds ?? [], "org-device-kinds");
  const perUser = numberInput(b.max_devices_per_user, "org-devices-per-user", 16);
  const screenshots = checkbox("Block screenshots", b.block_screenshots, "org-screenshots");
  const offsiteOwn = checkbox("Members may choose their own offsite copies", b.offsite?.usersMayConfigure ?? true, "org-offsite-own");
  const sends = numberInput(b.max_sends_per_minute, "org-sends", 100);
  const on = (row) => row.querySelector("input").checked;
  return policyForm(ctx, {
    cls: "org-policies", action: "Save the policies", cmd: "business_set_policies", render, said: inForce,
    read: () => ({ policies: {
      blocked_types: checkedOf(types), max_attachment_mb: numberOf(maxMb), retention_max_days: numberOf(keepMax),
      retention_min_days: numberOf(keepMin), require_app_lock: on(appLock), max_auto_lock_minutes: numberOf(autoLock),
      app_lock_type: lockType.value, external_contacts: external.value, allow_export: on(exporting), allow_print: on(printing),
      wipe_after_failed_unlocks: numberOf(wipeAfter), allowed_device_kinds: on(limitKinds) ? checkedOf(kinds) : null,
      max_devices_per_user: numberOf(perUser), block_screenshots: on(screenshots),
      offsite: { usersMayConfigure: on(offsiteOwn), enforced: null, members: [] }, max_sends_per_minute: numberOf(sends),
    } }),
  }, types, field("Largest attachment (MB, empty: no limit)", maxMb), field("Keep mail at most (days)", keepMax),
  field("Keep mail at least (days)", keepMin), appLock, field("Auto-lock within (minutes)", autoLock),
  field("App lock type", lockType), field("External contacts", external), exporting, printing,
  field("Erase the device after failed unlocks", wipeAfter), limitKinds, kinds, field("Devices per member", perUser),
  screenshots, offsiteOwn, field("Messages per minute", sends));
}

function signatureForm(ctx, render) {
  const template = el("textarea", { rows: "4", spellcheck: "false", class: "org-signature-template" });
  const disclaimer = el("textarea", { rows: "2", class: "org-signature-disclaimer" });
  const locked = checkbox("Members cannot change it", false, "org-signature-locked");
  const replies = checkbox("Also on replies", false, "org-signature-replies");
  const external = checkbox("Disclaimer on mail to outside addresses only", false, "org-signature-external");
  const on = (row) => row.querySelector("input").checked;
  ctx.call("business_signature_get", {}, undefined, { quiet: true }).then((s) => {
    template.value = s.template;
    disclaimer.value = s.disclaimer;
    locked.querySelector("input").checked = s.locked;
    replies.querySelector("input").checked = s.onReplies;
    external.querySelector("input").checked = s.disclaimerExternalOnly;
  }).catch(() => {});
  // The template as the caller's own mail would carry it, rendered by the core.
  const shownPreview = el("div", { class: "org-signature-preview" });
  const previewNote = noteBox();
  const preview = button("Preview", () => run(ctx, preview, previewNote, "business_signature_preview",
    { template: template.value }, (html) => replace(shownPreview, bodyFrame(html))),
  { class: "org-signature-preview-button", "aria-describedby": previewNote.note.id });
  return policyForm(ctx, {
    cls: "org-signature", action: "Save the signature", cmd: "business_set_signature", render, said: inForce,
    read: () => ({ input: { template: template.value, locked: on(locked), onReplies: on(replies),
      disclaimer: disclaimer.value, disclaimerExternalOnly: on(external) } }),
  }, field("Signature template ({name}, {title}, {department}, {company}, {phone}, {mobile}, {email}, {org})", template),
  field("Disclaimer", disclaimer), locked, replies, external, preview, previewNote.note, shownPreview);
}

function archiveForm(ctx, render) {
  const node = el("textarea", { rows: "3", spellcheck: "false", class: "org-archive-node" });
  const enabled = checkbox("Archive every member's mail", false, "org-archive-on");
  const keep = numberInput(null, "org-archive-days", 4294967295);
  const within = numberInput(null, "org-archive-hours", 65535);
  ctx.call("business_archive_settings", {}, undefined, { quiet: true }).then((a) => {
    node.value = a.node ?? "";
    enabled.querySelector("input").checked = a.enabled;
    keep.value = String(a.keep_days);
    within.value = String(a.confirm_within_hours);
  }).catch(() => {});
  return policyForm(ctx, {
    cls: "org-archive", action: "Save the archive settings", cmd: "business_set_archive", render, said: inForce,
    read: () => ({ settings: { enabled: enabled.querySelector("input").checked, node: node.value.trim() || null,
      keep_days: numberOf(keep) ?? 0, confirm_within_hours: numberOf(within) ?? 0 } }),
  }, enabled, field("Archive node (its vantrel-archive: text)", node), field("Days the node keeps a copy", keep),
  field("Hours within which it confirms a copy", within));
}

function wipeForm(ctx, render) {
  const device = el("input", { type: "text", spellcheck: "false", autocomplete: "off", class: "org-wipe-device" });
  return policyForm(ctx, {
    cls: "org-wipe", action: "Order the device erased", cmd: "business_order_wipe", render,
    said: (yes) => (yes ? "The wipe order is in force." : "The wipe order waits for a second administrator's approval."),
    read: () => ({ deviceId: device.value.trim() }),
  }, field("Device id (32 hexadecimal digits)", device));
}

const COMPLIANCE_STATUS = {
  current: "Current", pending: "Update pending", out_of_date: "Out of date", not_reporting: "Not reporting",
  unverified: "Unverified receipt", revoked: "Revoked", wipe_pending: "Wipe pending", wiped: "Wiped",
};
const COUNTERS = [["total", "Devices"], ["current", "Current"], ["pending", "Update pending"],
  ["out_of_compliance", "Out of compliance"], ["unverified", "Unverified"], ["revoked", "Revoked"],
  ["wipe_pending", "Wipe pending"], ["wiped", "Wiped"]];

// Every device of the organisation with its status from its verified receipt, the counters, and
// per device the order to erase it (the same command as the wipe form).
function complianceParts(ctx) {
  const box = el("div", { class: "org-compliance-view" });
  const note = noteBox();
  const table = (view) => el("div",
    el("p", { class: "org-compliance-version" }, `Policy version ${view.version}.`),
    el("ul", { class: "org-compliance-counts" }, COUNTERS.map(([k, label]) => el("li", `${label}: ${view.summary[k]}`))),
    el("table", { class: "org-compliance", "aria-label": "Devices and their compliance" },
      el("thead", el("tr", el("th", "Person"), el("th", "Device"), el("th", "Version"), el("th", "Last report"),
        el("th", "Status"), el("th", "Wipe"))),
      el("tbody", view.devices.map((d) => {
        const said = noteBox();
        const wipe = button("Order erased", () => run(ctx, wipe, said, "business_order_wipe", { deviceId: d.device_id }, (yes) => {
          said.note.textContent = yes ? "Ordered." : "Waits for approval.";
        }), { "aria-label": `Order device ${d.device_id} erased`, "aria-describedby": said.note.id });
        return el("tr", { "data-status": d.status },
          el("td", d.address || d.user_id), el("td", `${d.kind} (${d.platform}) `, el("code", d.device_id)),
          el("td", d.version ?? "—"), el("td", d.reported_at ? when(d.reported_at) : "—"),
          el("td", COMPLIANCE_STATUS[d.status] ?? d.status), el("td", wipe, said.note));
      }))));
  const read = button("Check compliance", () => run(ctx, read, note, "business_compliance", {}, (view) => replace(box, table(view))),
    { class: "org-compliance-read", "aria-describedby": note.note.id });
  return el("div", { class: "org-compliance-part" }, read, note.note, box);
}

// What a publication answered: version 0 is no policy at all (none has been saved yet).
export function publishedText(p) {
  if (!p.version) return "Nothing was published: the organisation has no saved policy yet. Save the policies first.";
  return `Published policy version ${p.version} with organisation record ${p.anchor_version}.`
    + (p.enrolled ? " This device follows it." : " This device follows another organisation.");
}

function publishParts(ctx) {
  const results = el("div", { class: "org-publish-results", role: "status" });
  const note = noteBox();
  const publish = button("Publish the policy", () => run(ctx, publish, note, "business_publish_policy", {}, (p) => {
    replace(results, el("p", publishedText(p)));
  }), { class: "org-publish", "aria-describedby": note.note.id });
  const linkNote = noteBox();
  const link = button("Make an enrolment link", () => run(ctx, link, linkNote, "business_enroll_link", {}, (l) => {
    replace(results, copyable(`Enrolment link, valid until ${when(l.expires_at)}`, l.link));
  }), { class: "org-enroll-link", "aria-describedby": linkNote.note.id });
  return el("div", { class: "org-publishing" }, publish, note.note, link, linkNote.note, results);
}

const versionText = (policy) => (policy ? `Policy version ${policy.version}.` : "No policy has been set yet.");

// The policy sections of an administrator's organisation screen (`view`: the business status).
// A saved form keeps its answer shown; the version line follows the record.
export function policyAdminParts(ctx, view) {
  const policy = view.business.policy;
  const version = el("p", { class: "org-policy-version" }, versionText(policy));
  const render = async () => {
    const status = await ctx.call("business_screen").catch(() => null);
    if (status) version.textContent = versionText(status.business.policy);
  };
  return el("div", { class: "org-policy-admin" },
    el("h2", "Policy"), version,
    policiesForm(ctx, policy?.basic, render),
    el("h2", "Publishing"), publishParts(ctx),
    el("h2", "Signature"), signatureForm(ctx, render),
    el("h2", "Archive"), archiveForm(ctx, render),
    el("h2", "Compliance"), complianceParts(ctx),
    el("h2", "Wipe orders"), wipeForm(ctx, render));
}

// A member takes up the binding its administrator's approval answered (with its enrolment
// link); the text is cleared from its field once sent.
export function bindingForm(ctx, render) {
  const input = el("textarea", { rows: "3", spellcheck: "false", class: "org-binding-input" });
  const note = noteFor(input);
  const submit = el("button", { type: "submit" }, "Accept the binding");
  const form = el("form", { class: "billing-form org-binding" }, field("Approval text from your administrator", input), note.note, submit);
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    const text = input.value;
    input.value = "";
    run(ctx, submit, note, "business_accept_binding", { binding: text }, render);
  });
  return form;
}
