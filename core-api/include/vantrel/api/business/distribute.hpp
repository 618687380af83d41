#pragma once
// An administrator's device makes the organisation's current records available to the member
// devices: the anchor (who the organisation is) and then the sealed, signed policy bundle are
// published to the policy service, each under a statement signed with this administrator's own
// organisation key. The administrator reads the members' receipts back for the compliance view.
//
// Everything that needs the organisation keys (opening them, building and signing both
// publications) is done before the first request leaves, so the keys are released before any
// wait; nothing is kept or marked locally, and a failed call can simply be run again.

#include <cstdint>

#include "vantrel/api/account/account.hpp"
#include "vantrel/net/policy/policy_client.hpp"
#include "vantrel/platform/secure_chip.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/proto/org/policy_service.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api::business {

inline constexpr std::string_view kDistributeTarget = "vantrel::api::business::distribute";

// The sealed and signed bundle of the record's current policy in its published wire form: the
// document, approvals, version and issued_at of the record, signed with the organisation's
// signing key and sealed under the shared key. not_admin unless an administrator with an own
// entry (any role); not_found for policy version 0; the failures of opening the keys; internal
// for any failure to sign, seal or encode.
KindResult<proto::Bytes> org_bundle_for_distribution(const proto::BusinessState& state,
                                                     platform::SecureChip& key_store);

// What was published: the record's policy version (0 when only the anchor was) and the anchor's.
struct PolicyDistribution {
  std::uint64_t policy_version = 0;
  std::uint64_t anchor_version = 0;
  friend bool operator==(const PolicyDistribution&, const PolicyDistribution&) = default;
};

// The anchor and bundle publications built for one distribution; the bundle is absent while the
// organisation has no policy.
struct DistributionPublications {
  PolicyDistribution versions;
  proto::PolicyPublication anchor;
  std::optional<proto::PolicyPublication> bundle;
};

// not_admin unless the own role may publish (owner, policy_admin, seat_admin); the failures of
// opening the keys (hardware_unavailable, crypto_failed, ...); internal when an anchor, bundle or
// statement cannot be built or exceeds its published bound. `time` is the anchor's issued_at and
// both statements' time.
KindResult<DistributionPublications> distribution_publications(const proto::BusinessState& state,
                                                               platform::SecureChip& key_store,
                                                               std::uint64_t time);

// Publishes the anchor, then (when the organisation has a policy) the bundle, one after the other
// under the client's 20 s limit. A service refusal with code 3 (already published) counts as
// success; any other failure answers policy_service_error_code's kind, and the bundle is not sent
// after a failed anchor. Logs "org_policy_published" with the policy version.
rt::awaitable<KindResult<PolicyDistribution>> distribute_policy(const proto::BusinessState& state,
                                                                platform::SecureChip& key_store,
                                                                net::PolicyClient client,
                                                                std::uint64_t time);

// The members' receipts as the service lists them, read under a compliance statement signed with
// this administrator's key at `time`: not_admin unless an administrator with an own entry (an
// auditor too); the failures of opening the keys; the service kinds of the call.
rt::awaitable<KindResult<proto::PolicyReceiptList>> policy_receipts(
    const proto::BusinessState& state, platform::SecureChip& key_store, net::PolicyClient client,
    std::uint64_t time);

}  // namespace vantrel::api::business
