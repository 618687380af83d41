/*
 * Turns an organisation's record into a compliance report: it gathers the people, asks the account
 * directory for the devices of each, adds the policy receipts and renders the result as a view.
 * The list is complete before the first lookup, and the lookups run one after another. A failed
 * lookup costs one person's devices, while failed receipts end the whole call.
 */
#include "vantrel/api/business/org_compliance.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/api/business/distribute.hpp"
#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/crypto/org/compliance_report.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::api::business {

std::vector<CompliancePerson> compliance_people(const proto::OrgRecord& record) {
  std::vector<CompliancePerson> people;
  for (const proto::OrgMember& m : record.members) {
    if (m.removed_at == 0 && m.user_id) {
      people.push_back({std::string(m.user_id->view()), std::string(m.address.view())});
    }
  }
  // Taken before any administrator is appended, so the search below compares with seats only. With
  // two joined seats and two administrators, one of them holding a seat, the count stays 2 and the
  // result has three people.
  const std::size_t members = people.size();
  for (const proto::OrgAdmin& a : record.admins) {
    // The iterators are taken afresh on each pass, since push_back may reallocate and invalidate
    // them.
    const auto first = people.begin();
    const auto last = first + static_cast<std::ptrdiff_t>(members);
    if (std::any_of(first, last, [&](const auto& p) { return p.user_id == a.user_id.view(); }))
      continue;
    people.push_back({std::string(a.user_id.view()),
                      a.address ? std::string(a.address->view()) : std::string()});
  }
  return people;
}

// `state` and `key_store` are references used across suspensions, so the caller must keep both
// alive until the coroutine ends.
rt::awaitable<KindResult<ipc::ComplianceView>> org_compliance(
    const proto::BusinessState& state, platform::SecureChip& key_store,
    std::shared_ptr<net::AccountDirectory> directory, net::PolicyClient client, std::uint64_t now) {
  using R = KindResult<ipc::ComplianceView>;
  auto admin = ensure_org_admin(state);
  if (!admin) co_return R(std::unexpect, admin.error());
  const proto::OrgRecord& record = (*admin)->org;

  std::vector<crypto::ComplianceMember> members;
  for (CompliancePerson& person : compliance_people(record)) {
    crypto::ComplianceMember member{std::move(person.user_id), std::move(person.address), {}};
    auto address = proto::parse_user_address(member.user_id);
    // An id that does not parse, a null directory or a failed lookup leaves the device list empty,
    // yet the person still appears in the report.
    if (address && directory) {
      auto found = co_await net::account_lookup_user(directory, std::move(*address));
      if (found) {
        for (const proto::DeviceListEntry& d : found->answer.device_list.devices) {
          member.devices.push_back({d.kind, d.platform, d.device_id, d.identity_key});
        }
      }
    }
    members.push_back(std::move(member));
  }

  auto receipts = co_await policy_receipts(state, key_store, std::move(client), now);
  if (!receipts) co_return R(std::unexpect, receipts.error());
  const crypto::ComplianceReport report =
      crypto::build_compliance_report({record.org_id,
                                       record.policy.version,
                                       &record.policy.document,
                                       {},
                                       members,
                                       receipts->entries.items(),
                                       now});
  co_return ipc::compliance_view(report);
}

}  // namespace vantrel::api::business
