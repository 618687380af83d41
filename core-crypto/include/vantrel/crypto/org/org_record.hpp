#pragma once
// The organisation id and the integrity rules that a loaded organisation record must satisfy
// before anything uses it.

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "vantrel/proto/org/org_record.hpp"
#include "vantrel/proto/org/policy_document.hpp"

namespace vantrel::crypto {

// The organisation id of a root key: the BLAKE3 hash of its 1,984 bytes.
proto::Digest32 org_id_of(const proto::HybridPublicKey& root_key) noexcept;

// The first integrity rule a record breaks, in the order they are tested.
enum class OrgRecordFault : std::uint8_t {
  OrgIdMismatch,  // org_id is not the hash of root_key
  BlankName,      // nothing but white space
  ChangedByNotCanonical,
  DomainNotNormalised,
  DomainRepeated,
  NoOwner,
  AdminUserNotCanonical,
  AdminKeyIsOrgKey,
  AdminAddressInvalid,  // not a canonical mail address of one of the record's domains
  AdminUserRepeated,
  AdminKeyRepeated,
  MemberAddressInvalid,  // not a canonical mail address of one of the record's domains
  MemberUserNotCanonical,
  PolicyInvalid,  // the policy validation refused the document of a set policy
  ProposerNotCanonical,
};

std::string_view org_record_fault_name(OrgRecordFault f) noexcept;

// The policy code's validation of a document: true when it may be held and applied. The record
// check runs it on the current document when the organisation has a policy (version not 0).
using PolicyValidator = std::function<bool(const proto::PolicyDocument&)>;

// The integrity rules of an organisation record; the first that fails is answered.
std::expected<void, OrgRecordFault> business_state_check(const proto::OrgRecord& record,
                                                         const PolicyValidator& validate_policy);

// True when `text` is a mail address whose domain is exactly one of the record's domains (being
// verified plays no part).
bool org_owns_address(const proto::OrgRecord& record, std::string_view text);

}  // namespace vantrel::crypto
