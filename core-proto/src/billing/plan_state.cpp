/*
 * Reads and writes the stored plan row, accepting the previous layout as well as the current one.
 * decode_plan_record is the tolerant entry point: it tells a missing row from an unreadable one
 * and never returns an error.
 */
#include "vantrel/proto/billing/plan_state.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> encode_plan_row(const PlanState& plan) {
  return encode_versioned_secret(plan);
}

std::expected<PlanState, ProtoError> decode_plan_row(ByteView bytes) {
  return decode_versioned<PlanState>(bytes);
}

std::expected<PlanState, ProtoError> decode_plan_row_previous(ByteView bytes) {
  auto previous = decode_versioned<PlanStatePrevious>(bytes);
  if (!previous) return std::unexpected(previous.error());
  // Upgrades in memory only; the last field has no source in the old record and starts empty.
  return PlanState{std::move(previous->status), previous->has_account, std::nullopt};
}

PlanRead decode_plan_record(std::optional<ByteView> row) {
  if (!row) return PlanRead{PlanRowRead::Absent, {}};
  // The size limit comes first, so an oversized row is never decoded.
  if (!check_max_len(row->size(), kPlanMaxLen)) return PlanRead{PlanRowRead::Unreadable, {}};
  auto plan = decode_plan_row(*row);
  // The current layout is tried first; the fallback runs only when that fails.
  if (!plan) plan = decode_plan_row_previous(*row);
  if (!plan) return PlanRead{PlanRowRead::Unreadable, {}};
  return PlanRead{PlanRowRead::Record, std::move(*plan)};
}

std::uint8_t plan_tier_byte(const PlanState& plan) noexcept {
  // No status and a status without a plan give the same marker byte.
  if (!plan.status || !plan.status->plan) return kNoPlanTier;
  return static_cast<std::uint8_t>(*plan.status->plan);
}

std::optional<PlanSecret> optional_key32(const PlanState& plan) { return plan.billing_secret; }

}  // namespace vantrel::proto
