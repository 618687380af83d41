#include "vantrel/api/business/rotation.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/org/policy_access.hpp"

namespace vantrel::api::business {

namespace {

using proto::ErrorKind;

std::unexpected<ErrorKind> rotation_fail(ErrorKind k) { return std::unexpected(k); }

}  // namespace

KindResult<proto::OrgSecret> org_key_part(const proto::OrgSecret& current) {
  auto signing_key = crypto::generate_identity_key();
  auto shared = crypto::random_key32();
  auto second = crypto::random_key32();
  if (!signing_key || !shared || !second) return rotation_fail(ErrorKind::CryptoFailed);
  proto::OrgSecret next;
  next.org_seed = current.org_seed;
  next.signing_seed.bytes = proto::WipedArray<proto::kOrgSeedLen>(signing_key->seeds().view());
  next.shared_key = proto::WipedArray<32>(shared->view());
  next.sponsorship_key = current.sponsorship_key;
  next.second_key = proto::WipedArray<32>(second->view());
  return next;
}

KindResult<proto::SealedOrgRecord> seal_approved_rotation(
    const proto::RekeyProposal& proposal, std::span<const proto::RekeyApproval> approvals,
    std::span<const proto::HybridPublicKey> approver_keys, const RotationRecordFields& fields,
    const crypto::IdentityKey& org_key, crypto::KeyView previous_shared_key) {
  if (!crypto::check_rekey_proposal(proposal)) return rotation_fail(ErrorKind::VerificationFailed);
  // Only valid approvals of listed keys, each key once.
  std::vector<proto::RekeyApproval> kept;
  for (const auto& approval : approvals) {
    const bool listed = std::find(approver_keys.begin(), approver_keys.end(),
                                  *approval.admin_key) != approver_keys.end();
    const bool repeated = std::any_of(kept.begin(), kept.end(), [&](const auto& k) {
      return *k.admin_key == *approval.admin_key;
    });
    if (listed && !repeated && crypto::verify_rekey_approval(approval, proposal))
      kept.push_back(approval);
  }
  if (kept.size() < 2) return rotation_fail(ErrorKind::VerificationFailed);
  proto::RekeyRecord record;
  record.proposal = proposal;
  record.issued_at = fields.issued_at;
  auto name = proto::BoundedString<proto::kRekeyOrgNameMax>::copy(fields.org_name);
  auto list =
      proto::BoundedList<proto::RekeyApproval, proto::kRekeyApprovalsMax>::from(std::move(kept));
  if (!name || !list) return rotation_fail(ErrorKind::Internal);
  record.org_name = std::move(*name);
  record.anchor_version = fields.anchor_version;
  record.approvals = std::move(*list);
  auto signed_rekey = crypto::sign_rekey(org_key, std::move(record));
  if (!signed_rekey) return rotation_fail(ErrorKind::Internal);
  auto sealed = crypto::seal_rekey(previous_shared_key, *signed_rekey);
  if (!sealed) return rotation_fail(ErrorKind::Internal);
  return std::move(*sealed);
}

KindResult<std::vector<proto::DeviceSlot>> rekey_device_slots(
    const proto::RekeyProposal& proposal, std::span<const crypto::RekeyRecipient> devices,
    crypto::KeyView previous_shared_key, crypto::KeyView new_shared_key) {
  std::vector<proto::DeviceSlot> slots;
  slots.reserve(devices.size());
  for (const auto& device : devices) {
    auto slot = crypto::seal_rekey_slot(proposal, device, new_shared_key);
    if (!slot) return rotation_fail(ErrorKind::Internal);
    auto encoded = proto::encode_rekey_slot(*slot);
    if (!encoded) return rotation_fail(ErrorKind::Internal);
    auto bytes = proto::BoundedBytes<proto::kDeviceSlotMax>::from(std::move(*encoded));
    if (!bytes) return rotation_fail(ErrorKind::Internal);
    slots.push_back(proto::DeviceSlot{
        crypto::rekey_slot_id(previous_shared_key, proposal.org_id, device.device_id),
        std::move(*bytes)});
  }
  return slots;
}

KindResult<std::vector<proto::RotationPublication>> rotation_publications(
    const crypto::IdentityKey& admin_key, crypto::KeyView previous_shared_key,
    const proto::SealedOrgRecord& sealed_rekey, std::vector<proto::DeviceSlot> slots,
    std::uint64_t time) {
  std::vector<proto::RotationPublication> chunks;
  std::size_t at = 0;
  do {
    const std::size_t end = std::min(slots.size(), at + kRotationChunkSlots);
    std::vector<proto::DeviceSlot> chunk(std::make_move_iterator(slots.begin() + at),
                                         std::make_move_iterator(slots.begin() + end));
    auto publication = crypto::rotation_access(admin_key, previous_shared_key, sealed_rekey,
                                               std::move(chunk), time);
    if (!publication) return rotation_fail(ErrorKind::Internal);
    chunks.push_back(std::move(*publication));
    at = end;
  } while (at < slots.size());
  return chunks;
}

rt::awaitable<KindResult<std::size_t>> publish_rotation(
    net::PolicyClient client, std::vector<proto::RotationPublication> chunks) {
  std::size_t sent = 0;
  for (auto& chunk : chunks) {
    auto put = co_await net::publish_rekey(client, std::move(chunk));
    if (!put) co_return rotation_fail(net::policy_service_error_code(put.error()));
    ++sent;
  }
  co_return sent;
}

}  // namespace vantrel::api::business
