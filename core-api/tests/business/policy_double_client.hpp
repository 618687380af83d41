#pragma once
// A policy client of the policy double on 127.0.0.1, on the double's clock, with no installed
// deployment: empty when the address does not parse.

#include <optional>

#include "vantrel/net/policy/policy_client.hpp"
#include "vantrel/testing/policy_double.hpp"

namespace vantrel::api {

inline std::optional<net::PolicyClient> policy_client_of(vantrel::testing::PolicyDouble& service) {
  net::PolicyClientOptions options;
  options.deployment = nullptr;
  return net::policy_client_with(service.base_url(), service.shared_clock(), options);
}

}  // namespace vantrel::api
