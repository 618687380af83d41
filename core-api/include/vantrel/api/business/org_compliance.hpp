#pragma once
// Which devices of the organisation run its current policy: the people of the record (active
// members who joined, then administrators not among them), each person's devices as the
// directory lists them under the account's verifier, the receipts the policy service holds, and
// the one judge of every receipt against its device's key.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/api/account/account.hpp"
#include "vantrel/ipc/org/org.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/net/policy/policy_client.hpp"
#include "vantrel/platform/secure_chip.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api::business {

struct CompliancePerson {
  std::string user_id;
  std::string address;  // empty for an administrator without an organisation address
  friend bool operator==(const CompliancePerson&, const CompliancePerson&) = default;
};
// Active members (removed_at 0) that joined, in list order; then every administrator whose user
// is not among them, in list order.
std::vector<CompliancePerson> compliance_people(const proto::OrgRecord& record);

// not_admin unless an administrator (any role); a person whose user id does not read, or whose
// lookup fails or finds nobody, has no devices; the receipt list's failures (the key store's, the
// service's kinds). Nothing is changed.
rt::awaitable<KindResult<ipc::ComplianceView>> org_compliance(
    const proto::BusinessState& state, platform::SecureChip& key_store,
    std::shared_ptr<net::AccountDirectory> directory, net::PolicyClient client, std::uint64_t now);

}  // namespace vantrel::api::business
