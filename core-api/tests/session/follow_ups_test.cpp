// The follow-up record's bound: past 1,000 entries a cleared entry leaves before any live one,
// then the live one due earliest; the entry being set never leaves.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "vantrel/api/session/follow_ups.hpp"

namespace vantrel::api {
namespace {

// A 32-digit key that sorts by `n`.
std::string key(unsigned n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

// 1,000 live reminders, keys 1..1000, the one of key n due at 5,000 - n (the largest key first).
proto::FollowUps full() {
  proto::FollowUps r;
  for (unsigned n = 1; n <= 1000; ++n) r.entries[key(n)] = proto::FollowUp{5000 - n, 10, false};
  return r;
}

TEST(FollowUpsInsert, TheEntryDueEarliestLeavesAfterEveryClearedOneAndTheNewOneStays) {
  struct Case {
    const char* what;
    unsigned cleared;  // a key made a cleared entry first (0: none)
    unsigned added;    // the key set
    std::uint64_t due;
    unsigned gone;  // the key that left (0: none)
  };
  const Case cases[] = {
      // The new key sorts before all others and is due last: it stays, the earliest due leaves
      // (key 1000), not the smallest key.
      {"new first key", 0, 0, 9000, 1000},
      // Due before every other: still kept; the earliest of the others leaves.
      {"new earliest due", 0, 2000, 1, 1000},
      // A cleared entry leaves before any live one, even one due earlier.
      {"cleared first", 400, 2000, 9000, 400},
      // Setting an existing key again adds nothing.
      {"set again", 0, 7, 9000, 0},
  };
  for (const auto& c : cases) {
    proto::FollowUps r = full();
    if (c.cleared != 0) r.entries[key(c.cleared)] = proto::FollowUp{0, 20, true};
    follow_ups_insert(r, key(c.added), proto::FollowUp{c.due, 30, false});
    EXPECT_EQ(r.entries.size(), 1000u) << c.what;
    EXPECT_EQ(r.entries.at(key(c.added)).due, c.due) << c.what;
    if (c.gone != 0) {
      EXPECT_FALSE(r.entries.contains(key(c.gone))) << c.what;
    }
    for (unsigned n = 1; n <= 1000; ++n) {
      if (n != c.gone && n != c.added) {
        EXPECT_TRUE(r.entries.contains(key(n))) << c.what << n;
      }
    }
  }

  // Of two cleared entries the one cleared longest ago leaves.
  proto::FollowUps r = full();
  r.entries[key(3)] = proto::FollowUp{0, 50, true};
  r.entries[key(900)] = proto::FollowUp{0, 40, true};
  follow_ups_insert(r, key(2000), proto::FollowUp{100, 60, false});
  EXPECT_TRUE(r.entries.contains(key(3)));
  EXPECT_FALSE(r.entries.contains(key(900)));
}

}  // namespace
}  // namespace vantrel::api
