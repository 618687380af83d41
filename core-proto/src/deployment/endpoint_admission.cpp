#include "vantrel/proto/deployment/endpoint_admission.hpp"

#include <algorithm>

#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/proto/deployment/service_url.hpp"

namespace vantrel::config {

bool deployment_permits_url(const Deployment& d, std::string_view url) {
  if (d.mode != Mode::Sovereign) return true;
  auto host = proto::url_host(url);
  if (!host || host->empty() || is_public_host(*host)) return false;
  for (const auto& named : named_endpoint_urls(d)) {
    if (proto::url_host(named.url) == host) return true;
  }
  const auto& allowed = d.federation.allowed_hosts;
  return d.federation.enabled && std::find(allowed.begin(), allowed.end(), *host) != allowed.end();
}

bool endpoint_refused(const Deployment* installed, std::string_view url) {
  return installed != nullptr && !deployment_permits_url(*installed, url);
}

bool endpoint_refused(std::string_view url) {
  return endpoint_refused(installed_deployment(), url);
}

bool org_key_allowed(const Deployment& d, std::string_view domain,
                     std::span<const std::uint8_t, 32> key) {
  const auto& keys = d.trust.org_keys;
  const auto& domains = d.federation.domains;
  if (keys.empty() || domains.empty()) return true;
  if (std::find(domains.begin(), domains.end(), domain) == domains.end()) return true;
  return std::any_of(keys.begin(), keys.end(), [&](const proto::Digest32& pinned) {
    return std::equal(pinned.begin(), pinned.end(), key.begin());
  });
}

}  // namespace vantrel::config
