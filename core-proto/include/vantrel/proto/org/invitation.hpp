#pragma once
// Invitations and join requests of organisations and families. An invitation carries a fresh
// secret; the invited person answers with a join request that proves knowledge of it by a MAC
// over the two addresses it names. The MAC itself is core-crypto's
// (vantrel/crypto/org/invitation.hpp).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/text/mail_address.hpp"

namespace vantrel::proto {

inline constexpr std::string_view kOrgInviteTextPrefix = "vantrel-org-invite:";
inline constexpr std::string_view kFamilyInviteTextPrefix = "vantrel-family:";
inline constexpr std::string_view kOrgJoinTextPrefix = "vantrel-org-join:";
inline constexpr std::string_view kFamilyJoinTextPrefix = "vantrel-family-join:";
inline constexpr std::size_t kInviteTextMaxLen = 1024;  // invitations and join requests
// The validity the inviting commands give an invitation: 14 days.
inline constexpr std::uint64_t kInvitationLifetime = 1209600;
// The latest expiry a reader accepts: 30 days ahead.
inline constexpr std::uint64_t kInvitationMaxAhead = 2592000;

enum class InviteKind : std::uint8_t { Organisation, Family };

struct Invitation {
  WipedArray<32> secret;                           // the key material of the join MAC
  BoundedString<kMailAddressMaxLen> mail_address;  // normalised form
  BoundedString<kUserAddressMaxLen> user_address;  // canonical form
  Digest32 key_digest{};                           // BLAKE3 of a 1984-byte public key
  std::uint64_t expires_at = 0;
  VANTREL_FIELDS(secret, mail_address, user_address, key_digest, expires_at)
  friend bool operator==(const Invitation&, const Invitation&) = default;
};

struct JoinRequest {
  BoundedString<kMailAddressMaxLen> mail_address;
  BoundedString<kUserAddressMaxLen> user_address;
  Digest32 mac{};
  VANTREL_FIELDS(mail_address, user_address, mac)
  friend bool operator==(const JoinRequest&, const JoinRequest&) = default;
};

enum class JoinError : std::uint8_t {
  InvalidAddress = 0,  // an address does not read, is not canonical, or is too long to write
  BadMac = 2,          // the MAC does not match
};

// Fails with InvalidAddress when the mail address writes to 255 bytes or more or the user
// address to 48 or more.
std::expected<Invitation, JoinError> make_invitation(std::span<const std::uint8_t, 32> secret,
                                                     const MailAddress& mail_address,
                                                     const UserAddress& user_address,
                                                     const Digest32& key_digest,
                                                     std::uint64_t expires_at);

// -1 usable (expires within the next 30 days), 0 refused (expiry implausibly far ahead),
// 1 expired.
int invite_time_window(const Invitation& invitation, std::uint64_t now) noexcept;

// The MAC's message: the mail address text, then the user address text (each a varint length
// and the bytes).
Bytes join_mac_message(std::string_view mail_address, std::string_view user_address);

// The texts of each kind. Readers require a canonical mail address and then a canonical user
// address; a text of one kind is never read by the other kind's reader.
std::string_view invite_text_prefix(InviteKind kind) noexcept;
std::string_view join_text_prefix(InviteKind kind) noexcept;
std::expected<std::string, ProtoError> encode_invite_text(const Invitation& invitation,
                                                          InviteKind kind);
std::optional<Invitation> parse_invite_text(InviteKind kind, std::string_view text);
std::expected<std::string, ProtoError> encode_join_text(const JoinRequest& request,
                                                        InviteKind kind);
std::optional<JoinRequest> parse_join_text(InviteKind kind, std::string_view text);

// The family commands' entry points.
inline std::expected<std::string, ProtoError> encode_family_invite_text(const Invitation& i) {
  return encode_invite_text(i, InviteKind::Family);
}
inline std::optional<Invitation> parse_family_invite_text(std::string_view text) {
  return parse_invite_text(InviteKind::Family, text);
}
inline std::expected<std::string, ProtoError> encode_family_join_text(const JoinRequest& r) {
  return encode_join_text(r, InviteKind::Family);
}
inline std::optional<JoinRequest> parse_family_join_text(std::string_view text) {
  return parse_join_text(InviteKind::Family, text);
}

}  // namespace vantrel::proto
