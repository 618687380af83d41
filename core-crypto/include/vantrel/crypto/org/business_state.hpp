#pragma once
// Loading the business state row: the size limit, the tolerant read at every schema level, and
// the checks a loaded admin or member state must pass. A state that fails any of them is
// malformed; it is never replaced by "no organisation".

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "vantrel/crypto/org/org_record.hpp"
#include "vantrel/proto/org/business_state.hpp"

namespace vantrel::crypto {

enum class BusinessStateFault : std::uint8_t {
  TooLarge,           // over 1 MiB: not read at all
  Unreadable,         // no reading at any level, padded or not, succeeded
  ChipKeyName,        // the admin state's or the admin request's key name
  UserId,             // the admin's own user address is not canonical
  Address,            // the admin's own address is not one of the organisation's
  Record,             // the organisation record breaks an integrity rule
  MembershipAddress,  // the member's address is not a canonical mail address
  InvitedBy,          // the inviting admin's user address is not canonical
};

std::string_view business_state_fault_name(BusinessStateFault f) noexcept;

// The verdict "malformed", with what made it so (for logs; it carries no record content).
struct BusinessStateMalformed {
  BusinessStateFault fault = BusinessStateFault::Unreadable;
  std::optional<OrgRecordFault> record_fault;   // with Record
  std::optional<proto::ProtoError> read_error;  // with Unreadable: the error of the first attempt
};

// The state of the row "business": none, an admin or a member, or malformed.
std::expected<proto::BusinessState, BusinessStateMalformed> business_state_load(
    proto::ByteView bytes, const PolicyValidator& validate_policy);

// The checks of a state that has been read.
std::expected<void, BusinessStateMalformed> business_state_accept(
    const proto::BusinessState& state, const PolicyValidator& validate_policy);

}  // namespace vantrel::crypto
