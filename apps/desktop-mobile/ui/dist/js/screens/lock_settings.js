// The settings' "App lock": how this device unlocks and when it locks, from lock_view, with the
// delay changed on its own (lock_set_auto_lock) and, where the secure chip holds the key
// (`can_change_secret`), the passphrase or PIN replaced (lock_change, typed twice). The organisation's rules are said where it has any; each refusal
// shows beside what it concerns, each change says what it did once the core has answered.

import { el, button, field, replace } from "../dom.js";
import { failureMessage } from "../errors.js";
import { noteBeside as note } from "../ui.js";
import { lockRules } from "./onboarding.js";

const METHOD = { password: "a passphrase", pin: "a PIN" };

// Where the device's key is wrapped by the passphrase itself (no secure chip holds it), the
// unlock secret cannot be replaced from the settings.
export const FIXED_SECRET = "This device's key is protected by its passphrase itself, without a secure chip, "
  + "so the passphrase cannot be changed here; the delay can.";

export function minutesText(m) {
  return m === 1 ? "1 minute" : `${m} minutes`;
}

// The lines saying how the device locks now, and what the organisation asks of it.
export function lockSummary(v) {
  const lines = [v.method ? `This device unlocks with ${METHOD[v.method] ?? v.method}.`
    : "This device unlocks without a passphrase of its own.",
  `It locks after ${minutesText(v.effective_minutes)} without use.`];
  const p = v.policy;
  if (p.required || p.max_auto_lock_minutes != null || p.password_only) {
    const asks = [p.required ? "a lock" : null, p.password_only ? "a passphrase (no PIN)" : null,
      p.max_auto_lock_minutes != null ? `locking within ${minutesText(p.max_auto_lock_minutes)}` : null].filter(Boolean);
    lines.push(`Your organisation asks for ${asks.join(", ")}.`);
  }
  return lines;
}

export function lockSection(ctx, view, chip = !!ctx.state?.session?.onboarding?.hardwareAvailable) {
  const box = el("div", { class: "lock-settings" });
  render(view, "");
  return box;

  function render(v, done) {
    const status = el("p", { class: "hint lock-done", role: "status" }, done);
    const minutes = el("select", { class: "lock-minutes" },
      v.choices.map((m) => el("option", { value: String(m) }, minutesText(m))));
    minutes.value = String(v.auto_lock_minutes);
    const saveMinutes = button("Save the delay", async () => {
      delayNote.clear();
      try {
        const next = await ctx.call("lock_set_auto_lock", { minutes: Number(minutes.value) }, undefined, { quiet: true });
        render(next, `The device now locks after ${minutesText(next.effective_minutes)} without use.`);
      } catch (failure) {
        delayNote.say(failureMessage(failure));
      }
    });
    const delayNote = note(saveMinutes);
    replace(box, ...lockSummary(v).map((t) => el("p", { class: "lock-line" }, t)), status,
      field("Lock after", minutes), el("div", { class: "actions" }, saveMinutes), delayNote.box,
      v.can_change_secret ? changeForm(v) : el("p", { class: "hint lock-fixed" }, FIXED_SECRET));
  }

  function changeForm(v) {
    const rules = v.policy.password_only ? { password: lockRules(chip).password } : lockRules(chip || v.method === "pin");
    const method = el("select", { class: "lock-method" }, Object.entries(rules).map(([value, r]) => el("option", { value }, r.word)));
    if (v.method && v.method in rules) method.value = v.method;
    const secret = el("input", { type: "password", autocomplete: "new-password" });
    const again = el("input", { type: "password", autocomplete: "new-password" });
    const rule = el("p", { class: "hint" });
    const secretField = field("", secret);
    const againField = field("", again);
    const show = () => {
      const r = rules[method.value];
      secretField.querySelector("label").textContent = "New " + r.word.toLowerCase();
      againField.querySelector("label").textContent = "New " + r.word.toLowerCase() + " again";
      rule.textContent = r.rule;
    };
    method.addEventListener("change", show);
    show();
    const change = el("button", { type: "submit" }, "Change");
    const said = note(change);
    const form = el("form", { class: "lock-change" }, el("h3", "Change how this device unlocks"),
      Object.keys(rules).length > 1 ? field("Unlock with", method) : null, secretField, rule, againField,
      el("div", { class: "actions" }, change), said.box);
    form.addEventListener("submit", async (e) => {
      e.preventDefault();
      said.clear();
      if (secret.value !== again.value) {
        said.say("The two entries differ.");
        return again.focus();
      }
      change.disabled = true;
      try {
        const next = await ctx.call("lock_change",
          { method: method.value, secret: secret.value, minutes: v.auto_lock_minutes }, undefined, { quiet: true });
        render(next, `This device now unlocks with the new ${rules[method.value].word.toLowerCase()}.`);
      } catch (failure) {
        said.say(failureMessage(failure));
        secret.focus();
      } finally {
        change.disabled = false;
      }
    });
    return form;
  }
}
