// Shared pieces of the screens: the call wrapper that sends every failure to the error display,
// the toast with its one action, a confirmation dialog, a heading that takes the focus and the
// note a screen shows beside the control a failure concerns.

import { el, button, replace } from "./dom.js";
import { showFailure } from "./errors.js";

// Wraps `invoke` so that every failure reaches the error display before the caller sees it.
// A caller that has its own message for a failure passes {quiet: true} and shows it itself.
export function makeCall(invoke) {
  return async function call(cmd, args = {}, headers = undefined, { quiet = false } = {}) {
    try {
      return await invoke(cmd, args, headers);
    } catch (failure) {
      if (!quiet) showFailure(failure);
      throw failure;
    }
  };
}

// A failure already shown: nothing more to do with it.
export function shown() {}

export function heading(text, level = 1) {
  const h = el("h" + level, { tabindex: "-1", class: "screen-title" }, text);
  // Takes the focus when the new screen has not given it to one of its controls.
  queueMicrotask(() => {
    const active = document.activeElement;
    const screen = h.closest(".screen, .mailbox");
    // An open dialog keeps the focus.
    if (document.querySelector(".overlay .dialog")) return;
    if (!active || active === document.body || !active.isConnected || !(screen && screen.contains(active))) h.focus();
  });
  return h;
}

// toast(host, text, {action, onAction, seconds, onEnd}): one toast at a time. `onEnd` runs when
// it goes without its action (its time is over, or it is dismissed).
export function toast(host, text, { action = null, onAction = null, seconds = 8, onEnd = null } = {}) {
  const box = el("div", { class: "toast", role: "status" }, el("span", { class: "toast-text" }, text));
  let timer = null;
  const close = () => {
    clearTimeout(timer);
    box.remove();
  };
  const end = () => {
    close();
    if (onEnd) onEnd();
  };
  if (action) {
    box.append(button(action, () => {
      close();
      onAction();
    }, { class: "toast-action" }));
  }
  box.append(button("Dismiss", end, { class: "toast-dismiss", "aria-label": "Dismiss" }));
  host.querySelectorAll(".toast").forEach((t) => t.remove());
  host.append(box);
  timer = setTimeout(end, seconds * 1000);
  return { element: box, close };
}

// A modal question answered by one of two buttons; resolves true for the first.
export function confirmDialog(host, { title, body, yes, no = "Cancel" }) {
  return new Promise((resolve) => {
    const previous = document.activeElement;
    const done = (answer) => {
      dialog.remove();
      if (previous && previous.focus) previous.focus();
      resolve(answer);
    };
    const yesButton = button(yes, () => done(true), { class: "primary" });
    const dialog = el("div", { class: "dialog", role: "dialog", "aria-modal": "true", "aria-label": title },
      el("h2", title), el("p", { class: "dialog-body" }, body),
      el("div", { class: "actions" }, yesButton, button(no, () => done(false))));
    dialog.addEventListener("keydown", (e) => {
      if (e.key === "Escape") done(false);
    });
    host.append(dialog);
    yesButton.focus();
  });
}

export function clear(node) {
  return replace(node);
}

// A note beside a control: shown with `say`, gone with `clear`, named by the control's
// aria-describedby while it shows.
let notes = 0;
export function noteBeside(control) {
  const box = el("p", { class: "error", id: "note-" + ++notes, role: "alert" });
  return {
    box,
    say(text) {
      box.textContent = text;
      control.setAttribute("aria-describedby", box.id);
    },
    clear() {
      box.textContent = "";
      control.removeAttribute("aria-describedby");
    },
  };
}
