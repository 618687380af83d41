#pragma once
// Building the destination of the offsite plan with its secrets, and keeping it: the configured
// destination record becomes one Destination (folder, Graph, S3, Azure Blob or WebDAV), cached
// under the plan's target digest until the service forgets it or the digest changes.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vantrel/api/offsite/destination.hpp"
#include "vantrel/api/offsite/offsite_http.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/platform/credentials/credential_store.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/proto/org/offsite_policy.hpp"

namespace vantrel::api::offsite {

// What the offsite service hands every destination it builds.
struct OffsiteHandles {
  std::string graph_root;       // the Microsoft Graph API root (v1.0)
  std::string entra_authority;  // the Entra ID authority root
  std::shared_ptr<platform::CredentialStore> credentials;
  std::shared_ptr<const proto::Clock> clock;
  std::string address_text;  // the account's address, the input of the credential-store keys
  OffsiteNet net;
};

// The plan's destination and its Entra application, if any.
struct OffsiteTarget {
  proto::OffsiteDestination destination;
  std::optional<proto::EntraApp> entra;
};

// A new destination for the target: secrets read from the credential store under the account's
// keys (missing, unreadable or not UTF-8: Auth; an S3 secret without a line feed: Auth), a token
// source for the Entra kinds (no Entra application: Auth), no access token fetched yet. The
// constructors' own checks answer their errors; nothing is sent.
std::expected<std::shared_ptr<Destination>, DestinationError> offsite_sink_new(
    const OffsiteTarget& target, const OffsiteHandles& handles);

// At most one destination and the digest it was built for, behind a lock held only to compare
// or swap; two callers that miss at once may both build, and the last to store stays.
class DestinationCache {
 public:
  // The cached destination when `digest` is the cached one, else a newly built one that
  // replaces it. A failure leaves the cache as it was.
  std::expected<std::shared_ptr<Destination>, DestinationError> open(const crypto::Digest32& digest,
                                                                     const OffsiteTarget& target,
                                                                     const OffsiteHandles& handles);
  // Drops the cached destination: after a configuration change, new credentials or a sign-in.
  void forget();
  // Destinations built so far (for tests).
  std::uint64_t builds() const;

 private:
  mutable std::mutex mutex_;
  std::optional<crypto::Digest32> digest_;
  std::shared_ptr<Destination> cached_;
  std::uint64_t builds_ = 0;
};

}  // namespace vantrel::api::offsite
