#include <gtest/gtest.h>

#include <sqlite3.h>

#include "vantrel/store/linked_components.hpp"

namespace vantrel::store {
namespace {

TEST(AboutInfo, StoreComponents) {
  const auto components = store_linked_components();
  ASSERT_EQ(components.size(), 1u);
  EXPECT_EQ(components[0].name, "SQLite");
  // The library loaded at run time, not the header compiled against.
  EXPECT_EQ(components[0].version, sqlite3_libversion());
  EXPECT_TRUE(components[0].version.starts_with("3."));
}

}  // namespace
}  // namespace vantrel::store
