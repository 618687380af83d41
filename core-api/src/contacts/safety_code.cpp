/*
 * Compares a given code with the contact's safety number in constant time, so timing does not tell
 * how many bytes agree. A match gives the user id, a mismatch an empty optional, a failed lookup
 * an error.
 */
#include "vantrel/api/contacts/safety_code.hpp"

#include "vantrel/crypto/base/secret.hpp"

namespace vantrel::api {

KindResult<std::optional<std::string>> match_safety_code(const ContactsService& service,
                                                         std::string_view contact,
                                                         std::span<const std::uint8_t> code) {
  auto number = service.contact_safety_number_view(contact);
  if (!number) return std::unexpected(number.error());
  if (!crypto::constant_time_eq(code, std::span(number->qr_payload))) return std::nullopt;
  return std::optional<std::string>(std::move(number->user_id));
}

}  // namespace vantrel::api
