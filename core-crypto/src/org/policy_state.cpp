#include "vantrel/crypto/org/policy_state.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/encoding/bounded.hpp"

namespace vantrel::crypto {

namespace {

bool parses_as_key(std::span<const std::uint8_t> bytes) noexcept {
  return hybrid_public_key_from_bytes(bytes).has_value();
}

}  // namespace

std::expected<proto::OrgIdentity, PolicyError> org_identity_check(
    const proto::Digest32& org_id, std::string_view name, std::span<const std::uint8_t> owner_key,
    std::span<const proto::HybridPublicKey> admin_keys,
    std::span<const std::uint8_t, 32> policy_key) {
  const std::string_view trimmed = proto::trim_white_space(name);
  if (trimmed.empty() || trimmed.size() > proto::kOrgIdentityNameMax) {
    return std::unexpected(PolicyError::invalid("org name"));
  }
  if (owner_key.size() != proto::kHybridPublicKeyLen || !parses_as_key(owner_key)) {
    return std::unexpected(PolicyError::of(PolicyErrorKind::BadKey));
  }
  for (std::size_t i = 0; i < admin_keys.size(); ++i) {
    const auto& key = admin_keys[i].bytes;
    if (!parses_as_key(key)) return std::unexpected(PolicyError::of(PolicyErrorKind::BadKey));
    if (std::equal(key.begin(), key.end(), owner_key.begin(), owner_key.end())) {
      return std::unexpected(PolicyError::invalid("admin keys"));
    }
    for (std::size_t j = i + 1; j < admin_keys.size(); ++j) {
      if (admin_keys[j].bytes == key) return std::unexpected(PolicyError::invalid("admin keys"));
    }
  }
  if (admin_keys.size() > proto::kOrgIdentityAdminsMax) {
    return std::unexpected(PolicyError::of(PolicyErrorKind::TooLarge));
  }
  proto::OrgIdentity identity;
  identity.name.assign(trimmed);
  identity.admin_keys.assign(admin_keys.begin(), admin_keys.end());
  std::copy(owner_key.begin(), owner_key.end(), identity.owner_key.bytes.begin());
  identity.org_id = org_id;
  identity.policy_key = proto::WipedArray<32>(policy_key);
  return identity;
}

std::expected<proto::Digest32, PolicyError> policy_part_digest(const proto::PolicyDocument& d) {
  proto::Bytes part;
  proto::BufferSink sink(part);
  bool ok = proto::encode_value(sink, d.retention.min_days).has_value() &&
            proto::encode_value(sink, d.archive).has_value() &&
            proto::encode_value(sink, d.devices.wipe).has_value();
  if (ok && d.offsite != proto::OffsiteSection{}) {
    ok = proto::encode_value(sink, d.offsite).has_value();
  }
  if (!ok) return std::unexpected(PolicyError::of(PolicyErrorKind::EncodeFailed));
  return blake3_hash(part);
}

std::expected<proto::OrgPolicyState, PolicyError> decode_policy_state(
    proto::ByteView bytes, const PolicyDocumentCheck& check) {
  auto read = proto::read_stored_policy_state(bytes);
  if (!read) return std::unexpected(PolicyError::of(PolicyErrorKind::Malformed));
  proto::OrgPolicyState state = std::move(*read);
  const proto::OrgIdentity& stored = state.identity;
  auto identity = org_identity_check(stored.org_id, stored.name, stored.owner_key.bytes,
                                     stored.admin_keys, stored.policy_key.view());
  if (!identity) return std::unexpected(identity.error());
  state.identity = std::move(*identity);
  if (state.applied) {
    const proto::AppliedPolicy& applied = *state.applied;
    if (auto valid = check(applied.document); !valid) return std::unexpected(valid.error());
    auto digest = policy_part_digest(applied.document);
    if (!digest) return std::unexpected(digest.error());
    if (applied.version == 0 || *digest != applied.digest) {
      return std::unexpected(PolicyError::of(PolicyErrorKind::Malformed));
    }
    if (applied.version > state.newest_seen) {
      return std::unexpected(PolicyError::of(PolicyErrorKind::Malformed));
    }
  }
  return state;
}

const proto::OrgIdentity& org_identity_of(const proto::OrgPolicyState& state) noexcept {
  return state.identity;
}

std::optional<std::uint64_t> applied_policy_version(const proto::OrgPolicyState& state) noexcept {
  if (!state.applied) return std::nullopt;
  return state.applied->version;
}

std::uint64_t org_key_epoch(const proto::OrgPolicyState& state) noexcept { return state.key_epoch; }

namespace {

template <class List>
bool lists_device(const List& ids, const proto::DeviceId& id) noexcept {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

PolicyStatus policy_status(const proto::OrgPolicyState& state, std::uint64_t now,
                           const proto::AppVersion& running) noexcept {
  const std::uint64_t elapsed = now > state.confirmed_at ? now - state.confirmed_at : 0;
  const bool stale = elapsed > kPolicyStaleAfterSeconds;
  PolicyStatus status;
  status.version = applied_policy_version(state).value_or(0);
  status.newest_seen = state.newest_seen;
  status.days_since_confirmed = elapsed / 86'400;
  if (stale) {
    status.compliance = PolicyCompliance::OutOfDate;
  } else if (state.newest_seen > status.version) {
    status.compliance = PolicyCompliance::UpdatePending;
  } else {
    status.compliance = PolicyCompliance::Current;
  }
  const proto::PolicyDocument& doc = proto::current_policy_document(state);
  const auto& min_version = doc.security.min_app_version;
  if (lists_device(doc.devices.wipe, state.device_id)) {
    status.lock = PolicyLock::Wipe;
  } else if (lists_device(doc.devices.revoked, state.device_id)) {
    status.lock = PolicyLock::Revoked;
  } else if (min_version && running < *min_version) {
    status.lock = PolicyLock::AppTooOld;
  } else if (stale && doc.security.lock_when_out_of_date) {
    status.lock = PolicyLock::OutOfDate;
  }
  return status;
}

}  // namespace vantrel::crypto
