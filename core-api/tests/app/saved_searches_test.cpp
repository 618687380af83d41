// Saving a search into the settings service: the name and request checks, replacing by name,
// the limits on count and ids, and the section handed to the sync listener.

#include "vantrel/api/app/saved_searches.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/api/own_state/settings_sync.hpp"
#include "vantrel/proto/account/app_settings.hpp"

namespace vantrel::api {
namespace saved_search_test {

using proto::ErrorKind;

// Only the query is set and the other fields keep their defaults, which are accepted even with an
// empty query. A case that changes one more field is therefore judged on that field alone.
proto::SearchRequest request_of(std::string query) {
  proto::SearchRequest r;
  r.query = std::move(query);
  return r;
}

class SavedSearchTest : public ::testing::Test {
 protected:
  // The saver and the listener stand in for the disk and the sync. With fail_saves_ set the saver
  // answers StorageFailed before it touches stored_, so stored_ holds the last settings that were
  // really kept. The listener adds one key for each changed record, so synced_ shows both which
  // section changed and how often.
  void SetUp() override {
    service_.set_saver([this](const proto::AppSettings& s) -> KindResult<void> {
      if (fail_saves_) return std::unexpected(ErrorKind::StorageFailed);
      stored_ = s;
      return {};
    });
    service_.set_change_listener([this](const proto::AppSettings& b, const proto::AppSettings& a) {
      for (const auto& record : own_state::settings_changed_records(b, a))
        synced_.push_back(record.key);
    });
  }

  // Returns a copy, so a list taken before a save can still be compared with the one after it.
  std::vector<proto::SavedSearch> saved() const {
    return service_.current().sections.searches.saved;
  }

  SettingsService service_{proto::default_app_settings()};
  std::optional<proto::AppSettings> stored_;
  std::vector<std::string> synced_;
  bool fail_saves_ = false;
};

// The cases run in order against one service, so accepted searches pile up and the expected ids
// depend on how many cases came before.
TEST_F(SavedSearchTest, NamesAndRequestsWithinTheirLimits) {
  const std::string e_acute = "\xC3\xA9";  // one scalar value, two bytes
  // 64 scalar values here take 128 bytes, so the first case passes only if the name limit counts
  // scalar values. The query and `from` limits are tried by bytes instead.
  std::string name64;
  for (int i = 0; i < 64; ++i) name64 += e_acute;
  auto bad_from = request_of("");
  // A `from` that is present but empty is refused, while the untouched default is accepted.
  bad_from.from = "";
  auto long_from = request_of("");
  long_from.from = std::string(257, 'a');
  // Equal dates are refused, not only reversed ones.
  auto same_dates = request_of("");
  same_dates.date_from = 5;
  same_dates.date_to = 5;
  auto capital = request_of("");
  capital.folder = "Inbox";
  auto inbox = request_of("");
  inbox.folder = "inbox";
  struct Case {
    const char* what;
    std::string name;
    proto::SearchRequest request;
    std::optional<ErrorKind> error;
    std::string stored_name;
  };
  // Surrounding white space goes before the length and emptiness are judged, multi-byte white
  // space included. A name made up only of white space is thus refused just like the empty one.
  const std::vector<Case> cases = {
      {"64 scalar values", name64, request_of("a"), std::nullopt, name64},
      {"65 scalar values", name64 + "x", request_of("a"), ErrorKind::InvalidSettings, ""},
      {"trimmed", " \t\xE2\x80\x83Work mail\n ", request_of("b"), std::nullopt, "Work mail"},
      {"only white space", " \xC2\xA0 ", request_of("c"), ErrorKind::InvalidSettings, ""},
      {"empty", "", request_of("c"), ErrorKind::InvalidSettings, ""},
      {"a 513-byte query", "q", request_of(std::string(513, 'q')), ErrorKind::InvalidSettings, ""},
      {"an empty from", "f", bad_from, ErrorKind::InvalidSettings, ""},
      {"a 257-byte from", "f", long_from, ErrorKind::InvalidSettings, ""},
      {"equal dates", "d", same_dates, ErrorKind::InvalidSettings, ""},
      {"\"Inbox\"", "i", capital, ErrorKind::InvalidSettings, ""},
      {"\"inbox\"", "inbox", inbox, std::nullopt, "inbox"},
  };
  // Moves on only in an accepted case, so a refusal must not use up an id. The three accepted
  // cases get 1, 2 and 3, however many refusals lie between them.
  std::uint32_t next_id = 1;
  for (const auto& c : cases) {
    const auto before = saved();
    auto r = save_search(service_, c.name, c.request);
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
      // A refused search must leave the list as it was, with no partly added entry.
      EXPECT_EQ(saved(), before) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << proto::error_code(r.error());
    EXPECT_EQ(*r, (proto::SavedSearch{next_id++, c.stored_name, c.request})) << c.what;
    EXPECT_EQ(saved().back(), *r) << c.what;
  }
  // After the last case the settings given to the saver and those the service holds must agree, so
  // nothing was accepted in memory alone.
  ASSERT_TRUE(stored_);
  EXPECT_EQ(stored_->sections.searches, service_.current().sections.searches);
}

// Names are compared after trimming and with letter case kept: " Invoices " finds "Invoices" and
// keeps its id 1, while "invoices" is new and gets id 2.
TEST_F(SavedSearchTest, TheSameNameReplacesTheRequestAndLetterCaseMakesTwo) {
  auto first = save_search(service_, "Invoices", request_of("invoice"));
  auto second = save_search(service_, " Invoices ", request_of("invoice is:unread"));
  auto other = save_search(service_, "invoices", request_of("bill"));
  ASSERT_TRUE(first && second && other);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->name, "Invoices");
  EXPECT_EQ(second->request, request_of("invoice is:unread"));
  EXPECT_EQ(other->id, first->id + 1);
  ASSERT_EQ(saved().size(), 2U);
  // The replaced search stays at its place in the list and does not move to the end.
  EXPECT_EQ(saved()[0], *second);
  EXPECT_EQ(service_.current().sections.searches.counter, other->id);
  // Each change reached the sync listener as the "searches" section.
  EXPECT_EQ(synced_, (std::vector<std::string>{"searches", "searches", "searches"}));
  // The same request again writes nothing.
  ASSERT_TRUE(save_search(service_, "Invoices", request_of("invoice is:unread")));
  // Still three keys: an unchanged request does not reach the listener.
  EXPECT_EQ(synced_.size(), 3U);
}

TEST_F(SavedSearchTest, TheCountAndTheCounterBoundNewNamesOnly) {
  // Ids come from the counter, lower free numbers are not reused.
  auto s = service_.current();
  s.sections.searches.counter = 70;
  // Gives the names s0 to s48 the ids 10 to 58. The counter at 70 lies above them all, so the next
  // id must be 71 although 1 to 9 and 59 to 70 are unused.
  for (std::uint32_t i = 0; i < 49; ++i) {
    s.sections.searches.saved.push_back({i + 10, "s" + std::to_string(i), request_of("")});
  }
  ASSERT_TRUE(service_.save(s));
  auto fiftieth = save_search(service_, "last", request_of("x"));
  ASSERT_TRUE(fiftieth);
  EXPECT_EQ(fiftieth->id, 71U);

  // The list now holds 50 searches, the most allowed, so another new name is refused.
  auto refused = save_search(service_, "one more", request_of("y"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorKind::InvalidSettings);
  auto replaced = save_search(service_, "s3", request_of("z"));
  ASSERT_TRUE(replaced);
  // "s3" was made with i = 3, so its id is 3 + 10 = 13. Replacing needs no free place and works on
  // a full list.
  EXPECT_EQ(replaced->id, 13U);
  EXPECT_EQ(saved().size(), 50U);

  // At the counter's maximum a new name is internal; a replacement still works.
  s = service_.current();
  // Only s0 and s1 remain, so the refusal below can come from the counter alone and not from the
  // count.
  s.sections.searches.saved.resize(2);
  // The largest 32-bit value: one more would wrap to 0, so no new id can be given. Replacing "s1"
  // needs none.
  s.sections.searches.counter = 4'294'967'295U;
  ASSERT_TRUE(service_.save(s));
  auto at_max = save_search(service_, "new", request_of(""));
  ASSERT_FALSE(at_max);
  EXPECT_EQ(at_max.error(), ErrorKind::Internal);
  EXPECT_TRUE(save_search(service_, "s1", request_of("again")));

  // A store that fails leaves the settings as they were.
  const auto before = service_.current();
  fail_saves_ = true;
  auto failed = save_search(service_, "s0", request_of("other"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ErrorKind::StorageFailed);
  EXPECT_EQ(service_.current(), before);
}

}  // namespace saved_search_test
}  // namespace vantrel::api
