/*
 * Encodes and reads the business state and turns a member into an admin. Writing uses the current
 * schema level, while reading takes a level from the caller or goes through a tolerant reader.
 * accept_grant compares a grant with the member's pending request and chip key, then builds the
 * admin state from the request, the membership and the grant.
 */
#include "vantrel/proto/org/business_state.hpp"

#include <array>

namespace vantrel::proto {

bool chip_key_name_valid(std::string_view name) noexcept {
  if (name.empty() || name.size() > kChipKeyNameMaxLen) return false;
  for (char c : name) {
    // The ranges are spelled out as ASCII, so the result does not depend on the locale as it would
    // with isalnum.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string_view business_role_name(const BusinessState& s) noexcept {
  if (!s.org) return "none";
  // Relies on the admin state being the first alternative of the variant.
  return s.org->index() == 0 ? "admin" : "member";
}

VANTREL_INSTANTIATE_LEVELLED_CODEC(BusinessState);

bool operator==(const BusinessState&, const BusinessState&) = default;

std::expected<Bytes, ProtoError> encode_business_state(const BusinessState& s) {
  return encode_versioned_at(s, kCurrentSchemaLevel);
}

std::expected<BusinessState, ProtoError> read_business_state(ByteView in, SchemaLevel level) {
  return decode_versioned_at<BusinessState>(in, level);
}

std::expected<BusinessState, ProtoError> read_business_state_tolerant(ByteView in) {
  return read_tolerant_with_rotation_padding<BusinessState>(in);
}

std::string_view grant_refusal_name(GrantRefusal r) noexcept {
  // Indexed by the enum value without a range test, so the order must match GrantRefusal and a new
  // refusal needs a name here.
  static constexpr std::array<std::string_view, 5> kNames = {
      "no_admin_request", "wrong_organisation", "not_admin", "admin_key_differs",
      "chip_key_differs"};
  return kNames[static_cast<std::size_t>(r)];
}

std::expected<AdminState, GrantRefusal> accept_grant(
    const MemberState& member, const AddressText& own_user_id, const Digest32& grant_org_id,
    const ChipEnvelope& org_secret_seal, OrgRecord granted, const ChipPublicKey& chip_public_key) {
  // The first failing check decides the refusal. This one must stay ahead of the dereference of
  // admin_request below.
  if (!member.admin_request) return std::unexpected(GrantRefusal::NoAdminRequest);
  if (grant_org_id != member.membership.org_id)
    return std::unexpected(GrantRefusal::WrongOrganisation);
  const PendingAdminRequest& request = *member.admin_request;
  // The pointer leads into granted, so it may be used only before granted is moved into the
  // result.
  const OrgAdmin* own = find_org_admin(granted, own_user_id.view());
  if (own == nullptr) return std::unexpected(GrantRefusal::NotAdmin);
  // The right user id is not enough: the entry must also carry the admin key that was requested
  // and the chip key passed in.
  if (own->admin_key != request.admin_key) return std::unexpected(GrantRefusal::AdminKeyDiffers);
  if (own->chip_key != chip_public_key) return std::unexpected(GrantRefusal::ChipKeyDiffers);

  AdminState admin;
  admin.user_id = own_user_id;
  admin.chip_key_name = request.chip_key_name;
  admin.org_secret_seal = org_secret_seal;
  admin.admin_key_seal = request.admin_key_seal;
  admin.membership_value = member.membership.seat_token;
  // For an unbound membership the address stays as AdminState initialises it.
  if (member.membership.bound) admin.address = member.membership.address;
  admin.org = std::move(granted);
  return admin;
}

}  // namespace vantrel::proto
