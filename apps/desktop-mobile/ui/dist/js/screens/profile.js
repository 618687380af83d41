// The settings' profile: the display name, the picture (uploaded as its bytes, shown as the core
// answers it) and, for each identity, the signature preset for new messages and for replies; and
// the optional sections (family, organisation, upgrade) the account's states call for. Every
// command answers the whole profile, which the section shows again; a refusal is shown beside
// the field it is about.

import { el, button, field, replace } from "../dom.js";
import { failureCode, failureMessage } from "../errors.js";
import { noted } from "./backup.js";

// Each refusal is shown beside its field, not again on the status line.
const QUIET = { quiet: true };

let shownPicture = null;  // the blob address of the picture shown, released when replaced

// The core's picture (a PNG or JPEG data URL) as a blob address, the only source a page's image
// takes; null for anything else.
// A refused picture: the core's size message speaks of attaching, a picture is not attached.
export function pictureRefusal(failure) {
  return failureCode(failure) === "attachment_too_large" ? "This picture is too large to use. Choose a smaller one."
    : failureMessage(failure);
}

export function pictureUrl(dataUrl) {
  const m = /^data:(image\/(?:png|jpeg));base64,([A-Za-z0-9+/]*={0,2})$/.exec(dataUrl);
  if (!m) return null;
  const text = atob(m[2]);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  if (shownPicture) URL.revokeObjectURL(shownPicture);
  shownPicture = URL.createObjectURL(new Blob([bytes], { type: m[1] }));
  return shownPicture;
}

// `names` are the saved signatures' names (the choices of the presets).
export function profileSection(ctx, view, names = []) {
  const out = el("div", { class: "profile" });
  const render = (v) => {
    view = v;
    const name = el("input", { type: "text", value: v.displayName, autocomplete: "off", placeholder: v.handle });
    const nameNote = noted(name);
    const saveName = () => {
      nameNote.say("");
      ctx.call("profile_set_name", { name: name.value }, undefined, QUIET).then(render, (e) => nameNote.say(failureMessage(e)));
    };
    name.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        saveName();
      }
    });

    const shownUrl = v.avatar ? pictureUrl(v.avatar) : null;
    const preview = shownUrl
      ? el("img", { class: "avatar-preview", src: shownUrl, "aria-label": "Your picture", width: "96", height: "96" })
      : el("p", { class: "avatar-preview hint" }, "No picture.");
    const file = el("input", { type: "file", accept: "image/png,image/jpeg,image/gif,image/webp,image/bmp" });
    const fileNote = noted(file);
    file.addEventListener("change", async () => {
      fileNote.say("");
      const chosen = file.files && file.files[0];
      if (!chosen) return;
      const bytes = new Uint8Array(await chosen.arrayBuffer());
      ctx.call("profile_set_avatar", bytes, undefined, QUIET).then(render, (e) => fileNote.say(pictureRefusal(e)));
    });
    const clearPicture = () => {
      fileNote.say("");
      ctx.call("profile_clear_avatar", {}, undefined, QUIET).then(render, (e) => fileNote.say(failureMessage(e)));
    };

    const presets = v.identities.map((entry) => presetRow(ctx, entry, names, render));
    replace(out,
      el("p", { class: "profile-shown" }, `Shown to others as ${v.shownName}`),
      field("Display name", name), nameNote.note, button("Save name", saveName),
      el("div", { class: "avatar" }, preview, field("Picture", file), fileNote.note,
        v.avatar ? button("Remove picture", clearPicture) : null),
      el("h3", "Signature presets"),
      names.length ? null : el("p", { class: "hint" }, "No signatures saved yet."),
      presets);
  };
  render(view);
  return out;
}

function presetRow(ctx, entry, names, render) {
  const choice = (label, value) => {
    const select = el("select", {}, el("option", { value: "" }, "None"),
      names.map((n) => el("option", { value: n }, n)));
    select.value = value ?? "";
    return { select, row: field(label, select) };
  };
  const newMessage = choice(`Preset for new messages from ${entry.identity}`, entry.newMessage);
  const reply = choice(`Preset for replies from ${entry.identity}`, entry.reply);
  const note = noted(newMessage.select);
  const save = () => {
    note.say("");
    const defaults = { newMessage: newMessage.select.value || null, reply: reply.select.value || null };
    ctx.call("profile_set_signatures", { identity: entry.identity, defaults }, undefined, QUIET)
      .then(render, (e) => note.say(failureMessage(e)));
  };
  return el("div", { class: "preset", "data-identity": entry.identity }, newMessage.row, reply.row, note.note,
    button("Save presets", save));
}

// The optional sections: a link to each one the account's states call for.
export function sectionsSection(ctx, view) {
  const links = [];
  if (view.family) links.push(button("Family", () => ctx.go("family"), { class: "link" }));
  if (view.organization) links.push(el("p", "Your organization manages parts of this account."));
  if (view.upgrade) links.push(button("Upgrade your plan", () => ctx.go("plan"), { class: "link" }));
  return el("div", { class: "sections" }, links.length ? links : el("p", { class: "hint" }, "Nothing more to show."));
}

// The optional sections, or nothing before unlock.
export async function loadSections(ctx) {
  try {
    return sectionsSection(ctx, await ctx.call("settings_sections", {}, undefined, QUIET));
  } catch (e) {
    return el("p", { class: "hint" }, failureCode(e) === "not_initialized"
      ? "Unlock your account to see its plan's sections." : failureMessage(e));
  }
}

// The profile with the saved signatures' names; before unlock the core's refusal in its place.
export async function loadProfile(ctx) {
  let view;
  try {
    view = await ctx.call("profile_get", {}, undefined, QUIET);
  } catch (e) {
    return el("p", { class: "hint" }, failureCode(e) === "not_initialized"
      ? "Unlock your account to change your profile." : failureMessage(e));
  }
  let names = [];
  try {
    names = (await ctx.call("signature_setup", {}, undefined, QUIET)).signatures.map((s) => s.name);
  } catch {
    // Without the signature list the presets offer only "None"; the profile itself still works.
  }
  return profileSection(ctx, view, names);
}
