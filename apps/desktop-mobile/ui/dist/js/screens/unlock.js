// The unlock screen: the secret, or an authenticator when the options name one; the attempts
// left when the status gives them.

import { el, button, field } from "../dom.js";
import { failureMessage } from "../errors.js";
import { heading, shown } from "../ui.js";

export async function unlockScreen(ctx, done) {
  let options = { secret: true, platform: false, security_keys: 0 };
  try {
    options = await ctx.call("unlock_options");
  } catch {
    shown();
  }
  const note = el("p", { class: "error", role: "alert" });
  const attempts = el("p", { class: "hint", role: "status" });
  const showAttempts = (status) => {
    const left = status && status.attemptsLeft;
    attempts.textContent = typeof left === "number" ? `Attempts left: ${left}` : "";
  };
  showAttempts(ctx.state.session.status);
  const after = async (status) => {
    ctx.state.session.status = status;
    if (status && status.unlocked) return done();
    showAttempts(status);
  };
  const failed = async (failure) => {
    note.textContent = failureMessage(failure);
    try {
      const status = await ctx.call("session_status");
      ctx.state.session.status = status;
      showAttempts(status);
    } catch {
      shown();
    }
  };
  const secret = el("input", { type: "password", autocomplete: "current-password" });
  const parts = [heading("Unlock Quenvale")];
  if (options.secret) {
    parts.push(el("form", { on: { submit: async (e) => {
      e.preventDefault();
      note.textContent = "";
      const text = secret.value;
      secret.value = "";
      try {
        await after(await ctx.call("session_unlock", { secret: text }, undefined, { quiet: true }));
      } catch (failure) {
        await failed(failure);
        secret.focus();
      }
    } } }, field("Passphrase", secret),
    el("div", { class: "actions" }, el("button", { type: "submit", class: "primary" }, "Unlock"))));
  }
  const withAuth = (how) => async () => {
    note.textContent = "";
    try {
      await after(await ctx.call("session_unlock_with", { with: how }, undefined, { quiet: true }));
    } catch (failure) {
      await failed(failure);
    }
  };
  if (options.platform) parts.push(button("Use this device's authenticator", withAuth("platform")));
  if (options.security_keys > 0) parts.push(button("Use a security key", withAuth("security_key")));
  parts.push(note, attempts);
  ctx.mount(el("section", { class: "screen unlock" }, parts));
  if (options.secret) secret.focus();
}
