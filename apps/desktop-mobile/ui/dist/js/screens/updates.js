// The "Updates" part of the settings: the updater's view, kept current by the "update_state"
// event while the page is open; "Check now", "Install" and the automatic switch call the
// updater's commands, and an install that fails says why beside its button.

import { el, button, field } from "../dom.js";
import { failureMessage } from "../errors.js";
import { formatDateTime } from "../format.js";

const FAILED = Object.freeze({
  network: "The update could not be downloaded. Try again later.",
  signature: "The update's signature did not verify. It was not installed.",
  install: "The update could not be installed.",
  not_configured: "Updates are not set up for this copy.",
});

// The one line that says where the updater is.
export function updateStateText(state) {
  switch (state?.state) {
    case "idle":
      return "No check has run yet.";
    case "checking":
      return "Checking for updates…";
    case "up_to_date":
      return "This is the newest version.";
    case "available":
      return `Version ${state.version} is available.`;
    case "downloading":
      return `Downloading version ${state.version}` + (typeof state.percent === "number" ? ` (${state.percent} %)…` : "…");
    case "ready":
      return `Version ${state.version} is ready to install.`;
    case "failed":
      return FAILED[state.code] ?? `The update failed (${state.code}).`;
    default:
      return "The updater's state is not known.";
  }
}

// What the controls allow in a view: busy while a check or a download runs; something to install
// once an update was found or staged; the switch is the user's only under control "user".
export function updateControls(view) {
  const kind = view?.state?.state;
  const busy = kind === "checking" || kind === "downloading";
  return {
    canCheck: !!view?.supported && !!view?.configured && !busy,
    canInstall: !busy && (kind === "available" || kind === "ready"),
    canSwitch: !!view?.supported && view?.control === "user",
    note: view?.control === "forced_on" ? "Your organisation installs updates automatically."
      : view?.control === "forced_off" ? "Your organisation has turned updates off." : null,
  };
}

export function updatesSection(ctx, first) {
  if (!first.supported) return el("p", "This copy is updated by the store it was installed from.");
  const status = el("p", { class: "update-state", role: "status", "aria-live": "polite" });
  const checked = el("p", { class: "hint update-checked" });
  const note = el("p", { class: "hint update-note" });
  const installError = el("p", { class: "error", role: "alert", id: "update-install-error" });
  const box = el("input", { type: "checkbox" });
  const check = button("Check now", () => run("updates_check_now"));
  const install = button("Install", () => {
    installError.textContent = "";
    install.removeAttribute("aria-describedby");
    install.disabled = true;
    ctx.call("updates_install", {}, undefined, { quiet: true }).then(() => show(view), (failure) => {
      installError.textContent = failureMessage(failure);
      install.setAttribute("aria-describedby", installError.id);
      show(view);
    });
  });
  let view = first;

  function show(next) {
    view = next;
    const allowed = updateControls(view);
    status.textContent = updateStateText(view.state);
    checked.textContent = typeof view.lastChecked === "number" ? `Last checked ${formatDateTime(view.lastChecked)}.` : "Not checked yet.";
    note.textContent = allowed.note ?? "";
    note.hidden = !allowed.note;
    box.checked = view.control === "user" ? !!view.autoUpdate : !!view.automatic;
    box.disabled = !allowed.canSwitch;
    check.disabled = !allowed.canCheck;
    install.disabled = !allowed.canInstall;
    install.textContent = view.state?.state === "ready" ? "Install and restart" : "Install";
  }

  function run(cmd, args = {}) {
    check.disabled = true;
    return ctx.call(cmd, args).then(show, () => show(view));
  }

  box.addEventListener("change", () => {
    const on = box.checked;
    ctx.call("updates_set_auto", { on }).then(show, () => { box.checked = !on; });
  });
  // Every state the updater reports while the page is open; a stale page's handler is replaced
  // by the next settings page's.
  ctx.state.register({ update: (next) => { if (status.isConnected && next && typeof next === "object") show(next); } });
  show(view);
  return el("div", { class: "updates" }, status, checked,
    field("Install updates automatically", box), note,
    el("div", { class: "actions" }, check, install), installError);
}
