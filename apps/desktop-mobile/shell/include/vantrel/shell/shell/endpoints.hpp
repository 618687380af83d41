#pragma once
// The service endpoints the desktop program configures, the relay lists handed to the peer
// transport, the key store of the organisation keys, the clock in seconds and the organisation
// administrator roles.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/ipc/errors.hpp"
#include "vantrel/net/billing_client.hpp"
#include "vantrel/net/policy/policy_client.hpp"
#include "vantrel/net/quic_transport.hpp"
#include "vantrel/platform/secure_chip.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {

// The relays with the transport's relay options (its defaults).
struct RelayList {
  std::vector<net::quic::RelayEntry> relays;
  std::string relay_ca_file;
};

// The policy service's base address: the installed deployment's, else VANTREL_POLICY_URL, else the
// local default.
std::string policy_service_url();
// The policy client for the resolved policy URL; a client that cannot be made answers
// server_rejected.
std::expected<net::PolicyClient, ipc::UiError> policy_endpoint();
// The resolved billing URL without trailing "/", then "/scim/v2".
std::string billing_scim_url();
// The billing service client of the installed deployment (VANTREL_BILLING_URL, then the local
// default); none when it cannot be built.
std::optional<net::BillingClient> billing_client();
// The presence service: the deployment's (none when a sovereign deployment has none), else
// VANTREL_PRESENCE_URL, else the local development default on the loopback.
std::optional<std::string> presence_endpoint_url(const config::Deployment* installed);
// The installed deployment's relays in order, each with the token; without a deployment the one
// relay VANTREL_RELAY_URL names (when set and not empty); else none.
RelayList relay_endpoint(std::optional<std::string> token);
RelayList relay_endpoint(const config::Deployment* installed, std::optional<std::string> token);
// With the token VANTREL_SERVICE_TOKEN gives, when it is set.
RelayList relay_endpoint_with_override();
// Pairing and adding a device: the session's own access token when it has one that is valid now,
// else the one VANTREL_SERVICE_TOKEN gives (none when it is unset), then `relay_endpoint`.
RelayList relay_endpoint_for_pairing(std::optional<std::string> session_token);

// Where the organisation keys are kept: not_initialized before the session cell is filled; the
// secure chip when the device has one; else the running account's software store
// ("account-store") when the deployment allows software keys (the installed deployment's rule,
// or `software_allowed`); else hardware_unavailable.
using KeyStoreResult = std::expected<std::unique_ptr<platform::SecureChip>, ipc::UiError>;
KeyStoreResult account_key_store(const Slot& slot);
KeyStoreResult account_key_store(const Slot& slot, bool software_allowed);

// Whole seconds since 1970; 0 before.
std::uint64_t unix_now_secs();

enum class AdminRole : std::uint8_t { Owner = 0, PolicyAdmin = 1, SeatAdmin = 2, Auditor = 3 };
// "owner", "policy_admin", "seat_admin", "auditor", exactly; else invalid_settings.
std::expected<AdminRole, ipc::UiError> parse_admin_role(std::string_view text);

}  // namespace vantrel::shell
