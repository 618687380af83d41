// The command list's counts and order as the rest of the program relies on them.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/shell/access/access_table.hpp"
#include "vantrel/shell/command_table.hpp"

namespace vantrel::shell {
namespace {

// Pins the table sizes and how commands are spread over the routes. The four route counts add up
// to the whole table: 70 + 6 + 9 + 270 = 355. A new command has to change both the total and one
// route count.
TEST(CommandTable, KeysAndRoutes) {
  EXPECT_EQ(kCommandRows.size(), 355u);
  EXPECT_EQ(kShellCommandRows.size(), 8u);
  std::map<Route, int> routes;
  for (const auto& r : kCommandRows) ++routes[r.route];
  EXPECT_EQ(routes[Route::Glue], 70);
  EXPECT_EQ(routes[Route::GlueTask], 6);
  EXPECT_EQ(routes[Route::Inline], 9);
  EXPECT_EQ(routes[Route::Async], 270);
  // The glue rows whose work may wait on the network start a task of their own.
  for (const std::string_view n :
       {"discovery_introduce", "discovery_receive_introduction", "discovery_send_id_request",
        "discovery_send_introduced_request", "org_directory_request", "support_email"}) {
    // find_command gives the row's index and is dereferenced unchecked, so a name must stay
    // listed. The six names equal the GlueTask count, so the list is complete; the nine Inline
    // names below are too.
    EXPECT_EQ(kCommandRows[*find_command(n)].route, Route::GlueTask) << n;
  }
  for (const std::string_view n :
       {"app_info", "contacts_block", "csp_selftest_report", "set_notify_settings",
        "set_vantrel_mode", "theme_check", "theme_parse", "theme_to_file", "vantrel_mode"}) {
    EXPECT_EQ(kCommandRows[*find_command(n)].route, Route::Inline) << n;
  }
}

TEST(CommandTable, WindowsOfTheAccessTable) {
  const auto table = access::CommandAccessTable::from_command_list();
  int main_keys = 0, compose_keys = 0, both = 0, compose_only = 0, main_only = 0, grants = 0;
  for (const auto& e : table.entries()) {
    bool m = false, c = false;
    for (std::size_t i = 0; i < e.grants.size(); ++i) {
      // The next line reads only the first pattern, so a grant with more than one would be counted
      // wrongly.
      ASSERT_EQ(e.grants[i].windows.size(), 1u);
      const std::string& p = e.grants[i].windows[0].text();
      m = m || p == "main";
      c = c || p == "compose-*";
      if (p == "compose-*") {
        EXPECT_EQ(i, 0u) << e.key << ": the compose grant comes first";
      }
      ++grants;
    }
    main_keys += m;
    compose_keys += c;
    both += m && c;
    compose_only += c && !m;
    main_only += m && !c;
  }
  // The totals check each other: 355 + 8 rows give 363 keys, 360 + 27 grants give 387, and 360 +
  // 27 - 24 shared keys give 363 again.
  EXPECT_EQ(table.size(), 363u);
  EXPECT_EQ(grants, 387);
  EXPECT_EQ(main_keys, 360);
  EXPECT_EQ(compose_keys, 27);
  EXPECT_EQ(both, 24);
  EXPECT_EQ(compose_only, 3);
  EXPECT_EQ(main_only, 336);
}

TEST(CommandTable, ByteOrderOfKeys) {
  const auto table = access::CommandAccessTable::from_command_list();
  std::vector<std::string> keys;
  for (const auto& e : table.entries()) keys.push_back(e.key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // A missing key yields the position after the last one.
  auto at = [&](std::string_view k) {
    return std::find(keys.begin(), keys.end(), k) - keys.begin();
  };
  // A name sorts directly before a longer name that it begins.
  EXPECT_EQ(at("mail_action") + 1, at("mail_action_undoable"));
  EXPECT_EQ(at("plan_screen") + 1, at("plugin:event|listen"));
  EXPECT_LT(at("plugin:window|toggle_maximize"), at("profile_clear_avatar"));
  EXPECT_EQ(at("plugin:window|toggle_maximize") + 1, at("profile_clear_avatar"));
}

TEST(CommandTable, LengthBuckets) {
  std::size_t largest = 0;
  std::vector<std::size_t> at_largest;
  std::size_t total = 0;
  // Runs one past the longest name to show that this length adds nothing: the sum must still be
  // 355.
  for (std::size_t len = 0; len <= kMaxNameLength + 1; ++len) {
    const std::size_t n = names_of_length(len);
    total += n;
    if (n > largest) {
      largest = n;
      at_largest.clear();
    }
    // Runs after the reset above, so a new maximum is added to the emptied list and a tie is
    // appended. Lengths 15 and 19 share the maximum of 29.
    if (n == largest) at_largest.push_back(len);
  }
  EXPECT_EQ(total, 355u);
  EXPECT_EQ(largest, 29u);
  EXPECT_EQ(at_largest, (std::vector<std::size_t>{15, 19}));
}

// The lookup compares every byte of a name: one byte changed anywhere, in a short name or in the
// middle of a long one, finds nothing or the row of exactly the changed text.
TEST(CommandTable, EveryByteOfANameCounts) {
  std::size_t changed = 0;
  std::size_t found_other = 0;
  for (const CommandRow& r : kCommandRows) {
    for (std::size_t at = 0; at < r.name.size(); ++at) {
      // Includes the lowest and highest byte values, to catch a lookup that stops at a null or
      // mishandles signed characters.
      for (const char c : {'a', 'z', '_', 'A', '\0', '\xff'}) {
        if (r.name[at] == c) continue;
        std::string near(r.name);
        near[at] = c;
        ++changed;
        const auto id = find_command(near);
        if (!id) continue;
        ++found_other;
        // A hit is fine only if the row found has exactly the changed text.
        EXPECT_EQ(kCommandRows[*id].name, near) << r.name << " at " << at;
      }
    }
  }
  // At most one of the six characters is skipped per position, so each byte gives at least five
  // changes. The floor of 14040 shows that the loops really ran.
  EXPECT_GT(changed, 351u * 8u * 5u);
  // Only a few changes give another listed name.
  EXPECT_LT(found_other, changed / 100);
}

}  // namespace
}  // namespace vantrel::shell
