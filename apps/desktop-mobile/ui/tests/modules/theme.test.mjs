import { test } from "node:test";
import assert from "node:assert/strict";
import { appearanceStyle, fontValue, scheduledScheme } from "../../dist/js/theme.js";
import { starterTheme } from "../../dist/js/screens/theme_editor.js";

test("each appearance gives its scheme; a custom theme its variables over its base", () => {
  const custom = starterTheme();
  custom.meta.base = "dark";
  custom.color.background = "#102030";
  const cases = [
    [{ mode: { kind: "system" }, custom: null }, null],
    [{ mode: { kind: "light" }, custom }, "light"],
    [{ mode: { kind: "dark" }, custom }, "dark"],
    [{ mode: { kind: "custom" }, custom }, "dark"],
    [{ mode: { kind: "custom" }, custom: null }, null],
    [null, null],
  ];
  for (const [appearance, scheme] of cases) assert.equal(appearanceStyle(appearance).scheme, scheme, JSON.stringify(appearance?.mode));
  const vars = appearanceStyle({ mode: { kind: "custom" }, custom }).vars;
  assert.equal(vars["--bg"], "#102030");
  assert.equal(vars["--font-size"], "14px");
  assert.equal(vars["--radius"], "6px");
  assert.deepEqual(appearanceStyle({ mode: { kind: "light" }, custom }).vars, {}, "a built-in scheme sets no variable");
});

test("a schedule's scheme at a minute of the day, across midnight too", () => {
  const day = { light_from: 7 * 60, dark_from: 19 * 60 };
  const night = { light_from: 19 * 60, dark_from: 7 * 60 };
  for (const [schedule, minute, scheme] of [[day, 6 * 60, "dark"], [day, 7 * 60, "light"], [day, 19 * 60, "dark"],
    [night, 20 * 60, "light"], [night, 3 * 60, "light"], [night, 12 * 60, "dark"], [{ light_from: 5, dark_from: 5 }, 0, "light"]]) {
    assert.equal(scheduledScheme(schedule, minute), scheme, `${JSON.stringify(schedule)} at ${minute}`);
  }
  assert.equal(appearanceStyle({ mode: { kind: "scheduled", ...day } }, 12 * 60).scheme, "light");
});

test("a font name cannot end the CSS value it is put in", () => {
  assert.equal(fontValue("system"), "system-ui, sans-serif");
  assert.equal(fontValue('Noto"; color: red'), '"Noto; color: red", system-ui, sans-serif');
});
