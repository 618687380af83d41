/*
 * Checks signed directory statements and the lookup proofs that depend on them, and computes the
 * digests those checks compare. An answer is checked in a fixed order: the signature on the epoch
 * statement, then a lookup whose two tree paths must both end in that statement's root, then the
 * value found there. verify_kt_lookup takes the statement's root as given, so the statement has to
 * pass verify_kt_epoch first, as check_kt_changes and check_gone_lookup arrange. No state is kept
 * between calls: the newest epoch already seen comes in as known_epoch.
 */
#include "vantrel/crypto/directory/key_transparency.hpp"

#include <algorithm>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/account_delete.hpp"

namespace vantrel::crypto {

namespace {

using Kind = KtError::Kind;

std::unexpected<KtError> fail(Kind k) { return std::unexpected(KtError::of(k)); }

// Takes the encoder's result unopened so that callers can pass it straight in; an encoding error
// is returned as it is, before any signature work.
std::expected<void, KtError> check_statement_signature(
    const HybridPublicKey& kt_key, const std::expected<proto::Bytes, KtError>& bytes,
    const HybridSignature& signature) {
  if (!bytes) return std::unexpected(bytes.error());
  // The parse is only a format check and its result is dropped. A signature that does not parse
  // and one that does not verify give the same error.
  if (!hybrid_signature_from_bytes(signature.view()) ||
      !verify_hybrid_signature(kt_key, *bytes, signature)) {
    return fail(Kind::BadSignature);
  }
  return {};
}

bool digest_eq(const Digest32& a, const Digest32& b) noexcept { return constant_time_eq(a, b); }

}  // namespace

// Both keys must parse; one bad key gives no result at all.
std::optional<KtKey> kt_key_from_wire(const proto::KtKeyAnswer& wire) {
  auto kt_key = hybrid_public_key_from_bytes(wire.kt_key.view());
  auto vrf_key = vrf_public_key_from_bytes(wire.vrf_key);
  if (!kt_key || !vrf_key) return std::nullopt;
  return KtKey{*kt_key, *vrf_key};
}

proto::KtKeyAnswer kt_key_to_wire(const KtKey& key) {
  return proto::KtKeyAnswer{key.kt_key, key.vrf_key.bytes};
}

// The signature is checked before the epoch is compared, so a rollback is reported only for a
// statement that the key really signed. An equal epoch passes: with known_epoch 7, epochs 7 and 8
// are accepted and 6 gives rollback(7, 6). Without known_epoch there is no lower bound.
std::expected<std::uint64_t, KtError> verify_kt_epoch(const HybridPublicKey& kt_key,
                                                      const proto::KtEpoch& statement,
                                                      std::optional<std::uint64_t> known_epoch) {
  if (auto s = check_statement_signature(
          kt_key, proto::kt_epoch_signing_bytes(statement.epoch, statement.root, statement.stamp),
          statement.signature);
      !s) {
    return std::unexpected(s.error());
  }
  if (known_epoch && statement.epoch < *known_epoch) {
    return std::unexpected(KtError::rollback(*known_epoch, statement.epoch));
  }
  return statement.epoch;
}

// Proves two facts against one root: the version in the proof is in the tree, and the version
// after it is not. The value is parsed only after both hold.
std::expected<proto::KtValue, KtError> verify_kt_lookup(const KtKey& keys,
                                                        const proto::KtEpoch& statement,
                                                        std::string_view address_text,
                                                        proto::ByteView proof_bytes) {
  auto proof = proto::decode_lookup_proof(proof_bytes);
  if (!proof) return std::unexpected(proof.error());
  const proto::ByteView label = proto::as_bytes(address_text);
  // The freshness half hashes version + 1, which for UINT64_MAX would wrap to 0. Version 0 is
  // refused as well.
  if (proof->version == 0 || proof->version == UINT64_MAX) return fail(Kind::ProofRejected);

  // The current version is in the tree ...
  const Digest32 current = kt_label_hash(label, kKtFreshVersion, proof->version);
  // The leaf's place comes from the VRF output for this address and version, so the proof cannot
  // pick a position of its own.
  const auto current_out = vrf_verify(keys.vrf_key, proof->existence_vrf, current);
  if (!current_out) return fail(Kind::ProofRejected);
  const proto::KtTreeLabel leaf_label = kt_leaf_label(*current_out);
  // The leaf is rebuilt from the value, epoch and nonce in the proof, so a change to one of them
  // leads to a different root.
  const proto::KtTreeNode leaf{
      leaf_label, kt_leaf_hash(proof->value.view(), proof->published_epoch, proof->nonce)};
  const auto root = kt_path_root(leaf, leaf_label, proof->existence_path);
  if (!root || !digest_eq(*root, statement.root)) return fail(Kind::ProofRejected);

  // ... and the next one is not.
  const Digest32 next = kt_label_hash(label, kKtFreshVersion, proof->version + 1);
  const auto next_out = vrf_verify(keys.vrf_key, proof->freshness_vrf, next);
  if (!next_out) return fail(Kind::ProofRejected);
  const proto::KtTreeLabel next_label = kt_leaf_label(*next_out);
  // The node where the search for the next version stops. It shows absence if it is the empty
  // node, or if its label is not a prefix of next_label: a 12-bit label sharing 9 bits with
  // next_label passes, one sharing all 12 fails. A label of zero bits is a prefix of everything,
  // so only the empty node may carry it.
  const proto::KtTreeNode& end = proof->freshness_node;
  if (!kt_is_empty_node(end) &&
      (end.label.bits == 0 || kt_common_prefix_bits(end.label, next_label) >= end.label.bits)) {
    return fail(Kind::ProofRejected);  // the search for the next version would go on below it
  }
  // The climb aims at next_label, not at the node's own label, which ties the node to the place
  // where that search ends.
  const auto fresh_root = kt_path_root(end, next_label, proof->freshness_path);
  if (!fresh_root || !digest_eq(*fresh_root, statement.root)) return fail(Kind::ProofRejected);

  // A leaf cannot have been published later than the epoch whose tree holds it.
  if (proof->published_epoch > statement.epoch) return fail(Kind::ProofRejected);
  return proto::parse_kt_value(proof->value.view());
}

// Same proof check, but a tombstone becomes the error Tombstoned. Use verify_kt_lookup where a
// tombstone is an acceptable result.
std::expected<proto::KtKeysValue, KtError> verify_kt_lookup_live(const KtKey& keys,
                                                                 const proto::KtEpoch& statement,
                                                                 std::string_view address_text,
                                                                 proto::ByteView proof_bytes) {
  auto value = verify_kt_lookup(keys, statement, address_text, proof_bytes);
  if (!value) return std::unexpected(value.error());
  if (std::holds_alternative<proto::KtTombstone>(*value)) return fail(Kind::Tombstoned);
  return std::get<proto::KtKeysValue>(*value);
}

// Builds the value the directory should hold for this account. With no bindings the bindings
// digest stays unset, which is different from the hash of an encoded empty list; check_kt_value
// compares that presence too.
std::expected<proto::KtKeysValue, KtError> kt_expected_value(
    proto::ByteView identity_key, const proto::DeviceList& device_list,
    std::span<const proto::OrgBinding> bindings) {
  proto::KtKeysValue want;
  want.identity_digest = blake3_hash(identity_key);
  want.device_list_digest = signed_record_digest(device_list);
  if (!bindings.empty()) {
    const std::vector<proto::OrgBinding> list(bindings.begin(), bindings.end());
    auto encoded = proto::encode(list);
    if (!encoded) return fail(Kind::Internal);
    want.bindings_digest = blake3_hash(*encoded);
  }
  return want;
}

std::expected<void, KtError> check_kt_value(const proto::KtKeysValue& value,
                                            proto::ByteView identity_key,
                                            const proto::DeviceList& device_list,
                                            std::span<const proto::OrgBinding> bindings) {
  auto want = kt_expected_value(identity_key, device_list, bindings);
  if (!want) return std::unexpected(want.error());
  // Presence is compared first: both absent passes, one absent fails, both present go on to the
  // digests. The short circuit also keeps want's digest from being read when it is unset.
  const bool bindings_ok =
      value.bindings_digest.has_value() == want->bindings_digest.has_value() &&
      (!value.bindings_digest || digest_eq(*value.bindings_digest, *want->bindings_digest));
  if (!bindings_ok) return fail(Kind::ValueMismatch);
  if (!digest_eq(value.identity_digest, want->identity_digest)) return fail(Kind::ValueMismatch);
  if (!digest_eq(value.device_list_digest, want->device_list_digest))
    return fail(Kind::ValueMismatch);
  return {};
}

// Accepts names such as "eu-1.test" and refuses "EU" or an empty name. The explicit ranges make
// the result independent of the locale.
bool kt_environment_name_ok(std::string_view name) noexcept {
  if (name.empty() || name.size() > proto::kKtEnvironmentNameMaxLen) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

// Has three outcomes: an empty optional when kt_enabled is not 1 or the name is unacceptable, an
// error when a key or the statement fails, and otherwise the keys with the verified statement.
// Callers must test both layers, since an empty optional is not an error.
std::expected<std::optional<KtVerifierKeys>, KtError> kt_verifier_from_environment(
    const proto::EnvironmentAnswer& env, std::optional<std::uint64_t> known_epoch) {
  if (env.kt_enabled != 1 || !kt_environment_name_ok(env.name.view())) return std::nullopt;
  auto kt_key = hybrid_public_key_from_bytes(env.kt_key.view());
  auto vrf_key = vrf_public_key_from_bytes(env.vrf_key);
  if (!kt_key || !vrf_key) return fail(Kind::Malformed);
  if (auto e = verify_kt_epoch(*kt_key, env.epoch_statement, known_epoch); !e) {
    return std::unexpected(e.error());
  }
  return KtVerifierKeys{{*kt_key, *vrf_key}, env.epoch_statement};
}

Digest32 kt_change_tag(proto::ByteView data) noexcept {
  const Key32 k = blake3_derive_key(proto::kKtChangeTagContext, data);
  Digest32 out;
  std::copy_n(k.data(), out.size(), out.begin());
  return out;
}

// Keeps the first derived byte, so buckets run from 0 to 255.
std::uint8_t kt_bucket(proto::ByteView data) noexcept {
  return blake3_derive_key(proto::kKtBucketContext, data).data()[0];
}

// Computes the tag and bucket once, so that check_kt_changes can match changes without hashing the
// address again.
KtWatchedAddress kt_watch(std::string_view address) noexcept {
  const auto bytes = proto::as_bytes(address);
  return KtWatchedAddress{address, kt_change_tag(bytes), kt_bucket(bytes)};
}

// Returns the proven values of watched addresses. Changes with an unknown tag are skipped without
// looking at their proof, while one failure on a watched address fails the whole call, with no
// partial list.
std::expected<std::vector<KtVerifiedChange>, KtError> check_kt_changes(
    const KtKey& keys, const proto::KtChangesAnswer& answer, std::uint64_t asked_since,
    const proto::BucketSet& asked, std::span<const KtWatchedAddress> watched,
    std::optional<std::uint64_t> known_epoch) {
  const auto epoch = verify_kt_epoch(keys.kt_key, answer.epoch_statement, known_epoch);
  if (!epoch) return std::unexpected(epoch.error());
  // The list cannot start after the signed epoch: since 12 with epoch 10 is refused.
  if (answer.since > *epoch) return fail(Kind::ProofRejected);
  // An earlier start than the one asked for is accepted only if the signed epoch itself lies
  // before it. With asked_since 8, since 5 is refused at epoch 10 but passes this test at epoch 6.
  if (answer.since < asked_since && *epoch >= asked_since) return fail(Kind::ProofRejected);
  // Tags must rise strictly, which also rules out duplicates. Lists of zero or one change pass
  // without a comparison.
  for (std::size_t i = 1; i < answer.changes.size(); ++i) {
    if (!(answer.changes[i - 1].tag < answer.changes[i].tag)) return fail(Kind::ProofRejected);
  }
  std::vector<KtVerifiedChange> out;
  for (const proto::KtChange& change : answer.changes) {
    const auto w = std::find_if(watched.begin(), watched.end(),
                                [&](const KtWatchedAddress& a) { return a.tag == change.tag; });
    if (w == watched.end()) continue;
    // A watched address in a bucket that was not asked for: the answer is not the one asked.
    if (!proto::bucket_set_contains(asked, w->bucket)) return fail(Kind::ProofRejected);
    // Each proof is checked against the one statement verified above. A tombstone is returned as a
    // value here, not as an error.
    auto value = verify_kt_lookup(keys, answer.epoch_statement, w->address, change.kt_proof.view());
    if (!value) return std::unexpected(value.error());
    out.push_back(KtVerifiedChange{w->address, std::move(*value)});
  }
  return out;
}

// Checks the signature alone; the account named in the receipt is not compared with anything here.
std::expected<void, KtError> verify_account_delete_receipt(
    const HybridPublicKey& kt_key, const proto::AccountDeleteReceipt& receipt) {
  return check_statement_signature(kt_key, proto::account_delete_receipt_signing_bytes(receipt),
                                   receipt.signature);
}

std::expected<void, KtError> verify_operator_removal(const HybridPublicKey& kt_key,
                                                     const proto::OperatorRemoval& removal) {
  return check_statement_signature(kt_key, proto::operator_removal_signing_bytes(removal),
                                   removal.signature);
}

// Hashes the output of proto::encode, not the signing bytes that verify_operator_removal uses.
std::expected<Digest32, KtError> operator_removal_digest(const proto::OperatorRemoval& removal) {
  auto bytes = proto::encode(removal);
  if (!bytes) return fail(Kind::Internal);
  return blake3_hash(*bytes);
}

namespace {

// The shared tail of both gone-account checks: the epoch statement, the lookup, and a
// tombstone's digest against the statement's.
std::expected<bool, KtError> check_gone_lookup(const KtKey& keys, const proto::KtEpoch& statement,
                                               std::string_view address_text, proto::ByteView proof,
                                               const Digest32& statement_digest,
                                               std::optional<std::uint64_t> known_epoch) {
  if (auto e = verify_kt_epoch(keys.kt_key, statement, known_epoch); !e)
    return std::unexpected(e.error());
  auto value = verify_kt_lookup(keys, statement, address_text, proof);
  if (!value) return std::unexpected(value.error());
  const auto* tomb = std::get_if<proto::KtTombstone>(&*value);
  // The proof holds but the address still has keys, so it is not gone. This is an answer, not an
  // error; a tombstone for a different statement is the error.
  if (tomb == nullptr) return false;
  if (!digest_eq(tomb->digest, statement_digest)) return fail(Kind::ValueMismatch);
  return true;
}

}  // namespace

// True means the directory holds the tombstone of this very removal, false that the address still
// has keys. The address is compared first, so a removal signed for another address cannot stand in
// for this one.
std::expected<bool, KtError> check_removal_answer(const KtKey& keys,
                                                  const proto::RemovalAnswer& answer,
                                                  std::string_view address_text,
                                                  std::optional<std::uint64_t> known_epoch) {
  if (answer.removal.address.view() != address_text) return fail(Kind::ValueMismatch);
  if (auto v = verify_operator_removal(keys.kt_key, answer.removal); !v)
    return std::unexpected(v.error());
  auto digest = operator_removal_digest(answer.removal);
  if (!digest) return std::unexpected(digest.error());
  return check_gone_lookup(keys, answer.epoch_statement, address_text, answer.kt_proof.view(),
                           *digest, known_epoch);
}

std::expected<bool, KtError> check_tombstone_answer(const KtKey& keys,
                                                    const proto::TombstoneAnswer& answer,
                                                    std::string_view address_text,
                                                    std::optional<std::uint64_t> known_epoch) {
  if (answer.statement.address.view() != address_text) return fail(Kind::ValueMismatch);
  // This hash links the deletion statement to the directory: it must equal the digest in the
  // proven tombstone. Failure to compute it is reported as Internal.
  auto digest = account_delete_hash(answer.statement);
  if (!digest) return fail(Kind::Internal);
  return check_gone_lookup(keys, answer.epoch_statement, address_text, answer.kt_proof.view(),
                           *digest, known_epoch);
}

}  // namespace vantrel::crypto
