/*
 * Resolves the addresses of the services the shell talks to and makes the clients, relay lists and
 * account key stores that other shell code asks for. Service addresses come from
 * config::resolve_service_url with a variable name and a local default; relays come from the
 * installed deployment, or from the environment when there is none. Functions that answer a
 * UiError turn the failures beneath them into error kinds here. The billing client is the one
 * object kept between calls.
 */
#include "vantrel/shell/shell/endpoints.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "vantrel/api/account/key_store.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/proto/deployment/endpoint_resolution.hpp"

namespace vantrel::shell {

std::string policy_service_url() {
  return config::resolve_service_url(config::ServiceKind::Policy, config::kPolicyDefault.variable,
                                     config::kPolicyDefault.local_default);
}

std::expected<net::PolicyClient, ipc::UiError> policy_endpoint() {
  auto client = net::policy_client_new(policy_service_url());
  if (!client) return std::unexpected(ipc::UiError::from_kind(proto::ErrorKind::ServerRejected));
  return std::move(*client);
}

std::string billing_scim_url() {
  std::string url =
      config::resolve_service_url(config::ServiceKind::Billing, config::kBillingDefault.variable,
                                  config::kBillingDefault.local_default);
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Trailing slashes go first, so a base ending in "//" does not leave extra slashes before the
  // path.
  url.append("/scim/v2");
  return url;
}

std::optional<net::BillingClient> billing_client() {
  const std::string url =
      config::resolve_service_url(config::ServiceKind::Billing, config::kBillingDefault.variable,
                                  config::kBillingDefault.local_default);
  // Building a client reads the system's trust store (about 15 ms); the copies of one client
  // share its connections, so the client of the resolved address is built once and handed out.
  static std::mutex mutex;
  static std::optional<std::pair<std::string, net::BillingClient>> built;
  // Held through the build as well, so two threads asking at once for one address do not both read
  // the trust store; the second finds the client kept by the first.
  std::lock_guard lock(mutex);
  if (built && built->first == url) return built->second;
  auto client = net::billing_client_new(url);
  // A failed build is not kept: an earlier client stays in place and the next call tries again.
  if (!client) return std::nullopt;
  built.emplace(url, *client);
  return std::move(*client);
}

std::optional<std::string> presence_endpoint_url(const config::Deployment* installed) {
  std::string url = config::resolve_service_url(installed, config::ServiceKind::Presence,
                                                config::kPresenceDefault.variable,
                                                config::kPresenceDefault.local_default);
  if (url.empty()) return std::nullopt;
  return url;
}

RelayList relay_endpoint(const config::Deployment* installed, std::optional<std::string> token) {
  RelayList list;
  // A deployment decides alone even when its relay list is empty: VANTREL_RELAY_URL counts only
  // without one. The loop copies the token for each relay, as the next round needs it again.
  if (installed != nullptr) {
    for (const std::string& url : installed->endpoints.relays) list.relays.push_back({url, token});
  } else if (const char* env = std::getenv("VANTREL_RELAY_URL"); env != nullptr && *env != '\0') {
    list.relays.push_back({env, std::move(token)});
  }
  list.relay_ca_file = net::quic::TransportConfig{}.relay_ca_file;
  return list;
}

RelayList relay_endpoint(std::optional<std::string> token) {
  return relay_endpoint(config::installed_deployment(), std::move(token));
}

RelayList relay_endpoint_with_override() {
  std::optional<std::string> token;
  if (std::getenv("VANTREL_SERVICE_TOKEN") != nullptr) token = config::service_token_override();
  return relay_endpoint(std::move(token));
}

RelayList relay_endpoint_for_pairing(std::optional<std::string> session_token) {
  // A session's token wins; the override is looked at only without one, and only when the variable
  // is set.
  if (!session_token && std::getenv("VANTREL_SERVICE_TOKEN") != nullptr) {
    session_token = config::service_token_override();
  }
  return relay_endpoint(std::move(session_token));
}

KeyStoreResult account_key_store(const Slot& slot, bool software_allowed) {
  const std::shared_ptr<api::SessionSlot> cell = slot.slot();
  if (!cell) return std::unexpected(ipc::UiError::from_kind(proto::ErrorKind::NotInitialized));
  const api::AppSessionHandle app = api::slot_current(*cell);
  // A missing running session is not refused here: the choice is then made with a null session.
  auto chosen =
      api::session_account_key_store(app ? app->session.get() : nullptr, software_allowed);
  if (!chosen) return std::unexpected(ipc::UiError::from_kind(chosen.error()));
  return std::move(*chosen);
}

KeyStoreResult account_key_store(const Slot& slot) {
  return account_key_store(slot, api::software_org_keys_allowed());
}

std::uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the cast to unsigned would turn into a
  // huge time.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::expected<AdminRole, ipc::UiError> parse_admin_role(std::string_view text) {
  if (text == "owner") return AdminRole::Owner;
  if (text == "policy_admin") return AdminRole::PolicyAdmin;
  if (text == "seat_admin") return AdminRole::SeatAdmin;
  if (text == "auditor") return AdminRole::Auditor;
  return std::unexpected(ipc::UiError::from_kind(proto::ErrorKind::InvalidSettings));
}

}  // namespace vantrel::shell
