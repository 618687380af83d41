// The interface's start and its screens' frame: the program facts (own title bar, the page
// policy's self-check), the event listeners, the pending notification and contact link, then the
// session's status picks the first screen.

import { el, button, replace } from "./dom.js";
import { setErrorSink, failureMessage, showFailure } from "./errors.js";
import { createRouter, isScreenName } from "./router.js";
export { windowLabel } from "./router.js";
import { createState, EVENTS } from "./state.js";
import { setNicknames } from "./format.js";
import { makeCall, shown, toast } from "./ui.js";
import { watchActivity } from "./activity.js";
import { applyAppearance } from "./theme.js";
import { legalGate } from "./screens/legal.js";
import { welcome, onboard, restore } from "./screens/onboarding.js";
import { unlockScreen } from "./screens/unlock.js";
import { mailbox } from "./screens/mailbox.js";
import { compose, drafts } from "./screens/compose.js";
import { contacts, contactDetail, pendingInvite } from "./screens/contacts.js";
import { settings } from "./screens/settings.js";
import { plan, family } from "./screens/billing.js";
import { organisation } from "./screens/organisation.js";
import { directory } from "./screens/directory.js";
import { orgAddresses } from "./screens/org_addresses.js";
import { sponsorship } from "./screens/sponsor.js";
import { support } from "./screens/support.js";
import { sso } from "./screens/sso.js";
import { signatures } from "./screens/signatures.js";
import { filters } from "./screens/filters.js";

// Adds an inline script at run time: the page policy must stop it. Answers whether it was stopped.
export function cspProbe() {
  const flag = "__vantrelCspProbe";
  delete window[flag];
  const script = document.createElement("script");
  script.textContent = `window.${flag} = true;`;
  document.head.append(script);
  script.remove();
  const ran = window[flag] === true;
  delete window[flag];
  return !ran;
}

// The screens' frame in `root`: the navigation, the error line, the screen, the toasts and the
// overlay; answers them with the screens' context.
function frame(ipc, root) {
  const sheet = document.createElement("link");
  sheet.rel = "stylesheet";
  sheet.href = "/css/screens.css";
  document.head.append(sheet);
  const nav = el("nav", { class: "app-nav", "aria-label": "Main", hidden: true });
  const alert = el("p", { class: "app-error", role: "alert" });
  const screen = el("div", { class: "screen-host", id: "screen" });
  const toasts = el("div", { class: "toasts", "aria-live": "polite" });
  const overlay = el("div", { class: "overlay" });
  replace(root, nav, alert, screen, toasts, overlay);

  let alertTimer = null;
  const say = (text) => {
    alert.textContent = text;
    clearTimeout(alertTimer);
    alertTimer = setTimeout(() => { alert.textContent = ""; }, 10000);
  };
  // A failure belongs to the screen it happened on: a new screen starts without it.
  const unsay = () => {
    clearTimeout(alertTimer);
    alert.textContent = "";
  };
  setErrorSink(say);
  return { nav, screen, ctx: { call: makeCall(ipc.invoke), state: createState(), say, unsay, toasts, overlay } };
}

// bootCompose({invoke}, {root, label}): a compose window edits the draft the program bound to it
// (or a new one) and calls only the commands compose windows are granted.
export async function bootCompose(ipc, { root, label }) {
  const { screen, ctx } = frame(ipc, root);
  applyAppearance(null);
  ctx.window = label;
  ctx.mount = (node) => replace(screen, node);
  // The compose screen is the only one: its leaving ends the window.
  ctx.go = (name, arg) => (name === "compose" ? compose(ctx, arg) : ctx.close());
  ctx.close = () => ctx.call("window_compose_close").catch(shown);
  let draft = null;
  try {
    const id = await ctx.call("window_compose_draft");
    if (typeof id === "string") draft = await ctx.call("compose_load_draft", { id });
  } catch {
    shown();
  }
  return compose(ctx, draft ? { draft } : {});
}

// boot({invoke, listen}, {root, titlebar}): `root` is the page's content area, `titlebar` the
// frame's title bar ({element}) or null.
export async function boot(ipc, { root, titlebar = null }) {
  const { nav, screen, ctx } = frame(ipc, root);
  const { call, state, say } = ctx;

  let unlocked = false;
  // The system's scheme until the account's appearance is read.
  applyAppearance(null);
  // Input anywhere in the page keeps the session from locking while it is open.
  watchActivity(document, () => call("session_activity", {}, undefined, { quiet: true }).catch(() => {}),
    { open: () => unlocked });
  Object.assign(ctx, {
    mount(node) {
      ctx.unsay();
      state.actions = {};
      state.register(common);
      replace(screen, node);
    },
    go(name, arg) {
      return router.go(name, arg, { store: unlocked });
    },
  });

  const router = createRouter({
    fallback: "mail",
    screens: {
      mail: (rest, arg) => mailbox(ctx, arg?.folder ?? rest ?? "inbox", { openId: arg?.open ?? null }),
      compose: (rest, arg) => compose(ctx, arg),
      drafts: () => drafts(ctx),
      contacts: (rest, arg) => (rest === "org" ? orgAddresses(ctx) : contacts(ctx, arg)),
      contact: (rest, arg) => (arg?.userId ? contactDetail(ctx, arg.userId) : contacts(ctx)),
      invite: () => pendingInvite(ctx),
      settings: () => settings(ctx),
      plan: () => plan(ctx),
      family: () => family(ctx),
      organisation: () => organisation(ctx),
      directory: () => directory(ctx),
      sponsorship: () => sponsorship(ctx),
      support: () => support(ctx),
      admin: () => sso(ctx),
      signatures: () => signatures(ctx),
      filters: () => filters(ctx),
    },
    remember: (view) => call("startup_set_last_view", { view }).catch(shown),
  });

  // The handlers every screen keeps: the lock, a notification's message, a contact link.
  const common = {
    locked: () => toUnlock(),
    open: (id) => {
      if (typeof id !== "string" || !unlocked) return void (pendingMessage = id);
      ctx.go("mail");
      state.actions.open?.(id);
    },
    navigate: (route) => (unlocked ? followLink(route) : (pendingLink = route)),
    linkError: (payload) => say(typeof payload === "string" ? payload : failureMessage(payload)),
  };
  state.register(common);

  async function lockNow() {
    try {
      await call("session_lock");
    } catch {
      return shown();
    }
    toUnlock();
  }

  function showNav(on) {
    nav.hidden = !on;
    if (!on) return;
    replace(nav,
      button("Mail", () => ctx.go("mail"), { "data-nav": "mail" }),
      button("Drafts", () => ctx.go("drafts"), { "data-nav": "drafts" }),
      button("Contacts", () => ctx.go("contacts"), { "data-nav": "contacts" }),
      button("Family", () => ctx.go("family"), { "data-nav": "family" }),
      button("Organisation", () => ctx.go("organisation"), { "data-nav": "organisation" }),
      button("Directory", () => ctx.go("directory"), { "data-nav": "directory" }),
      button("Plan", () => ctx.go("plan"), { "data-nav": "plan" }),
      button("Sponsorship", () => ctx.go("sponsorship"), { "data-nav": "sponsorship" }),
      button("Admin", () => ctx.go("admin"), { "data-nav": "admin" }),
      button("Settings", () => ctx.go("settings"), { "data-nav": "settings" }),
      button("Support", () => ctx.go("support"), { "data-nav": "support" }),
      titleMenu ? null : button("Lock now", lockNow, { "data-nav": "lock" }));
  }

  // The facts of the program. The frame shows its title bar from the start; it stays when the
  // window has no decorations of its own (`titleBar`), or when this build cannot say.
  let info = { titleBar: true, cspSelftest: false };
  try {
    info = await call("app_info");
  } catch {
    shown();
  }
  let titleMenu = null;
  if (titlebar && !info.titleBar) {
    titlebar.element.remove();
  } else if (titlebar) {
    const menu = el("div", { class: "titlebar-menu", role: "menu", hidden: true },
      button("Lock now", () => { menu.hidden = true; lockNow(); }, { role: "menuitem", class: "menu-lock" }));
    const toggle = button("Menu", () => {
      menu.hidden = !menu.hidden;
      toggle.setAttribute("aria-expanded", String(!menu.hidden));
      if (!menu.hidden) menu.querySelector("button").focus();
    }, { class: "titlebar-button titlebar-menu-button", "aria-haspopup": "menu", "aria-expanded": "false" });
    menu.addEventListener("keydown", (e) => {
      if (e.key === "Escape") { menu.hidden = true; toggle.focus(); }
    });
    titlebar.element.prepend(toggle, menu);
    titleMenu = menu;
  }
  if (info.cspSelftest) {
    const blocked = cspProbe();
    await call("csp_selftest_report", { blocked }).catch(shown);
  }

  // The nicknames name contacts in every list: read on entering and whenever the contacts change,
  // then the lists shown are drawn again.
  let nicknamesRead = "";
  async function readNicknames() {
    let extras;
    try {
      extras = await call("contacts_extras", {}, undefined, { quiet: true });
    } catch {
      return;
    }
    const text = JSON.stringify((extras ?? []).map((e) => [e.userId, e.nickname]));
    if (text === nicknamesRead) return;
    const first = nicknamesRead === "";
    nicknamesRead = text;
    setNicknames(extras);
    if (!first) state.run(["list", "conversation", "contacts"]);
  }
  ctx.readNicknames = readNicknames;
  const NICKNAME_EVENTS = new Set(["contacts_changed", "contact_updated"]);

  await Promise.all(EVENTS.map((event) => ipc.listen(event, (payload) => {
    if (unlocked && NICKNAME_EVENTS.has(event)) readNicknames();
    return state.handle(event, payload);
  })
    .catch((failure) => {
      console.error("cannot listen to", event, failure);
      showFailure(failure);
    })));

  let pendingMessage = null;
  let pendingLink = null;

  // A contact link: an invitation opens its screen, an ID the adding form with it filled in.
  function followLink(route) {
    if (route && route.screen === "contact_add" && typeof route.user_id === "string") {
      return ctx.go("contacts", { addUserId: route.user_id });
    }
    return ctx.go("invite");
  }
  try {
    pendingMessage = await call("notification_pending_open");
  } catch {
    shown();
  }
  try {
    pendingLink = await call("pending_route");
  } catch {
    shown();
  }

  async function enter() {
    unlocked = true;
    showNav(true);
    await readNicknames();
    // The account's appearance is the page's from the start; a failure leaves the default.
    call("settings_appearance", {}, undefined, { quiet: true }).then(applyAppearance, () => {});
    if (pendingMessage) {
      const id = pendingMessage;
      pendingMessage = null;
      ctx.go("mail");
      return state.actions.open?.(id);
    }
    if (pendingLink) {
      const route = pendingLink;
      pendingLink = null;
      return followLink(route);
    }
    let prefs = null;
    try {
      prefs = await call("startup_prefs");
    } catch {
      shown();
    }
    if (prefs && prefs.reopenLastView && isScreenName(prefs.lastView)) return ctx.go(prefs.lastView);
    return ctx.go("mail");
  }

  function toUnlock() {
    unlocked = false;
    showNav(false);
    unlockScreen(ctx, enter);
  }

  function toWelcome() {
    welcome(ctx, { onCreate: () => onboard(ctx, enter), onRestore: () => restore(ctx, enter) });
  }

  let session = null;
  let onboarding = null;
  try {
    [session, onboarding] = await Promise.all([call("session_status"), call("onboarding_status")]);
  } catch {
    shown();
  }
  state.session.status = session;
  state.session.onboarding = onboarding;
  if (session && (session.unlocked || onboarding?.unlocked)) return enter();
  if (session && session.accountExists) return toUnlock();
  // Before an account exists there is no accepted version to read ("not_initialized"): the
  // terms are asked for, and the core keeps the acceptance until the account is made.
  let legal = null;
  try {
    legal = await call("legal_status", {}, undefined, { quiet: true });
  } catch (failure) {
    if (failure && failure.code === "not_initialized") legal = { needsAcceptance: true };
    else showFailure(failure);
  }
  if (legal && legal.needsAcceptance) return legalGate(ctx, toWelcome);
  return toWelcome();
}
