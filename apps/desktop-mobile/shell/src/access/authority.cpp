/*
 * Answers whether a command call is admitted, from a denied and an allowed table. The constructor
 * indexes the allowed entries by command id, so that check reaches a known command without a
 * search by key. Denials are tested first and override any allowance.
 */
#include "vantrel/shell/access/authority.hpp"

namespace vantrel::shell::access {

AccessAuthority AccessAuthority::for_program() {
  return AccessAuthority(build_manifests(), CommandAccessTable::from_command_list(),
                         CommandAccessTable{});
}

AccessAuthority::AccessAuthority(ManifestMap manifests, CommandAccessTable allowed,
                                 CommandAccessTable denied)
    : manifests_(std::move(manifests)), allowed_(std::move(allowed)), denied_(std::move(denied)) {
  const auto& entries = allowed_.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (const auto id = find_command(entries[i].key)) {
      // Positions are stored one higher, leaving 0 for "no entry": the first entry is stored as 1
      // and read back as entries()[0].
      allowed_at_[*id] = static_cast<std::uint16_t>(i + 1);
    }
  }
}

std::expected<Admission, Refusal> AccessAuthority::check(std::string_view key,
                                                         std::string_view window_label,
                                                         std::string_view webview_label,
                                                         const Origin& origin) const noexcept {
  if (const auto* d = denied_.find(key)) {
    for (const CommandGrant& g : d->grants) {
      if (g.admits(window_label, webview_label, origin)) return std::unexpected(Refusal{key});
    }
  }
  const CommandAccessTable::Entry* e = nullptr;
  if (const auto id = find_command(key)) {
    // A known command with no allowed entry leaves e null and is refused below, with no search by
    // key.
    if (const std::uint16_t at = allowed_at_[*id]; at != 0) e = &allowed_.entries()[at - 1];
  } else {
    e = allowed_.find(key);
  }
  if (e == nullptr) return std::unexpected(Refusal{key});
  Admission a;
  for (const CommandGrant& g : e->grants) {
    if (a.count < a.grants.size() && g.admits(window_label, webview_label, origin)) {
      // The admission points into allowed_, so it must not outlive this authority's table.
      a.grants[a.count++] = &g;
    }
  }
  if (a.count == 0) return std::unexpected(Refusal{key});
  return a;
}

}  // namespace vantrel::shell::access
