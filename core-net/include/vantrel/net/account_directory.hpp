#pragma once
// What the account layer does with the directory: it establishes the account's key-transparency
// verifier (from the deployment's anchor, or the directory's own key on a loopback directory in
// development), keeps it pinned in the account's store with the newest accepted epoch, and makes
// every lookup through it. Failures are error kinds of the catalogue.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vantrel/net/directory.hpp"
#include "vantrel/net/key_transparency.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/directory/kt_pin.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::net {

// The pin's row: table "kt", row id sixteen 0x03 bytes.
inline constexpr std::string_view kKtPinTable = "kt";
inline constexpr store::RowId kKtPinRow = [] {
  store::RowId id{};
  id.fill(0x03);
  return id;
}();

// A store failure as the account reports it: unlock_failed, store_too_new, account_in_use, or
// storage_failed.
proto::ErrorKind store_error_kind(const store::StoreError& error) noexcept;

// The stored pin as a verifier at its position; none without a row; storage_failed for a row
// that does not decode, has another format or holds a key that does not parse.
KindResult<std::shared_ptr<KtVerifier>> load_kt_pin(store::Store& store);
// The deployment's anchor holds: a pin of another key is replaced by a verifier of the anchor
// with no position (with the warning "kt_pin_replaced_by_deployment_anchor"); a pin equal to it
// is kept with its position. Without an anchor the pin, if any.
std::shared_ptr<KtVerifier> choose_kt_verifier(const std::optional<KtKey>& anchor,
                                               std::shared_ptr<KtVerifier> pinned);
// Writes the verifier's key and current position as the pin, in one transaction, only when the
// stored bytes differ.
KindResult<void> apply_kt_pin(store::Store& store, const KtVerifier& verifier);

// The account's directory client, replaced as a whole when a verifier is set on it.
class DirectoryClientSlot {
 public:
  explicit DirectoryClientSlot(DirectoryClient client) : client_(std::move(client)) {}
  DirectoryClient get() const {
    std::lock_guard lock(mutex_);
    return client_;
  }
  void set(DirectoryClient client) {
    std::lock_guard lock(mutex_);
    client_ = std::move(client);
  }

 private:
  mutable std::mutex mutex_;
  DirectoryClient client_;
};

// One step on the account's store, and the runner of such steps where the store belongs to a
// running session (its delivery engine's store jobs).
using StoreStep = std::function<KindResult<void>(store::Store&)>;
using StoreJobRunner = std::function<Task<KindResult<void>>(StoreStep)>;

// What the account layer hands in. The store is reached through `store_job` when one is given,
// else through `store_mutex` when one is given; without either store, the pin steps answer
// not_initialized.
struct AccountDirectory {
  std::shared_ptr<DirectoryClientSlot> client;
  store::Store* store = nullptr;
  std::mutex* store_mutex = nullptr;
  StoreJobRunner store_job;
  std::optional<KtKey> anchor;  // the deployment's (crypto::deployment_kt_anchor)
  std::optional<SigningIdentity> signer;
  bool sign_lookups = false;  // the account's sponsorship requires signed lookups
};

// True when the directory is this machine: "localhost", 127.0.0.0/8 or ::1.
bool directory_is_loopback(const DirectoryClient& client);

// The account's verifier, established (and pinned) when its client holds none.
Task<KindResult<std::shared_ptr<KtVerifier>>> account_kt_verifier(
    std::shared_ptr<AccountDirectory> account);
// The pin written from the client's verifier (through the account's store jobs when it hands
// those in); nothing to do without one.
Task<KindResult<void>> save_kt_pin(std::shared_ptr<AccountDirectory> account);
// A lookup under the account's verifier, signed when the account's lookups must be, then the
// raised position pinned.
Task<KindResult<VerifiedLookup>> account_lookup_user(std::shared_ptr<AccountDirectory> account,
                                                     proto::UserAddress address);
// The account's own deletion: sent under its verifier and confirmed only by a receipt that
// checks (else verification_failed: sent, not confirmed).
Task<KindResult<proto::AccountDeleteReceipt>> account_delete_confirmed(
    std::shared_ptr<AccountDirectory> account, proto::AccountDeleteStatement statement);
// The pre-key bundles of a user whose identity key the caller holds; the directory must answer
// with exactly that key.
Task<KindResult<std::vector<proto::PreKeyBundle>>> lookup_for_slot(
    DirectoryClient client, proto::UserAddress address,
    proto::HybridPublicKey expected_identity_key);

}  // namespace vantrel::net
