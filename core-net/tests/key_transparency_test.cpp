/*
 * Checks how the client verifies what a key directory says: lookups, account tombstones, deletion
 * receipts, change lists and the directory's own key. Each end-to-end test builds a world with two
 * accounts and a directory backed by a test prover, takes a genuine answer, spoils one thing and
 * expects a refusal. The free check functions take key and position as arguments, while a verifier
 * holds both and raises its position as checks succeed. An edit to signed or committed data needs
 * a new commit to the tree; otherwise the check would fail over the outdated proof and not for the
 * reason under test.
 */
#include "vantrel/net/key_transparency.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "kt_fixture.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/account_delete.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/testing/kt_buckets.hpp"

namespace vantrel::net {
namespace {

using Kind = DirectoryError::Kind;
using proto::ErrorKind;
using test::KtWorld;
using test::MemoryAccount;
using test::run;

// The position is the highest epoch accepted so far. No value means that none was seen yet, which
// differs from epoch 0.
TEST(KtVerifier, PositionOnlyGrows) {
  const testing::KtProver prover;
  auto v = kt_verifier_new(KtKey{prover.kt_key(), prover.vrf_key()}, std::nullopt);
  EXPECT_EQ(kt_verifier_position(*v), std::nullopt);
  EXPECT_TRUE(kt_verifier_advance(*v, 0));
  EXPECT_EQ(kt_verifier_position(*v), 0u);
  EXPECT_TRUE(kt_verifier_advance(*v, 5));
  // The same epoch again is fine, since two answers may come from one state of the tree. Only a
  // lower one is refused, and the refusal leaves the position at 5.
  EXPECT_TRUE(kt_verifier_advance(*v, 5));
  EXPECT_EQ(kt_verifier_position(*v), 5u);
  EXPECT_EQ(kt_verifier_advance(*v, 4), std::unexpected(ErrorKind::VerificationFailed));
  EXPECT_EQ(kt_verifier_position(*v), 5u);
}

// Meant for texts within the two length limits, as the results of from() are used without a check.
proto::OrgBinding binding(const std::string& mail, std::string_view user) {
  proto::OrgBinding b;
  b.mail_address = *proto::BoundedString<proto::kMailAddressMaxLen>::from(mail);
  b.user_address = *proto::BoundedString<proto::kUserAddressMaxLen>::from(std::string(user));
  return b;
}

// Signs the account's present devices again under another version number. The signature is
// genuine, so a refusal has to come from the version.
proto::DeviceList list_of_version(const MemoryAccount& a, std::uint64_t version,
                                  std::uint64_t now) {
  return *crypto::sign_device_list(a.keys().identity, a.own_user_fp_digest(), version, now,
                                   a.device_list().devices);
}

// What a case can set besides the answer. Without a value there is no minimum version, or no epoch
// seen so far.
struct CheckInput {
  std::optional<std::uint64_t> min_version;
  std::optional<std::uint64_t> position;
};

// The member pointer picks which of the prover's faults to switch on. The switch has to come
// before the new commit, because that is what makes the proof the fault should spoil.
void set_fault(KtWorld& w, proto::LookupAnswer& a, bool testing::KtProver::Faults::*fault) {
  w.d.with_kt([&](testing::KtProver& kt) { kt.faults().*fault = true; });
  w.recommit(a);
}

// The edit is a plain function pointer, so the lambdas in the table cannot capture anything and
// get what they need as arguments.
struct LookupCase {
  const char* name;
  void (*edit)(KtWorld&, proto::LookupAnswer&, CheckInput&);
  bool passes;
};

const LookupCase kLookupCases[] = {
    {"as served", [](KtWorld&, proto::LookupAnswer&, CheckInput&) {}, true},
    {"address in upper case",
     [](KtWorld&, proto::LookupAnswer& a, CheckInput&) {
       std::string text(a.address.view());
       // The cast to unsigned char is needed because toupper is undefined for negative values. The
       // upper-case form must fail, so addresses are compared exactly and not by ignoring case.
       for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       a.address = *decltype(a.address)::from(text);
     },
     false},
    {"identity key of another account",
     [](KtWorld& w, proto::LookupAnswer& a, CheckInput&) {
       // The key is a genuine one, but it belongs to the other account and not to the address that
       // was looked up.
       a.identity_key = w.bob->identity_key().public_key();
     },
     false},
    {"bundle of an unlisted device",
     [](KtWorld& w, proto::LookupAnswer& a, CheckInput&) {
       (void)a.prekey_bundles.push(
           *w.bob->sign_prekey_bundle(w.alice->own_user_fp_digest(), w.now));
     },
     false},
    {"no bundles", [](KtWorld&, proto::LookupAnswer& a, CheckInput&) { a.prekey_bundles = {}; },
     true},
    {"minimum 7, list 7",
     [](KtWorld& w, proto::LookupAnswer& a, CheckInput& in) {
       // The minimum is exclusive: a list of version 7 does not satisfy a minimum of 7, while
       // version 8 in the next row does.
       a.device_list = list_of_version(*w.alice, 7, w.now);
       // Puts the new list into the tree, so the version is the only thing left to object to.
       w.recommit(a);
       in.min_version = 7;
     },
     false},
    {"minimum 7, list 8",
     [](KtWorld& w, proto::LookupAnswer& a, CheckInput& in) {
       a.device_list = list_of_version(*w.alice, 8, w.now);
       w.recommit(a);
       in.min_version = 7;
     },
     true},
    {"ascending sort keys, a prefix first",
     [](KtWorld&, proto::LookupAnswer& a, CheckInput&) {
       (void)a.bindings.push(binding("a@acme.example", a.address.view()));
       (void)a.bindings.push(binding("a@acme.example.org", a.address.view()));
     },
     true},
    {"equal sort keys",
     [](KtWorld&, proto::LookupAnswer& a, CheckInput&) {
       (void)a.bindings.push(binding("a@acme.example", a.address.view()));
       (void)a.bindings.push(binding("a@acme.example", a.address.view()));
     },
     false},
    {"falling sort keys",
     [](KtWorld&, proto::LookupAnswer& a, CheckInput&) {
       (void)a.bindings.push(binding("b@acme.example", a.address.view()));
       (void)a.bindings.push(binding("a@acme.example", a.address.view()));
     },
     false},
    {"binding of another address",
     [](KtWorld& w, proto::LookupAnswer& a, CheckInput&) {
       (void)a.bindings.push(binding("a@acme.example", w.bob->address_text()));
     },
     false},
    {"one device-list byte changed",
     [](KtWorld&, proto::LookupAnswer& a, CheckInput&) { a.device_list.version += 1; }, false},
    {"tombstone in the tree",
     [](KtWorld& w, proto::LookupAnswer& a, CheckInput&) { w.commit(a, proto::KtTombstone{}); },
     false},
    {"older epoch",
     [](KtWorld& w, proto::LookupAnswer& a, CheckInput&) {
       // From here on the answer's keys stay genuine and the proof is what is wrong, so these rows
       // fail only if the proof is really examined.
       set_fault(w, a, &testing::KtProver::Faults::older_epoch);
     },
     false},
    {"wrong value",
     [](KtWorld& w, proto::LookupAnswer& a, CheckInput&) {
       set_fault(w, a, &testing::KtProver::Faults::wrong_value);
     },
     false},
    {"other label",
     [](KtWorld& w, proto::LookupAnswer& a, CheckInput&) {
       set_fault(w, a, &testing::KtProver::Faults::other_label);
     },
     false},
    {"stale version",
     [](KtWorld& w, proto::LookupAnswer& a, CheckInput&) {
       set_fault(w, a, &testing::KtProver::Faults::stale_version);
     },
     false},
    {"non-canonical proof",
     [](KtWorld& w, proto::LookupAnswer& a, CheckInput&) {
       set_fault(w, a, &testing::KtProver::Faults::non_canonical);
     },
     false},
    {"future epoch",
     [](KtWorld& w, proto::LookupAnswer& a, CheckInput&) {
       set_fault(w, a, &testing::KtProver::Faults::future_epoch);
     },
     false},
    {"epoch equal to the position",
     [](KtWorld&, proto::LookupAnswer& a, CheckInput& in) { in.position = a.epoch.epoch; }, true},
    {"epoch below the position",
     [](KtWorld&, proto::LookupAnswer& a, CheckInput& in) { in.position = a.epoch.epoch + 1; },
     false},
};

TEST(LookupChecksE2e, EveryCaseOfTheTable) {
  for (const LookupCase& c : kLookupCases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each row, since the edits change the tree and leave the prover's faults
    // switched on.
    KtWorld w;
    proto::LookupAnswer a = w.answer_of(*w.alice);
    CheckInput in;
    c.edit(w, a, in);
    // Bindings are committed by the directory with the rest of the answer's keys.
    if (!a.bindings.empty()) w.recommit(a);
    // Taken from the account itself and not from the answer, which may have been edited.
    const proto::UserAddress expected = w.alice->own_user_fingerprint();

    auto checked =
        check_lookup_answer_keys(expected, a, in.min_version, w.prover_key(), in.position);
    EXPECT_EQ(checked.has_value(), c.passes);
    if (!checked) {
      EXPECT_EQ(checked.error().kind, Kind::Verification);
    }
    if (checked) {
      EXPECT_EQ(checked->epoch, a.epoch.epoch);
      EXPECT_EQ(checked->user_digest, w.alice->own_user_fp_digest());
    }

    // The locked form raises the position on success only, never lowers it.
    auto verifier = kt_verifier_new(w.prover_key(), in.position);
    // Runs the same answer through a verifier that starts at the row's position; both forms have
    // to agree on the outcome.
    auto locked = kt_verifier_check_lookup(*verifier, expected, a, in.min_version);
    EXPECT_EQ(locked.has_value(), c.passes);
    // After success the position is the larger of the old one and the answer's epoch, with a
    // missing one counted as 0. After a failure it is what it was: a start at the epoch plus one
    // stays there, and no value stays no value.
    const auto want =
        c.passes ? std::optional(std::max(in.position.value_or(0), a.epoch.epoch)) : in.position;
    EXPECT_EQ(kt_verifier_position(*verifier), want);
  }
}

TEST(LookupChecksE2e, PlainCheckIgnoresTheTreeButNotTheKeys) {
  KtWorld w;
  proto::LookupAnswer a = w.answer_of(*w.alice);
  // Puts a tombstone in the tree under an address whose answer still lists live keys. The plain
  // check takes no directory key, so it cannot notice.
  w.commit(a, proto::KtTombstone{});
  EXPECT_TRUE(check_lookup_answer(w.alice->own_user_fingerprint(), a, std::nullopt));
  a.device_list = list_of_version(*w.alice, 7, w.now);
  // No new commit was needed after the edit, as the proof is not looked at. The version rule still
  // applies and refuses 7 against a minimum of 7.
  EXPECT_FALSE(check_lookup_answer(w.alice->own_user_fingerprint(), a, 7));
  EXPECT_FALSE(check_lookup_answer(w.bob->own_user_fingerprint(), a, std::nullopt));
}

TEST(TombstoneChecksE2e, DeletionStatementsAgainstTheTree) {
  KtWorld w;
  const proto::UserAddress alice = w.alice->own_user_fingerprint();
  const auto alice_key = w.alice->identity_key().public_key();
  // Signed with the account's own identity key, which is why the checks below need that key
  // besides the address.
  const auto statement = *crypto::sign_account_delete(w.alice->keys().identity, alice, 1, w.now);
  const KtKey key = w.prover_key();

  // While the tree still holds the live record: not tombstoned, no failure.
  proto::TombstoneAnswer live{statement, {}, {}};
  // Proof and epoch statement are fetched together, so that they describe the same state of the
  // tree.
  w.d.with_kt([&](testing::KtProver& kt) {
    live.kt_proof = *proto::KtProofBytes::from(*kt.lookup_proof(w.alice->address_text()));
    live.epoch_statement = kt.latest();
  });
  auto not_yet = check_account_tombstone(alice, alice_key, live, KtCheckKey{key, std::nullopt});
  // The check succeeds with the flag false. A caller can thus tell "not deleted in the tree yet"
  // from an answer that does not verify.
  ASSERT_TRUE(not_yet);
  EXPECT_FALSE(not_yet->tombstoned);

  const auto answer = w.d.with_kt([&](testing::KtProver& kt) { return kt.tombstone(statement); });
  auto good = check_account_tombstone(alice, alice_key, answer, KtCheckKey{key, std::nullopt});
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->tombstoned);
  EXPECT_EQ(good->epoch, answer.epoch_statement.epoch);
  EXPECT_EQ(good->statement, statement);

  // Without key transparency: the statement alone, epoch 0.
  auto plain = check_account_tombstone(alice, alice_key, answer, std::nullopt);
  ASSERT_TRUE(plain);
  // Epoch 0 here means that no epoch was checked. The flag stays false although the statement is
  // valid, because it reports only what the tree has shown.
  EXPECT_EQ(plain->epoch, 0u);
  EXPECT_FALSE(plain->tombstoned);

  // A statement that is not signed by the key held for the user fails over the tombstone.
  const auto bob_key = w.bob->identity_key().public_key();
  // The tree does hold the tombstone, but the statement's signature is checked against the key
  // given by the caller, so a tombstone alone proves nothing about this user.
  EXPECT_FALSE(check_account_tombstone(alice, bob_key, answer, KtCheckKey{key, std::nullopt}));
  EXPECT_FALSE(
      check_account_tombstone(w.bob->own_user_fingerprint(), alice_key, answer, std::nullopt));
  // A position past the answer's epoch.
  EXPECT_FALSE(check_account_tombstone(alice, alice_key, answer,
                                       KtCheckKey{key, answer.epoch_statement.epoch + 1}));

  // A tombstone whose digest is one byte off.
  proto::LookupAnswer carrier;
  // Serves only as a vehicle: the commit needs an address to write under and leaves the new proof
  // and epoch in this object.
  carrier.address = statement.address;
  auto digest = *crypto::account_delete_hash(statement);
  // Flips one bit in the last of the 32 bytes, so a comparison that stopped short of the end would
  // let it through.
  digest[31] ^= 1;
  w.commit(carrier, proto::KtTombstone{digest});
  const proto::TombstoneAnswer off{statement, carrier.kt_proof, carrier.epoch};
  auto bad = check_account_tombstone(alice, alice_key, off, KtCheckKey{key, std::nullopt});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::Verification);

  // The locked form raises the position only on success.
  auto verifier = kt_verifier_new(key, std::nullopt);
  // The bad answer goes first, on a verifier without a position, so a wrongly raised position
  // would show up as a value.
  EXPECT_FALSE(kt_verifier_check_tombstone(*verifier, alice, alice_key, off));
  EXPECT_EQ(kt_verifier_position(*verifier), std::nullopt);
  EXPECT_TRUE(kt_verifier_check_tombstone(*verifier, alice, alice_key, answer));
  EXPECT_EQ(kt_verifier_position(*verifier), answer.epoch_statement.epoch);
}

// A removal published by the operator comes without a statement signed by the user, so the
// directory's key and its tree are what the client can check it against.
TEST(TombstoneChecksE2e, OperatorRemovalsAndTheCheckedFetch) {
  KtWorld w;
  const proto::UserAddress bob = w.bob->own_user_fingerprint();
  w.d.publish_removal(w.bob->address_text());
  const KtKey key = w.prover_key();

  // The fetch is only made under a verifier.
  auto unchecked = run(fetch_checked_removal(w.client, bob));
  // This client carries no verifier. The call has to fail instead of returning a removal that
  // nobody checked.
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error().kind, Kind::Verification);

  auto verifier = kt_verifier_new(key, std::nullopt);
  // The verifier is attached to the returned client, and w.client goes on without one. The
  // position read below through the same handle shows that the client works on this verifier and
  // not on a copy.
  const DirectoryClient client = directory_client_set_verifier(w.client, verifier);
  auto removal = run(fetch_checked_removal(client, bob));
  ASSERT_TRUE(removal);
  // There are two levels: the outer result says whether the fetch and the check worked, the inner
  // one whether there is a removal. For alice the outer one succeeds and the inner one is empty.
  ASSERT_TRUE(removal->has_value());
  EXPECT_TRUE((*removal)->tombstoned);
  EXPECT_EQ(kt_verifier_position(*verifier), (*removal)->epoch);
  auto none = run(fetch_checked_removal(client, w.alice->own_user_fingerprint()));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // Under another directory key, or for another address, the removal does not check.
  const auto answer = *run(fetch_operator_removal(w.client, bob));
  // A second prover with other keys plays a different directory.
  testing::KtProver other(2);
  EXPECT_FALSE(
      check_operator_removal(bob, *answer, KtKey{other.kt_key(), other.vrf_key()}, std::nullopt));
  EXPECT_FALSE(check_operator_removal(w.alice->own_user_fingerprint(), *answer, key, std::nullopt));
}

TEST(TombstoneChecksE2e, DeletionReceipts) {
  KtWorld w;
  const proto::UserAddress alice = w.alice->own_user_fingerprint();
  const auto statement = *crypto::sign_account_delete(w.alice->keys().identity, alice, 1, w.now);
  // Same user and same signing key, but another statement. A receipt has to be tied to the exact
  // statement sent, not just to the account.
  const auto other = *crypto::sign_account_delete(w.alice->keys().identity, alice, 2, w.now);
  const KtKey key = w.prover_key();
  testing::KtProver foreign(2);

  const auto good = w.d.with_kt([&](testing::KtProver& kt) { return kt.receipt(statement); });
  EXPECT_TRUE(check_removal_receipt(key, statement, good));
  const auto of_other = w.d.with_kt([&](testing::KtProver& kt) { return kt.receipt(other); });
  EXPECT_FALSE(check_removal_receipt(key, statement, of_other));
  // Right statement, wrong directory: the receipt only counts under the key the caller holds.
  EXPECT_FALSE(check_removal_receipt(key, statement, foreign.receipt(statement)));

  // End to end: sent without a verifier, the deletion is not confirmed.
  auto unconfirmed = run(confirm_account_deletion(w.client, statement, w.alice->signer()));
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().kind, Kind::Verification);
}

TEST(KtChangesE2e, RangesOrderAndBuckets) {
  KtWorld w;
  const KtKey key = w.prover_key();
  const std::string alice = w.alice->address_text();
  // Epochs up to 12 (registrations published 2 and 3).
  std::vector<proto::KtEpoch> statements;
  // Publishes until epoch 12 and then collects the twelve signed statements, so that the statement
  // of epoch e sits at index e - 1.
  w.d.with_kt([&](testing::KtProver& kt) {
    while (kt.epoch() < 12) kt.publish();
    for (std::uint64_t e = 1; e <= 12; ++e) statements.push_back(kt.statement(e));
  });
  // Builds an answer without changes from a genuine statement and a cursor chosen freely, so the
  // range rules can be tested on their own.
  auto answer_at = [&](std::uint64_t epoch, std::uint64_t cursor) {
    return proto::KtChangesAnswer{statements.at(epoch - 1), cursor, {}};
  };
  const KtChangesRequest since10{proto::BucketSet{}, 10};
  // The request already covers epoch 10, so a cursor of 9 from a directory at epoch 12 would lead
  // the caller backwards.
  EXPECT_FALSE(check_kt_changes(since10, answer_at(12, 9), key, std::nullopt, {}));
  auto behind = check_kt_changes(since10, answer_at(8, 8), key, std::nullopt, {});
  // A directory at epoch 8 has not reached the 10 asked about. That is accepted without hits, and
  // the caller gets 8 back for both numbers, so it must be ready for a cursor lower than its own.
  ASSERT_TRUE(behind);
  EXPECT_EQ(behind->epoch, 8u);
  EXPECT_EQ(behind->cursor, 8u);
  EXPECT_TRUE(behind->hits.empty());
  EXPECT_FALSE(
      check_kt_changes(since10, answer_at(8, 9), key, std::nullopt, {}));  // cursor past the epoch
  EXPECT_FALSE(check_kt_changes(since10, answer_at(11, 11), key, std::uint64_t{12},
                                {}));  // below the position

  // Equal tags fail even when neither is watched.
  auto twice = answer_at(12, 12);
  (void)twice.changes.push(proto::KtChange{proto::Digest32{7}, {}});
  (void)twice.changes.push(proto::KtChange{proto::Digest32{7}, {}});
  // Since, epoch and cursor are all 12 here, so the range rules are met and the repeated tag is
  // what gets refused.
  EXPECT_FALSE(check_kt_changes(KtChangesRequest{{}, 12}, twice, key, std::nullopt, {}));

  // The double's changes since epoch 1 hold both accounts.
  const auto changes = w.d.with_kt([](testing::KtProver& kt) { return kt.changes(1); });
  ASSERT_EQ(changes.changes.size(), 2u);
  KtChangesRequest asked{{}, 1};
  // An address that is watched but whose bucket was not asked for has to be an error. Otherwise a
  // change to it would be missed without anyone noticing.
  EXPECT_FALSE(
      check_kt_changes(asked, changes, key, std::nullopt, {alice}));  // alice's bucket not asked
  // The bucket comes from the bytes of the address text, the same text that is used as the label
  // to watch.
  proto::bucket_set_insert(asked.buckets, crypto::kt_bucket(proto::as_bytes(alice)));
  auto hits = check_kt_changes(asked, changes, key, std::nullopt, {alice});
  ASSERT_TRUE(hits);
  // The answer holds bob's change as well, but only watched labels become hits.
  ASSERT_EQ(hits->hits.size(), 1u);
  EXPECT_EQ(hits->hits[0].label, alice);
  // The value of the hit is alice's keys and not a tombstone, so a change entry covers
  // registrations too.
  EXPECT_TRUE(std::holds_alternative<proto::KtKeysValue>(hits->hits[0].value));

  // Through the call, with its own query.
  auto future = run(kt_changes_future(w.client, asked, key, std::nullopt, {alice}));
  ASSERT_TRUE(future);
  EXPECT_EQ(future->hits.size(), 1u);
  EXPECT_EQ(future->epoch, 12u);
}

// A random source that reports failure on each call, to show which paths need random bytes and
// what happens when there are none.
class FailingSource final : public crypto::RandomSource {
 public:
  bool fill(std::span<std::uint8_t>) noexcept override { return false; }
};

TEST(KtChangesBuckets, DecoysAroundTheWatchedBuckets) {
  // Even with nothing watched, 16 buckets are asked for, so the query does not show that the list
  // is empty.
  EXPECT_EQ(proto::bucket_set_count(*kt_changes_buckets({})), 16u);

  // Addresses in 250 distinct buckets: all 256 are asked.
  const auto key = crypto::identity_key_from_seeds(std::array<std::uint8_t, 64>{9}).public_key();
  // The buckets have to be distinct, as two addresses sharing one would lower the count.
  std::vector<proto::UserAddress> watched = testing::addresses_in_distinct_buckets(key, 250);
  const auto all = kt_changes_buckets(watched);
  ASSERT_TRUE(all);
  // 250 watched and 16 decoys would make 266, but there are only 256 buckets, so the count stops
  // there.
  EXPECT_EQ(proto::bucket_set_count(*all), 256u);

  // All 256 buckets watched: no random byte is drawn, so a failing source does not matter.
  {
    FailingSource failing;
    // The replacement ends with this block, so the selection of decoys further down has working
    // randomness again.
    crypto::ScopedRandomSource scoped(failing);
    const auto full = kt_changes_buckets(testing::addresses_in_distinct_buckets(key, 256));
    ASSERT_TRUE(full);
    EXPECT_EQ(proto::bucket_set_count(*full), 256u);
  }

  // A few watched addresses are always among the buckets asked.
  watched.resize(3);
  const auto some = *kt_changes_buckets(watched);
  // Three watched buckets plus 16 decoys. The decoys come on top of the watched ones, so they have
  // to fall outside them.
  EXPECT_EQ(proto::bucket_set_count(some), 19u);
  for (const auto& a : watched) {
    EXPECT_TRUE(proto::bucket_set_contains(
        some, crypto::kt_bucket(proto::as_bytes(proto::fmt_user_address(a)))));
  }

  FailingSource failing;
  crypto::ScopedRandomSource scoped(failing);
  // Without randomness the call fails. Returning the three watched buckets alone would tell the
  // directory exactly what is being watched.
  EXPECT_EQ(kt_changes_buckets(watched), std::unexpected(ErrorKind::CryptoFailed));
}

TEST(KtCallsE2e, KeyAndLatestEpoch) {
  KtWorld w;
  auto key = run(fetch_kt_key(w.client));
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, w.prover_key());
  // Read straight after the fetch, so the last request is the one for the key. It must not carry
  // credentials that tell the directory who asks.
  EXPECT_FALSE(w.d.server().requests().back().header("Authorization"));

  // A trailing byte after the 2,017 bytes, and a key that does not parse, are BadAnswer.
  auto body =
      *proto::encode_versioned(w.d.with_kt([](testing::KtProver& kt) { return kt.key_answer(); }));
  // Makes sure that the unchanged answer has exactly the expected size, so the byte added next is
  // the only thing wrong with it.
  ASSERT_EQ(body.size(), 2017u);
  body.push_back(0);
  w.d.set_fault("/v1/kt/key", testing::TestReply::with_body(200, body));
  auto trailing = run(fetch_kt_key(w.client));
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().kind, Kind::BadAnswer);
  proto::KtKeyAnswer small_order =
      w.d.with_kt([](testing::KtProver& kt) { return kt.key_answer(); });
  // Only the content of this field changes and the encoding keeps its form, so the refusal has to
  // come from reading the key.
  small_order.vrf_key = {};
  w.d.set_fault("/v1/kt/key",
                testing::TestReply::with_body(200, *proto::encode_versioned(small_order)));
  auto unparsable = run(fetch_kt_key(w.client));
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().kind, Kind::BadAnswer);

  // The latest statement is checked against the verifier's key and position.
  const auto epoch = w.d.with_kt([](testing::KtProver& kt) { return kt.epoch(); });
  // Starts at the directory's present epoch, so the fetch below also shows that an equal epoch is
  // accepted.
  auto verifier = kt_verifier_new(*key, epoch);
  auto latest = run(fetch_kt_latest(directory_client_set_verifier(w.client, verifier)));
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->epoch, epoch);
  // Moves the verifier one epoch ahead of the directory. The statement accepted a moment ago now
  // lies behind the position and must be refused.
  ASSERT_TRUE(kt_verifier_advance(*verifier, epoch + 1));
  EXPECT_FALSE(run(fetch_kt_latest(directory_client_set_verifier(w.client, verifier))));
  testing::KtProver other(2);
  // Has no position, so the age of the statement cannot be the reason; it fails because it was
  // signed under another directory's key.
  auto foreign = kt_verifier_new(KtKey{other.kt_key(), other.vrf_key()}, std::nullopt);
  EXPECT_FALSE(run(fetch_kt_latest(directory_client_set_verifier(w.client, foreign))));
}

}  // namespace
}  // namespace vantrel::net
