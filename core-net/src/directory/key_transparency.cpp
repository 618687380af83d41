/*
 * Checks what the directory service answers before handing it on: lookups, tombstones, operator
 * removals, deletion receipts and change lists. The plain check functions take a key and an
 * optional position as values; the verifier variants run the same checks through a shared
 * KtVerifier, whose position is guarded by its mutex. The coroutines near the end fetch an answer
 * and then pass it to one of these checks. Where a verifier is needed, it is taken out of the
 * client before the client is moved into the request. A check that fails ends as Verification, or
 * as Encode when a statement did not encode.
 */
#include "vantrel/net/key_transparency.hpp"

#include <algorithm>
#include <map>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/account_delete.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"

namespace vantrel::net {
namespace {

using Kind = DirectoryError::Kind;

// Every coroutine here is bound to a local before it is awaited (g++ 12, see directory.hpp).

std::unexpected<DirectoryError> verification() {
  return std::unexpected(DirectoryError::of(Kind::Verification));
}
std::unexpected<DirectoryError> encode_failure() {
  return std::unexpected(DirectoryError::of(Kind::Encode));
}

// A landed check's failure: Internal means a statement did not encode.
std::unexpected<DirectoryError> from_kt(const crypto::KtError& e) {
  // Kinds other than Internal all become Verification, so the caller is not told which part of a
  // proof failed.
  return e.kind == crypto::KtError::Kind::Internal ? encode_failure() : verification();
}

// Reads the epoch out of results that carry one as a plain number; lookup_epoch does the same for
// VerifiedLookup, where it is optional.
template <class T>
std::uint64_t epoch_of(const T& checked) {
  return checked.epoch;
}
// The epoch is empty only when check_lookup_answer ran alone. The 0 used then cannot lie above a
// position already held.
std::uint64_t lookup_epoch(const VerifiedLookup& v) { return v.epoch.value_or(0); }

}  // namespace

std::shared_ptr<KtVerifier> kt_verifier_new(KtKey key, std::optional<std::uint64_t> position) {
  return std::make_shared<KtVerifier>(std::move(key), position);
}

// Returns a copy taken under the lock, so another thread may have raised the position by the time
// the caller uses it.
std::optional<std::uint64_t> kt_verifier_position(const KtVerifier& verifier) {
  std::lock_guard lock(verifier.mutex_);
  return verifier.position_;
}

// Refuses an epoch below the position held. At position 40, epoch 39 fails while 40 and 41 pass;
// with no position yet, whatever epoch comes first is accepted.
std::expected<void, proto::ErrorKind> kt_verifier_advance(KtVerifier& verifier,
                                                          std::uint64_t epoch) {
  std::lock_guard lock(verifier.mutex_);
  if (verifier.position_ && epoch < *verifier.position_)
    return std::unexpected(proto::ErrorKind::VerificationFailed);
  // Comparing and raising happen under one lock, so no other thread can move the position between
  // the two steps.
  verifier.raise_locked(epoch);
  return {};
}

// Checks an answer against the address that was asked for, without the transparency log. Each step
// rests on the one before: the fingerprint ties the identity key to the address, that key then
// vouches for the device list, and the list vouches for the prekey bundles. Changing the order
// would mean judging signatures by a key not yet tied to the user.
DirectoryResult<VerifiedLookup> check_lookup_answer(
    const proto::UserAddress& expected, proto::LookupAnswer answer,
    std::optional<std::uint64_t> min_device_list_version) {
  if (answer.address.view() != proto::fmt_user_address(expected)) return verification();
  if (!crypto::verify_user_fingerprint(expected, answer.identity_key.view())) return verification();
  auto identity = crypto::hybrid_public_key_from_bytes(answer.identity_key.view());
  if (!identity) return verification();
  const proto::Digest32 digest = crypto::user_fp_digest(*identity, expected.handle);
  // The minimum version is passed through as given; an empty one means that the caller sets no
  // lower bound.
  if (!crypto::verify_device_list(answer.device_list, *identity, digest, min_device_list_version)) {
    return verification();
  }
  // One bad bundle rejects the whole answer. An answer with no bundles passes this loop.
  for (const proto::PreKeyBundle& bundle : answer.prekey_bundles) {
    if (!crypto::verify_prekey_bundle_in_list(bundle, answer.device_list, digest))
      return verification();
  }
  // The answer is moved only here, once the checks that read it are done. The empty epoch marks a
  // result with no log proof behind it.
  return VerifiedLookup{expected, std::move(answer), *identity, digest, std::nullopt};
}

// Runs check_lookup_answer first, then proves that the log holds the same identity key, device
// list and bindings.
DirectoryResult<VerifiedLookup> check_lookup_answer_keys(
    const proto::UserAddress& expected, proto::LookupAnswer answer,
    std::optional<std::uint64_t> min_device_list_version, const KtKey& key,
    std::optional<std::uint64_t> position) {
  auto verified = check_lookup_answer(expected, std::move(answer), min_device_list_version);
  if (!verified) return verified;
  // The parameter was moved into the result above, so everything below must read the answer from
  // there.
  const proto::LookupAnswer& a = verified->answer;
  const std::string text = proto::fmt_user_address(expected);
  const proto::OrgBinding* previous = nullptr;
  for (const proto::OrgBinding& binding : a.bindings) {
    // Bindings must name this user and rise strictly by mail address. The order "ann", "bob"
    // passes; "bob", "ann" fails, and so does "ann", "ann", which rules out duplicates as well.
    if (binding.user_address.view() != text) return verification();
    // Byte-wise, a prefix before the longer key: std::string_view's own order.
    if (previous != nullptr && !(previous->mail_address.view() < binding.mail_address.view()))
      return verification();
    previous = &binding;
  }
  // The epoch statement comes first, because the lookup proof below is judged against that epoch
  // and means nothing if the statement does not hold.
  auto epoch = crypto::verify_kt_epoch(key.kt_key, a.epoch, position);
  if (!epoch) return from_kt(epoch.error());
  auto value = crypto::verify_kt_lookup_live(key, a.epoch, text, a.kt_proof.view());
  if (!value) return from_kt(value.error());
  const std::span<const proto::OrgBinding> bindings(a.bindings.begin(), a.bindings.end());
  // The proven value is compared with the answer's own fields; without this step a valid proof
  // could accompany a different key or device list.
  if (auto m = crypto::check_kt_value(*value, a.identity_key.view(), a.device_list, bindings); !m) {
    return from_kt(m.error());
  }
  // Set last, so a filled epoch means that every check in this function has passed.
  verified->epoch = *epoch;
  return verified;
}

DirectoryResult<VerifiedLookup> kt_verifier_check_lookup(
    KtVerifier& verifier, const proto::UserAddress& expected, proto::LookupAnswer answer,
    std::optional<std::uint64_t> min_device_list_version) {
  return verifier.check_and_raise(
      [&](std::optional<std::uint64_t> position) {
        // This moves the captured answer away, so the lambda is good for one run per call.
        return check_lookup_answer_keys(expected, std::move(answer), min_device_list_version,
                                        verifier.key(), position);
      },
      lookup_epoch);
}

// Checks a deletion statement signed by the account's own identity key. The address is compared
// twice: as text in the statement, and as the address that the signature check returns.
DirectoryResult<AccountTombstone> check_account_tombstone(
    const proto::UserAddress& expected, const proto::HybridPublicKey& identity_key,
    const proto::TombstoneAnswer& answer, const std::optional<KtCheckKey>& kt) {
  const std::string text = proto::fmt_user_address(expected);
  if (answer.statement.address.view() != text) return verification();
  auto signed_address = crypto::verify_account_delete(answer.statement, identity_key.view());
  if (!signed_address || *signed_address != expected) return verification();
  // Without a log key only the signature has been checked; epoch 0 and false tell the caller that
  // the log confirmed nothing.
  if (!kt) return AccountTombstone{answer.statement, 0, false};
  auto tombstoned = crypto::check_tombstone_answer(kt->key, answer, text, kt->position);
  if (!tombstoned) return from_kt(tombstoned.error());
  // The last field carries the log check's own result, so false here is a valid outcome and not an
  // error.
  return AccountTombstone{answer.statement, answer.epoch_statement.epoch, *tombstoned};
}

DirectoryResult<AccountTombstone> kt_verifier_check_tombstone(
    KtVerifier& verifier, const proto::UserAddress& expected,
    const proto::HybridPublicKey& identity_key, const proto::TombstoneAnswer& answer) {
  return verifier.check_and_raise(
      [&](std::optional<std::uint64_t> position) {
        return check_account_tombstone(expected, identity_key, answer,
                                       KtCheckKey{verifier.key(), position});
      },
      epoch_of<AccountTombstone>);
}

// Unlike check_account_tombstone, this takes no identity key: a removal is checked with the log
// key alone.
DirectoryResult<OperatorRemovalCheck> check_operator_removal(
    const proto::UserAddress& expected, const proto::RemovalAnswer& answer, const KtKey& key,
    std::optional<std::uint64_t> position) {
  auto tombstoned =
      crypto::check_removal_answer(key, answer, proto::fmt_user_address(expected), position);
  if (!tombstoned) return from_kt(tombstoned.error());
  return OperatorRemovalCheck{answer.removal, answer.epoch_statement.epoch, *tombstoned};
}

DirectoryResult<OperatorRemovalCheck> kt_verifier_check_removal(
    KtVerifier& verifier, const proto::UserAddress& expected, const proto::RemovalAnswer& answer) {
  return verifier.check_and_raise(
      [&](std::optional<std::uint64_t> position) {
        return check_operator_removal(expected, answer, verifier.key(), position);
      },
      epoch_of<OperatorRemovalCheck>);
}

// Ties a receipt to the statement that the caller holds. The digest is recomputed from that
// statement, so a receipt for the same address but another statement is refused.
DirectoryResult<void> check_removal_receipt(const KtKey& key,
                                            const proto::AccountDeleteStatement& statement,
                                            const proto::AccountDeleteReceipt& receipt) {
  const auto digest = crypto::account_delete_hash(statement);
  if (!digest) return encode_failure();
  if (receipt.address.view() != statement.address.view()) return verification();
  if (!crypto::constant_time_eq(receipt.statement_digest, *digest)) return verification();
  if (auto v = crypto::verify_account_delete_receipt(key.kt_key, receipt); !v)
    return verification();
  return {};
}

// The answer is checked against the request's own since and buckets, so the caller must pass the
// very request that was sent.
DirectoryResult<KtChanges> check_kt_changes(const KtChangesRequest& request,
                                            const proto::KtChangesAnswer& answer, const KtKey& key,
                                            std::optional<std::uint64_t> position,
                                            const std::vector<std::string>& watched) {
  std::vector<crypto::KtWatchedAddress> watch;
  watch.reserve(watched.size());
  for (const std::string& label : watched) watch.push_back(crypto::kt_watch(label));
  auto changes =
      crypto::check_kt_changes(key, answer, request.since, request.buckets, watch, position);
  if (!changes) return from_kt(changes.error());
  // The result takes its epoch and since from the answer, which is sound only after the check
  // above has accepted it.
  KtChanges out{{}, answer.epoch_statement.epoch, answer.since};
  out.hits.reserve(changes->size());
  for (auto& change : *changes)
    out.hits.push_back(KtChangeHit{std::string(change.address), std::move(change.value)});
  return out;
}

// Builds the bucket set for a changes request: the buckets of the watched addresses plus up to 16
// random others, so the set alone does not show which buckets are watched.
std::expected<proto::BucketSet, proto::ErrorKind> kt_changes_buckets(
    const std::vector<proto::UserAddress>& watched) {
  proto::BucketSet set{};
  for (const proto::UserAddress& address : watched) {
    proto::bucket_set_insert(set,
                             crypto::kt_bucket(proto::as_bytes(proto::fmt_user_address(address))));
  }
  // Counts distinct buckets, not addresses. Three addresses falling into two buckets give a target
  // of 18; with 250 buckets in use the target stops at 256, the number of values a byte can take.
  const std::uint32_t target = std::min<std::uint32_t>(proto::bucket_set_count(set) + 16, 256);
  std::uint32_t count = proto::bucket_set_count(set);
  std::array<std::uint8_t, 64> draw{};
  while (count < target) {
    if (!crypto::random_fill(draw)) return std::unexpected(proto::ErrorKind::CryptoFailed);
    for (std::uint8_t b : draw) {
      if (count >= target) break;
      // A byte already in the set is skipped and not counted, so two draws of 7 add one bucket. As
      // the target never exceeds 256, there is a free bucket to find as long as the loop runs.
      if (!proto::bucket_set_contains(set, b)) {
        proto::bucket_set_insert(set, b);
        ++count;
      }
    }
  }
  return set;
}

Task<DirectoryResult<KtKey>> fetch_kt_key(DirectoryClient client) {
  auto task = fetch_kt_key_answer(std::move(client));
  auto answer = co_await std::move(task);
  if (!answer) co_return DirectoryResult<KtKey>(std::unexpected(answer.error()));
  // A key that arrives but cannot be converted is reported as BadAnswer, apart from the transport
  // errors passed on above.
  auto key = crypto::kt_key_from_wire(*answer);
  if (!key) co_return DirectoryResult<KtKey>(std::unexpected(DirectoryError::of(Kind::BadAnswer)));
  co_return DirectoryResult<KtKey>(std::move(*key));
}

// Fetches the newest epoch statement and checks it against the verifier's position, but does not
// raise that position. Without a verifier it fails before a request is sent.
Task<DirectoryResult<proto::KtEpoch>> fetch_kt_latest(DirectoryClient client) {
  std::shared_ptr<KtVerifier> verifier = client.verifier();
  if (!verifier) co_return DirectoryResult<proto::KtEpoch>(verification());
  auto task = fetch_kt_latest_statement(std::move(client));
  auto answer = co_await std::move(task);
  if (!answer) co_return answer;
  // The position is read after the wait, so raises made by other calls in the meantime count.
  if (!crypto::verify_kt_epoch(verifier->key().kt_key, *answer, kt_verifier_position(*verifier))) {
    co_return DirectoryResult<proto::KtEpoch>(verification());
  }
  co_return answer;
}

// Uses the key and position given by the caller, not the client's verifier, and raises no position
// itself.
Task<DirectoryResult<KtChanges>> kt_changes_future(DirectoryClient client, KtChangesRequest request,
                                                   KtKey key, std::optional<std::uint64_t> position,
                                                   std::vector<std::string> watched) {
  // The request is not moved, since the check below needs its since and buckets again.
  auto task = fetch_kt_changes(std::move(client), request);
  auto answer = co_await std::move(task);
  if (!answer) co_return DirectoryResult<KtChanges>(std::unexpected(answer.error()));
  co_return check_kt_changes(request, *answer, key, position, watched);
}

Task<DirectoryResult<VerifiedLookup>> lookup_user(
    DirectoryClient client, proto::UserAddress address,
    std::optional<std::uint64_t> min_device_list_version, std::optional<SigningIdentity> signer) {
  // Taken before the client is moved away below; the shared pointer also keeps the verifier alive
  // while the request is waiting.
  std::shared_ptr<KtVerifier> verifier = client.verifier();
  auto task = fetch_lookup_answer(std::move(client), address, signer);
  auto answer = co_await std::move(task);
  if (!answer) co_return DirectoryResult<VerifiedLookup>(std::unexpected(answer.error()));
  if (verifier)
    co_return kt_verifier_check_lookup(*verifier, address, std::move(*answer),
                                       min_device_list_version);
  // With no verifier in the client the result has an empty epoch, by which callers can tell the
  // two cases apart.
  co_return check_lookup_answer(address, std::move(*answer), min_device_list_version);
}

Task<DirectoryResult<AccountTombstone>> fetch_account_tombstone(
    DirectoryClient client, proto::UserAddress address, proto::HybridPublicKey identity_key) {
  std::shared_ptr<KtVerifier> verifier = client.verifier();
  auto task = fetch_tombstones(std::move(client), address);
  auto answer = co_await std::move(task);
  if (!answer) co_return DirectoryResult<AccountTombstone>(std::unexpected(answer.error()));
  if (verifier) co_return kt_verifier_check_tombstone(*verifier, address, identity_key, *answer);
  co_return check_account_tombstone(address, identity_key, *answer, std::nullopt);
}

// Has three outcomes: an error, an empty value when the service reports no removal, and a removal
// that passed the log check.
Task<DirectoryResult<std::optional<OperatorRemovalCheck>>> fetch_checked_removal(
    DirectoryClient client, proto::UserAddress address) {
  using Result = DirectoryResult<std::optional<OperatorRemovalCheck>>;
  std::shared_ptr<KtVerifier> verifier = client.verifier();
  if (!verifier) co_return Result(verification());
  auto task = fetch_operator_removal(std::move(client), address);
  auto answer = co_await std::move(task);
  if (!answer) co_return Result(std::unexpected(answer.error()));
  if (!*answer) co_return Result(std::nullopt);
  auto checked = kt_verifier_check_removal(*verifier, address, **answer);
  if (!checked) co_return Result(std::unexpected(checked.error()));
  co_return Result(std::move(*checked));
}

// Sends the deletion first and checks the receipt afterwards. An error from here therefore does
// not prove that the account still exists, since the service may already have acted on the
// statement.
Task<DirectoryResult<proto::AccountDeleteReceipt>> confirm_account_deletion(
    DirectoryClient client, proto::AccountDeleteStatement statement, SigningIdentity signer) {
  using Result = DirectoryResult<proto::AccountDeleteReceipt>;
  std::shared_ptr<KtVerifier> verifier = client.verifier();
  auto task = send_account_deletion(std::move(client), statement, signer);
  auto receipt = co_await std::move(task);
  if (!receipt) co_return receipt;
  if (!verifier) co_return Result(verification());
  if (auto checked = check_removal_receipt(verifier->key(), statement, *receipt); !checked) {
    co_return Result(std::unexpected(checked.error()));
  }
  co_return receipt;
}

}  // namespace vantrel::net
