#pragma once
// An organisation policy state that passes the device's checks, for tests: a fixed owner key,
// the organisation id derived from it, and an applied document at version 1 with its digest.

#include <string_view>

#include "vantrel/crypto/org/policy_state.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/testing/fixed_identity.hpp"

namespace vantrel::testing {

inline proto::OrgPolicyState applied_policy_state(proto::PolicyDocument document,
                                                  std::string_view name = "Example Ltd") {
  proto::OrgIdentity identity;
  identity.name = std::string(name);
  identity.owner_key.bytes = crypto::identity_public_key_bytes(fixed_identity(60));
  identity.org_id = crypto::blake3_hash(identity.owner_key.bytes);
  identity.policy_key.bytes.fill(0x42);
  proto::DeviceId device{};
  device.fill(7);
  proto::OrgPolicyState state = proto::policy_state_new(identity, device, 1'700'000'000);
  proto::AppliedPolicy applied;
  applied.digest = crypto::policy_part_digest(document).value();
  applied.document = std::move(document);
  applied.version = 1;
  state.applied = std::move(applied);
  state.newest_seen = 1;
  return state;
}

}  // namespace vantrel::testing
