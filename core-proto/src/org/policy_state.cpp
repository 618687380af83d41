/*
 * Converts a device's policy state between its in-memory form and the flat layouts it is stored
 * in. Writing uses the current layout. Reading tries the current layout and then the previous one
 * at each schema level, and the previous one is upgraded with a key epoch of 0.
 */
#include "vantrel/proto/org/policy_state.hpp"

#include <utility>

namespace vantrel::proto {

VANTREL_INSTANTIATE_LEVELLED_CODEC(PolicyStateLayout);
VANTREL_INSTANTIATE_LEVELLED_CODEC(PreviousPolicyStateLayout);

namespace {

// Touches only members that both layouts have. key_epoch is not among them, so each caller sets
// it.
template <class Layout>
OrgPolicyState state_of_layout(Layout&& l) noexcept {
  OrgPolicyState s;
  s.applied = std::move(l.applied);
  s.identity.name = std::move(l.name);
  s.identity.admin_keys = std::move(l.admin_keys);
  s.identity.owner_key = l.owner_key;
  s.identity.org_id = l.org_id;
  s.identity.policy_key = l.policy_key;
  s.device_id = l.device_id;
  s.confirmed_at = l.confirmed_at;
  s.newest_seen = l.newest_seen;
  return s;
}

}  // namespace

// A new state has no applied policy, and confirmed_at starts at now.
OrgPolicyState policy_state_new(OrgIdentity identity, const DeviceId& device_id,
                                std::uint64_t now) noexcept {
  OrgPolicyState s;
  s.identity = std::move(identity);
  s.device_id = device_id;
  s.confirmed_at = now;
  return s;
}

// The reference points into state when a policy is applied, so it must not outlive state or a
// replacement of applied.
const PolicyDocument& current_policy_document(const OrgPolicyState& state) noexcept {
  return state.applied ? state.applied->document : default_policy_document();
}

OrgPolicyState upgrade_policy_state(PreviousPolicyStateLayout previous) noexcept {
  OrgPolicyState s = state_of_layout(std::move(previous));
  s.key_epoch = 0;
  return s;
}

std::expected<Bytes, ProtoError> encode_policy_state(const OrgPolicyState& state,
                                                     SchemaLevel level) {
  PolicyStateLayout l;
  l.org_id = state.identity.org_id;
  l.name = state.identity.name;
  l.owner_key = state.identity.owner_key;
  l.admin_keys = state.identity.admin_keys;
  l.policy_key = state.identity.policy_key;
  l.device_id = state.device_id;
  l.applied = state.applied;
  l.confirmed_at = state.confirmed_at;
  l.newest_seen = state.newest_seen;
  l.key_epoch = state.key_epoch;
  // Counted first, so the buffer holding the policy key never grows and leaves a copy behind.
  return encode_versioned_at(l, level);
}

std::expected<OrgPolicyState, ProtoError> read_policy_state_at(ByteView in, SchemaLevel level) {
  auto current = decode_versioned_at<PolicyStateLayout>(in, level);
  if (current) {
    OrgPolicyState s = state_of_layout(std::move(*current));
    // Reading current after the move is valid because state_of_layout moves out only the members
    // it names, and key_epoch is not one of them.
    s.key_epoch = current->key_epoch;
    return s;
  }
  auto previous = decode_versioned_at<PreviousPolicyStateLayout>(in, level);
  if (previous) return upgrade_policy_state(std::move(*previous));
  // Reports the error of the current layout; the one from the fallback attempt is dropped.
  return std::unexpected(current.error());
}

std::expected<OrgPolicyState, ProtoError> read_stored_policy_state(ByteView in) {
  std::optional<ProtoError> first;
  for (SchemaLevel level : kSchemaRetryOrder) {
    auto r = read_policy_state_at(in, level);
    if (r) return r;
    // Keeps the error of the first level tried, since later levels are only retries. The
    // dereference after the loop relies on kSchemaRetryOrder not being empty.
    if (!first) first = r.error();
  }
  return std::unexpected(*first);
}

}  // namespace vantrel::proto
