#pragma once
// The handle calls and the registration, each behind a proof of work whose difficulty is fetched
// from the service for every call. The search runs on the blocking pool; a difficulty above the
// search's ceiling ends the call as server_rejected before searching, and abandoning the call
// stops its search.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/net/directory.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/device/device_list.hpp"

namespace vantrel::net {

// The nonce of one challenge at the service's current difficulty.
Task<KindResult<std::uint64_t>> directory_proof_of_work(DirectoryClient client,
                                                        proto::Digest32 challenge);

struct HandleAvailability {
  std::string handle;  // as the local check normalised it
  bool available = false;
  friend bool operator==(const HandleAvailability&, const HandleAvailability&) = default;
};

// Onboarding's check: the local handle rules, then the proof of work over the ten-minute bucket
// of the client clock's current second, then the call.
Task<KindResult<HandleAvailability>> handle_check_call(DirectoryClient client, std::string handle);

// Holds a handle for an identity key; the service's number goes to the caller.
Task<KindResult<std::uint64_t>> handle_reservation_call(DirectoryClient client, std::string handle,
                                                        proto::HybridPublicKey identity_key);

// What the registration needs of an account. The account layer implements it over the account's
// store; the registered mark is written only by mark_registered, as the last step.
class RegistrationAccount {
 public:
  virtual ~RegistrationAccount() = default;
  virtual bool is_registered() const = 0;
  virtual std::string handle() const = 0;
  virtual const crypto::IdentityKey& identity_key() const = 0;
  virtual proto::DeviceId device_id() const = 0;
  // The key that signs the request as `device_id`: the account's key itself for an account
  // whose one device is keyed by it, else that device's own identity key.
  virtual const crypto::IdentityKey& signing_key() const { return identity_key(); }
  virtual proto::Digest32 own_user_fp_digest() const = 0;
  virtual proto::UserAddress own_user_fingerprint() const = 0;
  // A fresh pre-key bundle for the account's user digest, signed at `now`; none when it cannot
  // be made.
  virtual std::optional<proto::PreKeyBundle> sign_prekey_bundle(const proto::Digest32& user_digest,
                                                                std::uint64_t now) = 0;
  virtual std::optional<proto::DeviceList> signed_device_list() const = 0;
  // The account's directory state (its client slot, store and anchor) for this directory; the
  // registration establishes its key-transparency verifier before registering.
  virtual std::shared_ptr<AccountDirectory> account_directory(const DirectoryClient& client) = 0;
  // Marks the account registered and writes its device record again.
  virtual KindResult<void> mark_registered() = 0;
};

// The whole registration, signed with the account's device identity. `extra` is passed through
// (at most 1,024 bytes of UTF-8, else internal).
Task<KindResult<void>> register_account(std::shared_ptr<RegistrationAccount> account,
                                        DirectoryClient client, proto::Bytes extra);

// Proof-of-work searches running on the blocking pool now (they end soon after their call does).
std::size_t active_pow_searches() noexcept;

}  // namespace vantrel::net
