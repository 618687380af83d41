#pragma once
// The authenticators of an account's keyring: the platform authenticator and security keys
// enrolled as unlock slots, removed again, and listed for the interface. Every function blocks
// (run it on the blocking pool) and takes no lock of its own: the caller holds the account's
// command lock.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vantrel/api/account/keyring.hpp"
#include "vantrel/ipc/account/account.hpp"
#include "vantrel/platform/platform_authenticator.hpp"
#include "vantrel/platform/webauthn.hpp"

namespace vantrel::api {

inline constexpr std::size_t kMaxSecurityKeySlots = 14;

// policy_restricted under "security_key_only", already_enrolled for a second platform slot,
// verification_cancelled for a declined prompt (no key left behind).
KindResult<void> enrol_platform_unlock(Account& account, platform::PlatformAuthenticator& hello,
                                       std::optional<proto::ByteView> secret, LockMode lock_mode);
// invalid_name for a bad name, invalid_setting with 14 keys enrolled (before any prompt).
KindResult<void> enrol_security_key(Account& account,
                                    platform::SecurityKeyAuthenticator& authenticator,
                                    std::string_view name, std::optional<proto::ByteView> secret,
                                    LockMode lock_mode);
// `id_text`: 16 hex digits, either case. not_found for anything else, an unknown id, a secret
// slot or a legacy file; policy_restricted when no allowed way in would remain. The removed
// platform slot's credential is deleted when `hello` is given.
KindResult<void> remove_authenticator(Account& account, std::string_view id_text,
                                      platform::PlatformAuthenticator* hello, LockMode lock_mode);

// The stamp of the user's last verification, kept by the running session behind its lock: the
// time until which it counts (milliseconds) and the method used; method 255 is an empty slot.
inline constexpr std::uint8_t kNoVerification = 255;
struct VerificationStamp {
  std::uint64_t until_ms = 0;
  std::uint8_t method = kNoVerification;
  friend bool operator==(const VerificationStamp&, const VerificationStamp&) = default;
};
// The stamp is used at most once: the slot is left empty whatever the answer. True when a stamp
// of `method` was there and runs until `now_ms` or later. The caller holds the session's lock.
bool take_fresh_verification(VerificationStamp& slot, std::uint8_t method,
                             std::uint64_t now_ms) noexcept;

struct UnlockSlotList {
  std::vector<ipc::AuthenticatorView> authenticators;  // the non-secret slots, in slot order
  bool has_secret_slot = false;
};
// A legacy file: no authenticators, with a secret.
KindResult<UnlockSlotList> list_unlock_slots(Account& account);
// None for a secret slot.
std::optional<ipc::AuthenticatorView> authenticator_view(const platform::UnlockSlot& slot);

}  // namespace vantrel::api
