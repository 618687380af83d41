/*
 * Makes and checks family join requests, in which a keyed hash proves knowledge of a shared secret
 * and binds a mail address to a user address. Both sides compute the hash over the address texts
 * carried in the request, so changing either text breaks the match.
 */
#include "vantrel/crypto/org/invitation.hpp"

#include "vantrel/crypto/base/secret.hpp"

namespace vantrel::crypto {

using proto::JoinError;

Digest32 family_join_mac(std::span<const std::uint8_t, 32> secret, std::string_view mail_address,
                         std::string_view user_address) {
  // The secret is not used as the hash key directly; a key derived under the join label keeps this
  // use apart from others.
  const Key32 key = blake3_derive_key(kFamilyJoinLabel, secret);  // wipes itself
  const proto::Bytes message = proto::join_mac_message(mail_address, user_address);
  return blake3_keyed_hash(key.view(), message);
}

std::expected<proto::JoinRequest, JoinError> make_join_request(
    std::span<const std::uint8_t, 32> secret, const proto::MailAddress& mail_address,
    const proto::UserAddress& own_address) {
  auto mail = proto::BoundedString<proto::kMailAddressMaxLen>::from(
      proto::mail_address_to_string(mail_address));
  auto user =
      proto::BoundedString<proto::kUserAddressMaxLen>::from(proto::fmt_user_address(own_address));
  if (!mail || !user) return std::unexpected(JoinError::InvalidAddress);
  proto::JoinRequest request;
  // Computed before the moves below, which would leave the two texts unusable.
  request.mac = family_join_mac(secret, mail->view(), user->view());
  request.mail_address = std::move(*mail);
  request.user_address = std::move(*user);
  return request;
}

std::expected<std::pair<proto::MailAddress, proto::UserAddress>, JoinError> verify_join_request(
    const proto::JoinRequest& request, std::span<const std::uint8_t, 32> secret) {
  const Digest32 mac =
      family_join_mac(secret, request.mail_address.view(), request.user_address.view());
  // Compared in constant time, so timing does not show how many bytes matched. The addresses are
  // parsed only after this passes.
  if (!constant_time_eq(mac, request.mac)) return std::unexpected(JoinError::BadMac);
  auto mail = proto::parse_canonical_mail_address(request.mail_address.view());
  auto user = proto::parse_canonical_user_address(request.user_address.view());
  // A matching hash does not make the texts canonical, so this can still fail.
  if (!mail || !user) return std::unexpected(JoinError::InvalidAddress);
  return std::pair{std::move(*mail), std::move(*user)};
}

}  // namespace vantrel::crypto
