#pragma once
// What the account remembers between key-maintenance passes: how far the key-transparency audit
// of its contacts has got, when it last succeeded, and which pre-key ids were last published.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

inline constexpr std::uint8_t kKeyMaintenanceRowByte = 0xB7;
inline constexpr std::string_view kKeyMaintenanceLabel = "key maintenance";

// The ids of the signed X25519 and ML-KEM-768 pre-keys of the bundle last uploaded.
struct PublishedPrekeyIds {
  std::uint32_t signed_prekey_id = 0;
  std::uint32_t kem_prekey_id = 0;
  VANTREL_FIELDS(signed_prekey_id, kem_prekey_id)
  friend bool operator==(const PublishedPrekeyIds&, const PublishedPrekeyIds&) = default;
};

// The default (nothing stored) is no position, 0, nothing published.
struct KeyMaintenance {
  std::optional<std::uint64_t> kt_audit_position;  // the last key-transparency epoch audited
  std::uint64_t last_audit_at = 0;                 // Unix seconds of the last successful audit
  std::optional<PublishedPrekeyIds> published_prekeys;
  VANTREL_FIELDS(kt_audit_position, last_audit_at, published_prekeys)
  friend bool operator==(const KeyMaintenance&, const KeyMaintenance&) = default;
};

std::expected<Bytes, ProtoError> encode_key_maintenance(const KeyMaintenance& record);
std::expected<KeyMaintenance, ProtoError> decode_key_maintenance(ByteView row);

}  // namespace vantrel::proto
