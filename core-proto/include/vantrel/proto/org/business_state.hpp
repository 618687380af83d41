#pragma once
// The account's standing in an organisation on this device: none, a member, or an admin holding
// the whole organisation record. Kept as one app-state row and read before every organisation
// operation. The checks a loaded state must pass, which hash, are in core-crypto
// (vantrel/crypto/org/business_state.hpp).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/identity/contact_card.hpp"
#include "vantrel/proto/org/chip_envelope.hpp"
#include "vantrel/proto/org/org_record.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kChipKeyNameMaxLen = 64;
// Longer rows are malformed without being read.
inline constexpr std::size_t kBusinessStateMaxLen = 1048576;

// The row that holds the business state.
inline constexpr std::string_view kBusinessStateLabel = "business";
inline constexpr std::uint8_t kBusinessStateRowByte = 0xA7;

using ChipKeyName = BoundedString<kChipKeyNameMaxLen>;

// 1 to 64 characters, each an ASCII letter, digit, '-' or '_'.
bool chip_key_name_valid(std::string_view name) noexcept;

struct AdminState {
  AddressText user_id;           // the account's own user address
  ChipKeyName chip_key_name;     // the platform-held P-256 key both seals are sealed to
  ChipEnvelope org_secret_seal;  // the organisation secret, bound to the record's org_id
  ChipEnvelope admin_key_seal;   // the 64-byte seed of this admin's admin_key
  std::optional<Digest32> membership_value;  // from the membership when made admin by a grant
  std::optional<MailAddressText> address;    // this admin's published organisation address
  OrgRecord org;
  VANTREL_FIELDS(user_id, chip_key_name, org_secret_seal, admin_key_seal, membership_value, address,
                 org)
  friend bool operator==(const AdminState&, const AdminState&) = default;
};

// A joined membership.
struct OrgMembershipRecord {
  MailAddressText address;  // the member's organisation address
  AddressText invited_by;   // the inviting admin
  Digest32 org_id{};
  Digest32 invite_secret{};
  Digest32 seat_token{};  // becomes `membership_value` when the member accepts a grant
  bool bound = false;     // the address is bound to the account
  VANTREL_FIELDS(address, invited_by, org_id, invite_secret, seat_token, bound)
  friend bool operator==(const OrgMembershipRecord&, const OrgMembershipRecord&) = default;
};

// What a member keeps after asking to become an admin.
struct PendingAdminRequest {
  ChipKeyName chip_key_name;  // the platform-held key made for the request
  ChipEnvelope admin_key_seal;
  HybridPublicKey admin_key;  // as sent in the admin request
  VANTREL_FIELDS(chip_key_name, admin_key_seal, admin_key)
  friend bool operator==(const PendingAdminRequest&, const PendingAdminRequest&) = default;
};

struct MemberState {
  OrgMembershipRecord membership;
  std::optional<PendingAdminRequest> admin_request;
  VANTREL_FIELDS(membership, admin_request)
  friend bool operator==(const MemberState&, const MemberState&) = default;
};

// Variant 0 an admin, 1 a member.
using OrgStanding = std::variant<AdminState, MemberState>;

struct BusinessState {
  std::optional<OrgStanding> org;  // none: no organisation
  VANTREL_FIELDS(org)
  // Defaulted in the source file: the comparison is compiled once.
  friend bool operator==(const BusinessState&, const BusinessState&);
};
VANTREL_EXTERN_LEVELLED_CODEC(BusinessState);

// The check writer of an optional 32-byte value (`membership_value`): 0, or 1 and the 32 bytes.
inline WireResult expect_option_id32(ExpectReader& r, const std::optional<Digest32>& v) {
  return expect_value(r, v);
}

// "none", "admin" or "member".
std::string_view business_role_name(const BusinessState& s) noexcept;

// The version 0 and the state at the current level.
std::expected<Bytes, ProtoError> encode_business_state(const BusinessState& s);
// The versioned reader at one level.
std::expected<BusinessState, ProtoError> read_business_state(ByteView in, SchemaLevel level);
// Every level, then the rotation padding rule (no size check: the loader makes it).
std::expected<BusinessState, ProtoError> read_business_state_tolerant(ByteView in);

// Why a grant cannot be accepted.
enum class GrantRefusal : std::uint8_t {
  NoAdminRequest,     // the member never asked to become an admin
  WrongOrganisation,  // the grant's organisation is not the membership's
  NotAdmin,           // the granted record does not list this account as admin
  AdminKeyDiffers,    // listed, but with another admin key than the one requested
  ChipKeyDiffers,     // listed, but with another chip key than the request's platform key
};
std::string_view grant_refusal_name(GrantRefusal r) noexcept;

// A member with an admin request becomes an admin through a grant: the organisation secret sealed
// to the request's chip key and the organisation record. `chip_public_key` is the public key of
// the platform key that the request's chip_key_name names.
std::expected<AdminState, GrantRefusal> accept_grant(
    const MemberState& member, const AddressText& own_user_id, const Digest32& grant_org_id,
    const ChipEnvelope& org_secret_seal, OrgRecord granted, const ChipPublicKey& chip_public_key);

}  // namespace vantrel::proto
