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
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

// What the publication needs of the account, copied out so no lock is held while it is sent.
// `business`: the account's business state, which the business entry point's record names (the
// business command holds it; `binding_publisher` leaves it empty).
struct BindingPublisher {
  bool registered = false;
  std::optional<crypto::IdentityKey> identity_key;
  proto::UserAddress user_address;
  std::optional<net::DirectoryClient> client;
  std::optional<proto::BusinessState> business;
};
// From the held account (its directory client, else one for its server).
KindResult<BindingPublisher> binding_publisher(const Account& account);

// The organisation address record of the business directory, made from a published binding.
inline constexpr std::size_t kOrgAddressBindingMax = 12288;
struct OrgAddressRecord {
  proto::Bytes binding;               // the countersigned binding, versioned (at most 12,288 bytes)
  proto::Digest32 org_key_digest{};   // BLAKE3 of the binding's organisation key
  proto::HybridPublicKey member_key;  // the account's identity key
  // Of the business state: the organisation's id (the administrator form's record, or the
  // membership's) and, in the administrator form, its name.
  proto::Digest32 org_id{};
  std::string org_name;
  friend bool operator==(const OrgAddressRecord&, const OrgAddressRecord&) = default;
};
// Internal when the binding does not encode within the bound, the key is missing or the
// business state names no organisation.
KindResult<OrgAddressRecord> org_address_record(const BindingPublisher& publisher,
                                                const proto::OrgBinding& published);

struct PublishedBinding {
  std::string address;        // local part, "@", domain
  proto::OrgBinding binding;  // as published, countersigned
  OrgAddressRecord record;    // the business entry point's only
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
// The business entry point also answers the organisation address record (internal, after the
// publication, when it cannot be made).
rt::awaitable<KindResult<PublishedBinding>> business_binding_publish(BindingPublisher publisher,
                                                                     proto::OrgBinding binding);

}  // namespace vantrel::api
