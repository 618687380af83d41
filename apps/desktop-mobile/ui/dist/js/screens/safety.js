// The safety section of the settings: how much mail each contact may send (the default, and one
// contact's own limit), the spam filter and how long spam is kept, what the spam filter has
// learnt, and the account's own send limit right now. Refusals are shown beside the save they
// concern.

import { el, button, field, replace } from "../dom.js";
import { failureMessage } from "../errors.js";

// A number field's value: null when empty, else the whole number typed; undefined when the text
// is no whole number from `min` to `max` (a word, a fraction, a negative number), which the form
// says beside the field before anything is sent.
export function optionalNumber(text, min = 1, max = 10000) {
  const t = text.trim();
  if (t === "") return null;
  if (!/^\d+$/.test(t)) return undefined;
  const n = Number(t);
  return n >= min && n <= max ? n : undefined;
}

export function numberRule(min, max) {
  return `Enter a whole number from ${min} to ${max}, or leave it empty.`;
}

// The send-limit line: how many of the minute's sends are used, and until when sending waits.
export function sendLimitText(v, formatTime = (s) => new Date(s * 1000).toLocaleTimeString()) {
  const used = `${v.sentLastMinute} of ${v.limit} messages sent in the last minute.`;
  return v.pausedUntil === null ? used : `${used} Sending waits until ${formatTime(v.pausedUntil)}.`;
}

export function safetySection(ctx, view) {
  const box = el("div", { class: "safety" });
  render(view);
  return box;

  function render(v, done = "") {
    const s = v.settings;
    // Text fields read as whole numbers here: a number field would show "abc" and read it as empty.
    const receive = el("input", { type: "text", inputmode: "numeric", value: s.receiveDefault ?? "" });
    const filter = el("input", { type: "checkbox", checked: s.spamFilter });
    const purge = el("input", { type: "text", inputmode: "numeric", value: s.spamPurgeDays ?? "" });
    const note = el("p", { class: "error", role: "alert", id: "safety-note" });
    const save = async () => {
      note.textContent = "";
      const settings = { receiveDefault: optionalNumber(receive.value), spamFilter: filter.checked,
        spamPurgeDays: optionalNumber(purge.value, 1, 365) };
      if (settings.receiveDefault === undefined) return void (note.textContent = "Messages per hour: " + numberRule(1, 10000));
      if (settings.spamPurgeDays === undefined) return void (note.textContent = "Days: " + numberRule(1, 365));
      try {
        render(await ctx.call("safety_set_settings", { settings }, undefined, { quiet: true }), "Safety settings saved.");
      } catch (failure) {
        note.textContent = failureMessage(failure);
      }
    };
    const sendLine = el("p", { class: "send-limit", role: "status" });
    ctx.call("mail_send_limit", {}, undefined, { quiet: true })
      .then((l) => { sendLine.textContent = sendLimitText(l); }, () => { sendLine.textContent = ""; });
    replace(box,
      el("p", { class: "hint", role: "status" }, done),
      field("Messages a contact may send per hour (empty: no limit)", receive),
      field("Move likely spam from reported senders to Spam", filter),
      field("Delete spam after (days, empty: keep)", purge),
      button("Save safety settings", save, { "aria-describedby": "safety-note" }), note,
      el("p", `${v.spam.reported} reported as spam, ${v.spam.notSpam} as not spam; ${v.spam.inFolder} in Spam now. ${v.customLimits} contact(s) with a limit of their own.`),
      contactLimit(),
      sendLine);
  }

  function contactLimit() {
    const user = el("input", { type: "text", autocomplete: "off", spellcheck: "false" });
    const mode = el("select", {}, el("option", { value: "default" }, "The default"),
      el("option", { value: "custom" }, "A limit of its own"), el("option", { value: "unlimited" }, "No limit"));
    const limit = el("input", { type: "text", inputmode: "numeric" });
    const note = el("p", { class: "error", role: "alert", id: "contact-limit-note" });
    const shownLimit = el("p", { role: "status" });
    const show = (v) => {
      const c = v.choice.mode === "custom" ? `${v.choice.limit} per hour` : v.choice.mode === "unlimited" ? "no limit" : "the default";
      shownLimit.textContent = `${v.userId}: ${c}; ${v.receivedLastHour} received in the last hour.`;
      mode.value = v.choice.mode;
      limit.value = v.choice.mode === "custom" ? String(v.choice.limit) : "";
    };
    const run = async (cmd, args) => {
      note.textContent = "";
      try {
        show(await ctx.call(cmd, args, undefined, { quiet: true }));
      } catch (failure) {
        note.textContent = failureMessage(failure);
      }
    };
    const choice = () => (mode.value === "custom"
      ? { mode: "custom", limit: optionalNumber(limit.value) } : { mode: mode.value });
    const saveLimit = () => {
      const c = choice();
      if (c.mode === "custom" && (c.limit === undefined || c.limit === null)) {
        note.textContent = "Messages per hour: Enter a whole number from 1 to 10000.";
        return;
      }
      return run("contacts_set_receive_limit", { userId: user.value.trim(), choice: c });
    };
    return el("div", { class: "contact-limit" }, el("h3", "One contact's limit"),
      field("Contact's user ID", user),
      button("Show", () => run("contacts_receive_limit", { userId: user.value.trim() }), { "aria-describedby": "contact-limit-note" }),
      field("Limit", mode), field("Messages per hour", limit),
      button("Save the contact's limit", saveLimit,
        { "aria-describedby": "contact-limit-note" }),
      note, shownLimit);
  }
}
