// Setting up a new account (handle, the 24 recovery words, three of them typed back, the lock)
// and restoring one from its address and recovery phrase.

import { el, button, field } from "../dom.js";
import { failureCode, failureMessage } from "../errors.js";
import { heading, shown } from "../ui.js";

export const CHECK_DELAY_MS = 300;
const AUTO_LOCK = [1, 5, 15, 30, 60];

function form(onSubmit, ...children) {
  return el("form", { on: { submit: (e) => { e.preventDefault(); onSubmit(); } } }, ...children);
}

export function welcome(ctx, { onCreate, onRestore }) {
  ctx.mount(el("section", { class: "screen welcome" },
    heading("Welcome to Quenvale"),
    el("p", "Set up a new account, or bring back one you already have."),
    el("div", { class: "actions" },
      button("Create an account", onCreate, { class: "primary" }),
      button("Restore an account", onRestore))));
}

// Continue stays disabled until the directory has answered that the handle as typed is free: a
// taken handle, or one not yet checked, can never be given. `message` is shown beside the field
// when the screen opens (a finish that found the handle gone comes back here with it).
export function chooseHandle(ctx, done, message = "") {
  const note = el("p", { id: "handle-note", class: "hint", role: "status", "aria-live": "polite" }, message);
  const input = el("input", {
    type: "text", autocomplete: "username", spellcheck: "false", maxlength: "32", "aria-describedby": "handle-note",
  });
  const go = el("button", { type: "submit", class: "primary", disabled: true }, "Continue");
  let timer = null;
  let asked = 0;
  let free = null; // the trimmed text the directory last called free
  const check = async () => {
    const handle = input.value.trim();
    if (!handle) return void (note.textContent = "");
    const ticket = ++asked;
    try {
      const answer = await ctx.call("onboarding_check_handle", { handle }, undefined, { quiet: true });
      if (ticket !== asked) return;
      free = answer.available ? handle : null;
      go.disabled = free === null;
      note.textContent = answer.available ? `${answer.handle} is available.` : `${answer.handle} is taken. Try another.`;
    } catch (failure) {
      if (ticket === asked) note.textContent = failureMessage(failure);
    }
  };
  input.addEventListener("input", () => {
    clearTimeout(timer);
    ++asked;
    free = null;
    go.disabled = true;
    note.textContent = "";
    timer = setTimeout(check, CHECK_DELAY_MS);
  });
  const submit = async () => {
    const handle = input.value.trim();
    if (!handle) return input.focus();
    if (handle !== free) return input.focus();
    clearTimeout(timer);
    go.disabled = true;
    let started;
    try {
      started = await ctx.call("onboarding_begin", { handle });
    } catch {
      go.disabled = false;
      return shown();
    }
    done(started);
  };
  ctx.mount(el("section", { class: "screen onboarding" },
    heading("Choose your handle"),
    form(submit, field("Handle", input), note, el("div", { class: "actions" }, go))));
  input.focus();
}

// The words are on screen only while the screen shield is on.
export async function showPhrase(ctx, done) {
  try {
    await ctx.call("recovery_phrase_shield", { on: true });
  } catch {
    return shown();
  }
  let words;
  try {
    ({ words } = await ctx.call("onboarding_phrase"));
  } catch {
    await ctx.call("recovery_phrase_shield", { on: false }).catch(shown);
    return shown();
  }
  const list = el("ol", { class: "phrase", "aria-label": "Recovery phrase" }, words.map((w) => el("li", w)));
  const next = button("I have written them down", async () => {
    list.replaceChildren();
    try {
      await ctx.call("recovery_phrase_shield", { on: false });
    } catch {
      return shown();
    }
    done();
  }, { class: "primary" });
  ctx.mount(el("section", { class: "screen phrase-screen" },
    heading("Your recovery phrase"),
    el("p", "Write these 24 words down in order and keep them safe. They are the only way back into your account."),
    list, el("div", { class: "actions" }, next)));
  next.focus();
}

export function confirmWords(ctx, positions, done) {
  const inputs = positions.map(() => el("input", { type: "text", autocomplete: "off", spellcheck: "false" }));
  const note = el("p", { class: "error", role: "alert" });
  const submit = async () => {
    note.textContent = "";
    try {
      await ctx.call("onboarding_confirm", { words: inputs.map((i) => i.value.trim()) }, undefined, { quiet: true });
    } catch (failure) {
      note.textContent = failureMessage(failure);
      inputs[0].focus();
      return;
    }
    done();
  };
  ctx.mount(el("section", { class: "screen confirm" },
    heading("Check your recovery phrase"),
    form(submit, positions.map((p, i) => field(`Word ${p}`, inputs[i])), note,
      el("div", { class: "actions" }, el("button", { type: "submit", class: "primary" }, "Confirm")))));
  inputs[0].focus();
}

// The lock choice; `finish({method, secret, autoLockMinutes})` runs the finishing command.
// A PIN is offered only where the secure chip holds the key (the core refuses one elsewhere); the
// rule of the chosen method is shown before anything is typed.
export function lockRules(chip) {
  return {
    password: { word: "Passphrase", rule: `At least ${chip ? 8 : 12} characters.` },
    ...(chip ? { pin: { word: "PIN", rule: "6 to 12 digits." } } : {}),
  };
}

// A refusal of the chosen secret: a weak one names the method chosen (the core's sentence names
// a PIN, which is offered only with the chip) and repeats its rule.
export function lockRefusal(failure, rule) {
  if (failureCode(failure) !== "weak_secret") return failureMessage(failure);
  const word = rule.word === "PIN" ? rule.word : rule.word.toLowerCase();
  return `Choose a longer ${word}: ${rule.rule.charAt(0).toLowerCase()}${rule.rule.slice(1)}`;
}

export function chooseLock(ctx, finish) {
  const rules = lockRules(!!ctx.state.session.onboarding?.hardwareAvailable);
  const method = el("select", {}, Object.entries(rules).map(([value, r]) => el("option", { value }, r.word)));
  const secret = el("input", { type: "password", autocomplete: "new-password", "aria-describedby": "lock-rule" });
  const again = el("input", { type: "password", autocomplete: "new-password" });
  const rule = el("p", { class: "hint", id: "lock-rule" });
  const secretField = field("", secret);
  const againField = field("", again);
  const showRule = () => {
    const r = rules[method.value];
    secretField.querySelector("label").textContent = r.word;
    againField.querySelector("label").textContent = r.word + " again";
    rule.textContent = r.rule;
  };
  method.addEventListener("change", showRule);
  showRule();
  const minutes = el("select", {}, AUTO_LOCK.map((m) => el("option", { value: String(m) }, `${m} min`)));
  minutes.value = "15";
  // Each refusal sits beside the entry it concerns and goes once either entry changes.
  const note = el("p", { class: "error", role: "alert", id: "lock-note" });
  const finishButton = el("button", { type: "submit", class: "primary" }, "Finish");
  const progress = el("p", { class: "hint progress", role: "status" });
  let described = null;
  const say = (text, input = null) => {
    note.textContent = text;
    // The first entry keeps its rule in its description beside the refusal.
    const base = (i) => (i === secret ? "lock-rule" : null);
    if (described) {
      if (base(described)) described.setAttribute("aria-describedby", base(described));
      else described.removeAttribute("aria-describedby");
    }
    described = text && input ? input : null;
    if (described) described.setAttribute("aria-describedby", [note.id, base(described)].filter(Boolean).join(" "));
  };
  for (const i of [secret, again]) i.addEventListener("input", () => say(""));
  const submit = async () => {
    say("");
    if (secret.value !== again.value) {
      say("The two entries differ.", again);
      return again.focus();
    }
    // Making the keys and registering takes a moment: the button waits and says so.
    finishButton.disabled = true;
    progress.textContent = "Setting up your account…";
    try {
      await finish({ method: method.value, secret: secret.value, autoLockMinutes: Number(minutes.value) });
    } catch (failure) {
      say(lockRefusal(failure, rules[method.value]), secret);
      secret.focus();
    } finally {
      finishButton.disabled = false;
      progress.textContent = "";
    }
  };
  ctx.mount(el("section", { class: "screen lock-choice" },
    heading("Protect this device"),
    form(submit, Object.keys(rules).length > 1 ? field("Unlock with", method) : null, secretField, rule, againField,
      field("Lock after", minutes), note,
      el("div", { class: "actions" }, finishButton), progress)));
  secret.focus();
}

export function onboard(ctx, done, message = "") {
  chooseHandle(ctx, (started) => {
    showPhrase(ctx, () => {
      confirmWords(ctx, started.confirmPositions, () => {
        chooseLock(ctx, async (choice) => {
          try {
            await ctx.call("onboarding_finish", choice, undefined, { quiet: true });
          } catch (failure) {
            // The directory gave the handle to someone else meanwhile: the pending account is
            // gone, so the person picks another handle and starts again.
            if (failureCode(failure) === "handle_unavailable") return onboard(ctx, done, failureMessage(failure));
            throw failure;
          }
          done();
        });
      });
    });
  }, message);
}

// What a restore does to the account's other devices, said before anything is sent: this device
// gets a device list of its own, so the others leave the account. Contacts follow the new list
// when their app next checks its contacts' keys: as soon as it is used, else within six hours.
export const RESTORE_DEVICES_NOTE =
  "Restoring makes this device the account's only device. Your other devices are removed from " +
  "the account: they stop receiving new mail, which comes to this device instead as soon as " +
  "each contact's app is next used (at the latest within six hours). To keep using one of them, " +
  "add it to the account again from this device afterwards.";

// `again`, after a finish that failed: the address and backup as typed, and the refusal, shown
// beside the backup field when it is about the file (`about` "backup"), else in the form's note.
export function restore(ctx, done, again = {}) {
  const user = el("input", { type: "text", autocomplete: "username", spellcheck: "false", value: again.user ?? "" });
  const phrase = el("textarea", { rows: "4", spellcheck: "false", autocomplete: "off" });
  const backup = el("input", {
    type: "text", spellcheck: "false", autocomplete: "off", placeholder: "No backup: start with an empty mailbox",
    "aria-describedby": "backup-hint", value: again.backup ?? "",
  });
  const backupHint = el("p", { class: "hint", id: "backup-hint" },
    "A backup file (mail-backup.vtbackup) brings back your mail, folders, drafts and contacts.");
  const backupNote = el("p", { class: "error", role: "alert", id: "backup-note" });
  const note = el("p", { class: "error", role: "alert" });
  if (again.failure) {
    (again.about === "backup" ? backupNote : note).textContent = failureMessage(again.failure);
    if (again.about === "backup") backup.setAttribute("aria-describedby", "backup-hint backup-note");
  }
  const choose = button("Choose backup file", async () => {
    backupNote.textContent = "";
    try {
      const picked = await ctx.call("onboarding_restore_choose_backup", {}, undefined, { quiet: true });
      if (picked) backup.value = picked;
    } catch (failure) {
      backupNote.textContent = failureMessage(failure);
    }
    backup.focus();
  });
  const submit = async () => {
    note.textContent = "";
    backupNote.textContent = "";
    try {
      await ctx.call("onboarding_restore_begin", { user: user.value.trim(), phrase: phrase.value.trim().split(/\s+/).join(" ") },
        undefined, { quiet: true });
    } catch (failure) {
      note.textContent = failureMessage(failure);
      return user.focus();
    }
    phrase.value = "";
    const file = backup.value.trim() || null;
    chooseLock(ctx, async (choice) => {
      try {
        await ctx.call("onboarding_restore_finish", { backup: file, ...choice }, undefined, { quiet: true });
      } catch (failure) {
        // A finish that failed used up the phrase check: the person starts again on this screen,
        // the refusal beside the part it is about.
        const code = failureCode(failure);
        restore(ctx, done, { user: user.value, backup: file ?? "", failure,
          about: code === "backup_invalid" || (file && code === "not_found") ? "backup" : "form" });
        return;
      }
      done();
    });
  };
  ctx.mount(el("section", { class: "screen restore" },
    heading("Restore your account"),
    form(submit, field("Your address", user), field("Recovery phrase (24 words)", phrase),
      field("Backup file (optional)", backup), el("div", { class: "actions" }, choose), backupHint, backupNote,
      el("p", { class: "hint", id: "restore-devices" }, RESTORE_DEVICES_NOTE), note,
      el("div", { class: "actions" }, el("button", { type: "submit", class: "primary" }, "Restore")))));
  (again.about === "backup" ? backup : user).focus();
}
