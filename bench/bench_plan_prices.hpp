#pragma once
// The price list the plan benchmarks answer: a full regional list, 16 entries with every optional
// price set.

#include <cstdint>
#include <utility>
#include <vector>

#include "vantrel/proto/billing/billing.hpp"

namespace vantrel::bench {

inline proto::PlanPriceList full_price_list() {
  std::vector<proto::PlanPriceEntry> entries;
  for (std::uint32_t i = 0; i < proto::kPlanPricesMax; ++i) {
    proto::PlanPriceEntry e;
    e.head.tier = static_cast<proto::PlanTier>(i % 7);
    e.head.monthly_cents = 300 + i;
    e.head.yearly_monthly_cents = 250 + i;
    e.head.min_seats = 1;
    e.head.max_users = 6 + i;
    e.currency = proto::Currency::Eur;
    e.monthly_minor = 300 + i;
    e.yearly_minor = 3000 + i;
    e.tax_inclusive = true;
    entries.push_back(e);
  }
  return proto::PlanPriceList::from(std::move(entries)).value();
}

}  // namespace vantrel::bench
