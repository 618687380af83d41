#pragma once
// The account's plan record (app-state row "plan"): the latest subscription status of its own
// plan, whether the billing service holds an account for it, and the billing secret its
// personal plan is tied to. The secret wipes itself; the caller wipes the bytes it wrote.
//
// Rows written before the secret existed carry only the status and the account flag; they still
// load, without a secret. A row that cannot be read is not a missing row: a view may show the
// default plan for both, but a writer must not replace an unreadable row (it would lose the
// secret a paid plan is tied to).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::proto {

inline constexpr std::uint8_t kPlanRowByte = 0xAD;
inline constexpr std::string_view kPlanLabel = "plan";
// Longer rows are not read.
inline constexpr std::size_t kPlanMaxLen = 8192;
// The tier byte of a plan record without a tier.
inline constexpr std::uint8_t kNoPlanTier = 255;

using PlanSecret = WipedArray<32>;

struct PlanState {
  std::optional<SubscriptionStatus> status;  // its fields only, no reply envelope
  bool has_account = false;
  std::optional<PlanSecret> billing_secret;
  VANTREL_FIELDS(status, has_account, billing_secret)
  friend bool operator==(const PlanState&, const PlanState&) = default;
};

// The layout before the billing secret.
struct PlanStatePrevious {
  std::optional<SubscriptionStatus> status;
  bool has_account = false;
  VANTREL_FIELDS(status, has_account)
  friend bool operator==(const PlanStatePrevious&, const PlanStatePrevious&) = default;
};

// The current layout (buffer of exact size, wiped on failure).
std::expected<Bytes, ProtoError> encode_plan_row(const PlanState& plan);
std::expected<PlanState, ProtoError> decode_plan_row(ByteView bytes);
// The previous layout, brought to the current shape without a secret.
std::expected<PlanState, ProtoError> decode_plan_row_previous(ByteView bytes);

enum class PlanRowRead : std::uint8_t {
  Record = 0,      // `plan` is what the row holds
  Absent = 1,      // no row: `plan` is the default
  Unreadable = 2,  // over 8,192 bytes or in neither layout: `plan` is the default; keep the row
};
struct PlanRead {
  PlanRowRead read = PlanRowRead::Absent;
  PlanState plan;
};

// The stored row (or none): the current layout, then the previous one.
PlanRead decode_plan_record(std::optional<ByteView> row);

// The tier's variant number, or 255 when the record has no tier.
std::uint8_t plan_tier_byte(const PlanState& plan) noexcept;
// A copy of the billing secret, when one is set.
std::optional<PlanSecret> optional_key32(const PlanState& plan);

}  // namespace vantrel::proto
