// Settings sections of privacy, of discovery and of the account. Each section sends its whole
// form; the core's refusal is shown beside the field it is about, any other under the form.

import { el, button, field, replace } from "../dom.js";
import { failureCode, failureMessage } from "../errors.js";
import { counted } from "../format.js";
import { noted } from "./backup.js";

function box(label, checked, attrs = {}) {
  const input = el("input", { type: "checkbox", checked: !!checked, ...attrs });
  return { input, row: field(label, input) };
}

// Read receipts and attachment keeping (the mailbox's), the default disappearing time, online
// status and link checks (the settings record's). A check the organisation forces is shown
// fixed.
export function privacySection(ctx, view) {
  const receipts = box("Send read receipts", view.readReceipts);
  const online = box("Show my online status", view.showOnlineStatus);
  const lookups = box("Check links and attachments with the threat-intelligence service", view.reputationLookups,
    view.reputationFixed === null ? {} : { disabled: true });
  const keep = el("select", {},
    [["all", "All attachments"], ["last90_days", "Attachments of the last 90 days"], ["on_demand", "Only when opened"]]
      .map(([value, text]) => el("option", { value }, text)));
  keep.value = view.attachments;
  const disappear = el("input", { type: "number", min: "1", max: "31536000",
    value: view.defaultDisappearSecs === null ? "" : String(view.defaultDisappearSecs) });
  const disappearNote = noted(disappear);
  const lookupsNote = noted(lookups.input);
  const formNote = noted(keep);
  const save = () => {
    for (const n of [disappearNote, lookupsNote, formNote]) n.say("");
    const secs = disappear.value.trim();
    const next = { ...view, readReceipts: receipts.input.checked, attachments: keep.value,
      defaultDisappearSecs: secs === "" ? null : Number(secs), reputationLookups: lookups.input.checked,
      showOnlineStatus: online.input.checked };
    ctx.call("settings_set_privacy", { privacy: next }).then(() => { view = next; }, (e) => {
      const code = failureCode(e);
      (code === "invalid_settings" ? disappearNote : code === "policy_restricted" ? lookupsNote : formNote)
        .say(failureMessage(e));
    });
  };
  return el("div", { class: "privacy" }, receipts.row, field("Keep on this device", keep), formNote.note,
    field("Disappearing messages by default (seconds, empty for never)", disappear), disappearNote.note,
    online.row, lookups.row,
    view.reputationFixed === null ? null : el("p", { class: "hint" }, "Set by your organization."),
    view.reputationAvailable ? null : el("p", { class: "hint" }, "No threat-intelligence service is configured."),
    lookupsNote.note, button("Save privacy", save));
}

// How others may find the user, and the public profile texts.
export function discoverySection(ctx, view) {
  const qr = box("Let others add me with my QR code", view.qrCode);
  const invites = box("Let others add me with invite links", view.inviteLinks);
  const intros = box("Let contacts introduce me", view.introductions);
  const name = el("input", { type: "text", maxlength: "64", value: view.profileName, autocomplete: "off" });
  const org = el("input", { type: "text", maxlength: "64", value: view.profileOrg, autocomplete: "off" });
  const nameNote = noted(name);
  const formNote = noted(intros.input);
  const save = () => {
    nameNote.say("");
    formNote.say("");
    const next = { qrCode: qr.input.checked, inviteLinks: invites.input.checked, introductions: intros.input.checked,
      publicProfile: false, profileName: name.value, profileOrg: org.value };
    ctx.call("settings_set_discovery", { discovery: next }).then(() => { view = next; }, (e) => {
      (failureCode(e) === "invalid_settings" ? nameNote : formNote).say(failureMessage(e));
    });
  };
  return el("div", { class: "discovery" }, qr.row, invites.row, intros.row, formNote.note,
    field("Profile name", name), nameNote.note, field("Organization", org), button("Save discovery", save));
}

// The account's summary while unlocked.
export function accountSection(view) {
  const out = el("div", { class: "account" });
  if (!view.account) {
    replace(out, el("p", "Unlock your account to see it."));
    return out;
  }
  const a = view.account;
  replace(out, el("dl",
    [["Address", a.user_id], ["This device", a.device_id], ["Key protection", a.key_protection],
      ["Registered", a.registered ? "Yes" : "No"], ["Server", a.server]]
      .flatMap(([term, value]) => [el("dt", term), el("dd", value)])),
  el("p", `${counted(view.devices.length, "device")} on this account.`));
  return out;
}
