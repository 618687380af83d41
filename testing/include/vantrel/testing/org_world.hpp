#pragma once
// An organisation for member-device tests: its owner key (which signs the bundles), two
// administrators, the shared key, and helpers that build a member device's fresh state and seal
// signed policy bundles the way the administrators' publication does. Keys are slow to make:
// tests share `shared_org_world()` unless one needs an organisation of its own.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "vantrel/crypto/org/enroll_link.hpp"
#include "vantrel/crypto/org/org_anchor.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/crypto/org/policy_apply.hpp"
#include "vantrel/crypto/org/policy_state.hpp"
#include "vantrel/crypto/org/sealed_records.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/org/policy_state.hpp"

namespace vantrel::testing {

struct OrgWorld {
  crypto::IdentityKey owner = crypto::generate_identity_key().value();
  crypto::IdentityKey admin_a = crypto::generate_identity_key().value();
  crypto::IdentityKey admin_b = crypto::generate_identity_key().value();
  std::uint8_t shared_fill = 0x5A;
  std::string name = "Example Ltd";

  proto::OrgIdentity identity() const {
    proto::OrgIdentity id;
    id.name = name;
    id.owner_key = owner.public_key();
    id.admin_keys = {admin_a.public_key(), admin_b.public_key()};
    id.org_id = crypto::blake3_hash(id.owner_key.bytes);
    id.policy_key.bytes.fill(shared_fill);
    return id;
  }
  proto::OrgId org_id() const { return identity().org_id; }
  std::array<std::uint8_t, 32> access() const {
    const auto key = crypto::policy_access_key_of(identity());
    std::array<std::uint8_t, 32> out{};
    std::copy(key.view().begin(), key.view().end(), out.begin());
    return out;
  }

  // A member device that joined at `now` and has applied nothing yet.
  proto::OrgPolicyState member_state(const proto::DeviceId& device, std::uint64_t now) const {
    return proto::policy_state_new(identity(), device, now);
  }

  // A bundle of `version` carrying `document`, signed by `signer` (the owner unless given) and
  // sealed under the shared key; approved by both administrators, so a change of the protected
  // part applies too.
  proto::PolicyBundle bundle(std::uint64_t version, std::uint64_t issued_at,
                             const proto::PolicyDocument& document,
                             const crypto::IdentityKey* signer = nullptr) const {
    proto::PolicyBundleBody body;
    body.org_id = org_id();
    body.version = version;
    body.issued_at = issued_at;
    body.document = document;
    for (const auto* admin : {&admin_a, &admin_b}) {
      auto approval = crypto::sign_policy_approval(*admin, body.org_id, version, document).value();
      (void)body.approvals.push(std::move(approval));
    }
    auto signed_bundle =
        crypto::sign_policy_bundle(signer ? *signer : owner, std::move(body)).value();
    return crypto::seal_policy_bundle(identity().policy_key.view(), signed_bundle).value();
  }
  // The organisation's anchor of `version`, signed with the organisation identity key (the owner)
  // and sealed under `shared` (the organisation's shared key unless given), in the form the
  // policy service hands out.
  proto::Bytes anchor_bytes(std::uint64_t version, std::uint64_t issued_at,
                            const crypto::Key32* shared = nullptr) const {
    const auto id = identity();
    proto::OrgAnchor anchor;
    anchor.org_id = id.org_id;
    anchor.anchor_version = version;
    anchor.issued_at = issued_at;
    anchor.org_name = proto::BoundedString<proto::kAnchorOrgNameMax>::from(name).value();
    anchor.signing_key = proto::Boxed<proto::HybridPublicKey>(owner.public_key());
    anchor.admin_keys =
        proto::BoundedList<proto::HybridPublicKey, proto::kAnchorAdminKeysMax>::from(id.admin_keys)
            .value();
    auto signed_anchor = crypto::sign_org_anchor(owner, std::move(anchor)).value();
    auto sealed = shared ? crypto::seal_org_anchor(shared->view(), signed_anchor).value()
                         : crypto::seal_org_anchor(id.policy_key.view(), signed_anchor).value();
    return proto::encode_sealed_org_record(sealed).value();
  }
  // An enrolment link to this organisation's service at `url`, good through `expires_at`.
  std::string enroll_link(const std::string& url, std::uint64_t expires_at,
                          const proto::OrgId* org = nullptr) const {
    proto::EnrollLink link;
    link.org_id = org ? *org : org_id();
    const auto id = identity();
    std::copy(id.policy_key.bytes.begin(), id.policy_key.bytes.end(),
              link.shared_key.bytes.begin());
    link.policy_url = proto::BoundedString<proto::kEnrollPolicyUrlMax>::from(url).value();
    link.expires_at = expires_at;
    return crypto::enroll_link_build(link).value();
  }
  // The same in the form the policy service hands out.
  proto::Bytes bundle_bytes(std::uint64_t version, std::uint64_t issued_at,
                            const proto::PolicyDocument& document,
                            const crypto::IdentityKey* signer = nullptr) const {
    return crypto::policy_bundle_build(bundle(version, issued_at, document, signer)).value();
  }
};

// The one organisation world of a test program, made on first use: tests that need an
// organisation but not a particular one share it rather than making keys per file.
inline const OrgWorld& shared_org_world() {
  static const OrgWorld world;
  return world;
}

}  // namespace vantrel::testing
