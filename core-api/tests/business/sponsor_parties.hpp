#pragma once
// The parties of a sponsorship for tests: this account's organisation, another organisation,
// the sponsor service and an impostor of it, each with its own key; grants they issue and
// co-sign, and publish on the directory; and the business state of a member of the organisation.

#include <cstdint>
#include <string>

#include "vantrel/crypto/billing/sponsor_statement.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/billing/sponsor_state.hpp"
#include "vantrel/proto/directory/directory_records.hpp"
#include "vantrel/proto/org/business_state.hpp"

namespace vantrel::api::business::test {

inline proto::HybridPublicKey public_of(const crypto::IdentityKey& key) {
  proto::HybridPublicKey out;
  out.bytes = crypto::identity_public_key_bytes(key);
  return out;
}

struct SponsorParties {
  crypto::IdentityKey org = crypto::generate_identity_key().value();
  crypto::IdentityKey other_org = crypto::generate_identity_key().value();
  crypto::IdentityKey service = crypto::generate_identity_key().value();
  crypto::IdentityKey impostor = crypto::generate_identity_key().value();

  proto::Digest32 org_id() const { return crypto::blake3_hash(public_of(org).view()); }

  // `issuer`'s two-way grant for `user`, co-signed by `cosigner` for [issued_at, expires_at].
  static proto::SponsorGrant grant(const crypto::IdentityKey& issuer,
                                   const crypto::IdentityKey& cosigner,
                                   const proto::UserAddress& user, std::uint64_t issued_at,
                                   std::uint64_t expires_at) {
    auto issued = crypto::issue_sponsor_grant(issuer, user, proto::SponsorScope::TwoWay);
    return crypto::cosign_sponsor_grant(cosigner, issued.value(), issued_at, expires_at).value();
  }

  // A member of the organisation, invited by `invited_by` (a canonical address text).
  proto::BusinessState member_state(const std::string& invited_by) const {
    proto::MemberState member;
    member.membership.address = proto::MailAddressText::from("ada@acme.example").value();
    member.membership.invited_by = proto::AddressText::from(invited_by).value();
    member.membership.org_id = org_id();
    return proto::BusinessState{proto::OrgStanding(std::move(member))};
  }

  // What the directory publishes for the grant's user: the grant under `issuer`'s key.
  static proto::SponsorshipPublishRequest published(const crypto::IdentityKey& issuer,
                                                    proto::SponsorGrant grant) {
    return proto::SponsorshipPublishRequest{public_of(issuer), std::move(grant)};
  }
};

}  // namespace vantrel::api::business::test
