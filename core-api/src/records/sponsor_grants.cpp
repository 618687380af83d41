/*
 * Turns the stored sponsor state into the grant book and own grants that the engine uses, with the
 * deployment's pinned key deciding whether the co-signing key counts. The overloads without a pin
 * argument take it from sponsor_key_pin and call the others.
 */
#include "vantrel/api/records/sponsor_grants.hpp"

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"

namespace vantrel::api::records {

std::optional<proto::Digest32> sponsor_key_pin() {
  const auto* deployment = config::installed_deployment();
  if (deployment == nullptr) return std::nullopt;
  return deployment->trust.sponsor_key;
}

std::optional<proto::HybridPublicKey> pinned_hybrid_key(const proto::SponsorState& state,
                                                        const std::optional<proto::Digest32>& pin) {
  if (!state.service_key) return std::nullopt;
  // With a pin, the stored key counts just when its BLAKE3 digest equals the pin; without one it
  // is returned as stored.
  if (pin) {
    const proto::Digest32 digest = crypto::blake3_hash(state.service_key->view());
    if (!crypto::constant_time_eq(digest, *pin)) return std::nullopt;
  }
  return state.service_key;
}

std::optional<proto::HybridPublicKey> pinned_hybrid_key(const proto::SponsorState& state) {
  return pinned_hybrid_key(state, sponsor_key_pin());
}

SponsorGrantSet sponsor_grant_set(const proto::SponsorState& state, std::uint64_t now,
                                  const std::optional<proto::Digest32>& pin) {
  SponsorGrantSet out;
  if (state.issuing_key && !state.grants.empty()) {
    const auto cosigner = pinned_hybrid_key(state, pin);
    // With a pin set and no matching key, no book is built; without a pin, a missing key is passed
    // on as a null cosigner.
    if (cosigner || !pin) {
      auto book = mail::sponsor_book_new(crypto::blake3_hash(state.issuing_key->view()));
      for (const auto& grant : state.grants) {
        // A grant that fails its checks is skipped.
        (void)mail::accept_sponsor_grant(book, grant, *state.issuing_key,
                                         cosigner ? &*cosigner : nullptr, now);
      }
      out.book = std::move(book);
    }
  }
  if (state.own && state.own->upgraded == 0) {
    mail::OwnGrants own;
    // An own record without a grant still yields an engaged, empty set.
    if (state.own->grant) own.grants.push_back(*state.own->grant);
    out.own = std::move(own);
  }
  return out;
}

SponsorGrantSet sponsor_grant_set(const proto::SponsorState& state, std::uint64_t now) {
  return sponsor_grant_set(state, now, sponsor_key_pin());
}

}  // namespace vantrel::api::records
