#pragma once
// The permission manifests: each owner's permissions (an allow and a deny permission per
// command) and its groups. The program's own, "__app-acl__", is made from the command list;
// beside it stand the manifests of the two shell facilities the interface may reach,
// "core:event" and "core:window", made from the shell command list. Admission is decided by the
// command access table alone: nothing here grants anything by itself.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::shell::access {

inline constexpr std::string_view kAppAclOwner = "__app-acl__";

struct CommandPermission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::string> version;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // in the group's own order
};

struct PermissionManifest {
  std::optional<PermissionGroup> default_group;
  std::map<std::string, CommandPermission, std::less<>> permissions;
  std::map<std::string, PermissionGroup, std::less<>> groups;
  std::optional<std::string> global_scope_schema;

  const CommandPermission* find(std::string_view identifier) const;
};

using ManifestMap = std::map<std::string, PermissionManifest, std::less<>>;

// "allow-" or "deny-" and the name with every "_" turned into "-".
std::string permission_identifier(std::string_view prefix, std::string_view name);

// The program's own manifest: 702 permissions, no default group, no groups, no schema.
PermissionManifest app_manifest();
// "__app-acl__" first, then the shell facility manifests.
ManifestMap build_manifests();

}  // namespace vantrel::shell::access
