#include "vantrel/proto/deployment/public_deployment.hpp"

#include <string>

namespace vantrel::config {
namespace {

std::string public_url(std::string_view scheme, std::string_view label,
                       std::string_view path = {}) {
  std::string url(scheme);
  url.append("://").append(label).append(".").append(kPublicServiceDomain).append(path);
  return url;
}

}  // namespace

Deployment public_default_deployment() {
  Deployment d;
  d.name = "public";
  d.mode = Mode::Public;
  d.endpoints.directory = public_url("https", "directory");
  d.endpoints.presence = public_url("wss", "presence", "/v1/presence");
  d.endpoints.relays = {public_url("https", "relay")};
  d.endpoints.billing = public_url("https", "billing");
  d.endpoints.policy = public_url("https", "policy");
  d.endpoints.threat_intel = public_url("https", "ti");
  d.endpoints.rule_packs = public_url("https", "rules", "/v1/vantrel.pack");
  d.federation.enabled = true;
  d.portal = Portal{public_url("https", "account"), CheckoutMode::Portal};
  d.updates = Updates{};
  return d;
}

}  // namespace vantrel::config
