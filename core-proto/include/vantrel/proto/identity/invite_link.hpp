#pragma once
// Invite links: a text naming the inviting user's address and carrying a 16-byte invite key and
// an expiry, in an app form ("<scheme>://invite/<address>#<token>") and a web form
// ("https://<host>/i/<address>#<token>"). The token is the user digest, the key and the expiry
// (8 bytes big-endian) in unpadded URL-safe base64, always 75 characters; its 56-byte buffer is
// wiped after every encoding and decoding. A link that never expires is the personal code.
//
// Also the text form of an introduction handed from person to person: "vantrel-intro:" and the
// record's versioned encoding.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/proto/delivery/delivery_frame.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kInviteLinkMaxLen = 512;
inline constexpr std::size_t kInviteTokenLen = 56;
inline constexpr std::size_t kInviteTokenTextLen = 75;
inline constexpr std::uint64_t kInviteNeverExpires = UINT64_MAX;
inline constexpr std::string_view kInviteAppPath = "://invite/";
inline constexpr std::string_view kInviteWebPath = "/i/";

struct InviteLink {
  UserAddress address;
  Digest32 fp_digest{};  // the inviting user's digest; the address's fingerprint comes from it
  WipedArray<16> key;    // secret
  std::uint64_t expires_at = kInviteNeverExpires;
  friend bool operator==(const InviteLink&, const InviteLink&) = default;
};

// A link that never expires (the personal code).
InviteLink invite_link_new(UserAddress address, const Digest32& fp_digest,
                           std::span<const std::uint8_t, 16> key);

// The app form with `scheme` ("vantrel"), and the web form under the deployment's web base
// ("https://" and a host name, no path).
std::string format_invite_link(const InviteLink& link, std::string_view scheme);
std::string format_invite_web_link(const InviteLink& link, std::string_view web_base);
// The token text alone: what follows the first '#' of either form.
std::string invite_token_text(const InviteLink& link);

// Either form. None (the contact layer's InvalidInvite) for a text over 512 bytes (before
// anything else is read), no '#', another head, an address that does not parse, a token that is
// not 56 bytes of exact unpadded base64, an expiry not after `now`, or a digest whose
// fingerprint is not the address's. The head ends at the first '#'.
std::optional<InviteLink> parse_invite_link(std::string_view text, std::string_view scheme,
                                            std::uint64_t now);

// ---- the introduction's text form ---------------------------------------------------------------

inline constexpr std::string_view kIntroductionTextPrefix = "vantrel-intro:";
inline constexpr std::size_t kIntroductionTextMinLen = 14;
inline constexpr std::size_t kIntroductionTextMaxLen = 131'072;

// "vantrel-intro:" and the unpadded URL-safe base64 of the versioned record; the encoder's error
// for a record that does not encode or whose text would be too long to read back.
std::expected<std::string, ProtoError> introduction_text(const IntroducedCardBody& record);
// Trimmed of white space; 14 to 131,072 bytes, the exact prefix, exact base64, one canonical
// version-0 record. None otherwise.
std::optional<IntroducedCardBody> read_introduction_text(std::string_view text);

}  // namespace vantrel::proto
