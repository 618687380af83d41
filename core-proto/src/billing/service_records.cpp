/*
 * Holds the text forms of sponsor scopes and portal intents, builds the portal sign-in URL and
 * checks the characters of resource group names.
 */
#include "vantrel/proto/billing/service_records.hpp"

#include <array>

#include "vantrel/proto/encoding/enum_names.hpp"

namespace vantrel::proto {

namespace {

constexpr std::array<std::string_view, 2> kSponsorScopeNames = {"reply_only", "two_way"};
constexpr std::array<std::string_view, 3> kPortalIntentNames = {"manage", "upgrade", "change-plan"};

// Explicit ranges keep the test independent of the locale and refuse bytes outside ASCII.
bool is_ascii_alnum(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string_view sponsor_scope_name(SponsorScope s) noexcept {
  // The mask keeps the index inside the two-entry table for any value; a third scope would need a
  // different lookup.
  return kSponsorScopeNames[static_cast<std::size_t>(s) & 1];
}

std::optional<SponsorScope> sponsor_scope_from_name(std::string_view name) noexcept {
  return value_named<SponsorScope>(kSponsorScopeNames, name);
}

std::optional<PortalIntent> portal_intent_from_name(std::string_view name) noexcept {
  return value_named<PortalIntent>(kPortalIntentNames, name);
}

std::string_view portal_intent_name(PortalIntent i) noexcept {
  return name_of(kPortalIntentNames, i);
}

std::optional<std::string> portal_sign_in_url(std::string_view base, std::string_view token) {
  // 43 characters is the length of 32 bytes in unpadded URL Base64. With the alphabet check below,
  // the token needs no escaping in the query.
  if (token.size() != 43) return std::nullopt;
  for (const char c : token) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return std::nullopt;
  }
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out;
  // 13 is "/signin" (7) plus "?code=" (6); the base has already lost its trailing slashes, so
  // exactly one separates it from the path.
  out.reserve(base.size() + 13 + token.size());
  out.append(base).append("/signin").append("?code=").append(token);
  return out;
}

// Looks at characters only, not at length, so an empty name passes.
bool resource_group_name_valid(std::string_view name) noexcept {
  for (const char c : name) {
    if (!is_ascii_alnum(c) && c != '(' && c != ')' && c != '-' && c != '.' && c != '_') {
      return false;
    }
  }
  return true;
}

}  // namespace vantrel::proto
