#pragma once
// The Discovery settings as the request intake reads them: which ways of asking to become a
// contact the user allows, the check of a request's kind against them, the Discovery section's
// validation before a save, and the legal section's region code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/proto/account/app_settings.hpp"
#include "vantrel/proto/identity/contact_card.hpp"

namespace vantrel::api::requests {

inline constexpr std::size_t kProfileTextMax = 64;  // Unicode scalar values

// A request's kind: the index of the proof it carries (0 an invite, 1 an introduction, 2 a proof
// of work, 3 an invite-accept tag or the personal code).
enum class RequestKind : std::uint8_t {
  Invite = 0,
  Introduction = 1,
  ProofOfWork = 2,
  InviteAccept = 3
};
RequestKind request_kind_of(const proto::ContactProof& proof) noexcept;

// A copy of the Discovery section of the current settings (the lock held for the copy only).
proto::Discovery requests_setting_read(const SettingsService& settings);
// Invite and invite-accept requests need "inviteLinks", introductions "introductions"; a proof of
// work always passes. discovery_off when the switch is off.
KindResult<void> discovery_allowed(const proto::Discovery& discovery, RequestKind kind);
KindResult<void> discovery_allowed(const SettingsService& settings, RequestKind kind);
// invalid_settings: a profile name or organisation over 64 characters, or a public profile whose
// name is empty once trimmed.
KindResult<void> discovery_section_check(const proto::Discovery& discovery);
// None for no text or white space only; else the trimmed text with a-z upper-cased, which must be
// two bytes, both A-Z ("UK" becomes "GB"); invalid_setting otherwise.
KindResult<std::optional<std::string>> region_code_normalize(
    const std::optional<std::string>& region);

}  // namespace vantrel::api::requests
