import { test } from "node:test";
import assert from "node:assert/strict";
import { createState, MAIL_REFRESH, EVENTS } from "../../dist/js/state.js";

function recorder() {
  const state = createState();
  const ran = [];
  const names = ["folders", "list", "conversation", "reload", "contacts", "detail", "presence", "locked",
                 "open", "navigate", "linkError", "update", "billing", "support"];
  state.register(Object.fromEntries(names.map((n) => [n, (arg) => ran.push(arg === undefined ? n : [n, arg])])));
  return { state, ran };
}

test("each mail_changed kind runs the refresh it names; lagged reloads everything", () => {
  const cases = [
    ["received", ["folders", "list", "conversation"]],
    ["deleted", ["folders", "list", "conversation"]],
    ["synced", ["folders", "list", "conversation"]],
    ["status", ["list", "conversation"]],
    ["read", ["folders", "list"]],
    ["lagged", ["reload"]],
    ["unknown", []],
  ];
  for (const [kind, want] of cases) {
    for (const payload of [{ reason: kind }, kind, { kind }]) {
      const { state, ran } = recorder();
      assert.deepEqual(state.handle("mail_changed", payload), want, kind);
      assert.deepEqual(ran, want, kind);
    }
  }
  assert.deepEqual(Object.keys(MAIL_REFRESH).sort(), ["deleted", "lagged", "read", "received", "status", "synced"]);
});

test("the other events reach their handlers", () => {
  const { state, ran } = recorder();
  state.session.status = { accountExists: true, unlocked: true };
  state.mail.items = [{ id: "x" }];
  state.handle("session_locked", { kind: "locked" });
  assert.equal(state.session.status.unlocked, false);
  assert.deepEqual(state.mail.items, []);
  state.handle("contacts_changed", null);
  state.handle("contact_presence_changed", { userId: "g@q", state: "online" });
  assert.equal(state.contacts.presence["g@q"], "online");
  state.handle("open_message", "abc");
  state.handle("update_state", { state: "idle" });
  assert.deepEqual(state.update, { state: "idle" });
  state.handle("checkout_finished", { kind: "plan", completed: true });
  assert.deepEqual(ran, [["locked", { kind: "locked" }], "contacts", "support", ["presence", { userId: "g@q", state: "online" }],
                         ["open", "abc"], ["update", { state: "idle" }], ["billing", { kind: "plan", completed: true }]]);
  assert.deepEqual(state.handle("not_an_event", 1), []);
  assert.equal(EVENTS.length, 11);
});

test("a later page adds to the list and carries the cursor", () => {
  const state = createState();
  state.takeListing({ folder: "inbox", total: 3, items: [{ id: "a" }, { id: "b" }], nextCursor: "00ff" });
  assert.equal(state.mail.cursor, "00ff");
  state.takeListing({ folder: "inbox", total: 3, items: [{ id: "c" }], nextCursor: null }, { more: true });
  assert.deepEqual(state.mail.items.map((i) => i.id), ["a", "b", "c"]);
  assert.equal(state.mail.cursor, null);
  state.takeListing({ folder: "sent", total: 0, items: [], nextCursor: null });
  assert.deepEqual(state.mail.items, []);
});
