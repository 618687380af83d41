// The command lookup and the access check allocate nothing; the access table compiles each of
// its patterns once, when it is built.

#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "vantrel/shell/access/authority.hpp"
#include "vantrel/shell/command_table.hpp"
#include "vantrel/testing/alloc_probe.hpp"

namespace vantrel::shell {
namespace {

// Counts allocations and pattern compilations around the two lookups made for a command: finding
// its row by name and checking a window's access to it. Each probe starts after the inputs are
// built, so its count covers the lookups and not the setup. The access table is built before its
// probe, because building it does compile patterns.
TEST(DispatcherLookupMemory, HitsAndMissesAllocateNothing) {
  // Near misses of one name: other case, a trailing space, a character short, one too many, and
  // the empty name.
  constexpr std::array<std::string_view, 5> misses = {"APP_INFO", "app_info ", "app_inf",
                                                      "app_info_", ""};
  std::size_t hits = 0;
  std::size_t missed = 0;
  testing::AllocProbe probe;
  for (const CommandRow& r : kCommandRows) hits += find_command(r.name) ? 1 : 0;
  for (const std::string_view m : misses) missed += find_command(m) ? 0 : 1;
  EXPECT_EQ(probe.allocations(), 0u);
  EXPECT_EQ(hits, 355u);
  EXPECT_EQ(missed, 5u);
}

TEST(AccessTableMemory, PatternsCompiledAtBuildOnly) {
  const std::size_t before = access::WindowPattern::compilations();
  const auto authority = access::AccessAuthority::for_program();
  EXPECT_EQ(access::WindowPattern::compilations() - before, 387u);

  constexpr std::array<std::string_view, 4> keys = {"compose_send", "plugin:window|close",
                                                    "window_compose_saved", "no_such_key"};
  constexpr std::array<std::string_view, 3> labels = {"main", "compose-7", "checkout"};
  std::size_t admitted = 0;
  const std::size_t compiled = access::WindowPattern::compilations();
  testing::AllocProbe probe;
  for (int i = 0; i < 10'000; ++i) {
    const auto key = keys[static_cast<std::size_t>(i) % keys.size()];
    // Dividing by 4 moves to the next label after each round of keys, so all 12 pairs occur in
    // every 12 steps.
    const auto label = labels[static_cast<std::size_t>(i / 4) % labels.size()];
    admitted += authority.check(key, label, label, access::Origin::local()) ? 1 : 0;
  }
  EXPECT_EQ(probe.allocations(), 0u);
  EXPECT_EQ(access::WindowPattern::compilations(), compiled);
  // At least one check must pass, or the loop would have measured refusals alone.
  EXPECT_GT(admitted, 0u);
}

}  // namespace
}  // namespace vantrel::shell
