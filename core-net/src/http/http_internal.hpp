#pragma once
// Shared between the Beast exchange and the plain helpers of the HTTP client.

#include <string_view>
#include <vector>

#include "vantrel/net/http.hpp"

namespace vantrel::net {

bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// Authorization or any "vantrel-" header: the request must not follow a hop to another origin.
bool carries_credentials(const std::vector<HttpHeader>& headers) noexcept;

// Overwrites with zeros the values of the credential headers (as above), their whole buffers,
// so that a secret a request carried leaves no copy behind when the request goes.
void wipe_credential_values(std::vector<HttpHeader>& headers) noexcept;

// Wipes the credential values of a header list when it leaves scope, on every path.
class CredentialWipe {
 public:
  explicit CredentialWipe(std::vector<HttpHeader>& headers) noexcept : headers_(headers) {}
  ~CredentialWipe() { wipe_credential_values(headers_); }
  CredentialWipe(const CredentialWipe&) = delete;
  CredentialWipe& operator=(const CredentialWipe&) = delete;

 private:
  std::vector<HttpHeader>& headers_;
};

}  // namespace vantrel::net
