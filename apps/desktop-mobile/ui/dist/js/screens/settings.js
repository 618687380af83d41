// Settings: about, the account, the profile, the plan's sections, appearance (the theme editor),
// updates, background mode, start-up, notifications, privacy, discovery, safety, the organisation
// archive, network, crash reports, legal and region, the local backup, the offsite backup, the
// retention rules, the storage used and the organisation's policy. Each section reads its own
// command and writes back through its own.

import { el, button, field, replace } from "../dom.js";
import { heading, shown } from "../ui.js";
import { failureMessage } from "../errors.js";
import { counted } from "../format.js";
import { updatesSection } from "./updates.js";
import { schemeChoice, themeEditor } from "./theme_editor.js";
import { backupSection, retentionSection, storageSection } from "./backup.js";
import { accountSection, discoverySection, privacySection } from "./privacy.js";
import { loadProfile, loadSections } from "./profile.js";
import { organisationSection } from "./organisation_policy.js";
import { safetySection } from "./safety.js";
import { lockSection } from "./lock_settings.js";
import { archiveSection } from "./archive.js";
import { offsiteSection } from "./offsite.js";
import { ownOrgAddresses } from "./org_addresses.js";

function checkbox(label, checked, onChange) {
  const box = el("input", { type: "checkbox", checked: !!checked });
  box.addEventListener("change", () => onChange(box.checked, box));
  return field(label, box);
}

function section(title, ...children) {
  return el("section", { class: "settings-section", "aria-label": title }, el("h2", { tabindex: "-1" }, title), ...children);
}

// The index of the sections: each entry brings its section into view and its heading the focus.
function sectionIndex(sections) {
  return el("nav", { class: "settings-index", "aria-label": "Settings sections" },
    el("ul", sections.map((s) => el("li", button(s.getAttribute("aria-label"), () => {
      s.scrollIntoView({ block: "start" });
      s.querySelector("h2").focus();
    }, { class: "link" })))));
}

// A section whose command fails shows that failure in place of its controls.
async function load(ctx, cmd, build) {
  try {
    return await build(await ctx.call(cmd));
  } catch {
    shown();
    return el("p", { class: "hint" }, "Not available.");
  }
}

export async function settings(ctx) {
  const about = load(ctx, "settings_about", (a) => el("div", { class: "about" },
    el("p", { class: "about-name" }, a.name),
    el("p", { class: "about-version" }, `Version ${a.build.version} (${a.build.channel})`),
    a.build.commit ? el("p", "Commit " + a.build.commit) : null,
    // The maker's details show only once a build has filled them in: never a placeholder.
    a.developerPlaceholder ? null : el("p", { class: "about-copyright" }, a.developer.copyright),
    el("details", el("summary", "Components"),
      el("ul", a.components.map((c) => el("li", `${c.name}: ${c.purpose} (${c.licence})`))))));

  const appearance = load(ctx, "settings_appearance", (a) => {
    const scheme = schemeChoice(ctx, a);
    return el("div", scheme.element, el("h3", "Custom theme"), themeEditor(ctx, a, scheme.saved));
  });
  const updates = load(ctx, "updates_view", (v) => updatesSection(ctx, v));

  const mode = load(ctx, "vantrel_mode", (m) => {
    const set = (key) => (on, box) => {
      const next = { ...m, [key]: on };
      ctx.call("set_vantrel_mode", { mode: next }).then(() => { m = next; }, () => { box.checked = !on; shown(); });
    };
    return el("div", checkbox("Keep running when the window is closed", m.closeToTray, set("closeToTray")),
      checkbox("Deliver mail while locked", m.deliverWhileLocked, set("deliverWhileLocked")));
  });

  const startup = load(ctx, "startup_prefs", (p) => {
    if (!p.supported) return el("p", "Start-up settings are not supported here.");
    const change = (key) => (on, box) => {
      const next = { startAtLogin: p.startAtLogin, startMinimized: p.startMinimized, reopenLastView: p.reopenLastView, [key]: on };
      ctx.call("startup_set_prefs", { change: next }).then((v) => { p = v; }, () => { box.checked = !on; shown(); });
    };
    return el("div", checkbox("Start at login", p.startAtLogin, change("startAtLogin")),
      checkbox("Start minimized", p.startMinimized, change("startMinimized")),
      checkbox("Reopen the last screen", p.reopenLastView, change("reopenLastView")));
  });

  const notify = load(ctx, "notify_settings", (n) => {
    const write = (next, undo) => ctx.call("set_notify_settings", { settings: next }).then(() => { n = next; }, () => { undo(); shown(); });
    const start = el("input", { type: "time" });
    const end = el("input", { type: "time" });
    const toTime = (m) => `${String(Math.floor(m / 60)).padStart(2, "0")}:${String(m % 60).padStart(2, "0")}`;
    const fromTime = (t) => { const [h, m] = t.split(":").map(Number); return h * 60 + m; };
    if (n.quietHours) {
      start.value = toTime(n.quietHours.start);
      end.value = toTime(n.quietHours.end);
    }
    const quiet = () => {
      const next = { ...n, quietHours: start.value && end.value ? { start: fromTime(start.value), end: fromTime(end.value) } : null };
      write(next, () => {});
    };
    start.addEventListener("change", quiet);
    end.addEventListener("change", quiet);
    return el("div",
      checkbox("Notifications", n.enabled, (on, box) => write({ ...n, enabled: on }, () => { box.checked = !on; })),
      checkbox("Show message previews", n.showPreviews, (on, box) => write({ ...n, showPreviews: on }, () => { box.checked = !on; })),
      field("Quiet hours from", start), field("Quiet hours until", end));
  });

  const network = load(ctx, "network_prefs", (p) => checkbox("Connect through the relay only", p.relayOnly,
    (on, box) => ctx.call("network_set_relay_only", { on }).catch(() => { box.checked = !on; shown(); })));

  const crash = load(ctx, "crash_reports_status", (c) => {
    const preview = el("pre", { class: "crash-preview" });
    return el("div", el("p", c.pending === 0 ? "No crash reports are waiting."
      : `${counted(c.pending, "crash report")} waiting.`),
      el("div", { class: "actions" },
        button("Preview", () => ctx.call("crash_reports_preview").then((t) => { preview.textContent = t; }, shown)),
        button("Clear", () => ctx.call("crash_reports_clear").then(() => settings(ctx), shown))),
      preview);
  });

  const legal = load(ctx, "legal_info", (l) => {
    const region = el("input", { type: "text", maxlength: "2", value: l.regionChoice ?? "", spellcheck: "false",
      "aria-describedby": "region-note" });
    // The last save's answer, beside the field: a refusal goes once a later save succeeds.
    const regionNote = el("p", { class: "hint", role: "status", id: "region-note" });
    return el("div", el("p", `Terms version ${l.version}`),
      el("ul", { class: "links" }, [["Terms of service", l.links.terms], ["Privacy policy", l.links.privacy],
        ["Refunds", l.links.refunds]].map(([label, url]) =>
        el("li", button(label, () => ctx.call("legal_open", { url }).catch(shown), { class: "link", title: url })))),
      field("Region (two letters, empty for automatic)", region), regionNote,
      button("Save region", async () => {
        regionNote.textContent = "";
        regionNote.className = "hint";
        try {
          await ctx.call("legal_set_region", { code: region.value.trim().toUpperCase() || null }, undefined, { quiet: true });
          regionNote.textContent = "Region saved.";
        } catch (failure) {
          regionNote.className = "error";
          regionNote.textContent = failureMessage(failure);
        }
      }, { "aria-describedby": "region-note" }));
  });

  const backup = load(ctx, "backup_status", (s) => backupSection(ctx, s));
  const offsite = load(ctx, "offsite_view", (v) => offsiteSection(ctx, v));
  const retention = load(ctx, "retention_rules", (v) => retentionSection(ctx, v));
  // The folders by name: the storage view names them by id.
  const storage = load(ctx, "settings_storage", async (v) => storageSection(v,
    await ctx.call("mail_folders", {}, undefined, { quiet: true }).catch(() => null)));
  // The account with its own organisation addresses, checked again when shown.
  const account = load(ctx, "settings_account", (v) => el("div", accountSection(v),
    v.account ? ownOrgAddresses(ctx, "h3") : null));
  const privacy = load(ctx, "settings_privacy", (v) => privacySection(ctx, v));
  const discovery = load(ctx, "settings_discovery", (v) => discoverySection(ctx, v));
  const profile = loadProfile(ctx);
  const sections = loadSections(ctx);
  const safety = load(ctx, "safety_settings", (v) => safetySection(ctx, v));
  const lock = load(ctx, "lock_view", (v) => lockSection(ctx, v));
  const archive = load(ctx, "archive_status", async (status) => archiveSection(status, await ctx.call("archive_notices")));
  const organisation = load(ctx, "managed_view", (v) => organisationSection(ctx, v));

  const page = el("section", { class: "screen settings" }, heading("Settings"));
  ctx.mount(page);
  const parts = await Promise.all([about, account, lock, profile, sections, appearance, updates, mode, startup, notify,
    privacy, discovery, safety, archive, network, crash, legal, backup, offsite, retention, storage, organisation]);
  const titles = ["About", "Account", "App lock", "Profile", "Sections", "Appearance", "Updates", "Background", "Start-up",
    "Notifications", "Privacy", "Discovery", "Safety", "Archive", "Network", "Crash reports", "Legal and region",
    "Backup", "Offsite backup", "Retention", "Storage", "Organisation"];
  const shownSections = parts.map((p, i) => section(titles[i], p));
  replace(page, heading("Settings"), button("Signatures", () => ctx.go("signatures")),
    button("Mail filters", () => ctx.go("filters")), sectionIndex(shownSections), shownSections);
}
