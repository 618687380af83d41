/*
 * Checks the verifying side of key transparency against KtProver, a test directory that commits
 * values, publishes signed epochs and makes proofs. An account's keys are turned into a committed
 * value, set in the prover and published; a lookup proof is then verified against the epoch
 * statement, and the value it yields is compared with the account's keys. A value must be set
 * before the publish that is to contain it, and a proof goes with the statement of its own epoch.
 * Other tests cover change lists, environment answers, removals, receipts and the hash rules
 * beneath the proofs.
 */
#include "vantrel/crypto/directory/key_transparency.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/kt_prover.hpp"

namespace vantrel::crypto {
namespace {

using proto::KtError;
using Kind = KtError::Kind;
using testing::KtProver;

// What a lookup answer carries for one account; the directory commits its digests.
struct Account {
  std::string address;
  proto::HybridPublicKey identity_key;
  proto::DeviceList device_list;
  std::vector<proto::OrgBinding> bindings;
};

// The fill byte makes accounts differ in identity key, list version and signature. The signature
// is plain filler, not a real one. Bindings start empty.
Account account(const std::string& address, std::uint8_t fill) {
  Account a;
  a.address = address;
  a.identity_key.bytes.fill(fill);
  a.device_list.version = fill;
  a.device_list.signature.bytes.fill(static_cast<std::uint8_t>(fill + 1));
  return a;
}

// Uses the library's own derivation, so a lookup can be compared with check_kt_value. The result
// is dereferenced unchecked, so the account must be one that can be encoded.
proto::KtKeysValue committed_value(const Account& a) {
  return *kt_expected_value(a.identity_key.view(), a.device_list, a.bindings);
}

// A directory holding a few accounts beside the one under test, over two epochs.
struct Directory {
  KtProver prover;
  // Fill 1, so the first published device list has version 1.
  Account alice = account("alice.7k2m-9qpr-x4td", 1);
  Directory() {
    // Fills 10 to 33, none of them alice's 1, so no two accounts commit the same keys.
    for (int i = 0; i < 24; ++i) {
      const Account other = account("user" + std::to_string(i) + ".0123-4567-89ab",
                                    static_cast<std::uint8_t>(i + 10));
      prover.set_value(other.address, committed_value(other));
    }
    prover.set_value(alice.address, committed_value(alice));
    prover.publish();
    // Changes the member itself, so after construction alice describes epoch 2. A test that needs
    // the epoch 1 state has to set the version back to 1 in a copy.
    alice.device_list.version = 2;  // alice publishes a new device list in epoch 2
    prover.set_value(alice.address, committed_value(alice));
    // user3 was committed with fill 13 and now gets 99, so epoch 2 changes exactly two accounts:
    // alice and user3.
    prover.set_value("user3.0123-4567-89ab", committed_value(account("user3.0123-4567-89ab", 99)));
    prover.publish();
  }
  // Asks for a proof at the latest epoch and verifies it against the latest statement. The live
  // variant reports a tombstone as an error instead of returning it.
  std::expected<proto::KtKeysValue, KtError> lookup(const std::string& address) {
    auto proof = prover.lookup_proof(address);
    // A prover that yields no proof is reported as ProofRejected, so callers have one error type
    // to compare.
    if (!proof) return std::unexpected(KtError::of(Kind::ProofRejected));
    return verify_kt_lookup_live(prover.verifier_keys(), prover.latest(), address, *proof);
  }
};

TEST(KtEpochStatement, SignatureAndRollback) {
  KtProver prover;
  prover.publish();
  // No account is needed: two publishes give epochs 1 and 2, and the statement of the second is
  // kept.
  const proto::KtEpoch e2 = prover.publish();
  EXPECT_EQ(verify_kt_epoch(prover.kt_key(), e2, std::nullopt).value(), 2u);
  EXPECT_EQ(verify_kt_epoch(prover.kt_key(), e2, 2).value(), 2u);  // equal passes
  // The epoch 1 statement is genuine, so it is refused for its age alone. The error carries the
  // held epoch first, then the offered one.
  EXPECT_EQ(verify_kt_epoch(prover.kt_key(), prover.statement(1), 2).error(),
            KtError::rollback(2, 1));
  proto::KtEpoch bad = e2;
  bad.stamp += 1;
  EXPECT_EQ(verify_kt_epoch(prover.kt_key(), bad, std::nullopt).error().kind, Kind::BadSignature);
  bad = e2;
  // The modulo keeps the index inside the signature whatever its length.
  bad.signature.bytes[5000 % bad.signature.bytes.size()] ^= 1;
  EXPECT_EQ(verify_kt_epoch(prover.kt_key(), bad, std::nullopt).error().kind, Kind::BadSignature);
  // Another constructor argument gives a prover with another key, under which the untouched
  // statement must fail.
  KtProver other(2);
  EXPECT_EQ(verify_kt_epoch(other.kt_key(), e2, std::nullopt).error().kind, Kind::BadSignature);
}

TEST(KtLookup, LiveKeysVerifyEndToEnd) {
  Directory d;
  auto value = d.lookup(d.alice.address);
  ASSERT_TRUE(value) << static_cast<int>(value.error().kind);
  EXPECT_TRUE(
      check_kt_value(*value, d.alice.identity_key.view(), d.alice.device_list, d.alice.bindings));
  // The first version is no longer current: the old device list does not match.
  Account old = d.alice;
  old.device_list.version = 1;
  EXPECT_EQ(
      check_kt_value(*value, old.identity_key.view(), old.device_list, old.bindings).error().kind,
      Kind::ValueMismatch);
  // The first, a middle and the last of the 24 accounts. None of them changed in epoch 2, so
  // values from epoch 1 must still prove under the later root.
  for (int i : {0, 7, 23}) {
    const std::string address = "user" + std::to_string(i) + ".0123-4567-89ab";
    EXPECT_TRUE(d.lookup(address)) << address;
  }
  // A proof at the first epoch verifies against the first statement.
  auto first = d.prover.lookup_proof(d.alice.address, 1);
  ASSERT_TRUE(first);
  EXPECT_TRUE(
      verify_kt_lookup(d.prover.verifier_keys(), d.prover.statement(1), d.alice.address, *first));
  // The proof for one address does not prove another.
  EXPECT_EQ(verify_kt_lookup(d.prover.verifier_keys(), d.prover.latest(), "user0.0123-4567-89ab",
                             *d.prover.lookup_proof(d.alice.address))
                .error()
                .kind,
            Kind::ProofRejected);
}

TEST(KtLookup, FaultSwitchesGiveTheirErrors) {
  struct Case {
    const char* name;
    // Pointer to a flag in Faults, so a table row can name the one fault it turns on.
    bool KtProver::Faults::*fault;
    Kind want;
  };
  const Case cases[] = {
      {"older epoch", &KtProver::Faults::older_epoch, Kind::ProofRejected},
      {"other label", &KtProver::Faults::other_label, Kind::ProofRejected},
      {"stale version", &KtProver::Faults::stale_version, Kind::ProofRejected},
      {"not canonical", &KtProver::Faults::non_canonical, Kind::Malformed},
  };
  for (const Case& c : cases) {
    // A new directory for each row keeps the faults from adding up.
    Directory d;
    // Member access binds tighter than the pointer-to-member operator, so c.fault is read first
    // and then applied to faults(). The flag is set after both epochs were published, so it
    // affects the proof and not what was committed.
    d.prover.faults().*c.fault = true;
    auto got = d.lookup(d.alice.address);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.want) << c.name;
  }
  // Faults at commit time: a value for other keys, a value that claims a later epoch.
  {
    Directory d;
    // Set before set_value and publish, because this fault acts on what is committed. The proof
    // then verifies, and only the comparison with the account's keys finds the wrong value.
    d.prover.faults().wrong_value = true;
    d.prover.set_value(d.alice.address, committed_value(d.alice));
    d.prover.publish();
    auto value = d.lookup(d.alice.address);
    ASSERT_TRUE(value);
    EXPECT_EQ(
        check_kt_value(*value, d.alice.identity_key.view(), d.alice.device_list, d.alice.bindings)
            .error()
            .kind,
        Kind::ValueMismatch);
  }
  {
    Directory d;
    // Unlike the wrong value above, this one already fails in the lookup, before any comparison of
    // keys.
    d.prover.faults().future_epoch = true;
    d.prover.set_value(d.alice.address, committed_value(d.alice));
    d.prover.publish();
    EXPECT_EQ(d.lookup(d.alice.address).error().kind, Kind::ProofRejected);
  }
  {
    Directory d;
    d.prover.set_value(d.alice.address, proto::KtTombstone{});
    d.prover.publish();
    EXPECT_EQ(d.lookup(d.alice.address).error().kind, Kind::Tombstoned);
    // The general lookup accepts the same proof and returns the tombstone as one alternative of
    // its result; treating it as an error is left to the live variant.
    auto any = verify_kt_lookup(d.prover.verifier_keys(), d.prover.latest(), d.alice.address,
                                *d.prover.lookup_proof(d.alice.address));
    ASSERT_TRUE(any);
    EXPECT_TRUE(std::holds_alternative<proto::KtTombstone>(*any));
  }
  {
    Directory d;
    proto::Bytes raw(55, 'x');  // 55 bytes without the tombstone label
    d.prover.set_raw_value(d.alice.address, raw);
    d.prover.publish();
    EXPECT_EQ(d.lookup(d.alice.address).error().kind, Kind::Malformed);
  }
  // A proof with any byte changed is refused.
  {
    Directory d;
    auto proof = *d.prover.lookup_proof(d.alice.address);
    // Samples a third of the way in, the middle and the last byte. Each copy starts from the good
    // proof, so exactly one bit differs.
    for (std::size_t at : {proof.size() / 3, proof.size() / 2, proof.size() - 1}) {
      auto bad = proof;
      bad[at] ^= 0x01;
      EXPECT_FALSE(
          verify_kt_lookup(d.prover.verifier_keys(), d.prover.latest(), d.alice.address, bad))
          << at;
    }
  }
}

TEST(KtLookup, EmptyAndSingleLeafTrees) {
  // The empty tree: the root over two empty children; any label's search ends at one of them.
  const proto::KtTreeNode empty = kt_empty_node();
  const Digest32 empty_root = kt_node_parent(empty, empty);
  proto::KtTreeLabel target{256, {}};
  // Labels are read from the top bit down, so 0x80 makes the first bit 1 and the search goes to
  // the right child.
  target.bytes[0] = 0x80;
  // One step: the empty node is joined with its empty sibling, which gives the root computed
  // above.
  EXPECT_EQ(kt_path_root(empty, target, *proto::KtPath::from({empty})), empty_root);
  // Without a step there is no parent to compute, so no root comes back.
  EXPECT_FALSE(kt_path_root(empty, target, proto::KtPath{}));
  // An empty node is only a child of the root.
  EXPECT_FALSE(kt_path_root(empty, target, *proto::KtPath::from({empty, empty})));

  // With a single leaf, one side of the root stays empty, so this proof takes a real lookup
  // through the empty-child case.
  KtProver prover;
  prover.set_value("solo.0123-4567-89ab", proto::KtKeysValue{});
  prover.publish();
  auto proof = prover.lookup_proof("solo.0123-4567-89ab");
  ASSERT_TRUE(proof);
  EXPECT_TRUE(
      verify_kt_lookup(prover.verifier_keys(), prover.latest(), "solo.0123-4567-89ab", *proof));
}

TEST(KtValueCheck, BindingsDigestRules) {
  Account a = account("alice.7k2m-9qpr-x4td", 1);
  proto::KtKeysValue v = committed_value(a);
  // Without bindings the digest is absent, not the digest of an empty list; the next check depends
  // on that difference.
  EXPECT_FALSE(v.bindings_digest);
  EXPECT_TRUE(check_kt_value(v, a.identity_key.view(), a.device_list, a.bindings));
  // A value with a bindings digest (even over an empty list) for an answer without bindings.
  proto::KtKeysValue with = v;
  with.bindings_digest = blake3_hash(*proto::encode(std::vector<proto::OrgBinding>{}));
  EXPECT_EQ(check_kt_value(with, a.identity_key.view(), a.device_list, a.bindings).error().kind,
            Kind::ValueMismatch);
  // An answer with bindings needs their digest.
  a.bindings.push_back(proto::OrgBinding{});
  // v was committed before the binding was added, so it has no digest to match the answer's.
  EXPECT_EQ(check_kt_value(v, a.identity_key.view(), a.device_list, a.bindings).error().kind,
            Kind::ValueMismatch);
  EXPECT_TRUE(check_kt_value(committed_value(a), a.identity_key.view(), a.device_list, a.bindings));
  proto::KtKeysValue other_identity = committed_value(a);
  // One bit in the last byte, so a comparison that stopped short of the full 32 bytes would miss
  // it.
  other_identity.identity_digest[31] ^= 1;
  EXPECT_FALSE(check_kt_value(other_identity, a.identity_key.view(), a.device_list, a.bindings));
}

TEST(KtChanges, AuditRules) {
  Directory d;
  // These are the two accounts that changed in epoch 2, so the changes since epoch 1 are exactly
  // the watched ones.
  const std::vector<KtWatchedAddress> watched = {kt_watch(d.alice.address),
                                                 kt_watch("user3.0123-4567-89ab")};
  proto::BucketSet asked{};
  // The buckets of all watched addresses must be in the set that was asked for; the partial set
  // below shows the refusal.
  for (const auto& w : watched) proto::bucket_set_insert(asked, w.bucket);
  const auto keys = d.prover.verifier_keys();

  auto answer = d.prover.changes(1);
  ASSERT_EQ(answer.changes.size(), 2u);
  auto verified = check_kt_changes(keys, answer, 1, asked, watched, std::nullopt);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->size(), 2u);
  // Only watched addresses are verified: the full list since 0 holds 25 changes.
  auto all = check_kt_changes(keys, d.prover.changes(0), 0, asked, watched, std::nullopt);
  ASSERT_TRUE(all);
  // alice and user3 were each set twice but count once in the full list: 24 users and alice make
  // 25, of which the two watched ones are returned.
  EXPECT_EQ(all->size(), 2u);
  // A watched bucket that was not asked for.
  proto::BucketSet partial{};
  proto::bucket_set_insert(partial, watched[0].bucket);
  // If both addresses fell into one bucket, the partial set would cover them both and nothing
  // would be missing.
  if (watched[0].bucket != watched[1].bucket) {
    EXPECT_FALSE(check_kt_changes(keys, answer, 1, partial, watched, std::nullopt));
  }
  // Tags out of order or repeated.
  auto swapped = answer;
  std::vector<proto::KtChange> list(answer.changes.begin(), answer.changes.end());
  // The order of the list is part of the rule, so swapping two otherwise genuine entries is enough
  // for a refusal.
  std::swap(list[0], list[1]);
  swapped.changes = *decltype(swapped.changes)::from(list);
  EXPECT_FALSE(check_kt_changes(keys, swapped, 1, asked, watched, std::nullopt));
  // Equal neighbours are refused as well, so the tags must strictly rise.
  list[1] = list[0];
  swapped.changes = *decltype(swapped.changes)::from(list);
  EXPECT_FALSE(check_kt_changes(keys, swapped, 1, asked, watched, std::nullopt));
  // since above the statement's epoch; since below the epoch asked for.
  auto late = answer;
  // The statement is for epoch 2, so a start of 3 lies beyond it.
  late.since = 3;
  EXPECT_FALSE(check_kt_changes(keys, late, 1, asked, watched, std::nullopt));
  auto early = d.prover.changes(0);
  early.since = 0;
  EXPECT_FALSE(check_kt_changes(keys, early, 1, asked, watched, std::nullopt));
  // An empty list still needs a good statement, and the held epoch holds.
  proto::KtChangesAnswer empty{d.prover.latest(), 2, {}};
  EXPECT_TRUE(check_kt_changes(keys, empty, 2, asked, watched, std::nullopt));
  empty.epoch_statement.stamp ^= 1;
  EXPECT_EQ(check_kt_changes(keys, empty, 2, asked, watched, std::nullopt).error().kind,
            Kind::BadSignature);
  // The statement is genuine but at epoch 2, below the held epoch 3.
  EXPECT_EQ(check_kt_changes(keys, answer, 1, asked, watched, 3).error(), KtError::rollback(3, 2));
}

TEST(KtEnvironment, VerifierFromEnvironment) {
  KtProver prover;
  prover.publish();
  struct Case {
    std::string name;
    bool ok;
  };
  // The first name has 33 characters, one over the limit, and the second has exactly 32. The
  // others show that an empty name, a capital letter and a space are refused.
  const Case names[] = {{"abcdefghijklmnopqrstuvwxyz-._0123", false},
                        {"abcdefghijklmnopqrstuvwxyz-._012", true},
                        {"", false},
                        {"Prod", false},
                        {"prod eu", false},
                        {"prod", true}};
  for (const Case& c : names) {
    proto::EnvironmentAnswer env = prover.environment("x");
    // Cut to 32 characters to fit the field. A longer name would turn into an accepted one here,
    // so such a row goes to the name check directly and skips the rest.
    env.name = *decltype(env.name)::from(c.name.substr(0, 32));
    if (c.name.size() > 32) {
      EXPECT_FALSE(kt_environment_name_ok(c.name));
      continue;
    }
    auto keys = kt_verifier_from_environment(env, std::nullopt);
    // Two layers: the outer result has to succeed even for a bad name, and the inner one is then
    // empty. A bad name means no verifier, not an error.
    ASSERT_TRUE(keys) << c.name;
    EXPECT_EQ(keys->has_value(), c.ok) << c.name;
  }
  proto::EnvironmentAnswer off = prover.environment();
  off.kt_enabled = 2;
  // Like a bad name, this value gives no verifier and no error, while the unusable keys below are
  // reported as Malformed.
  EXPECT_FALSE(kt_verifier_from_environment(off, std::nullopt)->has_value());
  proto::EnvironmentAnswer bad_vrf = prover.environment();
  bad_vrf.vrf_key = {};  // a small-order point
  EXPECT_EQ(kt_verifier_from_environment(bad_vrf, std::nullopt).error().kind, Kind::Malformed);
  proto::EnvironmentAnswer bad_key = prover.environment();
  bad_key.kt_key.bytes.fill(0);  // the Ed25519 half is a small-order point
  EXPECT_EQ(kt_verifier_from_environment(bad_key, std::nullopt).error().kind, Kind::Malformed);
  // The prover published once, so its environment carries epoch 1, which is behind the held epoch
  // 5.
  EXPECT_EQ(kt_verifier_from_environment(prover.environment(), 5).error(), KtError::rollback(5, 1));
}

TEST(KtGoneAccounts, RemovalTombstoneAndReceipt) {
  Directory d;
  auto removal = d.prover.removal(d.alice.address, 11, 12);
  const auto keys = d.prover.verifier_keys();
  EXPECT_EQ(check_removal_answer(keys, removal, d.alice.address, std::nullopt).value(), true);
  // The same genuine answer must not serve for another address.
  EXPECT_FALSE(check_removal_answer(keys, removal, "user1.0123-4567-89ab", std::nullopt));
  auto forged = removal;
  // The stamp is covered by the removal's signature, so a change of one breaks it.
  forged.removal.stamp_b += 1;
  EXPECT_EQ(check_removal_answer(keys, forged, d.alice.address, std::nullopt).error().kind,
            Kind::BadSignature);

  proto::AccountDeleteStatement statement;
  statement.address = *decltype(statement.address)::from(std::string("user5.0123-4567-89ab"));
  // The exact value matters only in that the altered copy below carries 101 instead of 100.
  statement.issued_at = 100;
  auto tomb = d.prover.tombstone(statement);
  EXPECT_EQ(check_tombstone_answer(keys, tomb, "user5.0123-4567-89ab", std::nullopt).value(), true);
  // A tombstone whose digest is of another statement.
  auto other = tomb;
  // The directory committed the digest of the statement issued at 100, so the changed one no
  // longer fits, and the error is a mismatch and not a bad signature.
  other.statement.issued_at = 101;
  EXPECT_EQ(check_tombstone_answer(keys, other, "user5.0123-4567-89ab", std::nullopt).error().kind,
            Kind::ValueMismatch);
  // A live account: not tombstoned.
  proto::RemovalAnswer live = removal;
  live.kt_proof = *proto::KtProofBytes::from(*d.prover.lookup_proof("user6.0123-4567-89ab"));
  live.removal.address = *decltype(live.removal.address)::from(std::string("user6.0123-4567-89ab"));
  EXPECT_FALSE(
      check_removal_answer(keys, live, "user6.0123-4567-89ab", std::nullopt));  // signature

  const auto receipt = d.prover.receipt(statement);
  // A receipt needs only the directory's signing key, with no lookup proof.
  EXPECT_TRUE(verify_account_delete_receipt(d.prover.kt_key(), receipt));
  auto bad = receipt;
  bad.statement_digest[0] ^= 1;
  EXPECT_EQ(verify_account_delete_receipt(d.prover.kt_key(), bad).error().kind, Kind::BadSignature);
}

TEST(KtHashRules, EpochBigEndianAndTags) {
  const proto::Bytes value = {1, 2, 3};
  const proto::Bytes nonce(32, 9);
  // Epoch 1 as eight bytes, most significant first.
  const proto::Bytes epoch_one = {0, 0, 0, 0, 0, 0, 0, 1};
  // A leaf is hashed in two steps: first value and nonce together, then that digest with the
  // epoch.
  const Digest32 inner = kt_hash({value, nonce});
  EXPECT_EQ(kt_leaf_hash(value, 1, nonce), kt_hash({inner, epoch_one}));
  // 1 shifted left by 56 is 1 with its eight bytes reversed, the pair that a mix-up of byte order
  // would confuse.
  EXPECT_NE(kt_leaf_hash(value, 1, nonce), kt_leaf_hash(value, 1ull << 56, nonce));
  // kt_hash is BLAKE3 over the 17-byte label and the input.
  EXPECT_EQ(kt_hash({value}), blake3_hash_parts({proto::as_bytes("vantrel/v1/kt-akd"), value}));
  const auto label = kt_label_form(proto::KtTreeLabel{256, {}});
  // The form starts with the bit count in four big-endian bytes: 256 is 00 00 01 00, so index 2
  // holds the 1.
  EXPECT_EQ(label[0], 0);
  EXPECT_EQ(label[2], 1);
  EXPECT_EQ(label[3], 0);
  // The addresses differ in their last character only, so the tag must cover the address to its
  // end.
  EXPECT_NE(kt_change_tag(proto::as_bytes("alice.7k2m-9qpr-x4td")),
            kt_change_tag(proto::as_bytes("alice.7k2m-9qpr-x4te")));
}

// Known answers made with b3sum from the definitions, not with the functions under test:
//   printf 'vantrel/v1/kt-akd<input bytes>' | b3sum --no-names
//   printf '<address>' | b3sum --no-names --derive-key <context>
TEST(KtHashRules, KnownAnswersFromB3sum) {
  using testing::from_hex;
  // Turns a hex string into a digest. The copy has no bounds check, so the string must not exceed
  // 64 digits; a shorter one would leave zeros at the end.
  const auto digest = [](std::string_view hex) {
    Digest32 d{};
    const auto b = from_hex(hex);
    std::copy(b.begin(), b.end(), d.begin());
    return d;
  };
  // Two children with distinct values and labels: 0b010 (3 bits) on the left, 0b01101 (5 bits)
  // on the right. Each label enters as its bit count (4 bytes, big-endian) and its 32 bytes.
  proto::KtTreeNode left;
  left.value.fill(0x11);
  left.label.bits = 3;
  // The bits sit at the top of the byte: 010 followed by five zeros is 0x40, and 01101 followed by
  // three zeros is 0x68.
  left.label.bytes[0] = 0x40;
  proto::KtTreeNode right;
  right.value.fill(0x22);
  right.label.bits = 5;
  right.label.bytes[0] = 0x68;
  const Digest32 parent =
      digest("70e9dcaa8b4a0a9ec1ae868c059d4b7d0298f634fe734cd7f2a38937e5cd9785");
  EXPECT_EQ(kt_node_parent(left, right), parent);
  // The same parent from the separate parts, which pins down that a node enters as its value and
  // then its label form, left before right.
  EXPECT_EQ(kt_parent_hash(left.value, kt_label_form(left.label), right.value,
                           kt_label_form(right.label)),
            parent);
  // Swapping the children gives another digest: they are hashed in the order given and not sorted
  // first.
  EXPECT_EQ(kt_node_parent(right, left),
            digest("2380557496bfaf603d5ac52729765db10a8a90fe06f5641a8357ada5ee43fe3b"));

  const proto::Bytes value = {1, 2, 3};
  const proto::Bytes nonce(32, 9);
  // Same inputs as in the test above, but compared with a fixed digest, so a change that altered
  // kt_hash and kt_leaf_hash alike would still be noticed.
  EXPECT_EQ(kt_leaf_hash(value, 1, nonce),
            digest("db27f1bf0db1474386d5cbb7bf32af971df81b9f8e3dcdb774200113e8585e2f"));
  const auto alice = proto::as_bytes("alice.7k2m-9qpr-x4td");
  EXPECT_EQ(kt_label_hash(alice, 1, 2),
            digest("ead133888320d56b5c53f2fc14c4f55b8b43f6c0950d241bdee24a0eb433d95b"));
  EXPECT_EQ(kt_change_tag(alice),
            digest("7a38fd8c9e1a534e6c0784c4129c3e61f0fd9e47ed3a2e5a1934bb484d5944a3"));
  // Two addresses with different expected buckets, so a function that returned a constant could
  // not pass.
  EXPECT_EQ(kt_bucket(alice), 0x07);
  EXPECT_EQ(kt_bucket(proto::as_bytes("bob.0123-4567-89ab")), 0x61);
}

}  // namespace
}  // namespace vantrel::crypto
