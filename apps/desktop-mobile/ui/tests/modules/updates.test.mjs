import { test } from "node:test";
import assert from "node:assert/strict";
import { updateStateText, updateControls } from "../../dist/js/screens/updates.js";

test("each updater state has its line, a failure its code's text", () => {
  const cases = [
    [{ state: "idle" }, "No check has run yet."],
    [{ state: "checking" }, "Checking for updates…"],
    [{ state: "up_to_date" }, "This is the newest version."],
    [{ state: "available", version: "2.0.0" }, "Version 2.0.0 is available."],
    [{ state: "downloading", version: "2.0.0", percent: null }, "Downloading version 2.0.0…"],
    [{ state: "downloading", version: "2.0.0", percent: 45 }, "Downloading version 2.0.0 (45 %)…"],
    [{ state: "ready", version: "2.0.0" }, "Version 2.0.0 is ready to install."],
    [{ state: "failed", code: "signature" }, "The update's signature did not verify. It was not installed."],
    [{ state: "failed", code: "something_new" }, "The update failed (something_new)."],
    [null, "The updater's state is not known."],
  ];
  for (const [state, want] of cases) assert.equal(updateStateText(state), want, JSON.stringify(state));
});

test("the controls follow the state and the deployment's control", () => {
  const view = (state, control = "user", extra = {}) => ({ supported: true, configured: true, control, state: { state }, ...extra });
  const cases = [
    [view("up_to_date"), { canCheck: true, canInstall: false, canSwitch: true, note: null }],
    [view("checking"), { canCheck: false, canInstall: false, canSwitch: true, note: null }],
    [view("downloading"), { canCheck: false, canInstall: false, canSwitch: true, note: null }],
    [view("available"), { canCheck: true, canInstall: true, canSwitch: true, note: null }],
    [view("ready"), { canCheck: true, canInstall: true, canSwitch: true, note: null }],
    [view("failed", "forced_on"), { canCheck: true, canInstall: false, canSwitch: false,
      note: "Your organisation installs updates automatically." }],
    [view("idle", "forced_off", { configured: false }), { canCheck: false, canInstall: false, canSwitch: false,
      note: "Your organisation has turned updates off." }],
  ];
  for (const [v, want] of cases) assert.deepEqual(updateControls(v), want, JSON.stringify(v));
});
