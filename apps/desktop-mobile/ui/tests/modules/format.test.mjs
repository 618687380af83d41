import { test } from "node:test";
import assert from "node:assert/strict";
import { formatTime, timeFormatter, formatDateTime, formatSize, formatAddress, formatAddresses, folderName,
  deliveryText, deliveryWord, personName, shortAddress } from "../../dist/js/format.js";

const at = Date.UTC(2026, 0, 15, 9, 5) / 1000;

test("times in a fixed locale and zone: the time of day today, the date before", () => {
  const fixed = { locale: "en-GB", timeZone: "UTC" };
  const cases = [
    [at, at + 3600, "09:05"],
    [at, at + 86400 * 3, "15 Jan 2026"],
    [0, at, ""],
    [Number.NaN, at, ""],
    ["1", at, ""],
  ];
  for (const [t, now, want] of cases) assert.equal(formatTime(t, { ...fixed, now }), want, String(t));
  assert.equal(formatTime(at, { locale: "en-US", timeZone: "UTC", now: at + 86400 * 3 }), "Jan 15, 2026");
  assert.equal(formatDateTime(at, fixed), "15 Jan 2026, 09:05");
  const many = timeFormatter({ ...fixed, now: at + 3600 });
  assert.deepEqual([at, at - 86400 * 3, 0].map(many), ["09:05", "12 Jan 2026", ""]);
});

test("sizes in 1000-based units", () => {
  const cases = [[0, "0 B"], [999, "999 B"], [1000, "1.0 KB"], [1999, "1.9 KB"], [48213, "48 KB"],
                 [1_500_000, "1.5 MB"], [3_000_000_000, "3.0 GB"], [-1, ""], [Number.POSITIVE_INFINITY, ""]];
  for (const [n, want] of cases) assert.equal(formatSize(n, { locale: "en-GB" }), want, String(n));
  assert.equal(formatSize(1500, { locale: "de-DE" }), "1,5 KB");
});

test("a person is named the same everywhere: the name set, else the handle and the short suffix", () => {
  const ada1 = "ada.3f2a-91c0-77d4";
  const ada2 = "ada.q7kd9m2x4pa1";
  const cases = [
    [{ userId: ada1, displayName: "Ada Lovelace" }, "Ada Lovelace"],
    [{ user_id: ada1, display_name: " " }, "ada (3f2a)"],
    [{ userId: ada1, displayName: "ada" }, "ada (3f2a)"],
    [{ userId: ada1, displayName: ada1 }, "ada (3f2a)"],
    [{ userId: ada2 }, "ada (q7kd)"],
    [{ userId: "first.last.ABCD-efgh-ijkl" }, "first.last (abcd)"],
    [{ userId: "ada@q.test", displayName: "Ada" }, "Ada"],
    [{ userId: "ada@q.test" }, "ada@q.test"],
    [ada1, "ada (3f2a)"],
    [null, ""],
  ];
  for (const [person, want] of cases) assert.equal(formatAddress(person), want, JSON.stringify(person));
  assert.equal(formatAddresses([{ userId: ada1 }, { userId: ada2, displayName: "B" }]), "ada (3f2a), B");
  assert.equal(personName(ada1, ""), shortAddress(ada1));
});

test("folders: the core's name where it gives one, the system folders' and views' own names else", () => {
  const cases = [
    [{ id: "inbox", name: null }, "Inbox"],
    [{ id: "sent" }, "Sent"],
    [{ id: "scheduled", name: "" }, "Scheduled"],
    [{ id: "folder:3", name: "Projects" }, "Projects"],
    [{ id: "label:1", name: "  " }, "label:1"],
  ];
  for (const [folder, want] of cases) assert.equal(folderName(folder), want, JSON.stringify(folder));
});

test("a sent row's delivery: a failure first, then waiting, read only when every recipient read", () => {
  const counts = (pending, delivered, read, failed) => ({ pending, delivered, read, failed });
  const cases = [
    [null, ""],
    [counts(0, 0, 0, 0), ""],
    [counts(2, 0, 0, 0), "Waiting"],
    [counts(1, 1, 0, 0), "Waiting"],
    [counts(0, 1, 1, 0), "Delivered"],
    [counts(0, 0, 2, 0), "Read"],
    [counts(0, 0, 0, 2), "Could not be delivered"],
    [counts(1, 0, 1, 1), "Could not be delivered to 1 of 3"],
  ];
  for (const [d, want] of cases) assert.equal(deliveryText(d), want, JSON.stringify(d));
  assert.equal(deliveryWord({ status: "delivering", percent: 40 }), "Sending (40%)");
  assert.equal(deliveryWord({ status: "read" }), "Read");
  assert.equal(deliveryWord({ status: "something new" }), "Waiting");
});
