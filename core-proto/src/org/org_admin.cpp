/*
 * Builds the bytes that are signed or used as associated data in organisation administration, and
 * converts admin requests, sync records, grants and rekeys to link texts and back. Each text type
 * has its own prefix constant. Grants and rekeys are checked for agreement between their fields
 * after parsing, while requests and sync records are returned as parsed.
 */
#include "vantrel/proto/org/org_admin.hpp"

#include "vantrel/proto/text/link_text.hpp"

namespace vantrel::proto {
namespace {

bool canonical_address(std::string_view text) {
  return parse_canonical_user_address(text).has_value();
}

}  // namespace

// Takes loose fields, so the bytes can be made before a request object exists. The label, fields
// and order must stay the same as in the overload below, or a signature made over one would not
// verify over the other.
std::expected<Bytes, ProtoError> org_admin_request_signing_bytes(const OrgId& org_id,
                                                                 std::string_view address,
                                                                 const HybridPublicKey& admin_key,
                                                                 const ChipPublicKey& seal_key,
                                                                 std::uint64_t issued_at) {
  return labelled_encoding(kOrgAdminRequestLabel, org_id, std::string(address), admin_key, seal_key,
                           issued_at);
}

std::expected<Bytes, ProtoError> org_admin_request_signing_bytes(const OrgAdminRequest& r) {
  return labelled_encoding(kOrgAdminRequestLabel, r.org_id, r.address, r.admin_key, r.seal_key,
                           r.issued_at);
}

Bytes org_sync_associated_data(const OrgId& org_id, std::uint64_t version) {
  Bytes out(kOrgSyncLabel.begin(), kOrgSyncLabel.end());
  BufferSink sink(out);
  sink.put(org_id);
  // With the version in the associated data, something sealed for version 4 does not open as
  // version 5.
  encode_varint_u64(out, version);
  return out;
}

Bytes org_key_seal_associated_data(const OrgId& org_id, const KeySealPurpose& purpose) {
  // The purpose goes in last, so a seal made for one purpose does not open under another, even
  // within the same organisation.
  Bytes out(kOrgKeySealLabel.begin(), kOrgKeySealLabel.end());
  BufferSink sink(out);
  sink.put(org_id);
  (void)encode_value(sink, purpose);  // a purpose has no bound and always encodes
  return out;
}

KeySealPurpose key_seal_purpose_for_version(std::uint64_t version) noexcept {
  // Zero selects the record purpose, so a KeySealVersion made here never holds 0.
  if (version == 0) return KeySealRecord{};
  return KeySealVersion{version};
}

Bytes org_approval_signing_bytes(const OrgId& org_id, const Id16& change_id,
                                 const Digest32& change_hash) {
  Bytes out;
  // The 80 covers the 32-byte organisation id, the 16-byte change id and the 32-byte hash. Their
  // sizes are fixed, so they follow the label without length prefixes.
  out.reserve(kOrgApprovalLabel.size() + 80);
  out.insert(out.end(), kOrgApprovalLabel.begin(), kOrgApprovalLabel.end());
  out.insert(out.end(), org_id.begin(), org_id.end());
  out.insert(out.end(), change_id.begin(), change_id.end());
  out.insert(out.end(), change_hash.begin(), change_hash.end());
  return out;
}

std::expected<std::string, ProtoError> encode_org_admin_text(const OrgAdminRequest& request) {
  return encode_link_text(kOrgAdminTextPrefix, kOrgAdminTextMaxLen, request);
}
std::optional<OrgAdminRequest> parse_org_admin_text(std::string_view text) {
  return parse_link_text<OrgAdminRequest>(kOrgAdminTextPrefix, kOrgAdminTextMaxLen, text);
}

std::expected<std::string, ProtoError> encode_org_sync_text(const OrgSyncRecord& record) {
  return encode_link_text(kOrgSyncTextPrefix, kOrgStateTextMaxLen, record);
}
std::optional<OrgSyncRecord> parse_org_sync_text(std::string_view text) {
  return parse_link_text<OrgSyncRecord>(kOrgSyncTextPrefix, kOrgStateTextMaxLen, text);
}

std::expected<std::string, ProtoError> encode_org_grant_text(const OrgGrant& grant) {
  return encode_link_text(kOrgGrantTextPrefix, kOrgStateTextMaxLen, grant);
}
std::optional<OrgGrant> parse_org_grant_text(std::string_view text) {
  auto grant = parse_link_text<OrgGrant>(kOrgGrantTextPrefix, kOrgStateTextMaxLen, text);
  if (!grant) return std::nullopt;
  // The organisation id appears in the grant and again in its sync record. Both must agree, or a
  // grant for one organisation could carry the state of another.
  if (!canonical_address(grant->address.view()) || grant->org_id != grant->sync.org_id) {
    return std::nullopt;
  }
  return grant;
}

std::expected<std::string, ProtoError> encode_org_rekey_text(const OrgRekey& rekey) {
  return encode_link_text(kOrgRekeyTextPrefix, kOrgStateTextMaxLen, rekey);
}
std::optional<OrgRekey> parse_org_rekey_text(std::string_view text) {
  auto rekey = parse_link_text<OrgRekey>(kOrgRekeyTextPrefix, kOrgStateTextMaxLen, text);
  if (!rekey) return std::nullopt;
  // Version 0 is refused because key_seal_purpose_for_version maps it to the record, not to a
  // version. A rekey without slots would give nobody a key.
  if (rekey->slots.empty() || rekey->version == 0 || rekey->org_id != rekey->sync.org_id) {
    return std::nullopt;
  }
  const auto& slots = rekey->slots.items();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!canonical_address(slots[i].address.view())) return std::nullopt;
    // Each slot is compared with those before it, so three slots take three comparisons. Refusing
    // duplicates leaves find_rekey_slot at most one match.
    for (std::size_t j = 0; j < i; ++j) {
      if (slots[j].address == slots[i].address) return std::nullopt;
    }
  }
  return rekey;
}

// The comparison is exact, so the address must be in the canonical form that parsed slots have.
// The pointer leads into rekey and is valid only while that object lives and its slots stay
// unchanged.
const RekeySlot* find_rekey_slot(const OrgRekey& rekey, std::string_view address) noexcept {
  for (const auto& slot : rekey.slots) {
    if (slot.address.view() == address) return &slot;
  }
  return nullptr;
}

}  // namespace vantrel::proto
