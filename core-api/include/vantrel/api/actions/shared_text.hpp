#pragma once
// Small text rules several features share: plain text placed into HTML, a person as
// "name (address)", lists of them, and the invite link of a nearby announcement.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/identity/invite_link.hpp"

namespace vantrel::api {

// A line feed becomes "<br>"; '"', '&', '<' and '>' their entities; every other control
// character (U+0000 to U+001F, U+007F to U+009F, carriage return and tab too) is dropped; the
// apostrophe and everything else is copied.
std::string text_to_html(std::string_view text);

// "name (address)" with both, the name alone without an address, else the address.
std::string person_label(std::string_view address, std::string_view name);
// (address, name) entries.
using PersonEntry = std::pair<std::string, std::string>;
std::vector<std::string> person_labels(const std::vector<PersonEntry>& entries);
// The labels joined with ", ".
std::string person_list_text(const std::vector<PersonEntry>& entries);

// "first (second)", both always written.
std::string pair_label(std::string_view first, std::string_view second);

std::pair<std::string, std::string> optional_texts_or_empty(const std::optional<std::string>& a,
                                                            const std::optional<std::string>& b);

// "vantrel://invite/" + first + "#" + second read as an invite link of the app scheme at `now`;
// a text that is not one answers invalid_invite.
std::expected<proto::InviteLink, proto::ErrorKind> nearby_invite_link(std::string_view first,
                                                                      std::string_view second,
                                                                      std::uint64_t now);

}  // namespace vantrel::api
