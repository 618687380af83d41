#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/api/contacts/contact_notes.hpp"

namespace vantrel::api {
namespace {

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
  ASSERT_TRUE(set_contact_note(notes, "bob", "b", "", 50));
  EXPECT_EQ(notes.entries.at("bob").updated, 51u);
  ASSERT_TRUE(set_contact_note(notes, "bob", "c", "", 10));
  EXPECT_EQ(notes.entries.at("bob").updated, 52u);

  proto::ContactNotes full;
  for (int i = 0; i < 5'000; ++i)
    full.entries.emplace("u" + std::to_string(i), proto::ContactNote{"n", "", 9});
  auto no_empty = full;
  EXPECT_EQ(set_contact_note(no_empty, "new", "x", "", 100).error(),
            proto::ErrorKind::InvalidSettings);
  full.entries.at("u7") = {"", "", 7};
  full.entries.at("u5") = {"", "", 5};
  ASSERT_TRUE(set_contact_note(full, "new", "x", "", 100));
  EXPECT_EQ(full.entries.size(), 5'000u);
  EXPECT_FALSE(full.entries.contains("u5"));
  EXPECT_TRUE(full.entries.contains("u7"));
}

TEST(ContactNotesTest, TokenAndIdentChecks) {
  struct Case {
    std::string text;
    bool token;
    bool ident;
  };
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

}  // namespace
}  // namespace vantrel::api
