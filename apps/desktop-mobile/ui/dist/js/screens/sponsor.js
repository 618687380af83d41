// Sponsorship: the sponsorship this account holds (or one another of its devices holds), redeeming
// an invite when it holds none, refreshing the one held or leaving it for a plan of its own, and
// for an organisation's administrator the sponsored seats with their states and prices, removing
// a seat, inviting an account, issuing its grant, buying seats, and the sponsorship billing with cancelling it. Each control calls its command and
// shows the command's own failure beside it.

import { el, button, field, replace } from "../dom.js";
import { confirmDialog, heading, shown, toast } from "../ui.js";
import { checkoutStarted, copyable, noteFor, run, when } from "./billing.js";

const SEAT_STATES = Object.freeze({
  invited: "Invited", claimed: "Claimed", active: "Active", ended: "Ended", removed: "Removed", upgraded: "Upgraded",
});
const OWN_STATES = Object.freeze({
  pending: "Waiting for the organisation's grant", active: "Active", grace: "Read-only soon", ended: "Ended",
  upgraded: "Upgraded to a plan of your own",
});
const SCOPES = Object.freeze({ reply_only: "Reply only", two_way: "Two-way" });

export function cents(value) {
  return `${(value / 100).toFixed(2)} a month`;
}

// "Upgrade": the account's own plan bought in the payment window, then the sponsorship left for
// it once paid; each refusal beside its button.
function upgradePart(ctx, refresh) {
  const interval = el("select", { class: "sponsor-upgrade-interval" },
    el("option", { value: "monthly" }, "Monthly"), el("option", { value: "yearly" }, "Yearly"));
  const pay = el("button", { type: "submit" }, "Pay for my own plan");
  const payNote = noteFor(pay);
  interval.addEventListener("change", payNote.clear);
  const form = el("form", { class: "billing-form sponsor-upgrade" }, field("Billing", interval), payNote.note, pay);
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    run(ctx, pay, payNote, "business_sponsor_upgrade_checkout", { interval: interval.value }, checkoutStarted(ctx));
  });
  const finish = button("Finish the upgrade", () => run(ctx, finish, finishNote, "business_sponsor_upgrade_finish", {}, async (view) => {
    toast(ctx.toasts, "Your own plan replaces the sponsorship.");
    await refresh(view);
  }));
  const finishNote = noteFor(finish);
  return el("div", { class: "sponsor-upgrade-part" }, el("h3", "A plan of your own"), form, finish, finishNote.note);
}

// The sponsorship held; on this device with "Refresh sponsorship" (the grant fetched while
// pending, then renewed), whose answer is the screen.
function ownSummary(own, where = null, ctx = null, refresh = null) {
  const expiry = when(own.expires_at);
  let renew = null;
  if (ctx && own.state !== "upgraded") {
    const button_ = button("Refresh sponsorship", () => run(ctx, button_, note, "business_sponsor_refresh", {}, async (view) => {
      toast(ctx.toasts, "Sponsorship refreshed.");
      await refresh(view);
    }));
    const note = noteFor(button_);
    renew = el("div", { class: "sponsor-refresh" }, button_, note.note, upgradePart(ctx, refresh));
  }
  return el("div", { class: "sponsor-own" },
    el("p", { class: "sponsor-org" }, `${where ? where + ": s" : "S"}ponsored by ${own.org_name} (${SCOPES[own.scope] ?? own.scope})`),
    el("p", { class: "sponsor-state" }, OWN_STATES[own.state] ?? own.state),
    expiry ? el("p", { class: "hint" }, `The grant runs until ${expiry}.`) : null,
    renew);
}

function seatRow(ctx, seat, refresh) {
  const remove = button("Remove", async () => {
    const yes = await confirmDialog(ctx.overlay, {
      title: "Remove this seat?", body: "The sponsored account loses its sponsorship.", yes: "Remove seat",
    });
    if (yes) run(ctx, remove, note, "business_sponsor_remove", { id: seat.id }, refresh);
  }, { "aria-label": `Remove the seat ${seat.user_id ?? seat.id}` });
  const note = noteFor(remove);
  const live = !seat.end;
  return el("tr", { class: "sponsor-seat", "data-state": seat.state },
    el("td", seat.user_id ?? "Not claimed yet"),
    el("td", SCOPES[seat.scope] ?? seat.scope),
    el("td", SEAT_STATES[seat.state] ?? seat.state),
    el("td", live ? cents(seat.monthly_cents) : ""),
    el("td", live ? remove : null, note.note));
}

// "Issue grant": the certificate of a live seat for the account that redeemed it; the answer is
// the screen, seats and all.
function issuePart(ctx, seats, refresh) {
  const live = seats.filter((s) => !s.end);
  if (!live.length) return null;
  const seat = el("select", { class: "sponsor-issue-seat" },
    live.map((s) => el("option", { value: s.id }, `${s.user_id ?? "Not claimed yet"}, ${SCOPES[s.scope] ?? s.scope}, ${s.id.slice(0, 8)}`)));
  const user = el("input", { type: "text", spellcheck: "false", autocomplete: "off", class: "sponsor-issue-user" });
  const note = noteFor(user);
  seat.addEventListener("change", note.clear);
  const submit = el("button", { type: "submit", "aria-describedby": note.note.id }, "Issue grant");
  const form = el("form", { class: "billing-form sponsor-issue" },
    field("Seat", seat), field("Sponsored account", user), note.note, submit);
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    run(ctx, submit, note, "business_sponsor_issue", { id: seat.value, user: user.value.trim() }, async (view) => {
      toast(ctx.toasts, "Grant issued.");
      await refresh(view);
    });
  });
  return el("div", { class: "sponsor-issue-part" }, el("h3", "Issue a grant"), form);
}

function seatsPart(ctx, seats, refresh) {
  const table = el("table", { class: "sponsor-seats" },
    el("caption", `Sponsored seats: ${cents(seats.monthly_cents)} in all`),
    el("thead", el("tr", el("th", "Account"), el("th", "Scope"),
      el("th", "State"), el("th", "Price"), el("th", "Actions"))),
    el("tbody", seats.seats.map((s) => seatRow(ctx, s, refresh))));
  return el("div", { class: "sponsor-admin" },
    el("p", { class: "hint sponsor-prices" },
      `A reply-only seat costs ${cents(seats.reply_only_cents)}, a two-way seat ${cents(seats.two_way_cents)}.`),
    seats.seats.length ? table : el("p", { class: "hint" }, "No seats are sponsored yet."),
    issuePart(ctx, seats.seats, refresh));
}

// "Redeem": the invite text an organisation handed over; the answer names the organisation, and
// the screen is read again to show the sponsorship.
function redeemPart(ctx, refresh) {
  const text = el("textarea", { rows: "3", spellcheck: "false", class: "sponsor-redeem-text" });
  const note = noteFor(text);
  const submit = el("button", { type: "submit", "aria-describedby": note.note.id }, "Redeem invite");
  const form = el("form", { class: "billing-form sponsor-redeem" }, field("Sponsorship invite", text), note.note, submit);
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    run(ctx, submit, note, "business_sponsor_redeem", { invite: text.value.trim() }, async (redeemed) => {
      text.value = "";
      toast(ctx.toasts, `Sponsored by ${redeemed.org_name} (${SCOPES[redeemed.scope] ?? redeemed.scope}).`);
      await refresh();
    });
  });
  return el("div", { class: "sponsor-redeem-part" }, form);
}

function scopeSelect() {
  return el("select", { class: "sponsor-scope" },
    el("option", { value: "reply_only" }, SCOPES.reply_only), el("option", { value: "two_way" }, SCOPES.two_way));
}

// "Invite": a scope and a label for the person sponsored. A made invite is kept by the screen
// (`made`) and its text shown below the form, also after the seat list is read again.
function invitePart(ctx, made, onMade) {
  const scope = scopeSelect();
  const label = el("input", { type: "text", spellcheck: "false", autocomplete: "off", maxlength: "64", class: "sponsor-label" });
  const note = noteFor(label);
  const submit = el("button", { type: "submit", "aria-describedby": note.note.id }, "Create invite");
  const out = el("div", { class: "sponsor-invite-text", "aria-live": "polite" },
    made ? copyable(`Invite for ${made.label} (${SCOPES[made.view.scope] ?? made.view.scope}), to redeem by ${when(made.view.expires_at)}`, made.view.invite) : null);
  const form = el("form", { class: "billing-form sponsor-invite" },
    field("Scope", scope), field("Who it is for", label), note.note, submit, out);
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    const who = label.value.trim();
    run(ctx, submit, note, "business_sponsor_invite", { scope: scope.value, label: who }, (view) => onMade({ view, label: who }));
  });
  return el("div", { class: "sponsor-invite-part" }, el("h3", "Invite"), form);
}

// "Buy seats": how many seats of each scope; the payment window opens for the checkout.
function buyPart(ctx) {
  const count = (cls) => el("input", { type: "number", min: "0", max: "1024", step: "1", value: "0", inputmode: "numeric", class: cls });
  const replyOnly = count("sponsor-reply-only");
  const twoWay = count("sponsor-two-way");
  const note = noteFor(replyOnly);
  twoWay.addEventListener("input", note.clear);
  twoWay.setAttribute("aria-describedby", note.note.id);
  const submit = el("button", { type: "submit", "aria-describedby": note.note.id }, "Buy sponsored seats");
  const form = el("form", { class: "billing-form sponsor-checkout" },
    field("Reply-only seats", replyOnly), field("Two-way seats", twoWay), note.note, submit);
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    run(ctx, submit, note, "business_sponsor_checkout",
      { reply_only: Number(replyOnly.value), two_way: Number(twoWay.value) }, checkoutStarted(ctx));
  });
  return el("div", { class: "sponsor-buy" }, el("h3", "Buy seats"), form);
}

function billingPart(ctx) {
  const out = el("div", { class: "sponsor-billing-view", "aria-live": "polite" });
  const show = (b) => replace(out,
    el("p", b.charged ? "Sponsored seats are being charged." : "Nothing is charged."),
    el("p", `${b.reply_only} reply-only and ${b.two_way} two-way seats.`),
    b.paid_until ? el("p", `Paid until ${when(b.paid_until)}.`) : null,
    b.cancel_at ? el("p", `Ends on ${when(b.cancel_at)}.`) : null);
  const load = button("Show billing", () => run(ctx, load, loadNote, "business_sponsor_billing", {}, show));
  const loadNote = noteFor(load);
  const cancel = button("Cancel sponsorship billing", async () => {
    const yes = await confirmDialog(ctx.overlay, {
      title: "Cancel sponsorship billing?", body: "The sponsored seats end with the paid period.", yes: "Cancel billing", no: "Keep",
    });
    if (yes) run(ctx, cancel, cancelNote, "business_sponsor_cancel", {}, (b) => {
      show(b);
      toast(ctx.toasts, "Sponsorship billing cancelled.");
    });
  });
  const cancelNote = noteFor(cancel);
  return el("div", { class: "sponsor-billing" }, el("h3", "Billing"), load, loadNote.note, cancel, cancelNote.note, out);
}

export async function sponsorship(ctx) {
  const page = el("section", { class: "screen sponsorship" }, heading("Sponsorship"));
  ctx.mount(page);
  const body = el("div", { class: "sponsor-body" });
  let made = null;  // the last invite made here, shown until the screen is left
  const invited = async (invite) => {
    made = invite;
    await refresh();
    body.querySelector(".sponsor-invite-text .copy-text")?.focus();
  };
  const render = (view) => {
    const parts = [];
    if (view.own) parts.push(ownSummary(view.own, null, ctx, refresh));
    else if (view.own_elsewhere?.membership.sponsorship)
      parts.push(ownSummary(view.own_elsewhere.membership.sponsorship, view.own_elsewhere.device));
    else parts.push(el("p", { class: "hint" }, "This account holds no sponsorship."),
      view.may_sponsor ? null : redeemPart(ctx, refresh));
    if (view.may_sponsor) {
      parts.push(el("h3", "Sponsored seats"));
      if (view.offline) parts.push(el("p", { class: "hint offline" }, "The billing service cannot be reached."));
      else if (view.seats) parts.push(seatsPart(ctx, view.seats, refresh));
      parts.push(invitePart(ctx, made, invited), buyPart(ctx), billingPart(ctx));
    }
    replace(body, ...parts);
  };
  async function refresh(reply) {
    render(reply && "may_sponsor" in reply ? reply : await ctx.call("business_sponsor_screen"));
  }
  replace(page, heading("Sponsorship"), body);
  try {
    await refresh();
  } catch {
    shown();
  }
}
