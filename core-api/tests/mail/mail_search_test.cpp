// The search command's reading of the contact book: the names a "from:" or "to:" word gives, as
// the lists show contacts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/api/mail/mail_search.hpp"

namespace vantrel::api {
namespace {

constexpr const char* kAda = "ada.aaaa-aaaa-aaaa";
constexpr const char* kAdaKing = "adak.bbbb-bbbb-bbbb";
constexpr const char* kAdaByron = "byron.cccc-cccc-cccc";
constexpr const char* kZoe = "zoe.dddd-dddd-dddd";
constexpr const char* kNameless = "quiet.eeee-eeee-eeee";

// Notes are joined to contacts by user id. Ada Lovelace gets a nickname, Ada Byron a note whose
// nickname is empty, and the last contact has neither a display name nor a note, so the three ways
// a name can be chosen are all present.
std::vector<ContactName> book() {
  std::vector<ContactSnapshotEntry> contacts = {
      {kAda, "Ada Lovelace", std::nullopt},   {kAdaKing, "Ada King", std::nullopt},
      {kAdaByron, "Ada Byron", std::nullopt}, {kZoe, "Zoë Quinn", std::nullopt},
      {kNameless, "", std::nullopt},
  };
  proto::ContactNotes notes;
  notes.entries[kAda] = {"Auntie", "the kite flyer", 5};
  notes.entries[kAdaByron] = {"", "a note without a nickname", 6};
  return contact_names(contacts, notes);
}

// The result keeps the order of the contacts. An empty nickname counts as not set, so Ada Byron
// keeps her display name, and a contact with no name stays in the list with an empty one.
TEST(SearchContactNames, TheNicknameNamesAContactWhereSetElseTheDisplayName) {
  EXPECT_EQ(book(), (std::vector<ContactName>{{kAda, "Auntie"},
                                              {kAdaKing, "Ada King"},
                                              {kAdaByron, "Ada Byron"},
                                              {kZoe, "Zoë Quinn"},
                                              {kNameless, ""}}));
}

TEST(SearchContactNames, EachPartyWordGetsTheContactsItsValueNames) {
  using Names = search::PartyNames;
  // The expected value pairs a party word, exactly as typed with its case and quotes, with the
  // user ids it matches in book order. A word that matches nobody has no entry.
  struct Case {
    const char* what;
    const char* query;
    Names expected;
  };
  // "from:ada" shows the nickname rule at work: it finds Ada King and Ada Byron but not Ada
  // Lovelace, who is known here as Auntie. A leading "-" or another prefix such as "tag:" keeps a
  // word from being read as a party word.
  const std::vector<Case> cases = {
      {"a nickname", "from:Auntie", {{"from:Auntie", {kAda}}}},
      {"a nickname in any case", "FROM:auntie kite", {{"FROM:auntie", {kAda}}}},
      {"the nickname hides the display name", "from:Lovelace", {}},
      {"a display name's word", "to:king", {{"to:king", {kAdaKing}}}},
      {"two contacts sharing a word", "from:ada", {{"from:ada", {kAdaKing, kAdaByron}}}},
      {"a quoted name, its words in order",
       R"(from:"ada byron")",
       {{R"(from:"ada byron")", {kAdaByron}}}},
      {"words in another order name nobody", R"(from:"byron ada")", {}},
      {"a whole word, not a beginning", "from:aunt", {}},
      {"a beginning asked with *", "from:Aunt*", {{"from:Aunt*", {kAda}}}},
      {"accents folded as the index folds them", "from:zoe", {{"from:zoe", {kZoe}}}},
      {"both parties, after filters and flags",
       "in:inbox to:ada is:unread from:Auntie",
       {{"to:ada", {kAdaKing, kAdaByron}}, {"from:Auntie", {kAda}}}},
      {"a name of no contact", "from:zed", {}},
      {"a value without a word", R"(from:"" to:-)", {}},
      {"a word that is no party word", "ada -from:ada tag:from:ada", {}},
  };
  const auto contacts = book();
  for (const auto& c : cases)
    EXPECT_EQ(contact_party_names(c.query, contacts), c.expected) << c.what;
}

}  // namespace
}  // namespace vantrel::api
