#pragma once
// Whether the installed deployment lets the core talk to a URL (only a sovereign deployment
// refuses: it admits exactly the hosts it names), and whether an organisation key found for a
// domain may be used.

#include <span>
#include <string>
#include <string_view>

#include "vantrel/proto/deployment/deployment.hpp"

namespace vantrel::config {

// The display of a refused endpoint.
inline constexpr std::string_view kEndpointNotPermittedText =
    "endpoint not permitted by the deployment";

// The refusal every service client reports for a URL the installed deployment does not admit;
// it displays as kEndpointNotPermittedText, as the deployment errors display their texts.
struct EndpointNotPermitted {
  friend bool operator==(const EndpointNotPermitted&, const EndpointNotPermitted&) = default;
};
inline std::string display(const EndpointNotPermitted&) {
  return std::string(kEndpointNotPermittedText);
}

// Public and federated: every URL. Sovereign: a URL whose host (url_host) is not public and is
// exactly one of the hosts of the named endpoints, portal and updates URLs, or, with federation
// enabled, of the allowed hosts. Ports, schemes and paths play no part.
bool deployment_permits_url(const Deployment& deployment, std::string_view url);

// True when a deployment is installed and does not permit the URL.
bool endpoint_refused(const Deployment* installed, std::string_view url);
bool endpoint_refused(std::string_view url);

// Allowed unless the deployment pins organisation keys and federation domains, the domain is one
// of those domains byte for byte, and the key is none of the pinned keys.
bool org_key_allowed(const Deployment& deployment, std::string_view domain,
                     std::span<const std::uint8_t, 32> key);

}  // namespace vantrel::config
