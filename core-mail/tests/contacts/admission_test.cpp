// Admission of contact requests against the contact book: each proof kind, the difficulty
// schedule, the invite clean-up, the day's limit of new senders and the personal code's budget.

#include <gtest/gtest.h>

#include <functional>

#include "support/contact_people.hpp"
#include "vantrel/crypto/delivery/contact_request.hpp"
#include "vantrel/crypto/directory/proof_of_work.hpp"
#include "vantrel/mail/contacts/admission.hpp"
#include "vantrel/mail/contacts/contact_book_ops.hpp"

namespace vantrel::mail {
namespace {

using testing::Person;

constexpr std::uint64_t kT0 = 1'700'000'000;
// Seven days of 86,400 seconds. At exactly this distance from a difficulty change the earlier,
// lower difficulty no longer counts.
constexpr std::uint64_t kWeek = 604'800;

// The receiving side of the admissions below. Each of these people is built once, on first use, so
// the proofs, the cached counters and the calls all refer to the same card and digest.
const Person& adm_own() {
  static const Person p = Person::make("bob");
  return p;
}
const Person& adm_alice() {
  static const Person p = Person::make("alice");
  return p;
}
const Person& adm_carol() {
  static const Person p = Person::make("carol");
  return p;
}

// The two keys differ, so a tag made with one of them does not match an entry or code that holds
// the other. The bytes not listed are zero.
const std::array<std::uint8_t, 16> kInviteKey{0x1B, 0x2C};
const std::array<std::uint8_t, 16> kCodeKey{0xC0, 0xDE};

// The default note must stay equal to the one hashed in counter_with_bits; a proof-of-work request
// with another note would have a different digest, and its cached counter would not fit.
proto::ContactRequest request_with(const Person& from, proto::ContactProof proof,
                                   std::string note = "hello") {
  return *proto::make_contact_request(from.card, std::move(note), std::move(proof));
}

// This tag covers only the key and the sender's address text, unlike the accept tag below.
proto::ContactProof invite_proof(const Person& from) {
  return {proto::ProofInvite{crypto::invite_tag(kInviteKey, from.text)}};
}
// The accept tag binds both addresses and both digests, so checking it needs the receiver's own
// digest. The same form serves invites and the personal code, and only the key tells them apart.
proto::ContactProof accept_proof(const Person& from, const std::array<std::uint8_t, 16>& key) {
  return {proto::ProofInviteAccept{
      *crypto::invite_accept_tag(key, adm_own().text, adm_own().digest, from.text, from.digest)}};
}

// The first counter from `start` whose hash has at least `min` and fewer than `below` bits.
std::uint64_t counter_with_bits(const Person& from, unsigned min, unsigned below,
                                std::uint64_t start = 0) {
  // The search hashes the same card and note that request_with sends by default, and the
  // receiver's address goes into each hash, so a counter found here holds for requests to that
  // receiver only.
  const auto digest = *crypto::request_digest(from.card, "hello");
  for (std::uint64_t c = start;; ++c) {
    const unsigned bits =
        crypto::pow_leading_zero_bits(crypto::request_pow_hash(digest, adm_own().text, c));
    // The upper bound matters as much as the lower one: without it a lucky counter could also meet
    // the harder difficulty that some cases expect it to miss.
    if (bits >= min && bits < below) return c;
  }
}
proto::ContactProof pow_proof(std::uint64_t counter) {
  return {proto::ProofOfWorkCounter{counter}};
}

// The counter has 21, 22 or 23 bits, enough for a difficulty of 20 and too few for 24. The search
// takes about 2.4 million hashes on average, so its result is kept in a static.
std::uint64_t twenty_one_bits() {
  static const std::uint64_t c = counter_with_bits(adm_alice(), 21, 24);
  return c;
}
// The range from 20 to below 21 leaves exactly 20 bits, the least that a difficulty of 20 lets
// through.
std::uint64_t twenty_bits() {
  static const std::uint64_t c = counter_with_bits(adm_alice(), 20, 21);
  return c;
}

// The entry goes straight into the book with a fixed key, so that the proof helpers can compute
// matching tags.
void add_invite(ContactsState& s, std::uint64_t expires_at) {
  s.book.invites.push_back({proto::WipedArray<16>(kInviteKey), expires_at});
}

// The current time and the request's stamp are separate arguments, because an accept proof is held
// against the invite's expiry by its stamp even when it is handled later.
std::expected<Admission, ContactError> admit(ContactsState& s, const proto::ContactRequest& r,
                                             std::uint64_t now, std::uint64_t stamp,
                                             std::uint8_t difficulty = 20,
                                             bool with_digest = true) {
  return admit_contact_request(s, r, adm_own().address,
                               with_digest ? std::optional(adm_own().digest) : std::nullopt,
                               difficulty, now, stamp);
}

// Each row prepares a fresh state, admits one request, compares the result and then checks what
// the state holds afterwards. Requests are made by functions, so a counter search runs only when
// its row is reached.
TEST(ContactAdmission, EachProofAgainstTheBook) {
  const std::uint64_t E = kT0;  // the invite's expiry
  using Setup = std::function<void(ContactsState&)>;
  using Check = std::function<void(const ContactsState&)>;
  struct Case {
    const char* name;
    Setup setup;
    std::function<proto::ContactRequest()> request;
    std::uint64_t now;
    std::uint64_t stamp;
    // A 0 here is a marker and not a difficulty: the loop then leaves out the own digest and
    // passes 20 instead.
    std::uint8_t difficulty;
    std::expected<Admission, ContactError> expected;
    Check check;
  };
  const auto invited = [](const ContactsState& s) {
    // The assertion leaves only this lambda when it fails, which is enough to keep the at() call
    // below from throwing.
    ASSERT_TRUE(s.book.pending.contains(adm_alice().text));
    EXPECT_TRUE(s.book.pending.at(adm_alice().text).invited);
  };
  const auto nothing_stored = [](const ContactsState& s) { EXPECT_TRUE(s.book.pending.empty()); };
  const Case cases[] = {
      {"invite in force", [&](auto& s) { add_invite(s, E); },
       [] { return request_with(adm_alice(), invite_proof(adm_alice())); }, E - 1, E - 1, 20,
       Admission::Pending, invited},
      {"expired invite, kept 31 days less a second", [&](auto& s) { add_invite(s, E); },
       [] { return request_with(adm_alice(), invite_proof(adm_alice())); }, E + 2'678'400 - 1, E,
       20, std::unexpected(ContactError::InvalidProof),
       [](const auto& s) {
         // The proof is refused while its entry is still stored. 31 days are 2,678,400 seconds,
         // and this row stops one second short of them; the next row reaches them and finds the
         // entry gone.
         EXPECT_EQ(s.book.invites.size(), 1u);
         EXPECT_TRUE(s.book.pending.empty());
       }},
      {"invite discarded after 31 days", [&](auto& s) { add_invite(s, E); },
       [] { return request_with(adm_alice(), invite_proof(adm_alice())); }, E + 2'678'400, E, 20,
       std::unexpected(ContactError::InvalidProof),
       [](const auto& s) { EXPECT_TRUE(s.book.invites.empty()); }},
      {"blocked contact",
       [](auto& s) {
         // Alice is both blocked and a contact here, so the expected Blocked shows that the block
         // is decided ahead of the AlreadyContact answer.
         s.book.blocked.insert(adm_alice().text);
         s.contacts.emplace(adm_alice().text, adm_alice().record());
       },
       [] { return request_with(adm_alice(), invite_proof(adm_alice())); }, kT0, kT0, 20,
       std::unexpected(ContactError::Blocked), nothing_stored},
      {"already a contact",
       [](auto& s) { s.contacts.emplace(adm_alice().text, adm_alice().record()); },
       [] { return request_with(adm_alice(), pow_proof(0)); }, kT0, kT0, 20,
       Admission::AlreadyContact, nothing_stored},
      {"invite accept stamped before the expiry", [&](auto& s) { add_invite(s, E); },
       [] { return request_with(adm_alice(), accept_proof(adm_alice(), kInviteKey)); }, E + 10,
       E - 1, 20, Admission::AutoAccept,
       [&](const auto& s) {
         // The stamp of E - 1 is before the expiry, so the proof holds although the clock reads E
         // + 10. An automatic accept still leaves the request pending and marked as invited, and
         // it uses up the invite entry.
         invited(s);
         EXPECT_TRUE(s.book.invites.empty());
       }},
      {"invite accept with a future stamp", [&](auto& s) { add_invite(s, E); },
       [] { return request_with(adm_alice(), accept_proof(adm_alice(), kInviteKey)); }, E + 10,
       E + 100, 20, std::unexpected(ContactError::InvalidProof),
       [](const auto& s) { EXPECT_EQ(s.book.invites.size(), 1u); }},
      {"invite accept without the own digest", [&](auto& s) { add_invite(s, E); },
       [] { return request_with(adm_alice(), accept_proof(adm_alice(), kInviteKey)); }, E - 1,
       E - 1, 0, std::unexpected(ContactError::MissingSecret), nothing_stored},
      {"personal code, ask first", [](auto& s) { set_personal_code(s, kCodeKey, 1); },
       [] { return request_with(adm_alice(), accept_proof(adm_alice(), kCodeKey)); }, kT0, kT0, 20,
       Admission::Pending, invited},
      {"invite accept, no entry and no personal code",
       {},
       [] { return request_with(adm_alice(), accept_proof(adm_alice(), kCodeKey)); },
       kT0,
       kT0,
       20,
       std::unexpected(ContactError::InvalidProof),
       nothing_stored},
      {"20 to 24 bits: 21 pass within the week",
       [](auto& s) {
         // The values are the current difficulty, the one before it and the time of the change.
         // The call asks for 24, so 20 becomes the earlier value, and for a week a counter of at
         // least 20 bits still passes.
         s.book.pow = {20, 20, kT0};
       },
       [] { return request_with(adm_alice(), pow_proof(twenty_one_bits())); }, kT0 + 10, kT0 + 10,
       24, Admission::Pending,
       [](const auto& s) {
         // The raise is recorded with the time of this call, kT0 + 10, which is where the week of
         // grace starts.
         EXPECT_EQ(s.book.pow, (proto::BookPow{24, 20, kT0 + 10}));
         EXPECT_FALSE(s.book.pending.at(adm_alice().text).invited);
       }},
      {"20 to 24 bits: 21 fail after the week",
       [](auto& s) {
         // The raise dates from kT0 and the call comes exactly 604,800 seconds later, so only 24
         // counts and a counter below 24 bits fails.
         s.book.pow = {24, 20, kT0};
       },
       [] { return request_with(adm_alice(), pow_proof(twenty_one_bits())); }, kT0 + kWeek,
       kT0 + kWeek, 24, std::unexpected(ContactError::InvalidProof), nothing_stored},
      {"24 to 20 bits: 20 pass at once",
       [](auto& s) {
         // Lowering the difficulty needs no waiting time: the call asks for 20, which becomes the
         // current value, and a counter of exactly 20 bits meets it.
         s.book.pow = {24, 24, kT0};
       },
       [] { return request_with(adm_alice(), pow_proof(twenty_bits())); }, kT0 + 10, kT0 + 10, 20,
       Admission::Pending,
       [](const auto& s) {
         EXPECT_EQ(s.book.pow, (proto::BookPow{20, 24, kT0 + 10}));
       }},
      {"24 bits demanded of a 21-bit counter",
       [](auto& s) {
         // Both stored values are 24, so there is no lower one to fall back on, even though only
         // 10 seconds have passed since kT0.
         s.book.pow = {24, 24, kT0};
       },
       [] { return request_with(adm_alice(), pow_proof(twenty_one_bits())); }, kT0 + 10, kT0 + 10,
       24, std::unexpected(ContactError::InvalidProof), nothing_stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContactsState s;
    if (c.setup) c.setup(s);
    const bool digest = c.difficulty != 0;
    EXPECT_EQ(admit(s, c.request(), c.now, c.stamp, digest ? c.difficulty : 20, digest),
              c.expected);
    c.check(s);
  }
}

// The same request is sent twice before the expiry. The first call removes the entry, and with no
// personal code set the second finds no key that matches its tag.
TEST(ContactAdmission, AnInvitedEntryIsConsumedOnce) {
  ContactsState s;
  add_invite(s, kT0);
  const auto r = request_with(adm_alice(), accept_proof(adm_alice(), kInviteKey));
  EXPECT_EQ(admit(s, r, kT0 - 5, kT0 - 5), Admission::AutoAccept);
  EXPECT_EQ(admit(s, r, kT0 - 4, kT0 - 4).error(), ContactError::InvalidProof);
}

TEST(ContactAdmission, IntroductionByAContact) {
  const std::uint64_t expires = kT0 + 3'600;
  // The signature covers the introducer, the receiver with its digest, the requester and the
  // expiry, and the cases below vary these or the signing key.
  auto intro = crypto::sign_introduction(*adm_carol().key, adm_carol().address, adm_own().address,
                                         adm_own().digest, adm_alice().address, expires, kT0);
  ASSERT_TRUE(intro);
  const auto r = request_with(adm_alice(), proto::ContactProof{*intro});
  struct Case {
    const char* name;
    bool carol_contact;
    bool carol_blocked;
    std::uint64_t now;
    std::expected<Admission, ContactError> expected;
  };
  // The expiry is exclusive: a call at kT0 + 3,600 is already refused. The last row keeps Carol as
  // a contact and blocks her as well, so a block on the introducer outweighs being a contact.
  const Case cases[] = {
      {"admitted", true, false, kT0, Admission::Pending},
      {"at the expiry", true, false, expires, std::unexpected(ContactError::InvalidProof)},
      {"introducer not a contact", false, false, kT0, std::unexpected(ContactError::InvalidProof)},
      {"introducer blocked", true, true, kT0, std::unexpected(ContactError::InvalidProof)},
  };
  for (const auto& c : cases) {
    ContactsState s;
    if (c.carol_contact) s.contacts.emplace(adm_carol().text, adm_carol().record());
    if (c.carol_blocked) s.book.blocked.insert(adm_carol().text);
    EXPECT_EQ(admit(s, r, c.now, c.now), c.expected) << c.name;
    if (c.expected) {
      // An admitted introduction records the address of the introducer, not only that there was
      // one.
      EXPECT_EQ(s.book.pending.at(adm_alice().text).introduced_by, adm_carol().text);
    }
  }
  // Carol is an unblocked contact in this state, so the refusals that follow come from the missing
  // digest or from the proof itself.
  ContactsState s;
  s.contacts.emplace(adm_carol().text, adm_carol().record());
  EXPECT_EQ(admit(s, r, kT0, kT0, 20, false).error(), ContactError::MissingSecret);
  // Signed for another requester, or by another key than the introducer's.
  const Person dave = Person::make("dave");
  // Carol's signature is genuine but names Dave as the requester, so Alice cannot use it for her
  // own request.
  auto other = crypto::sign_introduction(*adm_carol().key, adm_carol().address, adm_own().address,
                                         adm_own().digest, dave.address, expires, kT0);
  ASSERT_TRUE(other);
  EXPECT_EQ(admit(s, request_with(adm_alice(), proto::ContactProof{*other}), kT0, kT0).error(),
            ContactError::InvalidProof);
  // Here the requester is right, but Dave's key signed under Carol's address, so the signature
  // does not fit the introducer it claims.
  auto forged = crypto::sign_introduction(*dave.key, adm_carol().address, adm_own().address,
                                          adm_own().digest, adm_alice().address, expires, kT0);
  ASSERT_TRUE(forged);
  EXPECT_EQ(admit(s, request_with(adm_alice(), proto::ContactProof{*forged}), kT0, kT0).error(),
            ContactError::InvalidProof);
}

TEST(ContactAdmission, DailyLimitOfNewSenders) {
  std::vector<Person> senders;
  for (int i = 0; i < 21; ++i) senders.push_back(Person::make("sender" + std::to_string(i)));
  ContactsState s;
  // Mode 1 asks first, so each request ends as Pending and the limit on automatic accepts plays no
  // part in these counts.
  set_personal_code(s, kCodeKey, 1);
  const auto from = [&](const Person& p) { return request_with(p, accept_proof(p, kCodeKey)); };
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(admit(s, from(senders[i]), kT0, kT0), Admission::Pending) << i;
  }
  // Twenty different senders have filled the day, so the next new one is refused, while sender 3
  // was counted already and may write again.
  EXPECT_EQ(admit(s, from(senders[20]), kT0, kT0).error(), ContactError::RateLimited);
  EXPECT_EQ(admit(s, from(senders[3]), kT0 + 1, kT0 + 1), Admission::Pending);
  // Days are whole multiples of 86,400 seconds: kT0 falls in day 19,675 and this call in day
  // 19,676, so the count starts again.
  EXPECT_EQ(admit(s, from(senders[20]), kT0 + 86'400, kT0 + 86'400), Admission::Pending);
  // The set holds the last sender alone, since the 20 ids of the day before were dropped at the
  // change of day.
  EXPECT_EQ(s.book.strangers.own.size(), 1u);
  // Synced senders of another device count too; a custom limit replaces 20.
  ContactsState t;
  set_personal_code(t, kCodeKey, 1);
  set_daily_limit(t, true, 21);
  proto::StrangerValue synced;
  // The value carries a day number and not a time in seconds; it has to be the day of the call for
  // its ids to count.
  synced.time = kT0 / 86'400;
  // These 21 ids fill the custom limit of 21 by themselves, so the very first sender seen by this
  // state is refused.
  for (std::uint8_t i = 0; i < 21; ++i) (void)synced.ids.push(proto::Id16{i});
  put_stranger_value(t, proto::Id16{0xEE}, synced);
  EXPECT_EQ(admit(t, from(senders[0]), kT0, kT0).error(), ContactError::RateLimited);
}

TEST(ContactAdmission, PersonalCodeAcceptsFiveWithinTenMinutes) {
  ContactsState s;
  // Mode 0 accepts without asking, in contrast to mode 1 in the test above.
  set_personal_code(s, kCodeKey, 0);
  const auto r = request_with(adm_alice(), accept_proof(adm_alice(), kCodeKey));
  // The accepts fall at 0, 100, 200, 300 and 400 seconds. The stamp stays at kT0 throughout, so it
  // is the current time that moves the window.
  for (std::uint64_t i = 0; i < 5; ++i) {
    EXPECT_EQ(admit(s, r, kT0 + i * 100, kT0), Admission::AutoAccept) << i;
  }
  // At 599 seconds all five accepts are still inside the window of 600, and the request is kept as
  // pending instead of being refused. At 600 the one made at 0 no longer counts, which leaves
  // four.
  EXPECT_EQ(admit(s, r, kT0 + 599, kT0), Admission::Pending);
  EXPECT_EQ(admit(s, r, kT0 + 600, kT0), Admission::AutoAccept);  // the first left the window
}

TEST(ContactAdmission, ASecondRequestReplacesThePendingOne) {
  ContactsState s;
  // The expiry lies 100 seconds ahead, so both requests arrive while the invite is in force.
  add_invite(s, kT0 + 100);
  ASSERT_EQ(admit(s, request_with(adm_alice(), invite_proof(adm_alice()), "first"), kT0, kT0),
            Admission::Pending);
  ASSERT_EQ(
      admit(s, request_with(adm_alice(), invite_proof(adm_alice()), "second"), kT0 + 1, kT0 + 1),
      Admission::Pending);
  // Pending requests are keyed by the sender's address, so a later one takes the place of the
  // earlier one, with its own note and time.
  ASSERT_EQ(s.book.pending.size(), 1u);
  EXPECT_EQ(s.book.pending.at(adm_alice().text).note, "second");
  EXPECT_EQ(s.book.pending.at(adm_alice().text).received_at, kT0 + 1);
  EXPECT_EQ(s.book.invites.size(), 1u);  // an invite proof never consumes its entry
}

}  // namespace
}  // namespace vantrel::mail
