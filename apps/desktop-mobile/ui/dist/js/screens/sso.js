// Admin area, single sign-on: the identity provider the organisation signs its people in with
// (OpenID Connect or SAML), the loopback port and whether administrators must sign in there, the
// join link to hand out, the two redirect addresses the provider must accept, the SCIM address,
// a SCIM token shown once, and the sync of the provider's users with its summary. Where the
// organisation requires it, the area first asks the administrator to sign in at the provider.
// Every part calls its command and shows the command's own failure beside what it concerns.

import { el, button, field, replace } from "../dom.js";
import { failureMessage } from "../errors.js";
import { heading, noteBeside as note } from "../ui.js";
import { qrCanvas } from "./contacts.js";

const quiet = { quiet: true };

const OIDC_FIELDS = [["issuer", "Issuer"], ["client_id", "Client ID"], ["user_claim", "User claim"]];
const SAML_FIELDS = [["idp_entity_id", "Identity provider entity ID"], ["sso_url", "Sign-on URL"],
  ["sp_entity_id", "Service provider entity ID"], ["user_attribute", "User attribute"]];

function input(value = "", attrs = {}) {
  const box = el("input", { type: "text", ...attrs });
  box.value = value;
  return box;
}

export function gateText(gate) {
  if (!gate.required) return "Administrators open the Admin area without signing in at the identity provider.";
  if (gate.open) return "Signed in at the identity provider until " + new Date(gate.expires_at * 1000).toLocaleString() + ".";
  return "Administrators must sign in at the identity provider before the Admin area opens.";
}

// The sign-in the organisation asks of its administrators before an administration area opens:
// the browser goes to the identity provider; `opened` runs once the answered gate is open, and a
// gate still closed or a failed sign-in is said beside the button.
export function ssoGatePrompt(ctx, opened) {
  const signIn = button("Sign in at the identity provider", async () => {
    said.clear();
    try {
      const gate = await ctx.call("business_sso_admin_sign_in",
        { done: "You are signed in. Return to Quenvale to open the Admin area." }, undefined, quiet);
      if (!gate.open) return said.say(gateText(gate));
      await opened();
    } catch (failure) {
      said.say(failureMessage(failure));
    }
  }, { class: "primary" });
  const said = note(signIn);
  return el("section", { class: "sso-gate", "aria-label": "Sign in to the Admin area" },
    el("p", "Your browser opens the identity provider's sign-in page; the Admin area opens once you have signed in there."),
    el("div", { class: "actions" }, signIn), said.box);
}

export async function sso(ctx) {
  const status = el("p", { class: "sso-status", role: "status" });
  const body = el("div", { class: "sso-body" });
  const view = el("div", { class: "screen sso" }, heading("Single sign-on"), status, body);

  function render(screen) {
    const sso = screen.sso;
    replace(status, gateText(screen.gate));
    // The organisation asks its administrators to sign in at its identity provider first: the
    // Admin area stays closed until they have.
    if (screen.gate.required && !screen.gate.open) return replace(body, gatePart());
    replace(body, configForm(sso), linkPart(sso), scimPart(screen), syncPart());
  }

  const gatePart = () => ssoGatePrompt(ctx, async () => render(await ctx.call("business_sso_screen", {}, undefined, quiet)));

  function configForm(sso) {
    const idp = sso.idp ?? { oidc: { issuer: "", client_id: "", user_claim: "" } };
    const saml = "saml" in idp;
    const protocol = el("select", {}, el("option", { value: "oidc" }, "OpenID Connect"), el("option", { value: "saml" }, "SAML 2.0"));
    protocol.value = saml ? "saml" : "oidc";
    const values = saml ? idp.saml : idp.oidc;
    const oidcInputs = Object.fromEntries(OIDC_FIELDS.map(([k]) => [k, input(saml ? "" : values[k])]));
    const samlInputs = Object.fromEntries(SAML_FIELDS.map(([k]) => [k, input(saml ? values[k] : "")]));
    const certificate = el("textarea", { rows: 6, placeholder: saml ? "Leave empty to keep the stored certificate" : "" });
    const oidcBox = el("fieldset", {}, el("legend", "OpenID Connect"), ...OIDC_FIELDS.map(([k, label]) => field(label, oidcInputs[k])));
    const samlBox = el("fieldset", {}, el("legend", "SAML 2.0"), ...SAML_FIELDS.map(([k, label]) => field(label, samlInputs[k])),
      field("Certificate (PEM or base64)", certificate));
    const port = input(String(sso.loopback_port), { type: "number", min: "0", max: "65535" });
    const adminSignIn = el("input", { type: "checkbox" });
    adminSignIn.checked = sso.admin_sign_in;
    const show = () => {
      oidcBox.hidden = protocol.value !== "oidc";
      samlBox.hidden = protocol.value !== "saml";
    };
    protocol.addEventListener("change", show);
    show();
    const save = button("Save", async () => {
      said.clear();
      const chosen = protocol.value === "oidc"
        ? { oidc: Object.fromEntries(OIDC_FIELDS.map(([k]) => [k, oidcInputs[k].value])) }
        : { saml: { ...Object.fromEntries(SAML_FIELDS.map(([k]) => [k, samlInputs[k].value])), certificate: certificate.value } };
      try {
        render(await ctx.call("business_sso_configure",
          { idp: chosen, loopbackPort: Number(port.value), adminSignIn: adminSignIn.checked }, undefined, quiet));
        replace(status, "Single sign-on saved. " + status.textContent);
      } catch (failure) {
        said.say(failureMessage(failure));
      }
    }, { class: "primary" });
    const said = note(save);
    return el("section", { class: "sso-config", "aria-label": "Identity provider" },
      el("h2", "Identity provider"), field("Protocol", protocol), oidcBox, samlBox,
      field("Loopback port", port), field("Administrators sign in at the identity provider", adminSignIn),
      el("div", { class: "actions" }, save), said.box);
  }

  function linkPart(sso) {
    const part = el("section", { class: "sso-link", "aria-label": "Join link" }, el("h2", "Join link"));
    if (sso.link) {
      const link = el("textarea", { readonly: true, rows: 2, class: "sso-link-text" });
      link.value = sso.link;
      part.append(field("Link for members", link),
        button("Copy link", () => navigator.clipboard?.writeText(sso.link)));
      if (sso.link_qr) part.append(el("div", { class: "sso-link-qr" }, qrCanvas(sso.link_qr, 4, "Join link QR code")));
    } else {
      part.append(el("p", "Save a configuration to get the link members join with."));
    }
    part.append(el("h3", "Redirect addresses the identity provider must accept"),
      el("ul", { class: "sso-redirects" }, sso.redirect_uris.map((uri) => el("li", uri))));
    return part;
  }

  function scimPart(screen) {
    const token = el("input", { type: "text", readonly: true, hidden: true, class: "sso-token" });
    const state = el("p", screen.sso.scim_token_set ? "A SCIM token has been issued." : "No SCIM token has been issued yet.");
    const issue = button("Issue SCIM token", async () => {
      said.clear();
      try {
        // The token comes as the command's raw bytes: its text is what the provider is given.
        token.value = new TextDecoder().decode(await ctx.call("business_scim_token", {}, undefined, quiet));
        token.hidden = false;
        replace(state, "Copy this token now: it is shown only once. It replaces any token issued before.");
      } catch (failure) {
        said.say(failureMessage(failure));
      }
    });
    const said = note(issue);
    return el("section", { class: "sso-scim", "aria-label": "SCIM" }, el("h2", "SCIM"),
      el("p", "SCIM address: ", el("code", screen.scim_url)), state, field("SCIM token", token),
      el("div", { class: "actions" }, issue), said.box);
  }

  function syncPart() {
    const result = el("div", { class: "sso-sync-result" });
    const sync = button("Sync users", async () => {
      said.clear();
      try {
        const r = await ctx.call("business_sso_sync", {}, undefined, quiet);
        replace(result, el("p", { role: "status" }, `${r.added} added, ${r.removed} removed.`),
          r.users.length === 0 ? el("p", "The identity provider has no users yet.") : el("table", {},
            el("thead", el("tr", ["User", "Name", "Active", "Invited", "Joined", "Outside the domains"].map((h) => el("th", h)))),
            el("tbody", r.users.map((u) => el("tr", el("td", u.user_name), el("td", u.display_name ?? ""),
              ...[u.active && !u.deleted, u.invited, u.claimed, u.outside_domains].map((b) => el("td", b ? "yes" : "no")))))));
      } catch (failure) {
        said.say(failureMessage(failure));
      }
    });
    const said = note(sync);
    return el("section", { class: "sso-sync", "aria-label": "Users" }, el("h2", "Users"),
      el("p", "Bring the identity provider's users of the organisation's domains into the member list."),
      el("div", { class: "actions" }, sync), said.box, result);
  }

  ctx.mount(view);
  try {
    render(await ctx.call("business_sso_screen", {}, undefined, quiet));
  } catch (failure) {
    replace(status, failureMessage(failure));
  }
}
