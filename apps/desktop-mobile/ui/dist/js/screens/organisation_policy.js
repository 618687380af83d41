// The organisation's policy as this device follows it (managed_view): the organisation, the
// version applied, whether it is current, the days since the service last confirmed it, the lock
// that applies and every setting of the policy in force. A device that follows no organisation
// offers the field to join with an enrolment link (org_enroll); a refusal is said beside it. The
// link is cleared from its field once sent: it admits its holder to the organisation's policy.

import { el, button, field, replace } from "../dom.js";
import { failureMessage } from "../errors.js";
import { noted } from "./backup.js";

const COMPLIANCE = {
  current: "This device applies the organisation's latest policy.",
  update_pending: "A newer policy of the organisation is waiting to be applied.",
  out_of_date: "This device has not confirmed the organisation's policy for more than seven days.",
};

const LOCKS = {
  out_of_date: "Locked: the organisation's policy has not been confirmed for too long.",
  app_too_old: "Locked: the organisation requires a newer version of this app.",
  revoked: "Locked: the organisation has revoked this device.",
  wipe: "The organisation has ordered this device's data erased.",
};

function policyView(view) {
  const days = view.days_since_confirmed === 1 ? "1 day" : `${view.days_since_confirmed} days`;
  return el("div", { class: "org-policy" },
    el("p", { class: "org-name" }, `Managed by ${view.org}`),
    el("p", `Policy version ${view.version}. ${COMPLIANCE[view.compliance] ?? ""}`),
    el("p", `Last confirmed ${days} ago.`),
    view.lock ? el("p", { class: "error", role: "alert" }, LOCKS[view.lock] ?? view.lock) : null,
    el("table", { class: "org-policy-entries", "aria-label": "Policy settings" },
      el("thead", el("tr", el("th", "Area"), el("th", "Setting"), el("th", "Value"))),
      el("tbody", view.policies.map((p) => el("tr", el("td", p.area), el("td", p.key), el("td", p.value))))));
}

function joinForm(ctx, show) {
  const link = el("input", { type: "text", spellcheck: "false", autocomplete: "off" });
  const { note, say } = noted(link);
  link.addEventListener("input", () => say(""));
  const join = async () => {
    const text = link.value;
    link.value = "";
    say("");
    let org;
    try {
      org = await ctx.call("org_enroll", { link: text }, undefined, { quiet: true });
    } catch (e) {
      say(failureMessage(e));
      link.focus();
      return;
    }
    const view = await ctx.call("managed_view").catch(() => null);
    show(view, `This device now follows the policy of ${org}.`);
  };
  link.addEventListener("keydown", (e) => { if (e.key === "Enter") join(); });
  return el("div", { class: "org-join" },
    el("p", "This device does not follow an organisation's policy."),
    field("Join with enrolment link", link), note, button("Join", join));
}

// The section's content from the managed_view reply (null: no organisation's policy applies).
export function organisationSection(ctx, view) {
  const box = el("div", { class: "organisation" });
  const show = (v, message = "") => replace(box, message ? el("p", { role: "status" }, message) : null,
    v ? policyView(v) : joinForm(ctx, show));
  show(view);
  return box;
}
