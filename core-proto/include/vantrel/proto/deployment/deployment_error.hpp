#pragma once
// The one error of loading, validating and installing a deployment description. A variant that
// names an entry carries only that entry's fixed name (such as "directory"), never a value from
// the file, so showing the error never echoes file content.

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::config {

struct DeploymentError {
  // The variant's number is its index.
  enum class Kind : std::uint8_t {
    Unreadable = 0,
    TooLargeOrNotUtf8 = 1,
    NotValid = 2,
    UnsupportedVersion = 3,
    InvalidName = 4,
    InvalidEndpointUrl = 5,  // entry
    MissingEndpoint = 6,     // entry
    TooManyEntries = 7,      // entry
    InvalidOrgDomain = 8,
    SovereignPublicHost = 9,  // entry
    InvalidFederation = 10,
    InvalidTrustAnchor = 11,  // entry
    DifferentDeploymentInstalled = 12,
    InvalidUpdates = 13,  // entry
    InvalidSupportAccount = 14,
    InvalidOperations = 15,  // entry
  };
  Kind kind = Kind::NotValid;
  // The entry's fixed name for the variants that carry one, else empty. Always a literal.
  std::string_view entry;

  static DeploymentError of(Kind k) noexcept { return DeploymentError{k, {}}; }
  static DeploymentError with_entry(Kind k, std::string_view entry) noexcept {
    return DeploymentError{k, entry};
  }

  friend bool operator==(const DeploymentError&, const DeploymentError&) = default;
};

// True for the variants that carry an entry name.
bool deployment_error_has_entry(DeploymentError::Kind kind) noexcept;

// The variant's fixed text; for the variants with an entry it ends in ": ".
std::string_view deployment_error_text(DeploymentError::Kind kind) noexcept;

// The display: the fixed text, followed directly by the entry name where there is one.
std::string display(const DeploymentError& e);

}  // namespace vantrel::config
