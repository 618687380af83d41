// The legal gate: the documents' version and links, the age confirmation and the acceptance.
// Before an account exists the core keeps the acceptance until the account is made.

import { el, button, field } from "../dom.js";
import { heading, shown } from "../ui.js";

export async function legalGate(ctx, onAccepted) {
  const info = await ctx.call("legal_info");
  const age = el("input", { type: "checkbox" });
  const accept = button("Accept and continue", async () => {
    if (!age.checked) {
      ctx.say(`Please confirm that you are at least ${info.minAge} years old.`);
      age.focus();
      return;
    }
    try {
      await ctx.call("legal_accept", { version: info.version, ageConfirmed: true });
    } catch {
      return shown();
    }
    onAccepted();
  }, { class: "primary" });
  const links = el("ul", { class: "links" }, [
    ["Terms of service", info.links.terms],
    ["End-user licence", info.links.eula],
    ["Privacy policy", info.links.privacy],
  ].map(([label, url]) => el("li", button(label, () => ctx.call("legal_open", { url }).catch(shown),
    { class: "link", title: url }))));
  ctx.mount(el("section", { class: "screen legal" },
    heading("Before you start"),
    el("p", `Please read the terms (version ${info.version}).`),
    links,
    field(`I am at least ${info.minAge} years old`, age),
    el("div", { class: "actions" }, accept)));
}
