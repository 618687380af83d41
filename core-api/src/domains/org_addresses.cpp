#include "vantrel/api/domains/org_addresses.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "vantrel/proto/deployment/endpoint_admission.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::api::domains {

rt::awaitable<std::vector<mail::Observation>> verify_org_addresses(
    OrgAddressCheck check, std::vector<own_state::OwnBoundAddress> kept, proto::Bytes identity_key,
    std::uint64_t /*now*/) {
  std::vector<mail::Observation> seen;
  for (const auto& address : kept) {
    const std::string& domain = address.bound.mail_address.domain;
    auto keys_query = net::org_domain_keys_or_page(check.resolver, check.page, domain);
    auto keys = co_await std::move(keys_query);
    if (!keys) continue;
    const proto::Digest32& org_key = address.bound.org_key_hash;
    if (std::find(keys->keys.begin(), keys->keys.end(), org_key) == keys->keys.end()) continue;
    if (check.deployment && !config::org_key_allowed(*check.deployment, domain, org_key)) continue;
    seen.push_back(mail::Observation{std::string(address.binding.mail_address.view()),
                                     proto::fmt_user_address(address.bound.user_address),
                                     identity_key, org_key, address.binding.valid_from,
                                     keys->proof == net::OrgProofSummary::NotValidated});
  }
  co_return seen;
}

own_state::OwnDomainCheck start_verify_org_addresses(OrgAddressCheck check) {
  return [check = std::move(check)](std::vector<own_state::OwnBoundAddress> kept,
                                    proto::Bytes identity_key, std::uint64_t now) {
    return verify_org_addresses(check, std::move(kept), std::move(identity_key), now);
  };
}

std::string_view pin_outcome_name(PinOutcome outcome) noexcept {
  switch (outcome) {
    case PinOutcome::FirstUse:
      return "first_use";
    case PinOutcome::Unchanged:
      return "unchanged";
    case PinOutcome::RebindPending:
      break;
  }
  return "rebind_pending";
}

PinResult pin_org_address(mail::OrgPins& pins, const mail::Observation& seen, std::uint64_t now) {
  PinResult result;
  switch (mail::observe(pins, seen, now)) {
    case mail::ObserveOutcome::FirstSeen:
      result.outcome = PinOutcome::FirstUse;
      break;
    case mail::ObserveOutcome::Matches:
      result.outcome = PinOutcome::Unchanged;
      break;
    case mail::ObserveOutcome::ChangePending:
      result.outcome = PinOutcome::RebindPending;
      break;
  }
  result.warning = mail::rebind_notice(pins, seen.address);
  return result;
}

}  // namespace vantrel::api::domains
