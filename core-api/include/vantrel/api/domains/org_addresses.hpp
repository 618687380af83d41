#pragma once
// Organisation addresses are trusted only where their domain vouches for them: a bound address
// passes when the domain's discovery records (DNS, or the well-known page when DNS names none)
// name the organisation key that signed its binding, and the installed deployment allows that key
// for the domain. What passes is handed on as an observation for the pin table, pinned to the
// bound user's identity key; a renewed binding of the same user and key stays the same pin.

#include <cstdint>
#include <optional>
#include <vector>

#include "vantrel/api/own_state/own_bindings.hpp"
#include "vantrel/mail/mailbox/org_pins.hpp"
#include "vantrel/net/discovery/org_discovery.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api::domains {

// What the domain checks run with: the account's resolver (its configured DNS servers), the
// well-known page's HTTPS client, and the deployment whose trust section may pin keys.
struct OrgAddressCheck {
  net::DnsResolver resolver;
  std::optional<net::OrgDomainPage> page;
  const config::Deployment* deployment = config::installed_deployment();
};

// One domain check per bound address, one at a time, in order: an address whose check fails (a
// bogus answer, a failed lookup), whose binding's organisation key the domain does not name, or
// that the deployment does not allow, is left out; never fails as a whole. Each observation
// carries the address as written, the bound user, `identity_key` (the bound user's 1,984-byte
// key), the organisation key's digest, the binding's valid_from as its sequence, and whether the
// domain was checked without DNSSEC validation.
rt::awaitable<std::vector<mail::Observation>> verify_org_addresses(
    OrgAddressCheck check, std::vector<own_state::OwnBoundAddress> kept, proto::Bytes identity_key,
    std::uint64_t now);

// The same as the check the own-address refresh runs.
own_state::OwnDomainCheck start_verify_org_addresses(OrgAddressCheck check);

// What pinning one observation found, with the names the interface shows.
enum class PinOutcome : std::uint8_t { FirstUse = 0, Unchanged = 1, RebindPending = 2 };
std::string_view pin_outcome_name(PinOutcome outcome) noexcept;  // "first_use", ...
struct PinResult {
  PinOutcome outcome = PinOutcome::FirstUse;
  std::optional<mail::RebindNotice> warning;  // set while a change of the address awaits review
  friend bool operator==(const PinResult&, const PinResult&) = default;
};
// Records one observation in the pin table (the caller holds its write lock).
PinResult pin_org_address(mail::OrgPins& pins, const mail::Observation& seen, std::uint64_t now);

}  // namespace vantrel::api::domains
