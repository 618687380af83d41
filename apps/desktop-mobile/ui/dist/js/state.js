// The interface's state (session, mail, contacts) and the handlers of the program's events. The
// handlers decide what to refresh; the screens do the refreshing through the `actions` they
// register, so this module holds no element and can be tested without a page.

// What each kind of "mail_changed" asks to be read again ("conversation": the open one, when one
// is open, so a message that arrives in it shows there). "lagged" means events were lost:
// everything is read again.
export const MAIL_REFRESH = Object.freeze({
  received: ["folders", "list", "conversation"],
  deleted: ["folders", "list", "conversation"],
  synced: ["folders", "list", "conversation"],
  status: ["list", "conversation"],
  read: ["folders", "list"],
  lagged: ["reload"],
});

export const EVENTS = Object.freeze([
  "mail_changed", "contacts_changed", "contact_updated", "contact_presence_changed",
  "contact_keys_changed", "session_locked", "open_message", "navigate", "link_error",
  "update_state", "checkout_finished",
]);

// The program's payload is `MailChanged` ({reason}); a bare text or {kind} is read too.
function mailKind(payload) {
  if (typeof payload === "string") return payload;
  if (payload && typeof payload.reason === "string") return payload.reason;
  if (payload && typeof payload.kind === "string") return payload.kind;
  return null;
}

export function createState() {
  const state = {
    session: { status: null, onboarding: null },
    mail: { folder: "inbox", items: [], total: 0, cursor: null, sort: "newest", open: null },
    contacts: { overview: null, presence: {}, detail: null },
    update: null,
    actions: {},
    // Called with every "mail_changed" whatever screen is shown (the screens' actions go with them).
    mailWatchers: new Set(),
    // The screen's refresh functions: folders, list, conversation, reload, contacts, detail,
    // locked, open, navigate, linkError, update, billing (a checkout being followed), support
    // (the support page's contact status). A missing one is skipped.
    register(actions) {
      Object.assign(state.actions, actions);
    },
    run(names, arg) {
      const done = [];
      for (const name of names) {
        const fn = state.actions[name];
        if (typeof fn === "function") {
          fn(arg);
          done.push(name);
        }
      }
      return done;
    },
    // Handles one event; answers the refreshes it asked for (by name).
    handle(event, payload) {
      switch (event) {
        case "mail_changed": {
          for (const watch of [...state.mailWatchers]) watch(mailKind(payload));
          const names = MAIL_REFRESH[mailKind(payload)];
          return names ? state.run(names) : [];
        }
        case "contacts_changed":
          return state.run(["contacts", "support"]);
        case "contact_updated":
        case "contact_keys_changed":
          return state.run(["contacts", "detail", "support"], payload);
        case "contact_presence_changed":
          if (payload && typeof payload === "object") {
            const id = payload.userId ?? payload.user_id;
            if (typeof id === "string") state.contacts.presence[id] = payload.state ?? payload.presence;
          }
          return state.run(["presence"], payload);
        case "session_locked":
          state.session.status = state.session.status && { ...state.session.status, unlocked: false };
          state.mail = { ...state.mail, items: [], open: null, cursor: null };
          return state.run(["locked"], payload);
        case "open_message":
          return state.run(["open"], payload);
        case "navigate":
          return state.run(["navigate"], payload);
        case "link_error":
          return state.run(["linkError"], payload);
        case "update_state":
          state.update = payload;
          return state.run(["update"], payload);
        case "checkout_finished":
          return state.run(["billing"], payload);
        default:
          return [];
      }
    },
    // A listing page: the first replaces the items, a later one (with the cursor) adds to them.
    takeListing(listing, { more = false } = {}) {
      const items = more ? state.mail.items.concat(listing.items) : listing.items.slice();
      state.mail = { ...state.mail, folder: listing.folder, items, total: listing.total,
                     cursor: listing.nextCursor ?? null };
      return state.mail;
    },
  };
  return state;
}
