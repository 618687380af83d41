/*
 * Makes invitations and converts them and join requests to link texts and back. InviteKind selects
 * the text prefix on both sides, so a text must be parsed with the kind it was written for. The
 * parsers also require canonical mail and user addresses. Expiry and the join MAC message are
 * handled by separate functions that the parsers do not call.
 */
#include "vantrel/proto/org/invitation.hpp"

#include "vantrel/proto/text/link_text.hpp"

namespace vantrel::proto {
namespace {

// A record's own checks: a canonical mail address, then a canonical user address.
template <class T>
bool addresses_canonical(const T& record) {
  return parse_canonical_mail_address(record.mail_address.view()).has_value() &&
         parse_canonical_user_address(record.user_address.view()).has_value();
}

}  // namespace

std::expected<Invitation, JoinError> make_invitation(std::span<const std::uint8_t, 32> secret,
                                                     const MailAddress& mail_address,
                                                     const UserAddress& user_address,
                                                     const Digest32& key_digest,
                                                     std::uint64_t expires_at) {
  auto mail = BoundedString<kMailAddressMaxLen>::from(mail_address_to_string(mail_address));
  auto user = BoundedString<kUserAddressMaxLen>::from(fmt_user_address(user_address));
  // Both addresses are formatted first, and either one failing its length bound ends here before
  // the secret is copied.
  if (!mail || !user) return std::unexpected(JoinError::InvalidAddress);
  Invitation inv;
  inv.secret = WipedArray<32>(secret);
  inv.mail_address = std::move(*mail);
  inv.user_address = std::move(*user);
  inv.key_digest = key_digest;
  inv.expires_at = expires_at;
  return inv;
}

// Gives 1 from the expiry time on, -1 while expiry is at most kInvitationMaxAhead away, and 0 when
// it lies further ahead. With expiry at 1000 and a limit of 100, now 1000 gives 1, 900 gives -1
// and 899 gives 0.
int invite_time_window(const Invitation& invitation, std::uint64_t now) noexcept {
  const std::uint64_t t = invitation.expires_at;
  if (now >= t) return 1;
  // The subtraction cannot wrap, because now is below t at this point.
  return t - now <= kInvitationMaxAhead ? -1 : 0;
}

// The length prefixes fix where one address ends, so "ab" with "c" and "a" with "bc" give
// different messages.
Bytes join_mac_message(std::string_view mail_address, std::string_view user_address) {
  Bytes out;
  // The extra 4 is room for the two length prefixes. It is only a reservation, so the buffer can
  // still grow.
  out.reserve(mail_address.size() + user_address.size() + 4);
  BufferSink sink(out);
  (void)detail::write_len_prefixed(sink, as_bytes(mail_address));
  (void)detail::write_len_prefixed(sink, as_bytes(user_address));
  return out;
}

std::string_view invite_text_prefix(InviteKind kind) noexcept {
  return kind == InviteKind::Organisation ? kOrgInviteTextPrefix : kFamilyInviteTextPrefix;
}
std::string_view join_text_prefix(InviteKind kind) noexcept {
  return kind == InviteKind::Organisation ? kOrgJoinTextPrefix : kFamilyJoinTextPrefix;
}

std::expected<std::string, ProtoError> encode_invite_text(const Invitation& invitation,
                                                          InviteKind kind) {
  return encode_link_text(invite_text_prefix(kind), kInviteTextMaxLen, invitation);
}
std::optional<Invitation> parse_invite_text(InviteKind kind, std::string_view text) {
  auto inv = parse_link_text<Invitation>(invite_text_prefix(kind), kInviteTextMaxLen, text);
  // A text that does not parse and one with a non-canonical address give the same nullopt.
  if (!inv || !addresses_canonical(*inv)) return std::nullopt;
  return inv;
}

std::expected<std::string, ProtoError> encode_join_text(const JoinRequest& request,
                                                        InviteKind kind) {
  return encode_link_text(join_text_prefix(kind), kInviteTextMaxLen, request);
}
std::optional<JoinRequest> parse_join_text(InviteKind kind, std::string_view text) {
  auto req = parse_link_text<JoinRequest>(join_text_prefix(kind), kInviteTextMaxLen, text);
  if (!req || !addresses_canonical(*req)) return std::nullopt;
  return req;
}

}  // namespace vantrel::proto
