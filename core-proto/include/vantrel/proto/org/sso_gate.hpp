#pragma once
// The account's local single-sign-on record: the id behind the organisation's join link, whether
// administrators must sign in through the identity provider, and the administrator sign-in in
// force. It decides whether the Admin area is open; the configuration itself is the billing
// service's.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

inline constexpr std::uint8_t kSsoGateRowByte = 0xA9;
inline constexpr std::string_view kSsoGateLabel = "sso";
// Longer rows are malformed without being read.
inline constexpr std::size_t kSsoGateMaxLen = 4096;
inline constexpr std::size_t kSsoUserMaxLen = 254;

struct AdminSignIn {
  BoundedString<kSsoUserMaxLen> user;  // as the identity provider named the administrator
  std::uint64_t expires_at = 0;        // Unix seconds
  VANTREL_FIELDS(user, expires_at)
  friend bool operator==(const AdminSignIn&, const AdminSignIn&) = default;
};

// The default (nothing stored) is no id, not required, no sign-in.
struct SsoGateState {
  std::optional<Id16> sso_id;
  bool admin_sign_in_required = false;
  std::optional<AdminSignIn> admin_sign_in;
  VANTREL_FIELDS(sso_id, admin_sign_in_required, admin_sign_in)
  friend bool operator==(const SsoGateState&, const SsoGateState&) = default;
};

std::expected<Bytes, ProtoError> encode_sso_state(const SsoGateState& state);
// A row over 4,096 bytes is refused with the length error before anything is read.
std::expected<SsoGateState, ProtoError> decode_sso_state(ByteView row);

}  // namespace vantrel::proto
