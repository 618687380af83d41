#pragma once
// What the unlock screens offer, read from the account's master.key: how many security keys can
// unlock it, whether the secret can, and whether the platform authenticator can (only when the
// machine's platform authenticator is there to ask).

#include <cstdint>
#include <filesystem>

#include "vantrel/api/account/account.hpp"

namespace vantrel::api {

struct UnlockSlotSummary {
  std::uint32_t security_keys = 0;  // slots of kind 2
  bool secret = false;              // a slot of kind 0, or the older single-wrap file
  bool platform = false;            // a slot of kind 1, reported only with the provider there
  friend bool operator==(const UnlockSlotSummary&, const UnlockSlotSummary&) = default;
};

// Reads master.key in `dir` (blocking): its read failure's kind, else the summary.
KindResult<UnlockSlotSummary> unlock_slot_summary(const std::filesystem::path& dir,
                                                  bool platform_available);

}  // namespace vantrel::api
