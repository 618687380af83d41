/*
 * Builds the permission manifests, keyed by owner, from two static command tables. Every command
 * gets an allow and a deny permission through insert_pair; the app's own commands go under
 * kAppAclOwner, and the shell rows add to their owner's manifest.
 */
#include "vantrel/shell/access/manifests.hpp"

#include "vantrel/shell/command_table.hpp"

namespace vantrel::shell::access {

namespace {
CommandPermission one_command(std::string identifier, std::string_view command, bool allow) {
  CommandPermission p;
  p.identifier = std::move(identifier);
  (allow ? p.allowed_commands : p.denied_commands).emplace_back(command);
  return p;
}

// Both permissions share the command text but differ in identifier: "auth_view" yields
// "allow-auth-view" and "deny-auth-view", each listing "auth_view" with its underscore.
void insert_pair(PermissionManifest& m, std::string_view command) {
  for (const bool allow : {true, false}) {
    std::string id = permission_identifier(allow ? "allow-" : "deny-", command);
    m.permissions.insert_or_assign(id, one_command(id, command, allow));
  }
}
}  // namespace

const CommandPermission* PermissionManifest::find(std::string_view identifier) const {
  auto it = permissions.find(identifier);
  return it == permissions.end() ? nullptr : &it->second;
}

std::string permission_identifier(std::string_view prefix, std::string_view name) {
  std::string id(prefix);
  id.reserve(prefix.size() + name.size());
  for (const char c : name) id.push_back(c == '_' ? '-' : c);
  return id;
}

PermissionManifest app_manifest() {
  PermissionManifest m;
  for (const CommandRow& r : kCommandRows) insert_pair(m, r.name);
  return m;
}

ManifestMap build_manifests() {
  ManifestMap map;
  map.insert_or_assign(std::string(kAppAclOwner), app_manifest());
  // The facility manifests: each owner's commands with their pairs, and a default group of the
  // allow permissions the shell command list marks.
  for (const ShellCommandRow& r : kShellCommandRows) {
    PermissionManifest& m = map[std::string(r.owner)];
    // Created only on an owner's first row, so later rows append to the group and do not empty it.
    if (!m.default_group) m.default_group = PermissionGroup{"default", "", {}};
    // The command is what follows the first '|': "a|b" gives "b". Without a '|', npos + 1 wraps to
    // 0 and the whole key is used.
    const std::string_view command = r.key.substr(r.key.find('|') + 1);
    insert_pair(m, command);
    if (r.in_default_group) m.default_group->permissions.emplace_back(r.permission);
  }
  return map;
}

}  // namespace vantrel::shell::access
