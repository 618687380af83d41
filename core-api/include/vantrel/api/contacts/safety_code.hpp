#pragma once
// A scanned verification code read against a contact's safety number.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vantrel/api/contacts/contacts_service.hpp"

namespace vantrel::api {

// The contact's user id when `code` is that contact's own verification code (compared in
// constant time), none when it is another code; the view's error kind when the contact has no
// safety number.
KindResult<std::optional<std::string>> match_safety_code(const ContactsService& service,
                                                         std::string_view contact,
                                                         std::span<const std::uint8_t> code);

}  // namespace vantrel::api
