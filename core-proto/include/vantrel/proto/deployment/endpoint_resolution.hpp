#pragma once
// Where each service client goes: the installed deployment's entry, else (unless the deployment
// is sovereign, which never falls back) an environment variable, else a loopback default. Every
// reader takes the installed deployment explicitly (none when nothing is installed); the forms
// without it read `installed_deployment()`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/proto/deployment/deployment.hpp"

namespace vantrel::config {

enum class ServiceKind : std::uint8_t {
  Directory = 0,
  Presence = 1,
  Relay = 2,
  Billing = 3,
  Policy = 4,
  ThreatIntel = 5,
  RulePacks = 6,
};

// The variable and local default each caller of a service passes.
struct ServiceDefault {
  const char* variable;
  std::string_view local_default;
};
inline constexpr ServiceDefault kDirectoryDefault{"VANTREL_DIRECTORY_URL", "http://127.0.0.1:8080"};
inline constexpr ServiceDefault kPresenceDefault{"VANTREL_PRESENCE_URL",
                                                 "ws://127.0.0.1:8081/v1/presence"};
inline constexpr ServiceDefault kBillingDefault{"VANTREL_BILLING_URL", "http://127.0.0.1:8084"};
inline constexpr ServiceDefault kPolicyDefault{"VANTREL_POLICY_URL", "http://127.0.0.1:8085"};
inline constexpr ServiceDefault kThreatIntelDefault{"VANTREL_THREAT_INTEL_URL", ""};
inline constexpr ServiceDefault kRulePackDefault{"VANTREL_RULE_PACK_URL", ""};

// The service token used when VANTREL_SERVICE_TOKEN is absent or blank (a build setting).
#ifndef VANTREL_DEV_SERVICE_TOKEN
#define VANTREL_DEV_SERVICE_TOKEN "vantrel-dev-token"
#endif
inline constexpr std::string_view kDevServiceToken = VANTREL_DEV_SERVICE_TOKEN;

// The deployment's URL for the kind (for relay, the first relay); none when it names none.
std::optional<std::string> deployment_endpoint(const Deployment& deployment, ServiceKind kind);

// 1. the installed deployment's entry; 2. the empty text when it is sovereign; 3. the variable's
// value, unchanged, when set and valid UTF-8; 4. the default. Not validated here.
std::string resolve_service_url(const Deployment* installed, ServiceKind kind, const char* variable,
                                std::string_view local_default);
std::string resolve_service_url(ServiceKind kind, const char* variable,
                                std::string_view local_default);

// The installed deployment's portal URL; without one, VANTREL_PORTAL_URL when it is an http or
// https URL with a host and no user, password, query or fragment (trailing "/" removed).
std::optional<std::string> portal_url(const Deployment* installed);
std::optional<std::string> portal_url();

// Purchases in the program's own payment window rather than on the portal.
bool checkout_embedded(const Deployment* installed);
bool checkout_embedded();

// VANTREL_SERVICE_TOKEN trimmed when set, valid UTF-8 and not blank; else kDevServiceToken.
std::string service_token_override();

std::optional<std::string> invite_link_base(const Deployment* installed);
std::optional<std::string> invite_link_base();

std::vector<KtKeys> deployment_kt_anchors(const Deployment* installed);
std::vector<KtKeys> deployment_kt_anchors();

bool is_sovereign(const Deployment& deployment) noexcept;

}  // namespace vantrel::config
