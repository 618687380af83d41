#pragma once
// Accepting an organisation address binding: the account countersigns what the organisation
// signed and publishes the doubly signed binding to the directory under the address's domain.
// The upload carries no Authorization header; its two signatures are its authenticity.

#include <optional>
#include <string>

#include "vantrel/api/account/account.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/net/directory.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/proto/identity/org_binding.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

// What the publication needs of the account, copied out so no lock is held while it is sent.
struct BindingPublisher {
  bool registered = false;
  std::optional<crypto::IdentityKey> identity_key;
  proto::UserAddress user_address;
  std::optional<net::DirectoryClient> client;
};
// From the held account (its directory client, else one for its server).
KindResult<BindingPublisher> binding_publisher(const Account& account);

struct PublishedBinding {
  std::string address;        // local part, "@", domain
  proto::OrgBinding binding;  // as published, countersigned
};

// not_registered (nothing signed or sent); verification_failed when the binding is not this
// account's, its window is not 1 to 34,560,000 s, the organisation signature does not verify, or
// a 2xx answer has a body other than none or the empty record; invalid_address; the directory's
// error kinds otherwise.
rt::awaitable<KindResult<PublishedBinding>> publish_countersigned_binding(
    BindingPublisher publisher, proto::OrgBinding binding);

// The family and business entry points: the address published.
rt::awaitable<KindResult<std::string>> family_binding_publish(BindingPublisher publisher,
                                                              proto::OrgBinding binding);
rt::awaitable<KindResult<PublishedBinding>> business_binding_publish(BindingPublisher publisher,
                                                                     proto::OrgBinding binding);

}  // namespace vantrel::api
