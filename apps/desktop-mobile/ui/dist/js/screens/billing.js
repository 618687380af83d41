// The plan and the family: what the account pays for, and the family it runs or belongs to.
// Every action calls its command; a refusal shows its message beside the control it concerns
// (the control's aria-describedby names the note), once, until that control changes.

import { el, button, field, replace } from "../dom.js";
import { failureCode, failureMessage } from "../errors.js";
import { formatDateTime } from "../format.js";
import { confirmDialog, heading, shown, toast } from "../ui.js";

const PLAN_NAMES = Object.freeze({
  personal: "Personal", family: "Family", business: "Business", enterprise: "Enterprise",
  sovereign: "Sovereign", "sponsored-reply-only": "Sponsored (reply only)", "sponsored-two-way": "Sponsored",
});
export const STATE_NAMES = Object.freeze({
  none: "No plan", active: "Active", grace: "In its grace period", expired: "Expired", refunded: "Refunded",
});
export const STATUS_NAMES = Object.freeze({
  invited: "Invited", expired: "Invitation expired", joined: "Joined", approved: "Approved", removed: "Removed",
});

export function planName(plan) {
  return PLAN_NAMES[plan] ?? plan;
}

// "4.80 EUR", from an amount in minor units (every currency the service names has two minor digits).
export function amountText(minor, currency) {
  return `${(minor / 100).toFixed(2)} ${String(currency).toUpperCase()}`;
}

// "4.80 EUR a month", from an offer's minor units, or its cents when it names none.
export function priceText(offer) {
  if (offer.quoted) return "Price on request";
  const monthly = offer.monthly_minor ?? offer.monthly_cents;
  if (monthly === null || monthly === undefined) return "No monthly price";
  const per = offer.per_seat ? " per seat" : "";
  return `${amountText(monthly, offer.currency)} a month${per}`;
}

// What a purchase costs for one billing period: {price, total} texts from the offer's minor
// units, `interval` "monthly" or "yearly", `seats` the number bought (a per-seat price is
// multiplied by it). Null when the offer names no amount for that interval (the payment page
// then shows it).
export function purchaseCost(offer, interval, seats = 1) {
  if (!offer || offer.quoted) return null;
  const yearly = interval === "yearly";
  const unit = yearly ? offer.yearly_minor : offer.monthly_minor;
  if (unit === null || unit === undefined) return null;
  const period = yearly ? "a year" : "a month";
  const count = offer.per_seat ? Math.max(1, seats) : 1;
  const tax = offer.tax_inclusive ? ", tax included" : ", plus tax";
  return {
    price: `${amountText(unit, offer.currency)} ${offer.per_seat ? "a seat " : ""}${period}`,
    total: `${offer.per_seat ? `${count} ${count === 1 ? "seat" : "seats"}: ` : ""}${amountText(unit * count, offer.currency)} ${period}${tax}`,
  };
}

// The price list (`plan_prices`), or [] when it cannot be read: the screens then show what the
// service tells them without prices.
export async function offersOf(ctx) {
  try {
    return await ctx.call("plan_prices", {}, undefined, { quiet: true });
  } catch {
    return [];
  }
}

let notes = 0;
// A note for the refusals of the controls it describes (its id goes into their
// aria-describedby): `say` shows a failure's message as an error, `clear` empties it.
export function noteBox(id = "billing-note-" + ++notes) {
  const note = el("p", { class: "hint field-note", role: "status", id });
  return {
    note,
    clear() {
      note.textContent = "";
      note.classList.remove("error");
    },
    say(failure) {
      note.textContent = failureMessage(failure);
      note.classList.add("error");
    },
  };
}

// A note under `control`: cleared when the control changes.
export function noteFor(control) {
  const box = noteBox();
  control.setAttribute("aria-describedby", box.note.id);
  control.addEventListener("input", box.clear);
  control.addEventListener("change", box.clear);
  return box;
}

// Runs `cmd` for a control: the control's button waits while it runs; a refusal goes to its
// note (and only there); the reply to `done`.
// `words` gives, by error code, what a refusal means for this control where the core's own
// message names something else (a domain refused as "not a valid address").
export async function run(ctx, button, note, cmd, args, done, words = {}) {
  note.clear();
  button.disabled = true;
  try {
    const reply = await ctx.call(cmd, args, undefined, { quiet: true });
    await done(reply);
  } catch (failure) {
    const own = words[failureCode(failure)];
    note.say(own ? { code: failureCode(failure), message: own } : failure);
  } finally {
    button.disabled = false;
  }
}

// One labelled text input with its button and note: `cmd` is sent with `args` and {[key]: the
// trimmed text}.
export function textForm(ctx, { label, key, action, cmd, done, multiline = false, cls, args = {}, words = {} }) {
  const input = multiline
    ? el("textarea", { rows: "3", spellcheck: "false", class: cls })
    : el("input", { type: "text", spellcheck: "false", autocomplete: "off", class: cls });
  const note = noteFor(input);
  const submit = el("button", { type: "submit" }, action);
  const form = el("form", { class: "billing-form" }, field(label, input), note.note, submit);
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    run(ctx, submit, note, cmd, { ...args, [key]: input.value.trim() }, done, words);
  });
  return form;
}

function intervalSelect(label) {
  const select = el("select", { class: "interval" },
    el("option", { value: "monthly" }, "Monthly"), el("option", { value: "yearly" }, "Yearly"));
  return { select, row: field(label, select) };
}

// A text the person copies (an invitation, a join request, a binding).
export function copyable(label, text) {
  const box = el("textarea", { rows: "3", readonly: true, spellcheck: "false", class: "copy-text", "aria-label": label });
  box.value = text;
  return el("div", { class: "copyable" }, el("p", label), box);
}

// The consent the terms ask for before a purchase: what is bought, how it is billed, its price
// and total (`purchase`: {name, interval, offer, seats}), starting at once, and knowing that
// this ends the right to withdraw. Answers the two acknowledgements, or null when the person
// cancels.
export function consentDialog(host, { name, interval, offer = null, seats = 1 }) {
  const cost = purchaseCost(offer, interval, seats);
  return new Promise((resolve) => {
    const previous = document.activeElement;
    const start = el("input", { type: "checkbox", class: "consent-start" });
    const waive = el("input", { type: "checkbox", class: "consent-withdrawal" });
    const done = (answer) => {
      dialog.remove();
      if (previous && previous.focus) previous.focus();
      resolve(answer);
    };
    const go = button("Continue to payment", () => done({ immediate_start: start.checked, withdrawal_ack: waive.checked }), { class: "primary" });
    const dialog = el("div", { class: "dialog consent-dialog", role: "dialog", "aria-modal": "true", "aria-label": `Buying ${name}` },
      el("h2", `Buying ${name}`),
      el("dl", { class: "consent-cost" },
        el("dt", "Billed"), el("dd", { class: "consent-interval" }, interval === "yearly" ? "Yearly" : "Monthly"),
        el("dt", "Price"), el("dd", { class: "consent-price" }, cost ? cost.price : "Shown on the payment page"),
        cost ? el("dt", "Total") : null, cost ? el("dd", { class: "consent-total" }, cost.total) : null),
      el("p", el("label", { class: "check" }, start, " Start the plan at once, before the withdrawal period ends")),
      el("p", el("label", { class: "check" }, waive, " I understand that I lose my right to withdraw once the plan starts")),
      el("div", { class: "actions" }, go, button("Cancel", () => done(null))));
    dialog.addEventListener("keydown", (e) => {
      if (e.key === "Escape") done(null);
    });
    host.append(dialog);
    start.focus();
  });
}

// What a checkout's reply says: the payment page opened, or the session the service started.
export function checkoutStarted(ctx) {
  return (opened) => toast(ctx.toasts, opened.window || opened.test_page ? "The payment page is open."
    : `Checkout ${opened.session_id} started.`);
}

// After a checkout started, the screen follows the payment: it asks `refresh` again (which
// shows what it reads and answers whether the purchase shows yet) at once when the payment
// window closes ("checkout_finished") or the program's window comes back into view, and every
// 5 s besides, for 15 minutes at most; it stops once the purchase shows or the screen is gone.
const FOLLOW_EVERY_MS = 5000;
const FOLLOW_FOR_MS = 15 * 60 * 1000;
export function followCheckout(ctx, page, refresh) {
  const until = Date.now() + FOLLOW_FOR_MS;
  let timer = null;
  let busy = false;
  let again = false;  // asked while a read was running: read once more after it
  let done = false;
  const stop = () => {
    done = true;
    clearTimeout(timer);
    window.removeEventListener("focus", now);
    document.removeEventListener("visibilitychange", now);
    if (ctx.state?.actions.billing === now) delete ctx.state.actions.billing;
  };
  async function now() {
    if (done) return;
    if (busy) {
      again = true;
      return;
    }
    clearTimeout(timer);
    if (!page.isConnected || Date.now() > until) return stop();
    busy = true;
    let shows = false;
    try {
      shows = await refresh();
    } catch {
      shows = false;  // a failed read is tried again at the next turn
    } finally {
      busy = false;
    }
    if (shows || !page.isConnected) return stop();
    if (again) {
      again = false;
      return now();
    }
    timer = setTimeout(now, FOLLOW_EVERY_MS);
  }
  ctx.state?.register({ billing: now });
  window.addEventListener("focus", now);
  document.addEventListener("visibilitychange", now);
  timer = setTimeout(now, FOLLOW_EVERY_MS);
  return stop;
}

export function when(secs) {
  return secs ? formatDateTime(secs) : null;
}

// The actions on a subscription in `status` (a plan state view), as far as its state allows:
// "Manage billing" (the billing portal of `kind` in the browser), cancelling and asking for a
// refund (each asked first); a status not known (null) offers all three, and the service says
// what it refuses. `cancel` and `refund` name the commands and their arguments; a reply goes to
// `done`, a refusal to `note` (which every button names).
export function subscriptionActions(ctx, note, status, { kind, cancel, refund, done, who = "your plan" }) {
  const describe = { "aria-describedby": note.note.id };
  const act = (label, { cmd, args }, question) => {
    const b = button(label, async () => {
      if (question && !(await confirmDialog(ctx.overlay, question))) return;
      run(ctx, b, note, cmd, args, done);
    }, describe);
    return b;
  };
  const portal = button("Manage billing", () => run(ctx, portal, note, "billing_portal_open", { kind },
    () => toast(ctx.toasts, "The billing portal is open in your browser.")), describe);
  const running = !status || ((status.state === "active" || status.state === "grace") && !status.cancel_at);
  return [
    portal,
    running
      ? act("Cancel plan", cancel, { title: `Cancel ${who}?`, body: "It stays active until the end of the paid period.", yes: "Cancel plan", no: "Keep it" })
      : null,
    !status || (status.refundable_until && status.state !== "refunded")
      ? act("Ask for a refund", refund, { title: "Ask for a refund?", body: "The plan ends and the payment is returned.", yes: "Ask for a refund", no: "Keep it" })
      : null,
  ];
}

// ---- the plan

function planSummary(plan) {
  const lines = [
    el("p", { class: "plan-name" }, plan.plan ? `${planName(plan.plan)}${plan.interval ? ", " + plan.interval : ""}` : "No plan of your own"),
    el("p", { class: "plan-state" }, STATE_NAMES[plan.state] ?? plan.state),
  ];
  if (plan.paid_until) lines.push(el("p", `Paid until ${when(plan.paid_until)}`));
  if (plan.cancel_at) lines.push(el("p", `Ends on ${when(plan.cancel_at)}`));
  if (plan.refundable_until) lines.push(el("p", `A refund can be asked for until ${when(plan.refundable_until)}`));
  if (plan.covered_by === "family") lines.push(el("p", { class: "covered" }, "Your family's plan covers you."));
  else if (plan.covered_by) lines.push(el("p", { class: "covered" }, `Covered by: ${plan.covered_by}`));
  return lines;
}

export async function plan(ctx) {
  const page = el("section", { class: "screen plan" }, heading("Plan"));
  ctx.mount(page);
  let view;
  try {
    view = await ctx.call("plan_screen");
  } catch {
    return shown();
  }
  const own = el("div", { class: "plan-own" });
  const note = noteBox("plan-actions-note");
  const actionsNote = note.note;
  const actions = el("div", { class: "actions" });
  let shownPlan = view.plan;
  // The plan's own actions, as far as its state allows them ("Manage billing" for a plan the
  // account holds).
  function show(p) {
    shownPlan = p;
    replace(own, planSummary(p));
    const refresh = button("Refresh", () => run(ctx, refresh, note, "plan_refresh", {}, show), { "aria-describedby": note.note.id });
    replace(actions, refresh,
      ...(p.plan ? subscriptionActions(ctx, note, p, {
        kind: "plan", cancel: { cmd: "plan_cancel", args: {} }, refund: { cmd: "plan_refund", args: {} }, done: show,
      }) : []));
  }
  show(view.plan);
  // A checkout started: the plan is read again until it changes.
  let following = null;
  const follow = () => {
    following?.();
    const before = shownPlan;
    following = followCheckout(ctx, page, async () => {
      const p = await ctx.call("plan_refresh", {}, undefined, { quiet: true });
      show(p);
      return p.state !== before.state || p.plan !== before.plan || p.interval !== before.interval;
    });
  };

  const offers = view.offers === null
    ? el("p", { class: "hint" }, view.offline ? "The billing service could not be reached. Try again later." : "No prices are available.")
    : el("ul", { class: "offers list" }, view.offers.map((o) => {
      const name = planName(o.plan);
      const head = [el("span", { class: "offer-name" }, name), " — ", el("span", { class: "offer-price" }, priceText(o))];
      if (o.buy_in === "plan") {
        const { select, row } = intervalSelect(`Billing for ${name}`);
        const b = el("button", { type: "submit" }, `Buy ${name}`);
        const n = noteFor(select);
        const form = el("form", { class: "billing-form offer-buy" }, row, n.note, b);
        b.setAttribute("aria-describedby", n.note.id);
        form.addEventListener("submit", async (e) => {
          e.preventDefault();
          const interval = select.value;
          const consent = await consentDialog(ctx.overlay, { name, interval, offer: o });
          if (!consent) return;
          run(ctx, b, n, "billing_consent", { kind: "plan", ...consent },
            () => run(ctx, b, n, "plan_checkout", { plan: o.plan, interval }, (opened) => {
              checkoutStarted(ctx)(opened);
              follow();
            }));
        });
        return el("li", { class: "offer" }, head, form);
      }
      if (o.buy_in === "family") return el("li", { class: "offer" }, head, button("Set up a family", () => ctx.go("family")));
      return el("li", { class: "offer" }, head, el("span", { class: "hint" }, o.buy_in === "contact" ? " Ask us for an offer." : " For organisations."));
    }));

  replace(page, heading("Plan"),
    view.offline ? el("p", { class: "error offline" }, "Offline: the billing service could not be reached.") : null,
    el("h2", "Your plan"), own, actions, actionsNote,
    el("h2", "Plans"), offers,
    view.dev_checkout ? el("p", { class: "hint dev-checkout" }, "Development checkout: payments go to a test service.") : null);
}

// ---- the family

export function proof(dns) {
  return el("dl", { class: "dns-proof" },
    el("dt", "DNS record name"), el("dd", el("code", dns.txt_name)),
    el("dt", "DNS record text"), el("dd", el("code", dns.txt_value)),
    el("dt", "Or publish at"), el("dd", el("code", dns.well_known_url)),
    el("dt", "With the text"), el("dd", el("code", dns.well_known_body.trim())));
}

function memberRows(ctx, members, refresh) {
  if (!members.length) return el("p", "No members yet.");
  return el("ul", { class: "list members" }, members.map((m) => {
    const row = el("li", { class: "member", "data-status": m.status },
      el("span", { class: "member-address" }, m.address), " — ", STATUS_NAMES[m.status] ?? m.status,
      m.user_id ? el("span", { class: "hint" }, ` (${m.user_id})`) : null);
    if (m.status !== "removed") {
      const n = noteBox();
      const b = button("Remove", async () => {
        const yes = await confirmDialog(ctx.overlay, { title: `Remove ${m.address}?`, body: "Their family address stops working and their seat is released.", yes: "Remove" });
        if (yes) run(ctx, b, n, "family_remove", { address: m.address }, refresh);
      }, { "aria-label": `Remove ${m.address}`, "aria-describedby": n.note.id });
      row.append(b, n.note);
    }
    return row;
  }));
}

// The family plan's billing as the family's payer: its state at the billing service
// (`family_plan`), then the portal, cancelling and a refund as far as that state allows. A plan
// never paid for (state "none") has nothing to cancel or refund: it offers neither and says so.
// A state that cannot be read says why beside the actions and offers all three (the service then
// says what it refuses). Each reply (the plan's state) is shown above the actions, a refusal
// beside them. `read()` asks the service again and answers whether the plan is paid for;
// `paid()` says whether the state last shown is.
function familyBilling(ctx) {
  const part = el("div", { class: "family-billing" });
  const note = noteBox("family-billing-note");
  const args = { kind: "family" };
  const line = (s) => s.state === "none"
    ? "Family plan: not paid for yet. There is nothing to cancel or refund until the family plan is paid for."
    : `Family plan: ${STATE_NAMES[s.state] ?? s.state}${s.cancel_at && s.state !== "refunded" ? `, ends on ${when(s.cancel_at)}` : ""}`;
  let current = null;
  function show(s) {
    current = s ?? null;
    replace(part,
      s ? el("p", { class: "family-plan-state" }, line(s)) : null,
      el("div", { class: "actions" }, ...subscriptionActions(ctx, note, current, {
        kind: "family", cancel: { cmd: "billing_cancel", args }, refund: { cmd: "billing_refund", args }, done: show, who: "the family plan",
      })),
      note.note);
  }
  async function read() {
    try {
      const s = await ctx.call("family_plan", {}, undefined, { quiet: true });
      show(s);
      return s.state !== "none";
    } catch (failure) {
      show(null);
      note.say(failure);
      return false;
    }
  }
  read();
  return { part, read, paid: () => Boolean(current && current.state !== "none") };
}

// `offers`: the price list's promise.
function organizerParts(ctx, view, refresh, offers) {
  const f = view.family;
  const out = el("div", { class: "family-organizer" });
  const results = el("div", { class: "family-results" });
  const verifyNote = noteBox("family-verify-note");
  const verify = button("Check the domain", () => run(ctx, verify, verifyNote, "family_verify", {}, (v) => {
    verifyNote.note.textContent = v.verified ? "The domain is verified." : "The record was not found yet.";
  }), { "aria-describedby": "family-verify-note" });

  const billing = familyBilling(ctx);
  const { select, row } = intervalSelect("Billing for the family");
  const checkoutNote = noteFor(select);
  const pay = el("button", { type: "submit", "aria-describedby": checkoutNote.note.id }, "Pay for the family");
  const checkout = el("form", { class: "billing-form family-checkout" }, row, checkoutNote.note, pay);
  checkout.addEventListener("submit", async (e) => {
    e.preventDefault();
    const interval = select.value;
    const offer = (await offers).find((o) => o.plan === "family") ?? null;
    const consent = await consentDialog(ctx.overlay, { name: "the family plan", interval, offer });
    if (!consent) return;
    run(ctx, pay, checkoutNote, "billing_consent", { kind: "family", ...consent },
      () => run(ctx, pay, checkoutNote, "family_checkout", { interval }, (opened) => {
        checkoutStarted(ctx)(opened);
        // An unpaid plan shows its payment once the service has it.
        if (!billing.paid()) followCheckout(ctx, billing.part, billing.read);
      }));
  });

  const renewalNote = noteBox("family-renewal-note");
  const renewals = el("div", { class: "renewals" });
  const check = button("Check renewals", () => run(ctx, check, renewalNote, "family_renewals", {}, (r) => {
    replace(renewals,
      el("p", r.ownExpiresAt ? `Your family address runs until ${when(r.ownExpiresAt)}${r.ownRenewed ? " (renewed now)" : ""}.` : "Your family address is not published yet."),
      r.members.length ? el("ul", { class: "list" }, r.members.map((m) => el("li", copyable(`Renewal for ${m.address}`, m.draft)))) : el("p", "No member needs a renewal."));
  }), { "aria-describedby": "family-renewal-note" });
  const send = button("Send renewals", () => run(ctx, send, renewalNote, "family_send_renewals", {}, (n) => {
    renewalNote.note.textContent = n === 1 ? "Sent 1 renewal." : `Sent ${n} renewals.`;
  }), { "aria-describedby": "family-renewal-note" });

  replace(out,
    el("p", { class: "family-domain" }, `Your family at ${f.domain}`),
    f.address ? el("p", { class: "family-address" }, `Your address: ${f.address}`)
      : textForm(ctx, { label: "Your name at the family domain", key: "name", action: "Publish my address", cmd: "family_publish_address", cls: "own-name", done: refresh }),
    el("h2", "Prove the domain"), view.dns ? proof(view.dns) : null, verify, verifyNote.note,
    el("h2", "Members"), memberRows(ctx, view.members ?? f.members, refresh),
    textForm(ctx, { label: "Name of the new member", key: "name", action: "Invite", cmd: "family_invite", cls: "invite-name", done: (inv) => {
      replace(results, copyable(`Invitation for ${inv.address}, valid until ${when(inv.expires_at)}`, inv.invite));
      return refresh({ keep: results });
    } }),
    textForm(ctx, { label: "Join request from a member", key: "request", action: "Approve", cmd: "family_approve", multiline: true, cls: "join-request", done: (binding) => {
      replace(results, copyable("Binding for the member to accept", binding));
      return refresh({ keep: results });
    } }),
    results,
    el("h2", "Payment"), checkout, billing.part,
    el("h2", "Renewals"), el("div", { class: "actions" }, check, send), renewalNote.note, renewals);
  return out;
}

function memberParts(ctx, view, refresh) {
  const f = view.family;
  const results = el("div", { class: "family-results" });
  const requestNote = noteBox("family-request-note");
  const request = button("Make a join request", () => run(ctx, request, requestNote, "family_join_request", {}, (text) => {
    replace(results, copyable("Send this join request to the organizer", text));
  }), { "aria-describedby": "family-request-note" });
  return el("div", { class: "family-member" },
    el("p", { class: "family-domain" }, `Member of the family at ${f.domain ?? "?"}`),
    el("p", { class: "family-address" }, `Your address: ${f.address}${f.bound ? "" : " (not bound yet)"}`),
    f.organizer ? el("p", `Organizer: ${f.organizer}`) : null,
    f.bound ? null : el("div", request, requestNote.note, results,
      textForm(ctx, { label: "Binding from the organizer", key: "binding", action: "Accept binding", cmd: "family_accept_binding", multiline: true, cls: "binding-text", done: refresh })));
}

function noneParts(ctx, refresh) {
  return el("div", { class: "family-none" },
    el("p", "You are not in a family."),
    textForm(ctx, { label: "Family domain", key: "domain", action: "Create a family", cmd: "family_create", cls: "family-domain-input", done: refresh }),
    textForm(ctx, { label: "Invitation", key: "invite", action: "Join the family", cmd: "family_join", multiline: true, cls: "family-invite-input", done: refresh }));
}

export async function family(ctx) {
  const page = el("section", { class: "screen family" }, heading("Family"));
  ctx.mount(page);
  const body = el("div", { class: "family-body" });
  // A reply of a family command is the family status: it is shown as it is; otherwise (or with
  // {keep}) the screen asks again, keeping the texts just made.
  const render = (view, keep = null) => {
    const f = view.family;
    const parts = f.role === "organizer" ? organizerParts(ctx, view, refresh, offers)
      : f.role === "member" ? memberParts(ctx, view, refresh) : noneParts(ctx, refresh);
    const elsewhere = view.elsewhere
      ? el("p", { class: "hint elsewhere" }, `${view.elsewhere.device}: ${view.elsewhere.membership.role === "Organizer" ? "organizer" : "member"} of the family at ${view.elsewhere.membership.domain ?? "?"}.`)
      : null;
    const status = view.status ? el("p", { class: "family-status" }, `Family plan: ${STATE_NAMES[view.status.state] ?? view.status.state}`) : null;
    replace(body, status, parts, elsewhere);
    if (keep) body.querySelector(".family-results")?.replaceWith(keep);
  };
  async function refresh(reply) {
    if (reply && reply.family) return render(reply);
    const view = await ctx.call("family_screen");
    render(view, reply?.keep ?? null);
  }
  replace(page, heading("Family"), body);
  // The family plan's price for the consent, read beside the screen.
  const offers = offersOf(ctx);
  try {
    await refresh();
  } catch {
    shown();
  }
}
