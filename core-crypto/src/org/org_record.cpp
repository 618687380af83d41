/*
 * Decides whether an organisation record is fit to use and reports the first rule it breaks.
 * business_state_check walks the record in a fixed order: identity, name, author, domains, admins,
 * members, policy and pending proposals. The domain list is settled before admins and members
 * because their addresses are matched against it byte for byte. org_owns_address answers a looser
 * question for a single address, and neither function changes the record.
 */
#include "vantrel/crypto/org/org_record.hpp"

#include <array>
#include <set>
#include <string>

#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/text/mail_address.hpp"

namespace vantrel::crypto {

namespace {

bool canonical_user(std::string_view text) {
  return proto::parse_canonical_user_address(text).has_value();
}

bool listed_domain(const proto::OrgRecord& r, std::string_view domain) {
  for (const auto& d : r.domains) {
    if (d.domain.view() == domain) return true;
  }
  return false;
}

// A canonical mail address in one of the record's domains.
bool owned_canonical_address(const proto::OrgRecord& r, std::string_view text) {
  auto address = proto::parse_canonical_mail_address(text);
  return address && listed_domain(r, address->domain);
}

}  // namespace

proto::Digest32 org_id_of(const proto::HybridPublicKey& root_key) noexcept {
  return blake3_hash(root_key.bytes);
}

std::string_view org_record_fault_name(OrgRecordFault f) noexcept {
  // Indexed by the enumerator's numeric value, so the names have to stand in enumerator order and
  // f has to be below 15.
  static constexpr std::array<std::string_view, 15> kNames = {
      "org_id_mismatch",           "blank_name",           "changed_by_not_canonical",
      "domain_not_normalised",     "domain_repeated",      "no_owner",
      "admin_user_not_canonical",  "admin_key_is_org_key", "admin_address_invalid",
      "admin_user_repeated",       "admin_key_repeated",   "member_address_invalid",
      "member_user_not_canonical", "policy_invalid",       "proposer_not_canonical",
  };
  return kNames[static_cast<std::size_t>(f)];
}

// Takes an address in whatever form parse_mail_address accepts, while owned_canonical_address also
// asks for the canonical form. Text that doesn't parse gives false.
bool org_owns_address(const proto::OrgRecord& record, std::string_view text) {
  auto address = proto::parse_mail_address(text);
  return address && listed_domain(record, address->domain);
}

std::expected<void, OrgRecordFault> business_state_check(const proto::OrgRecord& r,
                                                         const PolicyValidator& validate_policy) {
  auto fail = [](OrgRecordFault f) { return std::unexpected(f); };

  if (org_id_of(r.root_key) != r.org_id) return fail(OrgRecordFault::OrgIdMismatch);
  if (proto::trim_white_space(r.name.view()).empty()) return fail(OrgRecordFault::BlankName);
  if (!canonical_user(r.changed_by.view())) return fail(OrgRecordFault::ChangedByNotCanonical);

  // The set holds views into r.domains, so no domain text is copied and r must stay unchanged
  // while the set is in use.
  std::set<std::string_view> domains;
  for (const auto& d : r.domains) {
    auto normal = proto::normalize_domain(d.domain.view());
    if (!normal || *normal != d.domain.view()) return fail(OrgRecordFault::DomainNotNormalised);
    if (!domains.insert(d.domain.view()).second) return fail(OrgRecordFault::DomainRepeated);
  }

  // Asked before the per-admin checks, so an empty admin list is reported as NoOwner.
  bool has_owner = false;
  for (const auto& a : r.admins) has_owner = has_owner || a.role == proto::AdminRole::Owner;
  if (!has_owner) return fail(OrgRecordFault::NoOwner);
  for (std::size_t i = 0; i < r.admins.size(); ++i) {
    const auto& a = r.admins[i];
    if (!canonical_user(a.user_id.view())) return fail(OrgRecordFault::AdminUserNotCanonical);
    if (a.admin_key == r.org_key) return fail(OrgRecordFault::AdminKeyIsOrgKey);
    if (a.address && !owned_canonical_address(r, a.address->view()))
      return fail(OrgRecordFault::AdminAddressInvalid);
    // Compares with earlier entries alone, so each pair is met once: with three admins the pairs
    // are (1,0), (2,0) and (2,1).
    for (std::size_t j = 0; j < i; ++j) {
      if (r.admins[j].user_id == a.user_id) return fail(OrgRecordFault::AdminUserRepeated);
      if (r.admins[j].admin_key == a.admin_key) return fail(OrgRecordFault::AdminKeyRepeated);
    }
  }

  for (const auto& m : r.members) {
    if (!owned_canonical_address(r, m.address.view()))
      return fail(OrgRecordFault::MemberAddressInvalid);
    if (m.user_id && !canonical_user(m.user_id->view()))
      return fail(OrgRecordFault::MemberUserNotCanonical);
  }

  // Version 0 passes without a call to the validator; from version 1 on, the document has to
  // satisfy it.
  if (r.policy.version != 0 && !validate_policy(r.policy.document))
    return fail(OrgRecordFault::PolicyInvalid);

  for (const auto& p : r.pending) {
    if (!canonical_user(p.proposed_by.view())) return fail(OrgRecordFault::ProposerNotCanonical);
  }
  return {};
}

}  // namespace vantrel::crypto
