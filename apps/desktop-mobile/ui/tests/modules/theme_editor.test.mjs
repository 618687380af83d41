import { test } from "node:test";
import assert from "node:assert/strict";
import { refusedMember, memberMessage, warningText, starterTheme, themeFileText, COLOR_KEYS } from "../../dist/js/screens/theme_editor.js";

test("a refusal names the member it is shown beside, when it names one", () => {
  const cases = [
    ["`layout.radius_px` must be between 0 and 24", "layout.radius_px"],
    ["`meta.name` must be 1–64 printable characters", "meta.name"],
    ["the theme file is not valid: missing field `base`", null],
    ["the theme file is larger than 16384 bytes", null],
    [undefined, null],
  ];
  for (const [message, want] of cases) assert.equal(refusedMember(message), want, String(message));
});

test("the warnings of one colour in one line, none for the others", () => {
  const warnings = [
    { foreground: "text_muted", background: "background", ratio: 2.849 },
    { foreground: "text_muted", background: "surface_raised", ratio: 2.33 },
    { foreground: "accent", background: "surface", ratio: 4.1 },
  ];
  assert.equal(warningText(warnings, "text_muted"),
    "Hard to read on Background (2.85:1), Raised surface (2.33:1); 4.5:1 or more reads well.");
  assert.equal(warningText(warnings, "text"), "");
  assert.equal(warningText([], "accent"), "");
});

test("the starting theme has every member the core asks for", () => {
  const t = starterTheme();
  assert.deepEqual(Object.keys(t), ["meta", "color", "type", "layout", "reading", "a11y"]);
  assert.deepEqual(Object.keys(t.color), COLOR_KEYS);
  for (const c of Object.values(t.color)) assert.match(c, /^#[0-9a-f]{6}$/);
});

test("a theme file is read as UTF-8 text; a picture within the size is none, a larger file goes on", async () => {
  const png = new Uint8Array(9000);
  png.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const cases = [
    [new Blob(["[meta]\nname = \"Gr\u00fcn\"\n"]), "[meta]\nname = \"Gr\u00fcn\"\n"],
    [new Blob([png]), null],
    [new Blob([new Uint8Array(20000).fill(0xff)]), (t) => t.length === 16385],
  ];
  for (const [blob, expected] of cases) {
    const text = await themeFileText(blob);
    if (typeof expected === "function") assert.ok(expected(text));
    else assert.equal(text, expected);
  }
});

test("a member's refusal is said with the member's label", () => {
  assert.equal(memberMessage("`type.base_size_px` must be between 12 and 20", "Base size (px)"),
    "Base size (px) must be between 12 and 20");
  assert.equal(memberMessage("the theme file is not valid", "Name"), "the theme file is not valid");
  assert.equal(memberMessage("`meta.name` must be 1–64 printable characters", undefined), "`meta.name` must be 1–64 printable characters");
});
