import { test } from "node:test";
import assert from "node:assert/strict";
import { planName, priceText } from "../../dist/js/screens/billing.js";

test("an offer's price: minor units first, per seat, on request", () => {
  const offer = { quoted: false, monthly_minor: 480, monthly_cents: 500, per_seat: false, currency: "eur" };
  const cases = [
    [offer, "4.80 EUR a month"],
    [{ ...offer, monthly_minor: null }, "5.00 EUR a month"],
    [{ ...offer, per_seat: true, currency: "usd" }, "4.80 USD a month per seat"],
    [{ ...offer, monthly_minor: null, monthly_cents: null }, "No monthly price"],
    [{ ...offer, quoted: true }, "Price on request"],
  ];
  for (const [o, want] of cases) assert.equal(priceText(o), want);
});

test("plan names: the tiers' words, an unknown tier as it came", () => {
  assert.equal(planName("sponsored-two-way"), "Sponsored");
  assert.equal(planName("personal"), "Personal");
  assert.equal(planName("platinum"), "platinum");
});
