// Introductions: making one, the requester's checks, the signature check of the proof and the
// text form.

#include <gtest/gtest.h>

#include "support/contact_people.hpp"
#include "vantrel/mail/contacts/introductions.hpp"

namespace vantrel::mail {
namespace {

using testing::Person;

// Exercises introductions from making to use: Alice signs, Bob is the target and Carol the
// requester. introduce() makes a record with Alice's key at kNow, and the tests pass that record
// to accept_introduction, verify_introduction_for and the two text functions. In the two case
// tables each refused row departs from a valid call in one respect, which ties the expected error
// to that row.
constexpr std::uint64_t kNow = 1'700'000'000;
// Thirty days of 86,400 seconds each, the longest life an introduction may have.
constexpr std::uint64_t kMonth = 2'592'000;

// Alice introduces Bob (the target) to Carol (the requester).
const Person& intro_alice() {
  // Built on the first call and kept for the whole run, so the references and pointers the tests
  // hold to a person stay valid.
  static const Person p = Person::make("alice");
  return p;
}
const Person& intro_bob() {
  static const Person p = Person::make("bob");
  return p;
}
const Person& intro_carol() {
  static const Person p = Person::make("carol");
  return p;
}

std::expected<IntroductionRecord, ContactError> introduce(const proto::UserAddress& requester,
                                                          std::uint64_t expires,
                                                          const Person& target = intro_bob()) {
  // The time is fixed at kNow, so a test chooses the lifetime through expires alone: kNow + 60 is
  // an introduction that lasts one minute.
  return make_introduction(*intro_alice().key, intro_alice().address, target.card, requester,
                           expires, kNow);
}

TEST(Introductions, MakingChecksThePeopleAndTheExpiry) {
  struct Case {
    const char* name;
    proto::UserAddress requester;
    const Person* target;
    std::uint64_t expires;
    std::optional<ContactError> error;
  };
  // An expiry must lie after kNow and at most kMonth past it: kNow + 2,592,000 passes, while one
  // second more or kNow itself is refused. The last three rows expire after 60 seconds, well
  // inside that range, so their error comes from two of the three roles falling on one person.
  const Case cases[] = {
      {"thirty days", intro_carol().address, &intro_bob(), kNow + kMonth, std::nullopt},
      {"a second more", intro_carol().address, &intro_bob(), kNow + kMonth + 1,
       ContactError::InvalidIntroduction},
      {"expiring now", intro_carol().address, &intro_bob(), kNow,
       ContactError::InvalidIntroduction},
      {"target is the requester", intro_bob().address, &intro_bob(), kNow + 60,
       ContactError::InvalidIntroduction},
      {"introducer is the requester", intro_alice().address, &intro_bob(), kNow + 60,
       ContactError::InvalidIntroduction},
      {"introducer is the target", intro_carol().address, &intro_alice(), kNow + 60,
       ContactError::InvalidIntroduction},
  };
  for (const auto& c : cases) {
    auto r = introduce(c.requester, c.expires, *c.target);
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      // The record's address is the requester's, while the introducer is named inside the signed
      // introduction.
      EXPECT_EQ(r->address.view(), intro_carol().text);
      EXPECT_EQ(r->introduction.introducer.view(), intro_alice().text);
    }
  }
  // A 48-byte requester text is refused once the statement is signed.
  proto::UserAddress long_requester = intro_carol().address;
  long_requester.handle = std::string(33, 'c');
  // Pins the length the next check depends on: 33 bytes of handle and 15 for the rest of the
  // address text make 48.
  ASSERT_EQ(proto::fmt_user_address(long_requester).size(), 48u);
  EXPECT_EQ(introduce(long_requester, kNow + 60).error(), ContactError::Encoding);
  proto::ContactCard forged = intro_bob().card;
  // One second's change to a copy of Bob's card is enough for InvalidCard; the people and the
  // expiry are valid, so the card alone accounts for the error.
  forged.created_at += 1;
  EXPECT_EQ(make_introduction(*intro_alice().key, intro_alice().address, forged,
                              intro_carol().address, kNow + 60, kNow)
                .error(),
            ContactError::InvalidCard);
}

TEST(Introductions, TheRequesterChecksBeforeUsingIt) {
  const auto record = introduce(intro_carol().address, kNow + 600);
  ASSERT_TRUE(record);
  std::map<std::string, proto::ContactRecord> contacts;
  // The map is keyed by address text, and the introducer has to be in it for the record to be
  // accepted.
  contacts.emplace(intro_alice().text, intro_alice().record());
  auto ok = accept_introduction(*record, intro_carol().address, contacts, kNow);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->target.address, intro_bob().address);
  EXPECT_EQ(ok->introducer, intro_alice().address);
  EXPECT_EQ(ok->expires, kNow + 600);
  // The proof it yields holds for the target's admission.
  EXPECT_TRUE(verify_introduction_for(record->introduction, intro_alice().card.identity_key,
                                      intro_bob().address, intro_bob().digest,
                                      intro_carol().address));
  // The same proof with Alice in the requester's place fails: it holds only for the requester it
  // was made for.
  EXPECT_EQ(verify_introduction_for(record->introduction, intro_alice().card.identity_key,
                                    intro_bob().address, intro_bob().digest, intro_alice().address)
                .error(),
            ContactError::InvalidIntroduction);

  const std::map<std::string, proto::ContactRecord> no_contacts;
  IntroductionRecord to_self = *record;
  // Only the card is swapped; the introduction inside is still the one made for Bob.
  to_self.card = intro_carol().card;  // the requester's own card as the target
  struct Case {
    const char* name;
    const IntroductionRecord* record;
    proto::UserAddress own;
    const std::map<std::string, proto::ContactRecord>* contacts;
    std::uint64_t now;
  };
  // The expiry is exclusive on this side too: the record accepted at kNow is refused at kNow +
  // 600, the very second it names.
  const Case cases[] = {
      {"addressed to another", &*record, intro_bob().address, &contacts, kNow},
      {"introducer not a contact", &*record, intro_carol().address, &no_contacts, kNow},
      {"the own card", &to_self, intro_carol().address, &contacts, kNow},
      {"at its expiry", &*record, intro_carol().address, &contacts, kNow + 600},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accept_introduction(*c.record, c.own, *c.contacts, c.now).error(),
              ContactError::InvalidIntroduction)
        << c.name;
  }
}

TEST(Introductions, TextForm) {
  const auto record = introduce(intro_carol().address, kNow + 600);
  ASSERT_TRUE(record);
  const auto text = format_introduction_text(*record);
  ASSERT_TRUE(text);
  // Blanks before the text and a line break after it are tolerated, as happens when it is pasted.
  EXPECT_EQ(parse_introduction_text("  " + *text + "\n"), *record);
  // The prefix with its colon is 14 characters long, so substr(14) keeps just the encoded part.
  // The prefix is compared with case, and one character added to or missing from the end is
  // refused.
  for (const std::string& bad :
       {std::string("vantrel-intro"), "Vantrel-intro:" + text->substr(14),
        "vantrel-intrO:" + text->substr(14), *text + "=", text->substr(0, text->size() - 1)}) {
    EXPECT_EQ(parse_introduction_text(bad).error(), ContactError::Encoding) << bad.substr(0, 20);
  }
}

}  // namespace
}  // namespace vantrel::mail
