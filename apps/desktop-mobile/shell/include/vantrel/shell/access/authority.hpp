#pragma once
// The access authority: the manifests, the table of allowed commands, the table of denied
// commands (empty) and the scope tables (empty). Built once before the host starts and never
// changed, so a check takes no lock and allocates nothing.
//
// A check looks the key up in the denied table first (a matching grant there refuses), then in
// the allowed table: the call is admitted by the grants whose window or webview pattern matches
// and whose execution context admits the calling page.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "vantrel/shell/access/access_table.hpp"
#include "vantrel/shell/access/manifests.hpp"
#include "vantrel/shell/command_table.hpp"

namespace vantrel::shell::access {

struct Refusal {
  std::string_view key;  // as sent
  std::string text() const { return not_allowed_text(key); }
};

class AccessAuthority {
 public:
  // The program's authority: every manifest, the table of the command list.
  static AccessAuthority for_program();
  AccessAuthority(ManifestMap manifests, CommandAccessTable allowed, CommandAccessTable denied);

  std::expected<Admission, Refusal> check(std::string_view key, std::string_view window_label,
                                          std::string_view webview_label,
                                          const Origin& origin) const noexcept;

  const ManifestMap& manifests() const noexcept { return manifests_; }
  const CommandAccessTable& allowed() const noexcept { return allowed_; }
  const CommandAccessTable& denied() const noexcept { return denied_; }
  const std::map<std::uint64_t, std::string>& command_scopes() const noexcept { return scopes_; }
  // The program's own commands go through the check like the shell's.
  bool app_commands_checked() const noexcept { return app_commands_checked_; }

 private:
  ManifestMap manifests_;
  CommandAccessTable allowed_;
  CommandAccessTable denied_;
  std::map<std::uint64_t, std::string> scopes_;
  bool app_commands_checked_ = true;
  // A program command's entry in the allowed table (its position plus one; 0 when it has none),
  // found by the dispatcher's own lookup of the name instead of a search of the table.
  std::array<std::uint16_t, kCommandCount> allowed_at_{};
};

}  // namespace vantrel::shell::access
