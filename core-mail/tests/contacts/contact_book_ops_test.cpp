// The contact book's operations on the contacts state, the synced parts, and a book changed by
// them that saves and loads again.

#include <gtest/gtest.h>

#include "support/contact_people.hpp"
#include "support/mail_fixture.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/mail/contacts/admission.hpp"
#include "vantrel/mail/contacts/contact_book_ops.hpp"
#include "vantrel/mail/delivery/contact_cards.hpp"

namespace vantrel::mail {
namespace {

using testing::Person;

// Both people are built once and shared, so digests and addresses compare equal between tests and
// states.
const Person& ops_alice() {
  static const Person p = Person::make("alice");
  return p;
}
const Person& ops_bob() {
  static const Person p = Person::make("bob");
  return p;
}

// A request that was not invited and has no introducer; only its sender and the time that orders
// the pending list vary.
proto::BookRequest request_of(const Person& p, std::uint64_t at) {
  return proto::BookRequest{p.card, "hi", at, false, std::nullopt};
}

TEST(ContactBookOps, BlockDropsThePendingRequestAndListsStayInOrder) {
  ContactsState s;
  s.book.pending.emplace(ops_alice().text, request_of(ops_alice(), 30));
  s.book.pending.emplace(ops_bob().text, request_of(ops_bob(), 10));
  const auto listed = list_pending(s);
  ASSERT_EQ(listed.size(), 2u);
  // Bob's request came at 10 and Alice's at 30, so the list runs from the oldest, although Alice's
  // was stored first.
  EXPECT_EQ(listed[0].first, ops_bob().text);
  // One call does two things: it records the block and removes the request that was waiting from
  // that address.
  block_contact(s, ops_alice().address);
  EXPECT_FALSE(s.book.pending.contains(ops_alice().text));
  EXPECT_TRUE(contact_is_blocked(s, ops_alice().text));
  unblock_contact(s, ops_alice().address);
  EXPECT_FALSE(contact_is_blocked(s, ops_alice().text));

  // The first deletion sets the time. The second returns false and leaves it at 100, so marking
  // again does not move the time forward.
  EXPECT_TRUE(mark_contact_deleted(s, ops_bob().address, 100));
  EXPECT_FALSE(mark_contact_deleted(s, ops_bob().address, 200));
  EXPECT_EQ(contact_deleted_at(s, ops_bob().text), 100u);
}

// One state runs through the whole test, so each step depends on the contacts and requests that
// the steps before it left.
TEST(ContactBookOps, AcceptingAndAddingMakeUnverifiedContacts) {
  ContactsState s;
  EXPECT_EQ(accept_pending_request(s, ops_alice().address).error(), ContactError::NotFound);
  s.book.pending.emplace(ops_alice().text, request_of(ops_alice(), 1));
  // Accepting moves the entry: the request leaves the pending list and a contact appears under the
  // same address.
  auto accepted = accept_pending_request(s, ops_alice().address);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->fp_digest, ops_alice().digest);
  EXPECT_FALSE(s.book.pending.contains(ops_alice().text));
  ASSERT_TRUE(s.contacts.contains(ops_alice().text));

  ASSERT_TRUE(mark_contact_verified(s, ops_alice().address));
  EXPECT_TRUE(s.contacts.at(ops_alice().text).verified);
  ASSERT_TRUE(clear_contact_verified(s, ops_alice().address));
  EXPECT_FALSE(s.contacts.at(ops_alice().text).verified);
  // Bob is not a contact yet, and marking him as verified reports that instead of creating one.
  EXPECT_EQ(mark_contact_verified(s, ops_bob().address).error(), ContactError::NotFound);

  // Adding a contact from a card also clears a request that was pending from the same address.
  s.book.pending.emplace(ops_bob().text, request_of(ops_bob(), 1));
  ASSERT_TRUE(add_contact_from_card(s, ops_bob().card));
  EXPECT_FALSE(s.book.pending.contains(ops_bob().text));
  // Only the name is changed after the card was made, and that is enough for the card to be
  // refused.
  proto::ContactCard forged = ops_bob().card;
  forged.display_name = *proto::BoundedString<proto::kDisplayNameMaxLen>::copy("mallory");
  EXPECT_EQ(add_contact_from_card(s, forged).error(), ContactError::InvalidCard);

  // Removing the contact takes the disabled mark with it, so no mark is left behind for a contact
  // that is gone. A second removal finds nothing and returns false.
  s.book.disabled.insert(ops_bob().text);
  EXPECT_TRUE(remove_contact(s, ops_bob().address));
  EXPECT_FALSE(contact_is_disabled(s, ops_bob().text));
  EXPECT_FALSE(remove_contact(s, ops_bob().address));
}

TEST(ContactBookOps, CardUpdatesTakeOnlyTheContactsOwnNewerCard) {
  constexpr std::uint64_t kNow = 1'700'000'000;
  const Person& p = ops_alice();
  const proto::Bytes binding{1, 2, 3};
  ContactsState s;
  proto::ContactRecord record = p.record();
  // The stored card is 100 seconds old and has one binding; each offered card is measured against
  // it.
  record.card = p.card_with(kNow - 100, {binding});
  s.contacts.emplace(p.text, record);
  struct Case {
    const char* name;
    proto::ContactCard card;
    std::expected<CardUpdate, ContactError> expected;
  };
  // An update may drop bindings but not add one, and may be dated at most 300 seconds ahead. A
  // card with the same time as the stored one is no error and simply changes nothing.
  const Case cases[] = {
      {"one more binding", p.card_with(kNow, {binding, proto::Bytes{9}}),
       std::unexpected(ContactError::InvalidCard)},
      {"301 s ahead", p.card_with(kNow + 301, {binding}),
       std::unexpected(ContactError::InvalidCard)},
      {"not newer", p.card_with(kNow - 100, {}), CardUpdate::NotUpdated},
      {"300 s ahead, a binding dropped", p.card_with(kNow + 300, {}), CardUpdate::Updated},
  };
  // The cases share one state, so the accepted card must come last: once it is stored, the earlier
  // rows would be compared with a different card.
  for (const auto& c : cases) {
    EXPECT_EQ(take_card_update(s, p.text, c.card, kNow), c.expected) << c.name;
  }
  EXPECT_EQ(s.contacts.at(p.text).card.created_at, kNow + 300);
}

TEST(ContactBookOps, PairSecretsAgreeOnBothSides) {
  const std::array<std::uint8_t, 32> input{0x11, 0x22};
  ContactsState at_alice, at_bob;
  at_alice.contacts.emplace(ops_bob().text, ops_bob().record());
  at_bob.contacts.emplace(ops_alice().text, ops_alice().record());
  // Each side passes its own digest and looks up the other as a contact, so the two calls get the
  // digests in opposite roles and must still reach one secret.
  ASSERT_TRUE(pair_secret_for(at_alice, ops_bob().address, ops_alice().digest, input));
  ASSERT_TRUE(pair_secret_for(at_bob, ops_alice().address, ops_bob().digest, input));
  const auto& a = at_alice.contacts.at(ops_bob().text).pair_secret;
  const auto& b = at_bob.contacts.at(ops_alice().text).pair_secret;
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Two arrays that were never filled would also be equal, so the result is compared with a
  // default one as well.
  EXPECT_NE(a->bytes, (std::array<std::uint8_t, 32>{}));
  // Alice is not in her own contacts, so there is no record that could hold a secret.
  EXPECT_EQ(pair_secret_for(at_alice, ops_alice().address, ops_bob().digest, input).error(),
            ContactError::NotFound);
}

TEST(ContactBookOps, InvitesAreCreatedListedAndRevoked) {
  ContactsState s;
  auto first = create_invite(s, 500, ops_alice().address, ops_alice().digest);
  auto second = create_invite(s, 300, ops_alice().address, ops_alice().digest);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->key, s.book.invites[0].key);
  EXPECT_NE(first->key, second->key);
  // The invites were created with expiries 500 and 300 and are listed by expiry, so the second one
  // comes first. At 299 both are still in force.
  const auto listed = list_invites(s, 299);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].expires_at, 300u);
  // At 300 the invite that expires at 300 is no longer listed, yet it remains in the book, as the
  // check after the revocation shows.
  EXPECT_EQ(list_invites(s, 300).size(), 1u);
  EXPECT_EQ(revoke_invite(s, "00").error(), ContactError::NotFound);
  ASSERT_TRUE(revoke_invite(s, listed[1].id));
  ASSERT_EQ(s.book.invites.size(), 1u);
  EXPECT_EQ(s.book.invites[0].expires_at, 300u);
  {
    // The failing source applies within this block only. An invite that gets no random key must
    // not be stored, so the count stays at 1 afterwards.
    crypto::FailingRandomSource failing;
    crypto::ScopedRandomSource scoped(failing);
    EXPECT_EQ(create_invite(s, 900, ops_alice().address, ops_alice().digest).error(),
              ContactError::Crypto);
  }
  EXPECT_EQ(s.book.invites.size(), 1u);
  // A lifetime is held between an hour and 30 days. Asking for 5 seconds gives 100 + 3,600, and
  // asking for 9,999,999 gives 100 + 2,592,000.
  EXPECT_EQ(invite_expiry(100, 5), 3'700u);
  EXPECT_EQ(invite_expiry(100, 9'999'999), 2'592'100u);
  // The sum would pass the largest value, so it stops there instead of wrapping round to a time
  // long past.
  EXPECT_EQ(invite_expiry(UINT64_MAX - 10, 3'600), UINT64_MAX);
}

TEST(ContactBookOps, SettingsOfTheSession) {
  ContactsState s;
  // A custom limit below 20 is raised to 20, while a larger one such as 50 is taken as it is.
  set_daily_limit(s, true, 5);
  EXPECT_EQ(s.daily_limit, 20u);
  set_daily_limit(s, true, 50);
  EXPECT_EQ(s.daily_limit, 50u);
  // A new book starts at 20 bits, and afterwards the current value stored in it is what counts.
  EXPECT_EQ(pow_current(s), 20);
  s.book.pow.current = 24;
  EXPECT_EQ(pow_current(s), 24);
  const std::array<std::uint8_t, 16> key{5};
  set_personal_code(s, key, 0);
  ASSERT_TRUE(s.personal_code);
  EXPECT_EQ(s.personal_code->key.bytes, key);
  // Mode 2 switches the personal code off, so the key set before it is cleared even though a key
  // is passed again.
  set_personal_code(s, key, 2);
  EXPECT_FALSE(s.personal_code);
  // Memory-only fields are no part of what is stored.
  ContactsState other;
  EXPECT_EQ(s.contacts, other.contacts);
  // The difficulty changed above belongs to the book, so the book is copied first. The daily limit
  // of 50 is not copied, and the two states still compare equal.
  other.book = s.book;
  EXPECT_EQ(s, other);
}

TEST(ContactBookOps, SyncedKeys) {
  const proto::Id16 own{1};
  const proto::Id16 other{2};
  ContactsState s;
  const proto::Bytes some{1};
  // Eight bytes, most significant first: the 1 in the seventh place makes 256. The table also
  // passes only the first seven bytes, which are too few and are refused.
  const std::uint8_t time8[8] = {0, 0, 0, 0, 0, 0, 1, 0};
  struct Case {
    std::string key;
    std::optional<proto::ByteView> value;
    bool applied;
  };
  proto::StrangerValue synced;
  synced.time = 7;
  (void)synced.ids.push(proto::Id16{9});
  const auto encoded = *proto::encode_versioned(synced);
  // The refused rows are an invalid address, a short time, the device's own id, a strangers value
  // that does not decode and an unknown part of the book.
  const Case cases[] = {
      {"contacts/blocked/" + ops_alice().text, proto::ByteView(some), true},
      {"contacts/blocked/not an address", proto::ByteView(some), false},
      {"contacts/deleted/" + ops_bob().text, proto::ByteView(time8, 7), false},
      {"contacts/deleted/" + ops_bob().text, proto::ByteView(time8, 8), true},
      {"contacts/disabled/" + ops_bob().text, proto::ByteView(some), true},
      {"contacts/strangers/" + proto::id16_to_hex(own), proto::ByteView(encoded), false},
      {"contacts/strangers/" + proto::id16_to_hex(other), proto::ByteView(some), false},
      {"contacts/strangers/" + proto::id16_to_hex(other), proto::ByteView(encoded), true},
      {"contacts/other/" + ops_bob().text, proto::ByteView(some), false},
  };
  // All rows act on one state, and the checks below read their combined effect, so a refused row
  // must also leave nothing behind.
  for (const auto& c : cases) {
    EXPECT_EQ(apply_synced_contact_key(s, c.key, c.value, own), c.applied) << c.key;
  }
  EXPECT_TRUE(s.book.blocked.contains(ops_alice().text));
  EXPECT_EQ(contact_deleted_at(s, ops_bob().text), 256u);
  EXPECT_TRUE(s.book.disabled.contains(ops_bob().text));
  EXPECT_FALSE(s.book.strangers.others.contains(own));
  EXPECT_EQ(s.book.strangers.others.at(other), synced);
  // A key without a value is a removal, and it counts as applied just like a write.
  EXPECT_TRUE(
      apply_synced_contact_key(s, "contacts/blocked/" + ops_alice().text, std::nullopt, own));
  EXPECT_TRUE(
      apply_synced_contact_key(s, "contacts/disabled/" + ops_bob().text, std::nullopt, own));
  EXPECT_TRUE(s.book.blocked.empty());
  EXPECT_TRUE(s.book.disabled.empty());
  // An older synced day does not replace a later one.
  proto::StrangerValue older;
  // Day 6 is older than the stored day 7, so the value is ignored and a late arrival cannot bring
  // back an earlier day's senders.
  older.time = 6;
  put_stranger_value(s, other, older);
  EXPECT_EQ(s.book.strangers.others.at(other).time, 7u);
  s.book.strangers.day = 3;
  // 70 ids are more than one synced value carries. The set is ordered, so the 64 that go out are
  // ids 0 to 63 and the six highest stay behind.
  for (std::uint8_t i = 0; i < 70; ++i) s.book.strangers.own.insert(proto::Id16{i});
  const auto value = own_stranger_value(s);
  EXPECT_EQ(value.time, 3u);
  ASSERT_EQ(value.ids.size(), 64u);
  EXPECT_EQ(value.ids[63], proto::Id16{63});
}

class ContactBookOpsStore : public testing::MailStoreTest {};

TEST_F(ContactBookOpsStore, ABookWithNoCarriedStrangersSavesAndLoads) {
  LoadedContactBook book;
  book.state.contacts.emplace(ops_alice().text, ops_alice().record());
  // The invite brings a random key into the book, so the comparison after loading covers more than
  // the contact alone.
  ASSERT_TRUE(create_invite(book.state, 900, ops_bob().address, ops_bob().digest));
  // The count starts above 0 so that the check on day 10 has something to reset; with 0 from the
  // start the reset would not show.
  book.state.book.strangers.carried = 1;
  // A new day resets the carried count to 0, which the book must still take back.
  ASSERT_TRUE(daily_sender_check(book.state.book.strangers, stranger_key(ops_bob().text), 10, 20));
  EXPECT_EQ(book.state.book.strangers.carried, 0u);
  // The same keys serve both saves, and the second save replaces the book that the first one
  // stored.
  ASSERT_TRUE(save_contact_book(st(), book.keys, book.state));
  auto loaded = load_contact_book(st());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->state, book.state);
  // A stored 1 reads as 1.
  book.state.book.strangers.carried = 1;
  ASSERT_TRUE(save_contact_book(st(), book.keys, book.state));
  EXPECT_EQ(load_contact_book(st())->state.book.strangers.carried, 1u);
}

}  // namespace
}  // namespace vantrel::mail
