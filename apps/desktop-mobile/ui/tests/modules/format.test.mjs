import { test } from "node:test";
import assert from "node:assert/strict";
import { formatTime, timeFormatter, formatDateTime, formatSize, formatAddress, formatAddresses } from "../../dist/js/format.js";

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

test("address texts from both record spellings", () => {
  assert.equal(formatAddress({ userId: "ada@q.test", displayName: "Ada" }), "Ada <ada@q.test>");
  assert.equal(formatAddress({ user_id: "ada@q.test", display_name: " " }), "ada@q.test");
  assert.equal(formatAddress({ userId: "ada@q.test", displayName: "ada@q.test" }), "ada@q.test");
  assert.equal(formatAddress("ada@q.test"), "ada@q.test");
  assert.equal(formatAddresses([{ userId: "a@q" }, { userId: "b@q", displayName: "B" }]), "a@q, B <b@q>");
});
