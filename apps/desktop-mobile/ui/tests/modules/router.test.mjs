import { test } from "node:test";
import assert from "node:assert/strict";
import { isScreenName, createRouter, windowLabel } from "../../dist/js/router.js";

test("screen names are one or two segments of a-z", () => {
  const cases = [
    ["inbox", true], ["mail/inbox", true], ["settings", true],
    ["Inbox", false], ["a/b/c", false], ["inbox/", false], ["in2", false], ["", false],
    ["/inbox", false], ["mail//inbox", false], ["mail/Inbox", false], ["inbox ", false], [null, false], [7, false],
  ];
  for (const [name, ok] of cases) assert.equal(isScreenName(name), ok, String(name));
});

test("the router opens the named screen, falls back on a bad or unknown name and remembers", () => {
  const opened = [];
  const remembered = [];
  const router = createRouter({
    fallback: "mail",
    screens: { mail: (rest, arg) => opened.push(["mail", rest, arg]), settings: () => opened.push(["settings"]) },
    remember: (name) => remembered.push(name),
  });
  router.go("mail/inbox");
  router.go("settings");
  router.go("Settings");
  router.go("contacts");
  router.go("mail", { folder: "f1" }, { store: false });
  assert.deepEqual(opened, [["mail", "inbox", undefined], ["settings"], ["mail", undefined, undefined],
                            ["mail", undefined, undefined], ["mail", undefined, { folder: "f1" }]]);
  assert.deepEqual(remembered, ["mail/inbox", "settings", "mail", "mail"]);
  assert.equal(router.current, "mail");
});

test("a compose window is told apart by the label in its page's address", () => {
  const cases = [
    ["", "main"], ["?window=compose-1", "compose-1"], ["?x=1&window=compose-18446744073709551615", "compose-18446744073709551615"],
    ["?window=compose-", "main"], ["?window=compose-x", "main"], ["?window=main", "main"],
    ["?window=compose-123456789012345678901", "main"], ["?window=Compose-1", "main"], ["#window=compose-1", "main"],
  ];
  for (const [search, label] of cases) assert.equal(windowLabel(search), label, search);
});
