#pragma once
// The sponsorship grants the account accepts, built from its sponsor state: the sponsoring
// organisation's grants by user address (the newest per user, every one verified), and the
// account's own grants as a sponsored account. These fill the engine's two sponsor slots.
//
// In the stored state the sponsor's own key is `issuing_key`, the co-signing (service) key is
// `service_key`, and the account's own sponsorship is `own` (its flag: upgraded).

#include <cstdint>
#include <optional>
#include <utility>

#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/proto/billing/sponsor_state.hpp"
#include "vantrel/proto/encoding/key_types.hpp"

namespace vantrel::api::records {

// The installed deployment's pin of the co-signing key (`sponsor_key`); none without one.
std::optional<proto::Digest32> sponsor_key_pin();

// The state's co-signing key when no deployment pins `sponsor_key`, or when its digest equals
// the pin (compared in constant time); else none.
std::optional<proto::HybridPublicKey> pinned_hybrid_key(const proto::SponsorState& state);
// The same choice against a given pin (none: no pin).
std::optional<proto::HybridPublicKey> pinned_hybrid_key(const proto::SponsorState& state,
                                                        const std::optional<proto::Digest32>& pin);

struct SponsorGrantSet {
  std::optional<mail::SponsorBook> book;
  std::optional<mail::OwnGrants> own;
};
SponsorGrantSet sponsor_grant_set(const proto::SponsorState& state, std::uint64_t now);
SponsorGrantSet sponsor_grant_set(const proto::SponsorState& state, std::uint64_t now,
                                  const std::optional<proto::Digest32>& pin);

}  // namespace vantrel::api::records
