/*
 * Exercises the book of contacts' identity keys, device lists and prekey bundles, first with
 * offers built by hand and then with lookups from a directory double. kt_check_contact_key takes a
 * newer list, holds a differing key as a pending change or refuses the offer;
 * kt_verify_contact_record then compares an observation of the log with the stored list and
 * confirms it or rolls it back. That order matters, because an observation can only confirm a list
 * that is already stored. A pending key waits for accept_key_change or reject_key_change, and
 * sendable_devices shows who may be sent to along the way.
 */
#include "vantrel/mail/delivery/contact_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/net/key_transparency.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/key_accounts.hpp"

namespace vantrel::mail {
namespace {

using testing::KeyAccount;
using Kind = KeyCheckOutcome::Kind;

// Bob with devices A (0), B (1), C (2); his entry in the book holds list 1 of A, confirmed,
// with A's bundle.
class ContactKeysTest : public ::testing::Test {
 protected:
  // The accounts are made once and shared by the suite, so tests read them through const access
  // and call rekey only on a copy.
  static void SetUpTestSuite() {
    bob_ = new KeyAccount(KeyAccount::make("bob", 3));
    other_ = new KeyAccount(KeyAccount::make("carol", 1));
  }
  static void TearDownTestSuite() {
    delete bob_;
    delete other_;
  }

  void SetUp() override {
    // Cleared first because emplace keeps an entry that already exists under the handle; the
    // table-driven tests call SetUp again before each case and need the original entry back.
    book_.clear();
    book_.emplace(bob().handle, bob().key_entry(bob().list(1, {0}), {0}));
  }

  static const KeyAccount& bob() { return *bob_; }
  proto::ContactKeyEntry& entry() { return book_.at(bob().handle); }
  proto::WipedBytes encoded() { return encode_contact_key_record(bob().handle, entry()).value(); }

  // Offers the list under Bob's own address and current root key, so the outcome depends on the
  // list and the bundles alone.
  ContactKeyResult<KeyCheckOutcome> check(const proto::DeviceList& list,
                                          proto::PreKeyBundleList bundles = {}) {
    return kt_check_contact_key(book_, bob().address, bob().root->public_key().view(), list,
                                std::move(bundles));
  }

  static KeyAccount* bob_;
  static KeyAccount* other_;
  ContactKeyBook book_;
};
KeyAccount* ContactKeysTest::bob_ = nullptr;
KeyAccount* ContactKeysTest::other_ = nullptr;

std::vector<proto::DeviceId> sorted(std::vector<proto::DeviceId> ids) {
  std::ranges::sort(ids);
  return ids;
}

TEST_F(ContactKeysTest, ANewerListRecordsItsDifferencesInIdOrder) {
  // List 2 holds C then B and drops A.
  auto r = check(bob().list(2, {2, 1}), bob().bundles({1, 2}));
  ASSERT_TRUE(r);
  // The outcome names new devices in the list's order, C then B, while the recorded history below
  // puts the additions in id order, followed by the removal. The expected ids are sorted here
  // because a device's index says nothing about how its id compares.
  EXPECT_EQ(*r, KeyCheckOutcome::updated({bob().id(2), bob().id(1)}));
  const auto added = sorted({bob().id(1), bob().id(2)});
  const std::vector<proto::KeyChange> want = {
      {proto::KeyChange::DeviceAdded{added[0], 2}},
      {proto::KeyChange::DeviceAdded{added[1], 2}},
      {proto::KeyChange::DeviceRemoved{bob().id(0), 2}},
  };
  EXPECT_EQ(entry().key_changes, want);
  EXPECT_FALSE(entry().prekeys.contains(bob().id(0)));
  EXPECT_TRUE(entry().prekeys.contains(bob().id(1)) && entry().prekeys.contains(bob().id(2)));
  // A was the only confirmed device and leaves the set with the list that drops it. B and C are
  // listed and have bundles, but being listed does not confirm them.
  EXPECT_TRUE(entry().confirmed_devices.empty());
  EXPECT_EQ(entry().device_list.version, 2u);
  // Nothing confirmed: nothing to send to until the log confirms the list.
  EXPECT_TRUE(sendable_devices(entry()).empty());
}

TEST_F(ContactKeysTest, ListsAndBundlesThatChangeNothingOrAreRefused) {
  struct Case {
    const char* name;
    proto::DeviceList list;
    proto::PreKeyBundleList bundles;
    KeyCheckOutcome want;
    // False also means that the whole entry must stay equal to its earlier copy, not just A's
    // bundle.
    bool bundle_a_replaced;
  };
  const auto list1 = bob().list(1, {0});
  // Carries a later time than A's stored bundle, which is what lets it replace that one.
  const auto newer_a = bob().bundles({0}, testing::kKeyT0 + 10);
  const std::vector<Case> cases = {
      {"the equal list", list1, {}, KeyCheckOutcome::unchanged(), false},
      {"only a newer bundle", list1, newer_a, KeyCheckOutcome::updated({}), true},
      // Version 1 again with other content (A and B): ignored, its bundles still taken.
      {"an equal version, other content", bob().list(1, {0, 1}), newer_a,
       KeyCheckOutcome::updated({}), true},
      {"a lower version", bob().list(0, {1}), newer_a, KeyCheckOutcome::updated({}), true},
      {"a bundle of an unlisted device", list1, bob().bundles({1}), KeyCheckOutcome::unchanged(),
       false},
      // Same time as the stored bundle, other signature bytes (signing is randomised).
      {"an equally old other bundle", list1, bob().bundles({0}), KeyCheckOutcome::unchanged(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset the bundle taken by the second case would already be stored in the third,
    // which offers the same one and expects an update.
    SetUp();
    // A copy, since entry() returns a reference into the book that the check is about to change.
    const auto before = entry();
    auto r = check(c.list, c.bundles);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(entry().device_list, before.device_list);
    EXPECT_EQ(entry().key_changes, before.key_changes);
    EXPECT_EQ(entry().prekeys.at(bob().id(0)) != before.prekeys.at(bob().id(0)),
              c.bundle_a_replaced);
    if (!c.bundle_a_replaced) {
      EXPECT_EQ(entry(), before);
    }
  }
}

TEST_F(ContactKeysTest, RefusedOffersLeaveTheEntryAsItWas) {
  KeyAccount rekeyed = bob();
  rekeyed.rekey();
  const auto not_under_key = other_->list(2, {0});  // signed by carol's root
  // Leaves out the key's last byte, which gives the length named in the first case.
  std::vector<std::uint8_t> short_key(bob().root->public_key().view().begin(),
                                      bob().root->public_key().view().end() - 1);
  struct Case {
    const char* name;
    proto::UserAddress address;
    std::vector<std::uint8_t> key;
    proto::DeviceList list;
    ContactKeyError want;
  };
  const auto key_of = [](const KeyAccount& a) {
    const auto v = a.root->public_key().view();
    return std::vector<std::uint8_t>(v.begin(), v.end());
  };
  // The third case shows the order of the checks: address and key belong together and differ from
  // the stored ones, yet the list signed by Carol's root gets the offer refused instead of held as
  // a pending change. Carol's own offer in the last case is consistent in itself and fails only
  // because the book has no entry for her.
  const std::vector<Case> cases = {
      {"1,983 bytes", bob().address, short_key, bob().list(2, {0}),
       ContactKeyError::BadIdentityKey},
      {"another key's fingerprint", bob().address, key_of(rekeyed), rekeyed.list(2, {0}),
       ContactKeyError::BadIdentityKey},
      {"a list not under the offered key", rekeyed.address, key_of(rekeyed), not_under_key,
       ContactKeyError::BadDeviceList},
      {"a list of the stored key badly signed", bob().address, key_of(bob()), not_under_key,
       ContactKeyError::BadDeviceList},
      {"an unknown contact", other_->address, key_of(*other_), other_->list(1, {0}),
       ContactKeyError::UnknownContact},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Comparing the encoded bytes catches a change in any part of the entry that is stored,
    // without naming the fields one by one.
    const auto before = encoded();
    auto r = kt_check_contact_key(book_, c.address, c.key, c.list, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(encoded(), before);
  }
}

TEST_F(ContactKeysTest, ADifferingKeyIsHeldUntilTheUserDecides) {
  KeyAccount rekeyed = bob();
  rekeyed.rekey();
  const auto before = entry();
  const std::string old_text = bob().text;
  // The offered lists have version 5, the number that the identity change in the history must
  // carry after acceptance.
  const auto offer = [&](const KeyAccount& a, std::vector<std::size_t> which) {
    return kt_check_contact_key(book_, a.address, a.root->public_key().view(), a.list(5, which),
                                a.bundles(which));
  };
  ASSERT_EQ(offer(rekeyed, {0}), KeyCheckOutcome::key_change_pending());
  EXPECT_TRUE(has_pending_key_change(entry()));
  EXPECT_EQ(pending_address(entry()), rekeyed.text);
  // A is still listed and confirmed under the old key; the pending change alone stops sending to
  // it.
  EXPECT_TRUE(sendable_devices(entry()).empty());
  // With the pending change taken out of a copy, equality with the earlier entry proves that the
  // offer wrote nothing else.
  auto held = entry();
  held.pending_change.reset();
  EXPECT_EQ(held, before);  // nothing else changed

  // A second differing key replaces the first.
  KeyAccount again = bob();
  again.rekey();
  ASSERT_EQ(offer(again, {1, 2}), KeyCheckOutcome::key_change_pending());
  EXPECT_EQ(pending_address(entry()), again.text);

  // The keep set holds the pending list's devices as well as the stored ones.
  const std::vector<proto::DeviceId> own = {proto::DeviceId{9}};
  // Device 0 comes from the stored list, devices 1 and 2 from the pending one and id 9 from the
  // caller's own devices. Re-keying leaves device ids as they are, so Bob's ids also name the
  // devices of the re-keyed copies.
  const auto keep = device_keep_set(book_, own);
  EXPECT_EQ(keep, (std::set<proto::DeviceId>{bob().id(0), bob().id(1), bob().id(2), own[0]}));

  // Given a value here so that the check after acceptance can see it being cleared: a confirmation
  // of the old key says nothing about the new one.
  entry().kt_confirmed_at = 77;
  // Of the pending bundles only those that verify are taken: B's is one of another account.
  entry().pending_change->prekey_bundles =
      *proto::PreKeyBundleList::from({again.bundle(2), bob().bundle(1)});
  auto accepted = accept_key_change(book_, again.address);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->replaced_address, old_text);
  EXPECT_EQ(entry_address(entry()), again.text);
  EXPECT_EQ(entry().identity_key, again.root->public_key());
  EXPECT_EQ(entry().user_digest, again.digest);
  EXPECT_FALSE(entry().kt_confirmed_at);
  // Accepting the key confirms the devices of the list that came with it, with no observation of
  // the log needed.
  EXPECT_EQ(entry().confirmed_devices, (std::set<proto::DeviceId>{bob().id(1), bob().id(2)}));
  // Only C's bundle verifies under the new key. B is sendable all the same, as the count of two
  // below shows, so a missing bundle does not keep a confirmed device out of sendable_devices.
  EXPECT_EQ(entry().prekeys.size(), 1u);
  EXPECT_TRUE(entry().prekeys.contains(bob().id(2)));
  EXPECT_EQ(key_changes(entry()).back(), (proto::KeyChange{proto::KeyChange::IdentityChanged{5}}));
  EXPECT_EQ(accepted->entry, entry());
  ASSERT_EQ(sendable_devices(entry()).size(), 2u);

  // Acceptance used up the pending change, so a second decision of either kind has nothing to act
  // on and must leave the stored bytes alone.
  EXPECT_EQ(reject_key_change(book_, again.address).error(), ContactKeyError::NoPendingChange);
  const auto bytes = encoded();
  EXPECT_EQ(accept_key_change(book_, again.address).error(), ContactKeyError::NoPendingChange);
  EXPECT_EQ(encoded(), bytes);
  EXPECT_EQ(reject_key_change(book_, other_->address).error(), ContactKeyError::UnknownContact);

  // The book now holds the key of the second re-keying, so the first one's key counts as differing
  // and can be held again, this time to be rejected.
  ASSERT_EQ(offer(rekeyed, {0}), KeyCheckOutcome::key_change_pending());
  ASSERT_TRUE(reject_key_change(book_, rekeyed.address));
  EXPECT_FALSE(has_pending_key_change(entry()));
}

TEST_F(ContactKeysTest, TheLogConfirmsOrRollsBackTheList) {
  // Builds what the log would report for a list: its digest, its version and the time of the
  // observation, which becomes kt_confirmed_at when the list is confirmed.
  const auto observe = [&](const proto::DeviceList& list, std::uint64_t at) {
    return KtObservation{crypto::signed_record_digest(list), list.version, at};
  };
  const auto list2 = bob().list(2, {0, 1});
  ASSERT_TRUE(check(list2, bob().bundles({1})));
  const auto bytes = encoded();

  // Other versions change nothing.
  EXPECT_EQ(kt_verify_contact_record(book_, bob().address, observe(bob().list(3, {0}), 1)),
            KtVerdict::LogNewer);
  EXPECT_EQ(kt_verify_contact_record(book_, bob().address, observe(bob().list(1, {0}), 1)),
            KtVerdict::StoredNewer);
  EXPECT_EQ(encoded(), bytes);

  ASSERT_EQ(kt_verify_contact_record(book_, bob().address, observe(list2, 500)),
            KtVerdict::Confirmed);
  EXPECT_EQ(entry().confirmed_devices, (std::set<proto::DeviceId>{bob().id(0), bob().id(1)}));
  // The confirmed list is kept beside the current one, which gives a later mismatch something to
  // go back to.
  EXPECT_EQ(entry().confirmed_device_list, list2);
  EXPECT_EQ(entry().kt_confirmed_at, 500u);
  EXPECT_EQ(sendable_devices(entry()).size(), 2u);

  // List 3 adds C; the log's digest for version 3 is another list's: back to list 2.
  ASSERT_TRUE(check(bob().list(3, {0, 1, 2}), bob().bundles({2})));
  // Taken after list 3 was stored, so it includes C's addition. The rollback restores the list and
  // the bundles but leaves this history as it is.
  const auto history = entry().key_changes;
  // Same version as the stored list but only device C in it, so the digests differ; at equal
  // versions that is a mismatch and not a matter of which side is newer.
  const auto mismatch = observe(bob().list(3, {2}), 600);
  EXPECT_EQ(kt_verify_contact_record(book_, bob().address, mismatch).error(),
            ContactKeyError::TransparencyMismatch);
  EXPECT_EQ(entry().device_list, list2);
  EXPECT_FALSE(entry().prekeys.contains(bob().id(2)));
  EXPECT_EQ(entry().prekeys.size(), 2u);
  EXPECT_EQ(entry().key_changes, history);
  // The failed observation at 600 does not replace the time of the last confirmation.
  EXPECT_EQ(entry().kt_confirmed_at, 500u);

  // The full address must match.
  KeyAccount rekeyed = bob();
  rekeyed.rekey();
  EXPECT_EQ(kt_verify_contact_record(book_, rekeyed.address, observe(list2, 1)).error(),
            ContactKeyError::UnknownContact);
}

TEST_F(ContactKeysTest, TheStoredFormIsOneHandleAndTheEntry) {
  ASSERT_TRUE(check(bob().list(2, {0, 1}), bob().bundles({1})));
  // The pending change and the confirmation time are filled in so that the round trip covers the
  // optional parts of the record too.
  entry().pending_change =
      proto::PendingKeyChange{*proto::AddressText::from(bob().text), bob().root->public_key(),
                              bob().list(3, {2}), bob().bundles({2})};
  entry().kt_confirmed_at = 12;
  const auto bytes = encoded();
  // The first byte names the format; the copy below with 2 in its place must be refused.
  ASSERT_EQ(bytes[0], 1);
  auto back = decode_contact_key_record(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, "bob");
  EXPECT_EQ(back->second, entry());

  // The handle has to be the one in the entry's address, so a record cannot be written under
  // another contact's name.
  EXPECT_EQ(encode_contact_key_record("carol", entry()).error(), ContactKeyError::BadRecord);
  proto::WipedBytes extra = bytes;
  extra.push_back(0);
  proto::WipedBytes other_format = bytes;
  other_format[0] = 2;
  proto::WipedBytes cut(bytes.begin(), bytes.end() - 1);
  // One byte too many, an unknown format and one byte too few are all refused, so decoding has to
  // use up the input exactly. Empty input fails the same way.
  for (const auto* b : {&extra, &other_format, &cut}) {
    EXPECT_EQ(decode_contact_key_record(*b).error(), ContactKeyError::BadRecord);
  }
  EXPECT_EQ(decode_contact_key_record({}).error(), ContactKeyError::BadRecord);
}

TEST_F(ContactKeysTest, AVerifiedLookupIsFoldedInAndConfirmed) {
  net::VerifiedLookup lookup;
  lookup.address = bob().address;
  lookup.identity_key = bob().root->public_key();
  lookup.user_digest = bob().digest;
  lookup.answer.device_list = bob().list(2, {0, 1});
  lookup.answer.prekey_bundles = bob().bundles({1});
  // Checked without key transparency: nothing to confirm with.
  EXPECT_FALSE(contact_key_offer(lookup, 900).observation);

  // The epoch is what makes contact_key_offer attach an observation; its digest and version come
  // from the lookup's list and its time from the second argument.
  lookup.epoch = 4;
  auto offer = contact_key_offer(lookup, 900);
  ASSERT_TRUE(offer.observation);
  EXPECT_EQ(*offer.observation,
            (KtObservation{crypto::signed_record_digest(lookup.answer.device_list), 2, 900}));
  // The check stores list 2 before the observation is applied; the other way round the book would
  // still hold version 1 and the log would merely be newer. The list and bundles are moved out
  // here, while the address and the observation are still needed below.
  auto r = kt_check_contact_key(book_, offer.address, offer.identity_key.view(),
                                std::move(offer.device_list), std::move(offer.bundles));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, KeyCheckOutcome::updated({bob().id(1)}));
  EXPECT_EQ(kt_verify_contact_record(book_, offer.address, *offer.observation),
            KtVerdict::Confirmed);
  EXPECT_EQ(sendable_devices(entry()).size(), 2u);
}

TEST_F(ContactKeysTest, LookupsTakeTheHandleAndTheFullAddress) {
  KeyAccount rekeyed = bob();
  rekeyed.rekey();
  // The book is keyed by handle, so an address with the same handle and another key still reaches
  // Bob's entry. find_contact_entry also compares the full address, whereas removal below goes by
  // the handle alone.
  EXPECT_EQ(string_map_find(book_, rekeyed.address), &entry());
  EXPECT_EQ(find_contact_entry(book_, rekeyed.address).error(), ContactKeyError::UnknownContact);
  EXPECT_EQ(find_contact_entry(book_, bob().address).value(), &entry());
  remove_contact_key_entry(book_, rekeyed.address);
  EXPECT_TRUE(book_.empty());
  remove_contact_key_entry(book_, bob().address);  // nothing there: nothing happens
}

// Bob on the directory double, looked up by Alice through a client holding the double's
// key-transparency key: every answer is checked against the prover's tree before it reaches
// the book.
class ContactKeysDirectoryE2e : public ::testing::Test {
 protected:
  ContactKeysDirectoryE2e()
      : bob_(KeyAccount::make("bob", 3)),
        client_(net::directory_client_with(dir_.base_url(), dir_.shared_clock(), no_deployment())
                    .value()),
        now_(dir_.clock().now_unix_secs()) {
    // Copies the prover's two public keys out; the verifier built from them stays shared with the
    // test, which reads its position later.
    auto key = dir_.with_kt([](vantrel::testing::KtProver& kt) {
      return net::KtKey{kt.kt_key(), kt.vrf_key()};
    });
    verifier_ = net::kt_verifier_new(std::move(key), std::nullopt);
    client_ = net::directory_client_set_verifier(client_, verifier_);
  }

  static net::DirectoryClientOptions no_deployment() {
    net::DirectoryClientOptions o;
    o.deployment = nullptr;
    return o;
  }
  template <class A>
  auto run(A awaitable) {
    return rt::block_on(runtime_.handle(), std::move(awaitable));
  }
  net::SigningIdentity signer(std::size_t device) const {
    return net::SigningIdentity{bob_.devices[device].identity, bob_.id(device)};
  }

  // Bob's current root key registered with the list of `devices`, signed by the first of them.
  void register_bob(const std::vector<std::size_t>& devices) {
    proto::RegisterRequest request;
    request.handle = *proto::HandleText::from(bob_.handle);
    request.identity_key = bob_.root->public_key();
    // Version 1 also after a re-key, since the new account starts its own count of lists.
    request.device_list = bob_.list(1, devices);
    // Only the first device's bundle is registered; another device has none in the directory until
    // it uploads one.
    request.prekeys = bob_.bundle(devices.front());
    auto registered = run(net::send_registration(client_, request, signer(devices.front())));
    // A fatal failure ends only this helper, not the test that called it.
    ASSERT_TRUE(registered) << dir_.last_refusal();
  }
  void publish(proto::DeviceList list, std::size_t signing_device) {
    ASSERT_TRUE(run(net::publish_device_list(client_, std::move(list), signer(signing_device))))
        << dir_.last_refusal();
  }

  net::DirectoryResult<net::VerifiedLookup> lookup() {
    return run(net::lookup_user(client_, bob_.address, std::nullopt, std::nullopt));
  }
  // The lookup folded in, then confirmed by its observation.
  std::pair<KeyCheckOutcome, ContactKeyResult<KtVerdict>> fold_in(const net::VerifiedLookup& l) {
    auto offer = contact_key_offer(l, now_);
    // EXPECT is used because the ASSERT macros return without a value, which a function with a
    // result cannot do.
    EXPECT_TRUE(offer.observation);
    auto checked = kt_check_contact_key(book_, offer.address, offer.identity_key.view(),
                                        std::move(offer.device_list), std::move(offer.bundles));
    EXPECT_TRUE(checked) << contact_key_error_name(checked.error());
    return {checked.value_or(KeyCheckOutcome{}),
            kt_verify_contact_record(book_, offer.address, *offer.observation)};
  }
  std::size_t sendable() const { return sendable_devices(book_.at(bob_.handle)).size(); }

  // Declared first because the client and the time are initialised from it, and members are built
  // in the order of their declaration.
  vantrel::testing::DirectoryDouble dir_;
  KeyAccount bob_;
  net::DirectoryClient client_;
  std::shared_ptr<net::KtVerifier> verifier_;
  std::uint64_t now_;
  ContactKeyBook book_;
  // Declared last, so it is destroyed first, while the client and the directory still exist.
  rt::Runtime runtime_{rt::workers(1)};
};

TEST_F(ContactKeysDirectoryE2e, ListsAndKeyChangesReachTheBookOnlyThroughVerifiedLookups) {
  register_bob({0});
  // Alice knows Bob's key and address (from his card), no devices yet.
  proto::ContactKeyEntry known;
  known.address = *proto::AddressText::from(bob_.text);
  known.identity_key = bob_.root->public_key();
  known.user_digest = bob_.digest;
  // The entry goes in without a device list, so the registered version 1 counts as newer and the
  // first lookup adds device 0.
  book_.emplace(bob_.handle, std::move(known));

  auto first = lookup();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->epoch);
  const auto [added, verdict] = fold_in(*first);
  EXPECT_EQ(added, KeyCheckOutcome::updated({bob_.id(0)}));
  EXPECT_EQ(verdict, KtVerdict::Confirmed);
  EXPECT_EQ(sendable(), 1u);

  // A second device, listed and with its bundle uploaded.
  publish(bob_.list(2, {0, 1}), 0);
  ASSERT_TRUE(run(net::upload_prekeys(client_, bob_.bundle(1), signer(1))));
  auto second = lookup();
  ASSERT_TRUE(second);
  EXPECT_GT(*second->epoch, *first->epoch);
  const auto [grown, grown_verdict] = fold_in(*second);
  EXPECT_EQ(grown, KeyCheckOutcome::updated({bob_.id(1)}));
  EXPECT_EQ(grown_verdict, KtVerdict::Confirmed);
  EXPECT_EQ(sendable(), 2u);

  // Bob re-keys: same handle, new address; the new account lists device 2 beside device 0.
  const std::string old_text = bob_.text;
  // Changes the fixture's account in place: registrations and lookups from here on use the new
  // address, which is why the old one was saved first.
  bob_.rekey();
  register_bob({2, 0});
  auto rekeyed = lookup();
  ASSERT_TRUE(rekeyed);
  // Not done through fold_in, because the observation has to wait until the new key is accepted.
  // The list and bundles are therefore passed on without being moved, and the offer is kept.
  auto offer = contact_key_offer(*rekeyed, now_);
  auto held = kt_check_contact_key(book_, offer.address, offer.identity_key.view(),
                                   offer.device_list, offer.bundles);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, KeyCheckOutcome::key_change_pending());
  EXPECT_EQ(sendable(), 0u);  // nothing goes out while the user decides
  EXPECT_EQ(book_.at(bob_.handle).address.view(), old_text);

  auto accepted = accept_key_change(book_, bob_.address);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->replaced_address, old_text);
  EXPECT_EQ(accepted->entry.address.view(), bob_.text);
  // Acceptance made the offered list the stored one, so the observation from the same lookup now
  // matches it.
  EXPECT_EQ(kt_verify_contact_record(book_, bob_.address, *offer.observation),
            KtVerdict::Confirmed);
  EXPECT_EQ(sendable(), 2u);
  EXPECT_EQ(book_.at(bob_.handle).confirmed_devices,
            (std::set<proto::DeviceId>{bob_.id(0), bob_.id(2)}));
  // The old key's bundles are gone; the new account's one uploaded bundle is taken.
  const auto& prekeys = book_.at(bob_.handle).prekeys;
  ASSERT_EQ(prekeys.size(), 1u);
  EXPECT_TRUE(prekeys.contains(bob_.id(2)));

  // A directory committing a value that is not Bob's: the lookup fails, the book stays.
  const auto before = encode_contact_key_record(bob_.handle, book_.at(bob_.handle)).value();
  const auto position = net::kt_verifier_position(*verifier_);
  // Set before the publish so that the commitment made for the new list is the wrong one. The
  // publish itself still succeeds; the fault shows only when the client verifies the lookup.
  dir_.with_kt([](vantrel::testing::KtProver& kt) { kt.faults().wrong_value = true; });
  publish(bob_.list(2, {2, 0, 1}), 2);
  auto refused = lookup();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, net::DirectoryError::Kind::Verification);
  // A refused answer must not move the verifier forward, or later answers would be judged against
  // a state that was never accepted.
  EXPECT_EQ(net::kt_verifier_position(*verifier_), position);
  EXPECT_EQ(encode_contact_key_record(bob_.handle, book_.at(bob_.handle)).value(), before);
}

}  // namespace
}  // namespace vantrel::mail
