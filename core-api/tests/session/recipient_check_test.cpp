/*
 * Runs classify_recipients over a small in-memory address book and checks its lists as well as the
 * single error kind recipient_check_kind draws from them. The first test walks a table of
 * recipient lists in which a pending key change outranks an unknown address, that a deleted
 * account, and that a disabled contact. The second reads the lists behind such a verdict. Each
 * test builds its own sample book, so neither depends on the other.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vantrel/api/session/recipient_check.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;

struct Book {
  mail::ContactKeyBook keys;
  mail::ContactsState state;
};

// All four addresses get both a contact and a key entry, so dora, dave and kim differ from alice
// only by the marks set below and do not count as unknown.
Book sample_book() {
  Book b;
  for (const char* a : {"alice.0123-4567-89ab", "dora.0123-4567-89ab", "dave.0123-4567-89ab",
                        "kim.0123-4567-89ab"}) {
    b.state.contacts.emplace(a, proto::ContactRecord{});
    b.keys.emplace(a, proto::ContactKeyEntry{});
  }
  b.state.book.deleted.emplace("dora.0123-4567-89ab", 5);
  b.state.book.disabled.insert("dave.0123-4567-89ab");
  b.keys.at("kim.0123-4567-89ab").pending_change = proto::PendingKeyChange{};
  // A recognisable first byte, which ListsHoldEveryOccurrence looks for in the key_change list.
  b.keys.at("kim.0123-4567-89ab").user_digest[0] = 0x42;
  return b;
}

TEST(RecipientCheck, FirstListDecides) {
  const Book book = sample_book();
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::optional<ErrorKind> kind;
  };
  // In the "beats" rows the weaker address comes first: stranger precedes kim, yet the answer is
  // KeyChangePending, so the rank of the rule decides and not the position in the draft.
  const Case cases[] = {
      {"all known", {"alice.0123-4567-89ab"}, std::nullopt},
      {"no recipients", {}, std::nullopt},
      {"key change beats unknown",
       {"stranger.0123-4567-89ab", "kim.0123-4567-89ab"},
       ErrorKind::KeyChangePending},
      {"not an address", {"not an address"}, ErrorKind::NotFound},
      {"no contact", {"stranger.0123-4567-89ab"}, ErrorKind::NotFound},
      {"unknown beats deleted",
       {"dora.0123-4567-89ab", "xavier.0123-4567-89ab"},
       ErrorKind::NotFound},
      {"deleted", {"alice.0123-4567-89ab", "dora.0123-4567-89ab"}, ErrorKind::AccountDeleted},
      {"deleted beats disabled",
       {"dave.0123-4567-89ab", "dora.0123-4567-89ab"},
       ErrorKind::AccountDeleted},
      {"disabled", {"dave.0123-4567-89ab"}, ErrorKind::ContactDisabled},
      // Every rule reads the canonical text: capitals change nothing.
      {"disabled in capitals", {"DAVE.0123-4567-89AB"}, ErrorKind::ContactDisabled},
      {"disabled, partly in capitals", {"Dave.0123-4567-89aB"}, ErrorKind::ContactDisabled},
      {"deleted in capitals", {"DORA.0123-4567-89AB"}, ErrorKind::AccountDeleted},
      {"key change in capitals", {"KIM.0123-4567-89AB"}, ErrorKind::KeyChangePending},
      {"known in capitals", {"ALICE.0123-4567-89AB"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto check = classify_recipients(book.keys, book.state, c.texts);
    EXPECT_EQ(recipient_check_kind(check), c.kind);
    // An empty recipient list has no kind either, so it must count as all clear.
    EXPECT_EQ(check.all_clear, !c.kind.has_value());
  }
}

TEST(RecipientCheck, ListsHoldEveryOccurrence) {
  const Book book = sample_book();
  // Five texts give five entries, one list each: "bad" is entered twice because repeats are not
  // merged.
  const auto check = classify_recipients(
      book.keys, book.state,
      {"kim.0123-4567-89ab", "bad", "bad", "dora.0123-4567-89ab", "dave.0123-4567-89ab"});
  ASSERT_EQ(check.key_change.size(), 1u);
  EXPECT_EQ(check.key_change[0].first, "kim.0123-4567-89ab");
  // Stops the test before element 0 of an empty value is read.
  ASSERT_FALSE(check.key_change[0].second.empty());
  EXPECT_EQ(check.key_change[0].second[0], 0x42);
  EXPECT_EQ(check.unknown, (std::vector<std::string>{"bad", "bad"}));
  EXPECT_EQ(check.deleted, (std::vector<std::string>{"dora.0123-4567-89ab"}));
  EXPECT_EQ(check.disabled, (std::vector<std::string>{"dave.0123-4567-89ab"}));
  EXPECT_FALSE(check.all_clear);
  // A list holds the text as the draft wrote it.
  const auto typed = classify_recipients(book.keys, book.state, {"DAVE.0123-4567-89AB"});
  EXPECT_EQ(typed.disabled, (std::vector<std::string>{"DAVE.0123-4567-89AB"}));
}

}  // namespace
}  // namespace vantrel::api
