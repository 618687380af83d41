// The appearance the account keeps, applied to the page: the built-in light or dark scheme, the
// system's choice, a schedule, or the saved custom theme. A scheme is the root's `data-scheme`
// ("light" or "dark", the system's while the page follows it); a custom theme sets the
// stylesheet's variables on the root (through the style object, which the page policy allows)
// over its base scheme.

const COLOR_VARS = Object.freeze({
  background: "--bg", surface: "--surface", surface_raised: "--surface-raised", text: "--text",
  text_muted: "--text-muted", accent: "--accent", border: "--border", unread: "--unread",
  flagged: "--flagged", warning: "--warning", verified: "--verified",
});
const OTHER_VARS = Object.freeze(["--font-size", "--line-height", "--radius", "--font-ui"]);

// The built-in choices the appearance offers, in the order shown.
export const BUILT_IN = Object.freeze([["system", "As the system"], ["light", "Light"], ["dark", "Dark"]]);

// A font family as the theme names it, made safe for a CSS value: "system" is the system's.
export function fontValue(family) {
  if (typeof family !== "string" || family === "" || family === "system") return "system-ui, sans-serif";
  return `"${family.replace(/["\\\n\r\f]/g, "")}", system-ui, sans-serif`;
}

// The scheme a schedule gives at `minute` of the day (minutes since midnight).
export function scheduledScheme({ light_from: light, dark_from: dark }, minute) {
  if (light === dark) return "light";
  const inLight = light < dark ? minute >= light && minute < dark : minute >= light || minute < dark;
  return inLight ? "light" : "dark";
}

// The variables and scheme of `appearance` ({mode, custom}); `minute` for a schedule.
export function appearanceStyle(appearance, minute = 0) {
  const kind = appearance?.mode?.kind ?? "system";
  if (kind === "custom" && appearance.custom) {
    const t = appearance.custom;
    const vars = {};
    for (const [key, name] of Object.entries(COLOR_VARS)) if (t.color?.[key]) vars[name] = t.color[key];
    vars["--font-size"] = `${t.type.base_size_px}px`;
    vars["--line-height"] = String(t.type.line_height);
    vars["--radius"] = `${t.layout.radius_px}px`;
    vars["--font-ui"] = fontValue(t.type.family_ui);
    return { scheme: t.meta.base === "dark" ? "dark" : "light", vars };
  }
  if (kind === "light" || kind === "dark") return { scheme: kind, vars: {} };
  if (kind === "scheduled") return { scheme: scheduledScheme(appearance.mode, minute), vars: {} };
  return { scheme: null, vars: {} };
}

// The system's scheme, and its changes while the page follows it.
const systemDark = typeof matchMedia === "function" ? matchMedia("(prefers-color-scheme: dark)") : null;
let current = null;
systemDark?.addEventListener?.("change", () => applyAppearance(current));

// `appearance` on the page; none (before unlocking) or the system's mode follows the system.
export function applyAppearance(appearance, root = document.documentElement, now = new Date()) {
  current = appearance;
  const { scheme, vars } = appearanceStyle(appearance, now.getHours() * 60 + now.getMinutes());
  root.dataset.scheme = scheme ?? (systemDark?.matches ? "dark" : "light");
  for (const name of [...Object.values(COLOR_VARS), ...OTHER_VARS]) root.style.removeProperty(name);
  for (const [name, value] of Object.entries(vars)) root.style.setProperty(name, value);
}
