/*
 * Turns bytes into a business state and accepts it only when its checked fields hold up. Loading
 * runs in a fixed order: size limit, tolerant read, then the acceptance step, which picks the
 * admin or the member checks by the variant held. The first failure ends the run and is returned
 * as one fault, carrying the policy error or the read error where there is one.
 */
#include "vantrel/crypto/org/business_state.hpp"

#include <array>

#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/text/mail_address.hpp"

namespace vantrel::crypto {

namespace {

// Builds the faults that have no underlying error to pass on, so both optional causes stay empty.
std::unexpected<BusinessStateMalformed> malformed(BusinessStateFault f) {
  return std::unexpected(BusinessStateMalformed{f, std::nullopt, std::nullopt});
}

std::expected<void, BusinessStateMalformed> accept_admin(const proto::AdminState& a,
                                                         const PolicyValidator& validate_policy) {
  if (!proto::chip_key_name_valid(a.chip_key_name.view()))
    return malformed(BusinessStateFault::ChipKeyName);
  if (!proto::parse_canonical_user_address(a.user_id.view()))
    return malformed(BusinessStateFault::UserId);
  // An absent address is accepted; a present one has to belong to the org in the same state.
  if (a.address && !org_owns_address(a.org, a.address->view()))
    return malformed(BusinessStateFault::Address);
  if (auto c = business_state_check(a.org, validate_policy); !c) {
    // Keeps the policy error beside the fault, so the caller can tell why the record was refused.
    return std::unexpected(
        BusinessStateMalformed{BusinessStateFault::Record, c.error(), std::nullopt});
  }
  return {};
}

std::expected<void, BusinessStateMalformed> accept_member(const proto::MemberState& m) {
  if (m.admin_request && !proto::chip_key_name_valid(m.admin_request->chip_key_name.view())) {
    return malformed(BusinessStateFault::ChipKeyName);
  }
  if (!proto::parse_canonical_mail_address(m.membership.address.view())) {
    return malformed(BusinessStateFault::MembershipAddress);
  }
  if (!proto::parse_canonical_user_address(m.membership.invited_by.view())) {
    return malformed(BusinessStateFault::InvitedBy);
  }
  return {};
}

}  // namespace

std::string_view business_state_fault_name(BusinessStateFault f) noexcept {
  // Indexed by the fault's numeric value, so the order must follow the enum and a new fault needs
  // its name here.
  static constexpr std::array<std::string_view, 8> kNames = {
      "too_large", "unreadable", "chip_key_name",      "user_id",
      "address",   "record",     "membership_address", "invited_by"};
  return kNames[static_cast<std::size_t>(f)];
}

std::expected<void, BusinessStateMalformed> business_state_accept(
    const proto::BusinessState& state, const PolicyValidator& validate_policy) {
  // A state without an org is valid and has nothing to check.
  if (!state.org) return {};
  if (const auto* admin = std::get_if<proto::AdminState>(&*state.org))
    return accept_admin(*admin, validate_policy);
  // std::get throws on another alternative, so a new variant type needs its own branch before this
  // line.
  return accept_member(std::get<proto::MemberState>(*state.org));
}

std::expected<proto::BusinessState, BusinessStateMalformed> business_state_load(
    proto::ByteView bytes, const PolicyValidator& validate_policy) {
  // Checked before decoding, so oversized input costs no parsing; exactly the maximum length
  // passes.
  if (bytes.size() > proto::kBusinessStateMaxLen) return malformed(BusinessStateFault::TooLarge);
  auto state = proto::read_business_state_tolerant(bytes);
  if (!state) {
    return std::unexpected(
        BusinessStateMalformed{BusinessStateFault::Unreadable, std::nullopt, state.error()});
  }
  if (auto ok = business_state_accept(*state, validate_policy); !ok)
    return std::unexpected(ok.error());
  return std::move(*state);
}

}  // namespace vantrel::crypto
