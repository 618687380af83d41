/*
 * Writes and reads invite links, which are a head, a path, a user address, a '#' and a base64url
 * token. The token packs the fingerprint digest, the key and the expiry time, and one function
 * fills it for each of the writers. Parsing takes the same steps backwards and ends by checking
 * that the token belongs to the address. Raw token buffers are cleared on every way out.
 */
#include "vantrel/proto/identity/invite_link.hpp"

#include <algorithm>
#include <array>

#include "vantrel/proto/text/base64.hpp"
#include "vantrel/proto/text/link_text.hpp"

namespace vantrel::proto {

namespace {

using InviteToken = std::array<std::uint8_t, kInviteTokenLen>;

// Holds a reference, so it must be declared after its token: locals are destroyed in reverse
// order, and the wipe then runs while the token still exists.
struct TokenWipe {
  InviteToken& token;
  ~TokenWipe() { wipe_bytes(token); }
};

// Layout: bytes 0 to 31 hold the digest, 32 to 47 the key, 48 to 55 the expiry time.
// parse_invite_link reads the same offsets.
void fill_invite_token(const InviteLink& link, InviteToken& token) noexcept {
  std::copy(link.fp_digest.begin(), link.fp_digest.end(), token.begin());
  std::copy(link.key.bytes.begin(), link.key.bytes.end(), token.begin() + 32);
  for (std::size_t i = 0; i < 8; ++i) {
    // Highest byte first: an expires_at of 0x0102 puts 0x01 in byte 54 and 0x02 in byte 55.
    token[48 + i] = static_cast<std::uint8_t>(link.expires_at >> (56 - 8 * i));
  }
}

std::string invite_link_text(const InviteLink& link, std::string_view head, std::string_view path) {
  const std::string address = fmt_user_address(link.address);
  std::string out;
  out.reserve(head.size() + path.size() + address.size() + 1 + kInviteTokenTextLen);
  out += head;
  out += path;
  out += address;
  out += '#';
  InviteToken token{};
  const TokenWipe wipe{token};
  fill_invite_token(link, token);
  base64url_encode_into(out, token);
  return out;
}

// The address text of either head, or none.
std::optional<std::string_view> invite_address_part(std::string_view head,
                                                    std::string_view scheme) {
  if (head.size() >= scheme.size() + kInviteAppPath.size() && head.starts_with(scheme) &&
      head.substr(scheme.size()).starts_with(kInviteAppPath)) {
    return head.substr(scheme.size() + kInviteAppPath.size());
  }
  constexpr std::string_view kHttps = "https://";
  if (!head.starts_with(kHttps)) return std::nullopt;
  // The search starts behind the scheme so that its own slashes are not taken for the start of the
  // path. The path must then be "i/" followed by the address.
  const std::size_t slash = head.find('/', kHttps.size());
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view rest = head.substr(slash + 1);
  if (!rest.starts_with("i/")) return std::nullopt;
  return rest.substr(2);
}

}  // namespace

InviteLink invite_link_new(UserAddress address, const Digest32& fp_digest,
                           std::span<const std::uint8_t, 16> key) {
  return InviteLink{std::move(address), fp_digest, WipedArray<16>(key), kInviteNeverExpires};
}

std::string format_invite_link(const InviteLink& link, std::string_view scheme) {
  return invite_link_text(link, scheme, kInviteAppPath);
}

std::string format_invite_web_link(const InviteLink& link, std::string_view web_base) {
  return invite_link_text(link, web_base, kInviteWebPath);
}

std::string invite_token_text(const InviteLink& link) {
  InviteToken token{};
  const TokenWipe wipe{token};
  fill_invite_token(link, token);
  return base64url_encode(token);
}

std::optional<InviteLink> parse_invite_link(std::string_view text, std::string_view scheme,
                                            std::uint64_t now) {
  InviteToken token{};
  const TokenWipe wipe{token};
  if (text.size() > kInviteLinkMaxLen) return std::nullopt;
  // The first '#' splits the text; neither the address nor base64url text contains one.
  const std::size_t hash = text.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  const auto address_text = invite_address_part(text.substr(0, hash), scheme);
  if (!address_text) return std::nullopt;
  auto address = parse_user_address(*address_text);
  if (!address) return std::nullopt;
  {
    auto decoded = base64url_decode(text.substr(hash + 1));
    if (!decoded) return std::nullopt;
    // Set before the length check, so decoded bytes of the wrong length are cleared as well.
    const WipeOnExit wipe_decoded{*decoded};
    // The token has a fixed size, so the copy below must not see any other length.
    if (decoded->size() != kInviteTokenLen) return std::nullopt;
    std::copy(decoded->begin(), decoded->end(), token.begin());
  }
  std::uint64_t expires_at = 0;
  for (std::size_t i = 0; i < 8; ++i) expires_at = (expires_at << 8) | token[48 + i];
  // A link is already dead at its expiry second: expires_at 100 with now 100 gives nothing.
  if (expires_at <= now) return std::nullopt;
  const auto prefix = std::span<const std::uint8_t, 8>(token.data(), 8);
  // The digest's first eight bytes must yield the fingerprint written in the address, so a token
  // cannot be paired with another user's address unless the fingerprints agree.
  if (fingerprint_from_prefix(prefix) != address->fingerprint) return std::nullopt;
  InviteLink link;
  link.address = std::move(*address);
  std::copy(token.begin(), token.begin() + 32, link.fp_digest.begin());
  std::copy(token.begin() + 32, token.begin() + 48, link.key.bytes.begin());
  link.expires_at = expires_at;
  return link;
}

std::expected<std::string, ProtoError> introduction_text(const IntroducedCardBody& record) {
  return encode_link_text(kIntroductionTextPrefix, kIntroductionTextMaxLen, record);
}

std::optional<IntroducedCardBody> read_introduction_text(std::string_view text) {
  return parse_link_text<IntroducedCardBody>(kIntroductionTextPrefix, kIntroductionTextMaxLen,
                                             text);
}

}  // namespace vantrel::proto
