// The permission manifests made from the two command lists.

#include <gtest/gtest.h>

#include <string>

#include "vantrel/shell/access/access_table.hpp"
#include "vantrel/shell/access/manifests.hpp"

namespace vantrel::shell::access {
namespace {

// Pins the size and shape of the generated manifest. Adding or removing a command changes the
// counts here and in the last test of this file, and may move the shortest, longest, first and
// last identifiers too.
TEST(PermissionManifest, AppManifestFromTheList) {
  const PermissionManifest m = app_manifest();
  // 355 commands with one allow and one deny permission each make 710.
  ASSERT_EQ(m.permissions.size(), 710u);
  std::size_t allow = 0, deny = 0;
  std::string shortest, longest_allow;
  std::vector<std::string> longest;
  std::size_t longest_size = 0;
  for (const auto& [id, p] : m.permissions) {
    EXPECT_EQ(id, p.identifier);
    const bool is_allow = id.starts_with("allow-");
    allow += is_allow;
    deny += id.starts_with("deny-");
    // A permission names exactly one command, on the side its prefix announces. The next check
    // ties the allow side to the prefix, which leaves the deny side for the rest.
    EXPECT_EQ(p.allowed_commands.size() + p.denied_commands.size(), 1u) << id;
    EXPECT_EQ(p.allowed_commands.size(), is_allow ? 1u : 0u) << id;
    EXPECT_FALSE(p.description || p.platforms || p.version) << id;
    // The strict comparison keeps the first identifier on a tie, in map order.
    if (shortest.empty() || id.size() < shortest.size()) shortest = id;
    if (id.size() > longest_size) {
      longest_size = id.size();
      // A longer identifier restarts the list and the next line adds it, so the list ends up with
      // every identifier of the greatest length.
      longest.clear();
    }
    if (id.size() == longest_size) longest.push_back(id);
    // Overwritten on each allow entry, so after the loop it holds the last one in map order.
    if (is_allow) longest_allow = id;
  }
  EXPECT_EQ(allow, 355u);
  EXPECT_EQ(deny, 355u);
  EXPECT_EQ(shortest, "deny-app-info");
  EXPECT_EQ(shortest.size(), 13u);
  EXPECT_EQ(longest, (std::vector<std::string>{"allow-business-sponsor-upgrade-checkout",
                                               "allow-discovery-send-introduced-request"}));
  EXPECT_EQ(longest_size, 39u);
  // The map sorts by identifier, which puts the allow entries ahead of the deny entries.
  EXPECT_EQ(m.permissions.begin()->first, "allow-account-delete");
  EXPECT_EQ(longest_allow, "allow-window-compose-saved");
  EXPECT_EQ(m.permissions.rbegin()->first, "deny-window-compose-saved");

  const CommandPermission* p = m.find("allow-mail-follow-up-set");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->allowed_commands, std::vector<std::string>{"mail_follow_up_set"});
  EXPECT_TRUE(p->denied_commands.empty());
  // Identifiers use hyphens where command names use underscores, so a lookup with the command's
  // own spelling finds nothing.
  EXPECT_EQ(m.find("allow-account_delete"), nullptr);
  EXPECT_FALSE(m.default_group);
  EXPECT_TRUE(m.groups.empty());
  EXPECT_FALSE(m.global_scope_schema);
}

TEST(PermissionManifest, MapOrderAndFacilities) {
  const ManifestMap map = build_manifests();
  std::vector<std::string> owners;
  for (const auto& [owner, m] : map) owners.push_back(owner);
  // The underscore sorts before lower-case letters in ASCII, which puts the program's own manifest
  // ahead of the core ones.
  EXPECT_EQ(owners, (std::vector<std::string>{"__app-acl__", "core:event", "core:window"}));

  const PermissionManifest& event = map.at("core:event");
  EXPECT_EQ(event.permissions.size(), 4u);
  ASSERT_TRUE(event.default_group);
  EXPECT_EQ(event.default_group->identifier, "default");
  EXPECT_EQ(event.default_group->description, "");
  EXPECT_EQ(event.default_group->permissions,
            (std::vector<std::string>{"allow-listen", "allow-unlisten"}));

  const PermissionManifest& window = map.at("core:window");
  EXPECT_EQ(window.permissions.size(), 12u);
  EXPECT_EQ(window.default_group->permissions,
            (std::vector<std::string>{"allow-internal-toggle-maximize", "allow-is-maximized"}));
  const CommandPermission* drag = window.find("allow-start-dragging");
  ASSERT_NE(drag, nullptr);
  // The core manifests name commands without the "plugin:window|" prefix that the access table
  // uses in its keys.
  EXPECT_EQ(drag->allowed_commands, std::vector<std::string>{"start_dragging"});
  const CommandPermission* no_close = window.find("deny-close");
  ASSERT_NE(no_close, nullptr);
  EXPECT_EQ(no_close->denied_commands, std::vector<std::string>{"close"});
}

// Cross-checks two outputs of the command lists: a program key in the access table must have both
// permissions in the app manifest, and a "plugin:" key must have neither.
TEST(PermissionManifest, EveryProgramKeyHasItsPairAndShellKeysNone) {
  const PermissionManifest m = app_manifest();
  const auto table = CommandAccessTable::from_command_list();
  std::size_t program = 0, shell = 0;
  for (const auto& e : table.entries()) {
    const std::string allow = permission_identifier("allow-", e.key);
    const std::string deny = permission_identifier("deny-", e.key);
    if (e.key.starts_with("plugin:")) {
      ++shell;
      EXPECT_EQ(m.find(allow), nullptr) << e.key;
      EXPECT_EQ(m.find(deny), nullptr) << e.key;
    } else {
      ++program;
      EXPECT_NE(m.find(allow), nullptr) << e.key;
      EXPECT_NE(m.find(deny), nullptr) << e.key;
    }
  }
  EXPECT_EQ(program, 355u);
  // Half of the 4 + 12 permissions that the previous test counts in core:event and core:window.
  EXPECT_EQ(shell, 8u);
}

}  // namespace
}  // namespace vantrel::shell::access
