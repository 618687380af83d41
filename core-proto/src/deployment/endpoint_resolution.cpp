#include "vantrel/proto/deployment/endpoint_resolution.hpp"

#include <cstdlib>

#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/proto/deployment/service_url.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::config {
namespace {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string_view> unicode_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (!proto::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> deployment_endpoint(const Deployment& deployment, ServiceKind kind) {
  const Endpoints& e = deployment.endpoints;
  switch (kind) {
    case ServiceKind::Directory:
      return e.directory;
    case ServiceKind::Presence:
      return e.presence;
    case ServiceKind::Relay:
      if (e.relays.empty()) return std::nullopt;
      return e.relays.front();
    case ServiceKind::Billing:
      return e.billing;
    case ServiceKind::Policy:
      return e.policy;
    case ServiceKind::ThreatIntel:
      return e.threat_intel;
    case ServiceKind::RulePacks:
      return e.rule_packs;
  }
  return std::nullopt;
}

std::string resolve_service_url(const Deployment* installed, ServiceKind kind, const char* variable,
                                std::string_view local_default) {
  if (installed != nullptr) {
    if (auto url = deployment_endpoint(*installed, kind)) return std::move(*url);
    if (is_sovereign(*installed)) return {};
  }
  if (auto value = unicode_variable(variable)) return std::string(*value);
  return std::string(local_default);
}

std::string resolve_service_url(ServiceKind kind, const char* variable,
                                std::string_view local_default) {
  return resolve_service_url(installed_deployment(), kind, variable, local_default);
}

std::optional<std::string> portal_url(const Deployment* installed) {
  if (installed != nullptr) {
    if (!installed->portal) return std::nullopt;
    return installed->portal->url;
  }
  auto value = unicode_variable("VANTREL_PORTAL_URL");
  if (!value || proto::trim_white_space(*value).empty()) return std::nullopt;
  // The endpoint URL rule with both schemes allowed.
  auto url = proto::validate_endpoint_url(*value, proto::EndpointKind::Web, true, "portal");
  if (!url) return std::nullopt;
  return std::move(*url);
}

std::optional<std::string> portal_url() { return portal_url(installed_deployment()); }

bool checkout_embedded(const Deployment* installed) {
  if (installed != nullptr) {
    return !installed->portal || !installed->portal->url ||
           installed->portal->checkout == CheckoutMode::Embedded;
  }
  return !portal_url(nullptr).has_value();
}

bool checkout_embedded() { return checkout_embedded(installed_deployment()); }

std::string service_token_override() {
  if (auto value = unicode_variable("VANTREL_SERVICE_TOKEN")) {
    const std::string_view token = proto::trim_white_space(*value);
    if (!token.empty()) return std::string(token);
  }
  return std::string(kDevServiceToken);
}

std::optional<std::string> invite_link_base(const Deployment* installed) {
  if (installed == nullptr) return std::nullopt;
  return installed->invite_link_base;
}

std::optional<std::string> invite_link_base() { return invite_link_base(installed_deployment()); }

std::vector<KtKeys> deployment_kt_anchors(const Deployment* installed) {
  if (installed == nullptr) return {};
  return installed->kt_anchors;
}

std::vector<KtKeys> deployment_kt_anchors() {
  return deployment_kt_anchors(installed_deployment());
}

bool is_sovereign(const Deployment& deployment) noexcept {
  return deployment.mode == Mode::Sovereign;
}

}  // namespace vantrel::config
