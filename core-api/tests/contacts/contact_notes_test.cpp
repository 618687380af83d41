/*
 * Checks the rules for private notes on contacts: which texts are taken, how entries are stamped,
 * what a full record gives up, and what a vCard import may change. The tests work on plain records
 * in memory and pass the time in, so no session or clock is needed. Single edits go through
 * set_contact_note, which refuses a text that breaks a rule, while import_vcard_notes cuts or
 * cleans a nickname to make it fit. Two smaller checks for token and identifier texts are tested
 * here as well.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "vantrel/api/contacts/contact_notes.hpp"

namespace vantrel::api {
namespace {

// Repeats a whole piece and not a single byte, so that a character of two bytes can be counted as
// one.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ContactNotesTest, TextsAreTrimmedAndChecked) {
  struct Case {
    std::string name;
    std::string nickname;
    std::string notes;
    bool taken;
    std::string stored_nickname;
    std::string stored_notes;
  };
  // The nickname is trimmed at both ends, the notes only at their end, so a leading line feed and
  // indent survive. Lengths count characters: 64 two-byte characters are 128 bytes and still fit,
  // while 65 are refused.
  const std::vector<Case> cases = {
      {"trimmed", "  Bo  ", "\n  indented\tline\n\n  ", true, "Bo", "\n  indented\tline"},
      {"64 multi-byte characters", repeat("\xC3\xA9", 64), "", true, repeat("\xC3\xA9", 64), ""},
      {"65 characters", repeat("\xC3\xA9", 65), "", false, "", ""},
      {"a line feed in the nickname", "a\nb", "", false, "", ""},
      {"a carriage return in the notes", "", "a\rb", false, "", ""},
      {"tabs and line feeds in the notes", "", "a\tb\nc", true, "", "a\tb\nc"},
      {"notes of 4,001 characters", "", repeat("x", 4'001), false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proto::ContactNotes notes;
    const auto r = set_contact_note(notes, "bob", c.nickname, c.notes, 100);
    EXPECT_EQ(r.has_value(), c.taken);
    if (!c.taken) {
      EXPECT_EQ(r.error(), proto::ErrorKind::InvalidSettings);
      // A refused text must not leave an empty entry behind for the contact.
      EXPECT_TRUE(notes.entries.empty());
      continue;
    }
    EXPECT_EQ(notes.entries.at("bob"),
              (proto::ContactNote{c.stored_nickname, c.stored_notes, 100}));
    EXPECT_TRUE(proto::validate_contact_notes(notes));
  }
}

TEST(ContactNotesTest, StampsGrowAndAFullRecordDropsTheOldestEmptyEntry) {
  proto::ContactNotes notes;
  ASSERT_TRUE(set_contact_note(notes, "bob", "a", "", 50));
  // The clock still reads 50, so the stamp becomes the old one plus one, 51. With the clock behind
  // at 10, the next edit gives 52. A later edit thus has the higher stamp whatever the clock says.
  ASSERT_TRUE(set_contact_note(notes, "bob", "b", "", 50));
  EXPECT_EQ(notes.entries.at("bob").updated, 51u);
  ASSERT_TRUE(set_contact_note(notes, "bob", "c", "", 10));
  EXPECT_EQ(notes.entries.at("bob").updated, 52u);

  proto::ContactNotes full;
  for (int i = 0; i < 5'000; ++i)
    full.entries.emplace("u" + std::to_string(i), proto::ContactNote{"n", "", 9});
  // In this copy each entry has a nickname. Only entries with both texts empty may be dropped, so
  // a new contact is refused.
  auto no_empty = full;
  EXPECT_EQ(set_contact_note(no_empty, "new", "x", "", 100).error(),
            proto::ErrorKind::InvalidSettings);
  // Two cleared entries with the stamps 7 and 5. The lower stamp decides which one goes, so u5
  // leaves and u7 stays.
  full.entries.at("u7") = {"", "", 7};
  full.entries.at("u5") = {"", "", 5};
  ASSERT_TRUE(set_contact_note(full, "new", "x", "", 100));
  EXPECT_EQ(full.entries.size(), 5'000u);
  EXPECT_FALSE(full.entries.contains("u5"));
  EXPECT_TRUE(full.entries.contains("u7"));
  // The evicted entry's removal stays in the removed map; the note set again, with a clock
  // behind, is stamped past it and leaves the map (the next cleared entry takes its place).
  EXPECT_EQ(full.removed, (std::map<std::string, std::uint64_t>{{"u5", 5}}));
  // The record is full again, so u5 can only return by pushing out u7, the last cleared entry. Its
  // own stamp is 5 + 1 = 6, although the clock reads 3.
  ASSERT_TRUE(set_contact_note(full, "u5", "back", "", 3));
  EXPECT_EQ(full.entries.at("u5").updated, 6u);
  EXPECT_EQ(full.removed, (std::map<std::string, std::uint64_t>{{"u7", 7}}));

  // Past 2,000 removed ids the one removed longest ago is forgotten.
  auto many = no_empty;
  // The removed ids carry the stamps 100 to 2,099. Dropping u9 with its stamp 500 would make
  // 2,001, so r0 with 100, the lowest, is forgotten.
  for (int i = 0; i < 2'000; ++i) many.removed.emplace("r" + std::to_string(i), 100 + i);
  many.entries.at("u9") = {"", "", 500};
  ASSERT_TRUE(set_contact_note(many, "new", "x", "", 3000));
  EXPECT_EQ(many.removed.size(), 2'000u);
  EXPECT_FALSE(many.removed.contains("r0"));
  EXPECT_EQ(many.removed.at("u9"), 500u);
  EXPECT_TRUE(proto::validate_contact_notes(many));
}

TEST(ContactNotesTest, TokenAndIdentChecks) {
  struct Case {
    std::string text;
    bool token;
    bool ident;
  };
  // Both checks take lower case letters, digits and the underscore, up to 64 characters. The
  // hyphen is allowed in a token but not in an identifier.
  const std::vector<Case> cases = {
      {"x86_64", true, true},
      {"aarch-64", true, false},
      {"", false, false},
      {std::string(64, 'a'), true, true},
      {std::string(65, 'a'), false, false},
      {"Upper", false, false},
      {"dot.ted", false, false},
      {"\xC3\xA9", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The last argument names the field and comes back in the error, so a caller can tell which
    // text was refused.
    const auto token = check_token_text(c.text, 64, "arch");
    const auto ident = check_ident_text(c.text, 64, "cause");
    EXPECT_EQ(token.has_value(), c.token);
    EXPECT_EQ(ident.has_value(), c.ident);
    if (!token) {
      EXPECT_EQ(token.error(), InvalidField{"arch"});
    }
    if (!ident) {
      EXPECT_EQ(ident.error(), InvalidField{"cause"});
    }
  }
}

// The body must be empty or end with a line break, because the END line is appended directly.
std::string vcard(std::string_view body) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\n" + std::string(body) + "END:VCARD\r\n";
}

TEST(ContactNotesTest, AVcardFileSetsTheNotesOfContactsOnly) {
  const std::set<std::string, std::less<>> contacts = {"ada.1111", "bob.2222", "cy.3333"};
  proto::ContactNotes notes;
  ASSERT_TRUE(set_contact_note(notes, "cy.3333", "Cy", "met in Lyon", 100));
  const auto cy_before = notes.entries.at("cy.3333");
  // Three contacts, Cy's card unchanged; then a stranger's card and one without an id.
  const std::string file =
      vcard("FN:Ada\r\nX-VANTREL-ID:ada.1111\r\nNICKNAME:" + repeat("n", 80) +
            "\r\nNOTE:first line\\nsecond\r\n") +
      vcard("FN:Bob\r\nIMPP:vantrel:bob.2222\r\nNICKNAME:B\tob\r\n") +
      vcard("FN:Cy\r\nX-VANTREL-ID:cy.3333\r\nNICKNAME:Cy\r\nNOTE:met in Lyon\r\n") +
      vcard("FN:Eve\r\nX-VANTREL-ID:eve.9999\r\nNICKNAME:Eve\r\n") + vcard("FN:Nobody\r\n");
  auto result = import_vcard_notes(file, contacts, notes, 200);
  ASSERT_TRUE(result);
  // Five cards were read, two changed a note (Ada and Bob), and two belong to no contact (Eve and
  // the card without an id). Cy's card matches what is stored and counts only in the first number.
  EXPECT_EQ(*result, (VcardImportResult{5, 2, 2}));
  // The import cuts 80 characters to 64, where set_contact_note would refuse a nickname that long.
  EXPECT_EQ(notes.entries.at("ada.1111").nickname, repeat("n", 64));
  EXPECT_EQ(notes.entries.at("ada.1111").notes, "first line\nsecond");
  // The tab is dropped; without a note Bob's stays empty.
  EXPECT_EQ(notes.entries.at("bob.2222").nickname, "Bob");
  EXPECT_EQ(notes.entries.at("bob.2222").notes, "");
  // The comparison includes the stamp: an unchanged card must leave it at 100 and not move it to
  // the import time of 200.
  EXPECT_EQ(notes.entries.at("cy.3333"), cy_before);
  EXPECT_FALSE(notes.entries.contains("eve.9999"));

  // A card with only a nickname keeps the notes; a text that is no vCard file changes nothing.
  result =
      import_vcard_notes(vcard("X-VANTREL-ID:cy.3333\r\nNICKNAME:Cyril\r\n"), contacts, notes, 300);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (VcardImportResult{1, 1, 0}));
  EXPECT_EQ(notes.entries.at("cy.3333").nickname, "Cyril");
  EXPECT_EQ(notes.entries.at("cy.3333").notes, "met in Lyon");
  const auto kept = notes;
  // The card is never closed with an END line, so the whole text is refused and the notes stay as
  // they were.
  EXPECT_EQ(import_vcard_notes("BEGIN:VCARD\r\nFN:open\r\n", contacts, notes, 400).error(),
            proto::ErrorKind::InvalidImport);
  EXPECT_EQ(notes, kept);
}

}  // namespace
}  // namespace vantrel::api
