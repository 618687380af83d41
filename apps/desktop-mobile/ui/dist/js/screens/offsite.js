// The offsite backup section of the settings: the status of the copying, the form (destination
// with its fields, rules, path template, sidecar, encryption, local clean-up, existing mail), the
// credential the destination needs, sign-in, test and run now. Every button calls its command and
// shows the core's refusal beside the control it concerns; a secret field is emptied once kept.
// Under the organisation's enforced settings the form is shown read only, "managed by" it.

import { el, button, field, replace } from "../dom.js";
import { failureCode, failureMessage } from "../errors.js";
import { formatDateTime } from "../format.js";
import { noted } from "./backup.js";

const KINDS = [["folder", "Folder on this computer"], ["webdav", "WebDAV server"], ["s3", "S3 bucket"],
  ["azure_blob", "Azure Blob storage"], ["onedrive", "OneDrive"], ["sharepoint", "SharePoint library"]];
// Each kind's fields: member, label, and whether it is a check box.
const FIELDS = {
  folder: [["path", "Folder (full path)"]],
  webdav: [["url", "Server address"], ["username", "User name"]],
  s3: [["endpoint", "Endpoint"], ["region", "Region"], ["bucket", "Bucket"], ["prefix", "Prefix"],
    ["pathStyle", "Path-style addresses", true]],
  azure_blob: [["containerUrl", "Container address"], ["prefix", "Prefix"]],
  onedrive: [["folder", "Folder"]],
  sharepoint: [["siteUrl", "Site address"], ["library", "Library"], ["folder", "Folder"]],
};
const SELECTS = [["all", "All mail"], ["folders", "Folders"], ["labels", "Labels"], ["senders", "Senders"]];
const CREDENTIAL_TEXT = {
  none: "This destination needs no credential.",
  s3: "S3 access keys", sas: "Shared access signature", password: "WebDAV password",
  entra: "Microsoft sign-in",
};

// What a refused credential means when the secret store did not take it: the desktop's keyring
// (the Secret Service) is not running or not installed.
export const NO_KEYRING = "No keyring answered, so the credential was not kept. Start your desktop's keyring "
  + "(the Secret Service: GNOME Keyring, package gnome-keyring, or KWallet), unlock it, and save again.";

export const FOLDER_REFUSED = "The folder must be given by its full path (beginning with /) and must already exist.";

// What the seal choice means for the copies at the destination.
export function sealText(sealed) {
  return sealed ? "Copies are sealed to the organisation's archive key: the destination holds no readable mail."
    : "Copies are written unencrypted: anyone who can read the destination can read these messages.";
}

// The last pass's error in the words the connection test uses for the same answer of the
// destination (a server error reads as "could not be reached" in both).
const LAST_ERROR_TEXT = {
  unreachable: "The archive destination could not be reached. Copies wait and are sent when it is back.",
  busy: "The archive destination could not be reached (it answered with a server error). Copies wait and are sent when it is back.",
  auth: "The archive destination did not accept the saved sign-in. Enter the credentials or sign in again.",
  credentials_missing: "No credential is saved for the archive destination. Enter the credentials or sign in again.",
  rejected: "The archive destination refused the copy. Check its permissions and free space.",
  too_large: "The archive destination is full. Check its free space.",
  malformed: "The archive destination's answer could not be read.",
  content_unavailable: "A message's content is not on this device; it is copied once it is.",
  encryption_unavailable: "The organisation's archive key is not on this device, so no sealed copy could be made.",
};

export function lastErrorText(code) {
  return LAST_ERROR_TEXT[code] ?? `Last error: ${code}.`;
}

function statusLines(status) {
  const lines = [status.active ? "Copying is on." : "Copying is off."];
  lines.push(status.lastRunAt === null ? "No copy has run yet." : `Last run: ${formatDateTime(status.lastRunAt)}.`);
  if (status.lastSuccessAt !== null) lines.push(`Last copy stored: ${formatDateTime(status.lastSuccessAt)}.`);
  lines.push(`${status.archived} copied, ${status.queued} waiting, ${status.failing} failing, ${status.deletedTotal} removed from this device.`);
  if (status.lastError) lines.push(lastErrorText(status.lastError));
  return lines.map((t) => el("p", { class: "offsite-status-line" }, t));
}

function input(value, attrs = {}) {
  return el("input", { type: "text", value: value ?? "", spellcheck: "false", autocomplete: "off", ...attrs });
}

function check(label, checked, disabled) {
  const box = el("input", { type: "checkbox", checked: !!checked, disabled: !!disabled });
  return { box, row: field(label, box) };
}

export function offsiteSection(ctx, view) {
  const box = el("div", { class: "offsite" });
  const show = (v, message = "") => replace(box, ...offsiteParts(ctx, v, show, message));
  show(view);
  return box;
}

// The rule editor: one row per rule, each with its selection, names and three switches.
function ruleRows(rules, readOnly) {
  const list = el("ol", { class: "offsite-rules" });
  const rows = [];
  const add = (rule) => {
    const kind = el("select", { disabled: readOnly }, SELECTS.map(([v, label]) => el("option", { value: v }, label)));
    kind.value = rule.select.kind;
    const names = input((rule.select.names ?? rule.select.userIds ?? []).join(", "), { disabled: readOnly });
    const sent = check("Sent", rule.sent, readOnly);
    const received = check("Received", rule.received, readOnly);
    const attachments = check("With attachments", rule.attachments, readOnly);
    const item = el("li", { class: "offsite-rule" }, field("Copy", kind), field("Names (comma-separated)", names),
      sent.row, received.row, attachments.row);
    const row = {
      item,
      read: () => {
        const listed = names.value.split(",").map((s) => s.trim()).filter((s) => s);
        const select = kind.value === "all" ? { kind: "all" } :
          kind.value === "senders" ? { kind: "senders", userIds: listed } : { kind: kind.value, names: listed };
        return { select, sent: sent.box.checked, received: received.box.checked, attachments: attachments.box.checked };
      },
    };
    if (!readOnly) {
      item.append(button("Remove copy rule", () => {
        rows.splice(rows.indexOf(row), 1);
        item.remove();
      }));
    }
    rows.push(row);
    list.append(item);
  };
  for (const r of rules) add(r);
  return { list, rows, add };
}

function offsiteParts(ctx, view, show, message) {
  const form = view.form;
  const readOnly = !view.userMayConfigure;
  const managed = view.managedBy !== null
    ? el("p", { class: "offsite-managed" }, `Managed by ${view.managedBy || "your organisation"}: these settings cannot be changed here.`)
    : readOnly ? el("p", { class: "offsite-managed" }, "Your organisation does not let you set up offsite copies.") : null;

  const enabled = check("Copy my mail offsite", form.enabled, readOnly);
  const kind = el("select", { disabled: readOnly }, el("option", { value: "" }, "No destination"),
    KINDS.map(([v, label]) => el("option", { value: v }, label)));
  kind.value = form.destination?.kind ?? "";
  const kindNote = noted(kind);
  const destFields = el("div", { class: "offsite-destination" });
  let destControls = {};
  const auth = el("select", { disabled: readOnly }, el("option", { value: "sas" }, "Shared access signature"),
    el("option", { value: "entra" }, "Microsoft sign-in"));
  auth.value = form.destination?.auth ?? "sas";
  const drawDestination = () => {
    const d = form.destination && form.destination.kind === kind.value ? form.destination : {};
    destControls = {};
    const parts = (FIELDS[kind.value] ?? []).map(([member, label, isCheck]) => {
      if (isCheck) {
        const c = check(label, d[member], readOnly);
        destControls[member] = c.box;
        return c.row;
      }
      const control = input(d[member], { disabled: readOnly });
      destControls[member] = control;
      return field(label, control);
    });
    if (kind.value === "azure_blob") parts.push(field("Sign in with", auth));
    replace(destFields, ...parts);
  };
  kind.addEventListener("change", () => { kindNote.say(""); drawDestination(); });
  drawDestination();

  const tenant = input(form.entra?.tenant, { disabled: readOnly });
  const clientId = input(form.entra?.clientId, { disabled: readOnly });
  const rules = ruleRows(form.rules, readOnly);
  const template = input(form.pathTemplate, { disabled: readOnly });
  const templateNote = noted(template);
  template.addEventListener("input", () => templateNote.say(""));
  const sidecar = check("Write a description file beside each message", form.metadataSidecar, readOnly);
  const encrypt = check("Seal copies to the organisation's archive key", form.encrypt, readOnly || !view.encryptionAvailable);
  const encryptNote = noted(encrypt.box);
  const sealLine = el("p", { class: "hint offsite-seal", role: "status" }, sealText(encrypt.box.checked));
  encrypt.box.addEventListener("change", () => { sealLine.textContent = sealText(encrypt.box.checked); });
  const days = el("input", { type: "number", min: "1", max: "36500", disabled: readOnly,
    value: form.deleteLocalAfterDays === null ? "" : String(form.deleteLocalAfterDays) });
  const daysNote = noted(days);
  days.addEventListener("input", () => daysNote.say(""));
  const existing = check("Also copy the mail I already have", form.includeExisting, readOnly);
  const formNote = el("p", { class: "error", role: "alert" });

  const readForm = () => {
    let destination = null;
    if (kind.value) {
      destination = { kind: kind.value };
      for (const [member, control] of Object.entries(destControls)) {
        destination[member] = control.type === "checkbox" ? control.checked : control.value.trim();
      }
      if (kind.value === "azure_blob") destination.auth = auth.value;
    }
    const entra = clientId.value.trim() ? { tenant: tenant.value.trim(), clientId: clientId.value.trim() } : null;
    return {
      enabled: enabled.box.checked, destination, entra, rules: rules.rows.map((r) => r.read()),
      pathTemplate: template.value, metadataSidecar: sidecar.box.checked, encrypt: encrypt.box.checked,
      deleteLocalAfterDays: days.value === "" ? null : Number(days.value), includeExisting: existing.box.checked,
    };
  };
  // Which control a refusal is about, as far as the form tells.
  const refused = (failure) => {
    const text = failureMessage(failure);
    const f = readForm();
    if (failureCode(failure) === "invalid_settings") {
      if (f.encrypt && !view.encryptionAvailable) encryptNote.say(text);
      else if (f.deleteLocalAfterDays !== null && !(f.deleteLocalAfterDays >= 1 && f.deleteLocalAfterDays <= 36500)) daysNote.say(text);
      else if (f.enabled && !f.destination) kindNote.say(text);
      else if (!/^\s*$/.test(f.pathTemplate) && /\{(?!year\}|month\}|day\}|folder\}|direction\}|sender\})/.test(f.pathTemplate)) templateNote.say(text);
      else if (f.destination?.kind === "folder") formNote.textContent = FOLDER_REFUSED;
      else formNote.textContent = text;
    } else {
      formNote.textContent = text;
    }
  };
  const save = async () => {
    formNote.textContent = "";
    try {
      show(await ctx.call("offsite_configure", { form: readForm() }, undefined, { quiet: true }));
    } catch (failure) {
      refused(failure);
    }
  };

  // The credential of the shown destination: entered here, or a sign-in.
  const credentialNote = el("p", { class: "error", role: "alert" });
  const credentialParts = [];
  const secretField = (label) => el("input", { type: "password", autocomplete: "off", spellcheck: "false", "aria-label": label });
  // The entries stay as typed until the credential is kept, so a refusal loses nothing.
  const sendCredentials = async (credentials, fields) => {
    credentialNote.textContent = "";
    try {
      const next = await ctx.call("offsite_set_credentials", { credentials }, undefined, { quiet: true });
      for (const f of fields) f.value = "";
      show(next, "Credential saved.");
    } catch (failure) {
      credentialNote.textContent = failureCode(failure) === "storage_failed" ? NO_KEYRING : failureMessage(failure);
    }
  };
  if (view.credential === "s3") {
    const id = secretField("Access key id");
    const key = secretField("Secret access key");
    credentialParts.push(field("Access key id", id), field("Secret access key", key),
      button("Save keys", () => sendCredentials({ kind: "s3", accessKeyId: id.value, secretAccessKey: key.value }, [id, key])));
  } else if (view.credential === "sas") {
    const token = secretField("Shared access signature");
    credentialParts.push(field("Shared access signature", token),
      button("Save signature", () => sendCredentials({ kind: "sas", token: token.value }, [token])));
  } else if (view.credential === "password") {
    const password = secretField("WebDAV password");
    credentialParts.push(field("WebDAV password", password),
      button("Save password", () => sendCredentials({ kind: "password", password: password.value }, [password])));
  } else if (view.credential === "entra") {
    credentialParts.push(button("Sign in with Microsoft", async () => {
      credentialNote.textContent = "Finish the sign-in in your browser.";
      try {
        show(await ctx.call("offsite_sign_in", {}, undefined, { quiet: true }), "Signed in.");
      } catch (failure) {
        credentialNote.textContent = failureMessage(failure);
      }
    }));
  }
  const saved = view.credential === "none" ? CREDENTIAL_TEXT.none
    : `${CREDENTIAL_TEXT[view.credential]}: ${view.credentialSaved ? "saved" : "not saved yet"}${view.keychain ? "" : " (kept only until the app closes)"}.`;

  const actionNote = el("p", { class: "error run-note", role: "alert" }, message);
  const act = (command, done) => async () => {
    actionNote.textContent = "";
    try {
      show(await ctx.call(command, {}, undefined, { quiet: true }), done);
    } catch (failure) {
      actionNote.textContent = failureMessage(failure);
    }
  };

  return [
    el("div", { class: "offsite-status", "aria-live": "polite" }, ...statusLines(view.status)),
    managed,
    enabled.row,
    field("Destination", kind), kindNote.note,
    destFields,
    el("details", el("summary", "Microsoft application (OneDrive, SharePoint, Azure sign-in)"),
      field("Tenant", tenant), field("Application (client) id", clientId)),
    el("h3", "What is copied"),
    rules.list,
    readOnly ? null : button("Add copy rule", () => rules.add({ select: { kind: "all" }, sent: true, received: true, attachments: true })),
    field("Folder names ({year}, {month}, {day}, {folder}, {direction}, {sender})", template), templateNote.note,
    sidecar.row,
    encrypt.row, encryptNote.note, sealLine,
    field("Remove from this device after (days, empty to keep)", days), daysNote.note,
    existing.row,
    readOnly ? null : el("div", { class: "actions" }, button("Save offsite settings", save, { class: "primary" })),
    formNote,
    el("h3", "Credential"),
    el("p", { class: "offsite-credential" }, saved),
    ...credentialParts,
    view.credential !== "none" && view.credentialSaved && !readOnly
      ? button("Forget saved credentials", act("offsite_clear_credentials", "Credentials forgotten.")) : null,
    credentialNote,
    el("div", { class: "actions" },
      button("Test destination", act("offsite_test", "The test file was written.")),
      button("Copy now", act("offsite_run_now", ""))),
    actionNote,
  ];
}
