#pragma once
// The organisation anchor: who the organisation is (name, current signing key, administrator
// keys), signed by the organisation identity key and sealed under the shared key as the anchor
// kind of sealed_records.hpp. An enrolling device builds its organisation identity from it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/boxed.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/org/org_admin.hpp"

namespace vantrel::proto {

inline constexpr std::string_view kOrgAnchorSigningLabel = "vantrel/v1/org-anchor";
inline constexpr std::size_t kAnchorOrgNameMax = 64;
inline constexpr std::size_t kAnchorAdminKeysMax = 16;

// The signed body (no version prefix of its own).
struct OrgAnchor {
  OrgId org_id{};                    // BLAKE3 of the organisation identity key
  std::uint64_t anchor_version = 0;  // the organisation record's version; never 0 when valid
  std::uint64_t issued_at = 0;
  BoundedString<kAnchorOrgNameMax> org_name;
  Boxed<HybridPublicKey> signing_key;  // verifies policy bundles
  BoundedList<HybridPublicKey, kAnchorAdminKeysMax> admin_keys;
  VANTREL_FIELDS(org_id, anchor_version, issued_at, org_name, signing_key, admin_keys)
  friend bool operator==(const OrgAnchor&, const OrgAnchor&) = default;
};

// The plaintext of an anchor seal (versioned).
struct SignedOrgAnchor {
  Boxed<HybridPublicKey> signer_key;  // the organisation identity key
  OrgAnchor body;
  Boxed<HybridSignature> signature;
  VANTREL_FIELDS(signer_key, body, signature)
  friend bool operator==(const SignedOrgAnchor&, const SignedOrgAnchor&) = default;
};

// "vantrel/v1/org-anchor", then the body (no version).
std::expected<Bytes, ProtoError> org_anchor_signing_bytes(const OrgAnchor& a);
std::expected<Bytes, ProtoError> encode_signed_org_anchor(const SignedOrgAnchor& a);
std::expected<SignedOrgAnchor, ProtoError> decode_signed_org_anchor(ByteView in);

}  // namespace vantrel::proto
