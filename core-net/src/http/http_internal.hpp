#pragma once
// Shared between the Beast exchange and the plain helpers of the HTTP client.

#include <string_view>
#include <vector>

#include "vantrel/net/http.hpp"

namespace vantrel::net {

bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// Authorization or any "vantrel-" header: the request must not follow a hop to another origin.
bool carries_credentials(const std::vector<HttpHeader>& headers) noexcept;

}  // namespace vantrel::net
