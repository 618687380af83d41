import { test } from "node:test";
import assert from "node:assert/strict";
import { planName, priceText, purchaseCost } from "../../dist/js/screens/billing.js";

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

test("a purchase's price and total: by interval, per seat, tax, none named", () => {
  const personal = { quoted: false, monthly_minor: 499, yearly_minor: 4788, per_seat: false, tax_inclusive: true, currency: "eur" };
  const business = { quoted: false, monthly_minor: 600, yearly_minor: 7200, per_seat: true, tax_inclusive: false, currency: "gbp" };
  const cases = [
    [personal, "monthly", 1, { price: "4.99 EUR a month", total: "4.99 EUR a month, tax included" }],
    [personal, "yearly", 3, { price: "47.88 EUR a year", total: "47.88 EUR a year, tax included" }],
    [business, "yearly", 3, { price: "72.00 GBP a seat a year", total: "3 seats: 216.00 GBP a year, plus tax" }],
    [business, "monthly", 0, { price: "6.00 GBP a seat a month", total: "1 seat: 6.00 GBP a month, plus tax" }],
    [{ ...personal, yearly_minor: null }, "yearly", 1, null],
    [{ ...personal, quoted: true }, "monthly", 1, null],
    [null, "yearly", 1, null],
  ];
  for (const [offer, interval, seats, want] of cases) assert.deepEqual(purchaseCost(offer, interval, seats), want, JSON.stringify([offer, interval, seats]));
});
