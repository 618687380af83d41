#pragma once
// The client's key-transparency layer over the directory: the verifier with its position (the
// newest epoch accepted, which only grows), the checks of lookup, tombstone, removal, receipt
// and change answers, and the directory calls that run them. Every check failure is
// Verification; only a statement whose digest cannot be encoded is Encode.
//
// The verifier's mutex is held for one whole check and the raise of the position that follows
// it, never across a network call: every call here fetches first and checks after.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/crypto/directory/key_transparency.hpp"
#include "vantrel/net/directory.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/proto/directory/directory_records.hpp"
#include "vantrel/proto/directory/key_transparency.hpp"
#include "vantrel/proto/identity/account_delete.hpp"

namespace vantrel::net {

using crypto::KtKey;

class KtVerifier {
 public:
  KtVerifier(KtKey key, std::optional<std::uint64_t> position)
      : key_(std::move(key)), position_(position) {}
  KtVerifier(const KtVerifier&) = delete;
  KtVerifier& operator=(const KtVerifier&) = delete;

  const KtKey& key() const noexcept { return key_; }

  // Runs `check(position)` under the lock; when it succeeds, the position becomes the larger of
  // itself and `epoch_of(value)` before the lock is released.
  template <class Check, class EpochOf>
  auto check_and_raise(Check&& check, EpochOf&& epoch_of) {
    std::lock_guard lock(mutex_);
    auto result = std::forward<Check>(check)(position_);
    if (result) raise_locked(epoch_of(*result));
    return result;
  }

 private:
  friend std::optional<std::uint64_t> kt_verifier_position(const KtVerifier&);
  friend std::expected<void, proto::ErrorKind> kt_verifier_advance(KtVerifier&, std::uint64_t);
  void raise_locked(std::uint64_t epoch) noexcept {
    position_ = position_ ? std::max(*position_, epoch) : epoch;
  }

  const KtKey key_;
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> position_;
};

std::shared_ptr<KtVerifier> kt_verifier_new(KtKey key, std::optional<std::uint64_t> position);
std::optional<std::uint64_t> kt_verifier_position(const KtVerifier& verifier);
// A lower epoch than the position is verification_failed and changes nothing.
std::expected<void, proto::ErrorKind> kt_verifier_advance(KtVerifier& verifier,
                                                          std::uint64_t epoch);

// ---------------------------------------------------------------------------------------------
// Lookup answers.

struct VerifiedLookup {
  proto::UserAddress address;  // the one asked for
  proto::LookupAnswer answer;
  proto::HybridPublicKey identity_key;
  proto::Digest32 user_digest{};
  std::optional<std::uint64_t> epoch;  // set when checked under key transparency
};

// The address, fingerprint, identity key, device list and every pre-key bundle.
DirectoryResult<VerifiedLookup> check_lookup_answer(
    const proto::UserAddress& expected, proto::LookupAnswer answer,
    std::optional<std::uint64_t> min_device_list_version);
// The above, then the bindings (every one of this address, sort keys strictly ascending), the
// epoch statement against `position`, the proof of a live value and the value's digests.
DirectoryResult<VerifiedLookup> check_lookup_answer_keys(
    const proto::UserAddress& expected, proto::LookupAnswer answer,
    std::optional<std::uint64_t> min_device_list_version, const KtKey& key,
    std::optional<std::uint64_t> position);
DirectoryResult<VerifiedLookup> kt_verifier_check_lookup(
    KtVerifier& verifier, const proto::UserAddress& expected, proto::LookupAnswer answer,
    std::optional<std::uint64_t> min_device_list_version);

// ---------------------------------------------------------------------------------------------
// Tombstones, removals, receipts and changes.

template <class Statement>
struct TombstoneCheck {
  Statement statement;
  std::uint64_t epoch = 0;  // 0 when checked without key transparency
  bool tombstoned = false;  // false: the tree still holds a user record for the address
};
using AccountTombstone = TombstoneCheck<proto::AccountDeleteStatement>;
using OperatorRemovalCheck = TombstoneCheck<proto::OperatorRemoval>;

struct KtCheckKey {
  KtKey key;
  std::optional<std::uint64_t> position;
};

// The owner's deletion statement against the key held for the user, then (with `kt`) the epoch,
// the proof and the tombstone's digest.
DirectoryResult<AccountTombstone> check_account_tombstone(
    const proto::UserAddress& expected, const proto::HybridPublicKey& identity_key,
    const proto::TombstoneAnswer& answer, const std::optional<KtCheckKey>& kt);
DirectoryResult<AccountTombstone> kt_verifier_check_tombstone(
    KtVerifier& verifier, const proto::UserAddress& expected,
    const proto::HybridPublicKey& identity_key, const proto::TombstoneAnswer& answer);
DirectoryResult<OperatorRemovalCheck> check_operator_removal(const proto::UserAddress& expected,
                                                             const proto::RemovalAnswer& answer,
                                                             const KtKey& key,
                                                             std::optional<std::uint64_t> position);
DirectoryResult<OperatorRemovalCheck> kt_verifier_check_removal(KtVerifier& verifier,
                                                                const proto::UserAddress& expected,
                                                                const proto::RemovalAnswer& answer);
// The receipt names the statement's address and digest and is signed with the KT key.
DirectoryResult<void> check_removal_receipt(const KtKey& key,
                                            const proto::AccountDeleteStatement& statement,
                                            const proto::AccountDeleteReceipt& receipt);

struct KtChangeHit {
  std::string label;
  proto::KtValue value;
};
struct KtChanges {
  std::vector<KtChangeHit> hits;  // in answer order
  std::uint64_t epoch = 0;
  std::uint64_t cursor = 0;
};
// `watched` are the display texts of the watched addresses.
DirectoryResult<KtChanges> check_kt_changes(const KtChangesRequest& request,
                                            const proto::KtChangesAnswer& answer, const KtKey& key,
                                            std::optional<std::uint64_t> position,
                                            const std::vector<std::string>& watched);
// The buckets of the watched addresses among at least 16 random decoys (all 256 at most);
// crypto_failed when the random source fails.
std::expected<proto::BucketSet, proto::ErrorKind> kt_changes_buckets(
    const std::vector<proto::UserAddress>& watched);

// ---------------------------------------------------------------------------------------------
// Calls with their checks.

// The directory's key answer, both keys parsed (BadAnswer when either does not).
Task<DirectoryResult<KtKey>> fetch_kt_key(DirectoryClient client);
// The latest epoch statement, verified under the client's verifier and not older than its
// position (Verification, with nothing sent, without a verifier: there is nothing to check it
// against).
Task<DirectoryResult<proto::KtEpoch>> fetch_kt_latest(DirectoryClient client);
// The changes since `request.since`, checked; the caller raises its verifier with the epoch.
Task<DirectoryResult<KtChanges>> kt_changes_future(DirectoryClient client, KtChangesRequest request,
                                                   KtKey key, std::optional<std::uint64_t> position,
                                                   std::vector<std::string> watched);
// The checked lookup: under the client's verifier when it holds one, else without key
// transparency.
Task<DirectoryResult<VerifiedLookup>> lookup_user(
    DirectoryClient client, proto::UserAddress address,
    std::optional<std::uint64_t> min_device_list_version, std::optional<SigningIdentity> signer);
// A user's tombstone checked against the identity key held for them (under the client's
// verifier when it holds one).
Task<DirectoryResult<AccountTombstone>> fetch_account_tombstone(
    DirectoryClient client, proto::UserAddress address, proto::HybridPublicKey identity_key);
// The operator's removal of a user, checked under the client's verifier (Verification without
// one); absent when none is published.
Task<DirectoryResult<std::optional<OperatorRemovalCheck>>> fetch_checked_removal(
    DirectoryClient client, proto::UserAddress address);
// The deletion sent, then its receipt checked under the client's verifier. Without a verifier,
// or with a receipt that does not check, the deletion was sent but is not confirmed:
// Verification.
Task<DirectoryResult<proto::AccountDeleteReceipt>> confirm_account_deletion(
    DirectoryClient client, proto::AccountDeleteStatement statement, SigningIdentity signer);

}  // namespace vantrel::net
