// The theme editor of the settings' "Appearance": every member of a custom theme as a labelled
// control; each change asks the core's theme_check, whose hard-to-read pairs show beside the
// colour they concern and whose refusal shows beside the member it names. "Load from file" reads
// a theme file through theme_parse; "Save and use" stores the theme with the appearance; "Save to
// file" writes the theme file through the program's save dialog (theme_save_to_file).

import { el, button, field } from "../dom.js";
import { failureMessage } from "../errors.js";
import { BUILT_IN, applyAppearance } from "../theme.js";

export const COLOR_KEYS = Object.freeze(["background", "surface", "surface_raised", "text", "text_muted",
  "accent", "border", "unread", "flagged", "warning", "verified"]);

const COLOR_WORDS = Object.freeze({
  background: "Background", surface: "Surface", surface_raised: "Raised surface", text: "Text",
  text_muted: "Muted text", accent: "Accent", border: "Border", unread: "Unread", flagged: "Flagged",
  warning: "Warning", verified: "Verified",
});

// The starting point when the account has no custom theme yet.
export function starterTheme() {
  return {
    meta: { name: "My theme", base: "light" },
    color: { background: "#ffffff", surface: "#f4f5f7", surface_raised: "#ffffff", text: "#1b1d21",
      text_muted: "#4f5560", accent: "#1a56c4", border: "#c9ced6", unread: "#0b3d91", flagged: "#9c2a00",
      warning: "#7a4b00", verified: "#1d6b2f" },
    type: { family_ui: "system", family_editor: "system", family_list: "system", base_size_px: 14, line_height: 1.5 },
    layout: { density: "comfortable", radius_px: 6, shadow: "low", panes: "three", sidebar: "left", preview_lines: 2 },
    reading: { adapt_light_mail: true },
    a11y: { high_contrast: false, reduced_motion: "system" },
  };
}

// The member a theme refusal names ("`layout.radius_px` must be …"), when it names one.
export function refusedMember(message) {
  const m = /^`([a-z0-9_]+\.[a-z0-9_]+)` /.exec(typeof message === "string" ? message : "");
  return m ? m[1] : null;
}

// A refusal naming a member ("`type.base_size_px` must be …") in the words of its label.
export function memberMessage(message, label) {
  return label ? message.replace(/^`[a-z0-9_]+\.[a-z0-9_]+`/, label) : message;
}

// What the warnings say about one foreground colour: one line naming each background it is hard
// to read on, with the ratio; empty when there is none.
export function warningText(warnings, key) {
  const pairs = (warnings || []).filter((w) => w.foreground === key)
    .map((w) => `${COLOR_WORDS[w.background] ?? w.background} (${w.ratio.toFixed(2)}:1)`);
  return pairs.length ? `Hard to read on ${pairs.join(", ")}; 4.5:1 or more reads well.` : "";
}

const CHOICES = Object.freeze({
  "meta.base": ["dark", "light"],
  "layout.density": ["compact", "comfortable", "spacious"],
  "layout.shadow": ["none", "low", "medium"],
  "layout.panes": ["three", "two", "wide"],
  "layout.sidebar": ["left", "right"],
  "a11y.reduced_motion": ["system", "on", "off"],
});

export const NOT_TEXT = "This file is not a theme file: a theme file is text (TOML), and this one is not.";

// The text of a chosen theme file as the core reads it, or null when the file holds bytes that
// are no UTF-8 text. Only the first 16,385 bytes are read.
export async function themeFileText(blob) {
  const bytes = new Uint8Array(await blob.slice(0, 16385).arrayBuffer());
  if (bytes.length > 16384) return new TextDecoder().decode(bytes);
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

// The colour scheme: a built-in one, or the saved custom theme once there is one; the choice
// is saved with the custom theme kept, so going back to it is one choice away.
export function schemeChoice(ctx, appearance) {
  let current = structuredClone(appearance);
  const select = el("select", { class: "scheme-choice" });
  const said = el("p", { class: "hint", role: "status" });
  const refused = el("p", { class: "error", role: "alert", id: "scheme-note" });
  select.setAttribute("aria-describedby", refused.id);
  const fill = () => {
    const options = [...BUILT_IN];
    if (current.custom) options.push(["custom", `My theme (${current.custom.meta.name})`]);
    if (current.mode.kind === "scheduled") options.push(["scheduled", "Light by day, dark by night"]);
    select.replaceChildren(...options.map(([value, label]) => el("option", { value }, label)));
    select.value = current.mode.kind;
  };
  fill();
  select.addEventListener("change", async () => {
    said.textContent = "";
    refused.textContent = "";
    const mode = select.value === "scheduled" ? current.mode : { kind: select.value };
    const chosen = { mode, custom: current.custom ?? null };
    try {
      await ctx.call("settings_set_appearance", { appearance: chosen }, undefined, { quiet: true });
      current = chosen;
      applyAppearance(chosen);
      said.textContent = "Appearance saved.";
    } catch (failure) {
      refused.textContent = failureMessage(failure);
      select.value = current.mode.kind;
    }
  });
  return {
    element: el("div", { class: "scheme" }, field("Colour scheme", select), said, refused),
    // A custom theme saved in the editor becomes the current choice.
    saved(chosen) {
      current = structuredClone(chosen);
      fill();
    },
  };
}

export function themeEditor(ctx, appearance, onSaved = null) {
  let theme = structuredClone(appearance.custom ?? starterTheme());
  const notes = new Map();  // member path → its note element
  const controls = new Map();  // member path → its control
  const labels = new Map();  // member path → its label
  const formNote = el("p", { class: "error", role: "alert", id: "theme-note" });

  function note(path) {
    const id = "theme-note-" + path.replace(/[._]/g, "-");
    const p = el("p", { class: "hint theme-field-note", id, "aria-live": "polite" });
    notes.set(path, p);
    return p;
  }

  function get(path) {
    const [table, key] = path.split(".");
    return theme[table][key];
  }

  function set(path, value) {
    const [table, key] = path.split(".");
    theme[table][key] = value;
    check();
  }

  function control(path, label, input, read) {
    controls.set(path, input);
    labels.set(path, label);
    input.addEventListener("change", () => set(path, read(input)));
    if (input.type !== "checkbox" && input.tagName !== "SELECT") input.addEventListener("input", () => set(path, read(input)));
    const n = note(path);
    input.setAttribute("aria-describedby", n.id);
    return el("div", { class: "theme-member" }, field(label, input), n);
  }

  function text(path, label, attrs = {}) {
    return control(path, label, el("input", { type: "text", spellcheck: "false", value: get(path), ...attrs }), (i) => i.value);
  }
  function number(path, label, attrs) {
    return control(path, label, el("input", { type: "number", value: String(get(path)), ...attrs }), (i) => Number(i.value));
  }
  function choice(path, label) {
    const select = el("select", CHOICES[path].map((v) => el("option", { value: v }, v)));
    select.value = get(path);
    return control(path, label, select, (s) => s.value);
  }
  function flag(path, label) {
    return control(path, label, el("input", { type: "checkbox", checked: !!get(path) }), (i) => i.checked);
  }
  function colour(key) {
    return control("color." + key, COLOR_WORDS[key], el("input", { type: "color", value: theme.color[key] }), (i) => i.value.toLowerCase());
  }

  // Puts every control back from the theme (after a file was loaded).
  function refill() {
    for (const [path, input] of controls) {
      const value = get(path);
      if (input.type === "checkbox") input.checked = !!value;
      else input.value = String(value);
    }
  }

  function show(warnings, failure) {
    for (const [path, p] of notes) {
      p.textContent = path.startsWith("color.") ? warningText(warnings, path.slice(6)) : "";
      p.classList.remove("error");
      controls.get(path)?.removeAttribute("aria-invalid");
    }
    formNote.textContent = "";
    if (!failure) return;
    const member = refusedMember(failure.message);
    const target = member && notes.get(member);
    if (target) {
      target.textContent = memberMessage(failureMessage(failure), labels.get(member));
      target.classList.add("error");
      controls.get(member).setAttribute("aria-invalid", "true");
    } else {
      formNote.textContent = failureMessage(failure);
    }
  }

  // One check at a time; a change while one runs is checked once it answers.
  let running = false;
  let again = false;
  async function check() {
    if (running) { again = true; return; }
    running = true;
    try {
      show(await ctx.call("theme_check", { theme }, undefined, { quiet: true }), null);
    } catch (failure) {
      show([], failure);
    } finally {
      running = false;
      if (again) { again = false; check(); }
    }
  }

  const file = el("input", { type: "file", accept: ".toml,text/plain" });
  const fileNote = el("p", { class: "error", role: "alert", id: "theme-file-note" });
  file.setAttribute("aria-describedby", fileNote.id);
  file.addEventListener("change", async () => {
    fileNote.textContent = "";
    const chosen = file.files && file.files[0];
    if (!chosen) return;
    // One byte past the limit is enough for the core to say the file is too large. A file
    // within it that is not UTF-8 text (a picture) is no theme file, whatever its size.
    const content = await themeFileText(chosen);
    if (content === null) {
      fileNote.textContent = NOT_TEXT;
      file.value = "";
      return;
    }
    try {
      const parsed = await ctx.call("theme_parse", { text: content }, undefined, { quiet: true });
      theme = parsed.theme;
      refill();
      show(parsed.warnings, null);
    } catch (failure) {
      fileNote.textContent = failureMessage(failure);
    }
    file.value = "";
  });

  const saved = el("p", { class: "hint", role: "status" });
  const save = button("Save and use this theme", async () => {
    saved.textContent = "";
    // The theme's own refusal, beside the member it names, comes before any save.
    try {
      show(await ctx.call("theme_check", { theme }, undefined, { quiet: true }), null);
    } catch (failure) {
      return show([], failure);
    }
    try {
      const chosen = { mode: { kind: "custom" }, custom: structuredClone(theme) };
      await ctx.call("settings_set_appearance", { appearance: chosen }, undefined, { quiet: true });
      applyAppearance(chosen);
      onSaved?.(chosen);
      saved.textContent = "Theme saved and in use.";
    } catch (failure) {
      show([], failure);
    }
  });
  // The theme as a file where the program's save dialog says: a refused theme says why beside
  // the member it names, a failed write beside the buttons; a cancel says nothing.
  const toFile = button("Save to file", async () => {
    saved.textContent = "";
    try {
      const written = await ctx.call("theme_save_to_file", { theme }, undefined, { quiet: true });
      if (written) saved.textContent = "Theme file saved.";
      // An earlier refusal goes: the notes are the theme's own again.
      check();
    } catch (failure) {
      show([], failure);
    }
  });

  const editor = el("div", { class: "theme-editor" },
    el("fieldset", el("legend", "Theme"), text("meta.name", "Name", { maxlength: "64" }), choice("meta.base", "Based on")),
    el("fieldset", el("legend", "Colours"), COLOR_KEYS.map(colour)),
    el("fieldset", el("legend", "Text"), text("type.family_ui", "Interface font"), text("type.family_editor", "Editor font"),
      text("type.family_list", "List font"), number("type.base_size_px", "Base size (px)", { min: "12", max: "20" }),
      number("type.line_height", "Line height", { min: "1", max: "2", step: "0.05" })),
    el("fieldset", el("legend", "Layout"), choice("layout.density", "Density"),
      number("layout.radius_px", "Corner radius (px)", { min: "0", max: "24" }), choice("layout.shadow", "Shadow"),
      choice("layout.panes", "Panes"), choice("layout.sidebar", "Sidebar"),
      number("layout.preview_lines", "Preview lines", { min: "0", max: "3" })),
    el("fieldset", el("legend", "Reading and access"), flag("reading.adapt_light_mail", "Adapt light mail"),
      flag("a11y.high_contrast", "High contrast"), choice("a11y.reduced_motion", "Reduced motion")),
    field("Load from file", file), fileNote, formNote,
    el("div", { class: "actions" }, save, toFile), saved);
  check();
  return editor;
}
