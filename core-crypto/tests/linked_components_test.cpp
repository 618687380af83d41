/*
 * Checks that the component lists of the proto and crypto parts, joined into one, name the
 * expected libraries with a version, licence and purpose, and that about_info keeps them.
 */
#include <gtest/gtest.h>

#include "vantrel/crypto/linked_components.hpp"

namespace vantrel {
namespace {

TEST(AboutInfo, ComponentsAreTheLinkedLibraries) {
  auto components = config::proto_linked_components();
  auto crypto = crypto::crypto_linked_components();
  components.insert(components.end(), crypto.begin(), crypto.end());
  std::vector<std::string> names;
  for (const auto& c : components) {
    names.push_back(c.name);
    EXPECT_FALSE(c.version.empty()) << c.name;
    EXPECT_NE(c.version, "unknown") << c.name;
    EXPECT_FALSE(c.licence.empty()) << c.name;
    EXPECT_FALSE(c.purpose.empty()) << c.name;
  }
  // Looked up by name, so further libraries may be added; the crypto indexes below, however,
  // depend on list order.
  for (const char* expected : {"ICU", "fmt", "libsodium", "OpenSSL", "BLAKE3", "libargon2"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  // The run-time versions: the BLAKE3 sources this build compiled and the libsodium it loaded.
  EXPECT_EQ(crypto[2].version, "1.3.1");
  EXPECT_TRUE(crypto[0].version.starts_with("1.0."));

  const auto info =
      config::about_info({"1.2.3", "beta", "2026-12-19", "abc123"}, std::nullopt, components);
  ASSERT_EQ(info.components.size(), components.size());
  // The proto list was put first in the join, so its ICU entry leads.
  EXPECT_EQ(info.components[0].name, "ICU");
  EXPECT_FALSE(info.deployment);
}

}  // namespace
}  // namespace vantrel
