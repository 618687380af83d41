// Taking removed messages out of the full-text index: the calls made, where they stop, and the
// text that comes back.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/recording_index.hpp"
#include "vantrel/mail/store/search_index.hpp"

namespace vantrel::mail {
namespace {

using testing::RecordingIndex;

// Ids differ in the first byte alone, the number by which the expected calls name them.
proto::Id16 index_id(std::uint8_t first) {
  proto::Id16 id{};
  id[0] = first;
  return id;
}

// Each case runs the removal on a fresh recording index and compares the whole call log, so an
// extra call fails the test just as a missing one does.
TEST(SearchIndexRemoval, CallsStopsAndOutcome) {
  const std::vector<proto::Id16> three = {index_id(1), index_id(2), index_id(3)};
  struct Case {
    std::string name;
    std::vector<proto::Id16> ids;
    std::optional<std::uint8_t> failing_delete;
    bool failing_write;
    std::vector<std::string> calls;
    std::optional<std::string> error;
  };
  // With an empty list the writer is never reached, so even a broken one gives success. When
  // deleting id 2 fails, the log ends with "delete 2": the attempt is recorded, id 3 is not tried
  // and nothing is written.
  const std::vector<Case> cases = {
      {"empty list: no write", {}, std::nullopt, false, {}, std::nullopt},
      {"empty list with a broken writer", {}, std::nullopt, true, {}, std::nullopt},
      {"each id, then one write",
       three,
       std::nullopt,
       false,
       {"delete 1", "delete 2", "delete 3", "write"},
       std::nullopt},
      {"the first failing delete ends it, no write",
       three,
       2,
       false,
       {"delete 1", "delete 2"},
       "index is read-only"},
      {"a failing write is the answer",
       three,
       std::nullopt,
       true,
       {"delete 1", "delete 2", "delete 3", "write"},
       "disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingIndex index;
    if (c.failing_delete) index.fail_delete_of = index_id(*c.failing_delete);
    index.fail_write = c.failing_write;
    const auto r = remove_from_search_index(&index, c.ids);
    EXPECT_EQ(index.calls, c.calls);
    // The error text of the index comes back unchanged.
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
}

// A missing index is an error only when there is something to remove; an empty list succeeds
// before the index is needed.
TEST(SearchIndexRemoval, NoIndexRefusesOnlyWork) {
  const std::vector<proto::Id16> one = {index_id(7)};
  const auto refused = remove_from_search_index(nullptr, one);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "writer unavailable");
  EXPECT_TRUE(remove_from_search_index(nullptr, {}).has_value());
}

}  // namespace
}  // namespace vantrel::mail
