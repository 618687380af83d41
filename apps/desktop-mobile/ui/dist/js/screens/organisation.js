// The organisation: founding or joining one (with an invitation or the single-sign-on join link),
// the domains' proof instructions and their verification, the members with their seat states,
// approving their join requests, the administrator's own address, and the billing state. Where
// the organisation asks its administrators to sign in at its identity provider, the
// administration area stays closed until they have. Every action calls its command and shows the
// status it answers; a refusal shows its message beside the control it concerns.

import { el, button, field, replace } from "../dom.js";
import { confirmDialog, heading, shown } from "../ui.js";
import { ROLE_NAMES, acceptGrantForm, administratorsSection, requestAdministration } from "./organisation_admins.js";
import { handoverPart } from "./org_handover.js";
import { STATE_NAMES, STATUS_NAMES, amountText, checkoutStarted, consentDialog, copyable, followCheckout, noteBox, noteFor, offersOf, proof, purchaseCost, run, subscriptionActions, textForm, when } from "./billing.js";
import { bindingForm, policyAdminParts } from "./organisation_policy.js";
import { ssoGatePrompt } from "./sso.js";

// What a refused domain means: the core's messages name an address and an account.
const DOMAIN_WORDS = { invalid_address: "That is not a valid domain name.", already_initialized: "This domain is already added." };

// The organisation founding form: a name and the first domain, each refusal beside its field
// (a domain that is not one beside the domain, every other refusal beside the name).
function createForm(ctx, render) {
  const name = el("input", { type: "text", autocomplete: "off", spellcheck: "false", class: "org-name-input" });
  const domain = el("input", { type: "text", autocomplete: "off", spellcheck: "false", class: "org-domain-input" });
  const nameNote = noteFor(name);
  const domainNote = noteFor(domain);
  const submit = el("button", { type: "submit" }, "Create the organisation");
  const form = el("form", { class: "billing-form org-create" },
    field("Organisation name", name), nameNote.note, field("Its mail domain", domain), domainNote.note, submit);
  const either = {
    clear() {
      nameNote.clear();
      domainNote.clear();
    },
    say(failure) {
      const onDomain = failure?.code === "invalid_address";
      (onDomain ? domainNote : nameNote).say(failure);
      (onDomain ? domain : name).focus();
    },
  };
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    run(ctx, submit, either, "business_create", { name: name.value, domain: domain.value }, render);
  });
  return form;
}

function domainParts(ctx, view, render) {
  const verified = new Map(view.business.domains.map((d) => [d.domain, d.verified_at]));
  return el("ul", { class: "list org-domains" }, view.dns.map((dns) => {
    const at = verified.get(dns.domain) ?? 0;
    const note = noteBox();
    const b = button(`Verify ${dns.domain}`, () => run(ctx, b, note, "business_verify_domain", { domain: dns.domain }, render),
      { "aria-describedby": note.note.id, class: "verify-domain" });
    return el("li", { class: "org-domain", "data-verified": at ? "yes" : "no" },
      el("h3", dns.domain),
      el("p", { class: "domain-state" }, at ? `Verified on ${when(at)}` : "Not verified yet"),
      proof(dns), b, note.note);
  }));
}

// The members with their seat state; each one not removed has "Remove" (asked first).
function memberRows(ctx, view, render) {
  if (view.members === null) return el("p", { class: "hint" }, "The members' seats could not be read.");
  if (!view.members.length) return el("p", "No members yet.");
  return el("ul", { class: "list members" }, view.members.map((m) => {
    const row = el("li", { class: "member", "data-status": m.status },
      el("span", { class: "member-address" }, m.address), " — ", STATUS_NAMES[m.status] ?? m.status,
      m.user_id ? el("span", { class: "hint" }, ` (${m.user_id})`) : null);
    if (m.status !== "removed") {
      const note = noteBox();
      const b = button("Remove", async () => {
        const yes = await confirmDialog(ctx.overlay, { title: `Remove ${m.address}?`, body: "Their seat is released and their organisation address stops working.", yes: "Remove" });
        if (yes) run(ctx, b, note, "business_remove", { address: m.address }, render);
      }, { "aria-label": `Remove ${m.address}`, "aria-describedby": note.note.id });
      row.append(b, note.note);
    }
    return row;
  }));
}

// A seat's price with its currency, from the price list's offer of `tier`; without one, the
// status's price in cents (cents are US dollar cents, as the older price list reads them).
function seatPrice(offer, billing) {
  if (offer && !offer.quoted && offer.monthly_minor != null) return `${amountText(offer.monthly_minor, offer.currency)} a seat each month`;
  if (billing) return `${amountText(billing.seat_cents, "usd")} a seat each month`;
  return null;
}

// "Buy seats": the plan and the seat count, billed yearly (seats are sold by the year only), the
// price of the chosen plan; the purchase consent with the price and total first, then the
// payment window opening for the checkout, and the screen following the payment.
function buySeats(ctx, offers, follow) {
  const seats = el("input", { type: "number", step: "1", value: "3", inputmode: "numeric", class: "org-seats-input" });
  const plan = el("select", { class: "org-plan" },
    el("option", { value: "business" }, "Business (from 3 seats)"), el("option", { value: "enterprise" }, "Enterprise (from 50 seats)"));
  const note = noteFor(seats);
  const price = el("p", { class: "hint org-seat-price" });
  const offerOf = async () => (await offers).find((o) => o.plan === plan.value) ?? null;
  const showPrice = async () => {
    const offer = await offerOf();
    const cost = purchaseCost(offer, "yearly", Number(seats.value) || 1);
    price.textContent = cost ? `Billed yearly. ${seatPrice(offer, null)}; ${cost.total}.` : "Billed yearly. The price is shown on the payment page.";
  };
  plan.addEventListener("change", showPrice);
  seats.addEventListener("input", showPrice);
  showPrice();
  const submit = el("button", { type: "submit", "aria-describedby": note.note.id }, "Buy seats");
  const form = el("form", { class: "billing-form org-checkout" }, field("Plan", plan), field("Seats", seats), price, note.note, submit);
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    const count = Number(seats.value);
    const name = plan.value === "enterprise" ? "Enterprise" : "Business";
    const consent = await consentDialog(ctx.overlay, { name: `${name} seats for the organisation`, interval: "yearly", offer: await offerOf(), seats: count });
    if (!consent) return;
    run(ctx, submit, note, "billing_consent", { kind: "organization", ...consent },
      () => run(ctx, submit, note, "business_checkout", { seats: count, plan: plan.value }, (opened) => {
        checkoutStarted(ctx)(opened);
        follow();
      }));
  });
  return form;
}

function billingParts(view, offers) {
  const b = view.billing;
  if (!b) return null;
  const price = el("p", { class: "hint org-price" }, `${seatPrice(null, b)}, at least ${b.min_seats} seats.`);
  offers.then((list) => {
    const offer = list.find((o) => o.plan === "business");
    if (offer) price.textContent = `${seatPrice(offer, b)}, at least ${b.min_seats} seats.`;
  });
  return el("div", { class: "org-billing" },
    el("p", { class: "org-plan-state" }, `Subscription: ${STATE_NAMES[b.status.state] ?? b.status.state}`),
    el("p", { class: "org-seats" }, b.seats > 0 ? `Seats: ${b.seats_used} of ${b.seats} in use`
      : `Seats: none bought yet, ${b.seats_used} in use`),
    price);
}

// The owner's actions on the organisation's subscription: the billing portal, cancelling and a
// refund as the organisation's payer; after either the status is read again, a refusal shows
// beside them.
function billingActions(ctx, status, render) {
  const note = noteBox("org-billing-note");
  const args = { kind: "organization" };
  const again = async () => render(await ctx.call("business_screen"));
  return el("div", { class: "org-billing-actions" },
    el("div", { class: "actions" }, ...subscriptionActions(ctx, note, status, {
      kind: "organization", cancel: { cmd: "billing_cancel", args }, refund: { cmd: "billing_refund", args }, done: again, who: "the organisation's subscription",
    })),
    note.note);
}

// The administrator's own address at one of the organisation's domains: the one it holds, and the
// form that binds and publishes one (a refusal beside the address).
function ownAddressPart(ctx, o, render) {
  return el("div", { class: "org-own-address" },
    el("h2", "Your address"),
    el("p", { class: "org-address" }, o.address ? `Your address: ${o.address}` : "You have no address at the organisation yet."),
    textForm(ctx, { label: "Your address at the organisation", key: "address", action: "Publish my address", cmd: "business_publish_address", cls: "org-own-address-input", done: render }));
}

function adminParts(ctx, view, render, offers) {
  const o = view.business;
  // The invitation just made stays shown above the refreshed status.
  const results = el("div", { class: "org-results" });
  const invite = textForm(ctx, { label: "Address of the new member", key: "address", action: "Invite", cmd: "business_invite", cls: "org-invite-address", done: async (inv) => {
    const shownInvite = copyable(`Invitation for ${inv.address}, valid until ${when(inv.expires_at)}`, inv.invite);
    await render(await ctx.call("business_screen"));
    document.querySelector(".org-results")?.replaceChildren(shownInvite);
  } });
  // The binding goes back to the member; a second line, when there is one, is the link that
  // enrols the member's devices in the organisation's policy.
  const approve = textForm(ctx, { label: "Join request from a member", key: "joinRequest", action: "Approve", cmd: "business_approve", multiline: true, cls: "org-join-request",
    words: { invalid_invite: "This join request is not valid. Ask the member to make a new one." }, done: async (answer) => {
    const [binding, enrol] = answer.split("\n");
    const shownAnswer = [copyable("Send this binding back to the member", binding),
      enrol ? copyable("The member's devices enrol with this link", enrol) : null];
    await render(await ctx.call("business_screen"));
    document.querySelector(".org-results")?.replaceChildren(...shownAnswer.filter(Boolean));
  } });
  return el("div", { class: "org-admin" },
    el("p", { class: "org-title" }, `${o.name} — ${o.admin_role ? (ROLE_NAMES[o.admin_role] ?? o.admin_role).toLowerCase() : "administrator"}`),
    o.org_fp ? el("p", { class: "org-fp" }, "Fingerprint: ", el("code", o.org_fp)) : null,
    ownAddressPart(ctx, o, render),
    el("h2", "Domains"), domainParts(ctx, view, render),
    textForm(ctx, { label: "Another domain", key: "domain", action: "Add the domain", cmd: "business_add_domain", cls: "org-add-domain", done: render,
      words: DOMAIN_WORDS }),
    el("h2", "Members"), memberRows(ctx, view, render), invite, approve, results,
    el("h2", "Billing"), billingParts(view, offers) ?? el("p", { class: "hint" }, "No subscription is known yet."),
    o.admin_role === "owner" && view.billing ? billingActions(ctx, view.billing.status, render) : null,
    o.admin_role === "owner" ? buySeats(ctx, offers, () => followSeats(ctx, view, render)) : null,
    administratorsSection(ctx, view, render),
    policyAdminParts(ctx, view));
}

// After a seat checkout: the status is read again until the subscription or its seats change.
let followingSeats = null;
function followSeats(ctx, view, render) {
  followingSeats?.();
  const before = view.billing;
  const page = document.querySelector(".screen.organisation");
  if (!page) return;
  followingSeats = followCheckout(ctx, page, async () => {
    const next = await ctx.call("business_screen", {}, undefined, { quiet: true });
    const after = next.billing;
    const changed = !!after !== !!before || (after && (after.status.state !== before.status.state || after.seats !== before.seats));
    if (changed) await render(next);
    return changed;
  });
}

// The administration area, or, while the organisation requires its administrators to sign in at
// its identity provider and this one has not, the sign-in in its place. A gate that cannot be read
// keeps the area closed and says why.
function adminArea(ctx, view, render, offers) {
  const area = el("div", { class: "org-admin-area" }, el("p", { class: "hint" }, "Checking the sign-in…"));
  const reopen = async () => render(await ctx.call("business_screen"));
  // Ready once the area or the sign-in shows (the status render waits for it).
  area.ready = ctx.call("business_sso_gate", {}, undefined, { quiet: true }).then((gate) => {
    if (!gate.required || gate.open) return replace(area, adminParts(ctx, view, render, offers));
    replace(area, el("p", { class: "org-gate" }, `${view.business.name}: administrators sign in at the organisation's identity provider before the administration area opens.`),
      ssoGatePrompt(ctx, reopen));
  }, (failure) => {
    const note = noteBox();
    note.say(failure);
    replace(area, el("p", { class: "org-gate" }, "The administration area stays closed: the sign-in state could not be read."), note.note);
  });
  return area;
}

// A member: the organisation, the address, the seat, and until bound the join request to hand
// back to the administrator and the field for the binding it answers; once bound, the request to
// become an administrator and the grant that makes it one.
function memberParts(ctx, view, render) {
  const o = view.business;
  const results = el("div", { class: "org-results" });
  const note = noteBox("org-request-note");
  const request = button("Make a join request", () => run(ctx, request, note, "business_join_request", {}, (text) => {
    replace(results, copyable("Send this join request to your administrator", text));
  }), { "aria-describedby": "org-request-note" });
  return el("div", { class: "org-member" },
    el("p", { class: "org-title" }, `Member of ${o.name ?? "an organisation"}`),
    o.address ? el("p", { class: "org-address" }, `Your address: ${o.address}${o.bound ? "" : " (not bound yet)"}`) : null,
    view.status ? el("p", { class: "org-plan-state" }, `Seat: ${STATE_NAMES[view.status.state] ?? view.status.state}`) : null,
    o.bound ? null : el("div", request, note.note, results),
    o.bound ? null : bindingForm(ctx, render),
    o.bound ? requestAdministration(ctx) : null,
    o.bound ? acceptGrantForm(ctx, render) : null);
}

export async function organisation(ctx) {
  const page = el("section", { class: "screen organisation" }, heading("Organisation"));
  ctx.mount(page);
  const body = el("div", { class: "org-body" });
  // Every organisation command answers the status: it is shown as it is.
  const render = async (view) => {
    const role = view.business.role;
    const parts = role === "admin" ? adminArea(ctx, view, render, offers)
      : role === "member" ? memberParts(ctx, view, render)
      : el("div", { class: "org-none" }, el("p", "You are not in an organisation."), createForm(ctx, render),
        textForm(ctx, { label: "Invitation", key: "invite", action: "Join the organisation", cmd: "business_join", multiline: true, cls: "org-invite-input", done: render }),
        textForm(ctx, { label: "Single sign-on join link", key: "link", action: "Join with single sign-on", cmd: "business_sso_join", cls: "org-sso-link",
          args: { done: "You are signed in. Return to Quenvale to finish joining." }, done: render }));
    replace(body,
      view.offline ? el("p", { class: "error offline" }, "Offline: the billing service could not be reached.") : null,
      parts,
      view.elsewhere ? el("p", { class: "hint elsewhere" }, `${view.elsewhere.device}: ${view.elsewhere.membership.name ?? "an organisation"}.`) : null,
      handoverPart(ctx, view, render),
      view.hardware ? null : el("p", { class: "hint no-keys" }, "This device cannot keep organisation keys."));
    await parts.ready;
  };
  replace(page, heading("Organisation"), body);
  // The seat prices with their currency, read beside the screen.
  const offers = offersOf(ctx);
  try {
    await render(await ctx.call("business_screen"));
  } catch {
    shown();
  }
}
