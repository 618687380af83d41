/*
 * Decides whether the discovery settings permit a kind of contact request, and checks or
 * normalises the values of those settings. A proof's position in its variant gives the
 * RequestKind, which discovery_allowed tests against the section read from the current settings.
 * The functions keep no state, and refusals come back as error kinds.
 */
#include "vantrel/api/requests/discovery.hpp"

namespace vantrel::api::requests {

namespace {

bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view s) noexcept {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Scalar values of UTF-8 text: every byte that does not continue a sequence starts one. The
// settings texts are UTF-8 (the JSON reader's strings), so this is their character count.
std::size_t scalar_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (char c : s) {
    // Continuation bytes have the form 10xxxxxx: "é" is C3 A9, and only C3 is counted.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

RequestKind request_kind_of(const proto::ContactProof& proof) noexcept {
  // RequestKind's enumerators must keep the order of the variant's alternatives; reordering one
  // alone would silently yield the wrong kind.
  return static_cast<RequestKind>(proof.value.index());
}

proto::Discovery requests_setting_read(const SettingsService& settings) {
  return settings.current().sections.discovery;
}

KindResult<void> discovery_allowed(const proto::Discovery& discovery, RequestKind kind) {
  bool on = true;
  switch (kind) {
    case RequestKind::Invite:
    case RequestKind::InviteAccept:
      on = discovery.invite_links;
      break;
    case RequestKind::Introduction:
      on = discovery.introductions;
      break;
    case RequestKind::ProofOfWork:
      on = true;
      break;
  }
  if (!on) return std::unexpected(proto::ErrorKind::DiscoveryOff);
  return {};
}

KindResult<void> discovery_allowed(const SettingsService& settings, RequestKind kind) {
  return discovery_allowed(requests_setting_read(settings), kind);
}

KindResult<void> discovery_section_check(const proto::Discovery& discovery) {
  // The length limits hold even for a private profile; a blank name is refused only for a public
  // one. Trimming serves the blank test alone, so outer spaces count towards the limit.
  if (scalar_count(discovery.profile_name) > kProfileTextMax ||
      scalar_count(discovery.profile_org) > kProfileTextMax ||
      (discovery.public_profile && trimmed(discovery.profile_name).empty())) {
    return std::unexpected(proto::ErrorKind::InvalidSettings);
  }
  return {};
}

KindResult<std::optional<std::string>> region_code_normalize(
    const std::optional<std::string>& region) {
  if (!region) return std::optional<std::string>{};
  const std::string_view t = trimmed(*region);
  if (t.empty()) return std::optional<std::string>{};
  std::string code(t);
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (code.size() != 2) return std::unexpected(proto::ErrorKind::InvalidSetting);
  // " uk " arrives here as "UK" and leaves as "GB".
  if (code == "UK") code = "GB";
  // The size test counts bytes, so a two-byte "é" passes it and is refused here.
  for (char c : code) {
    if (c < 'A' || c > 'Z') return std::unexpected(proto::ErrorKind::InvalidSetting);
  }
  return std::optional<std::string>(std::move(code));
}

}  // namespace vantrel::api::requests
