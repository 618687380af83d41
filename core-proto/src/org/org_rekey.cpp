/*
 * Encodes the records of an organisation rekey and builds the bytes that are signed for them.
 * Proposals and slot contexts use the plain encoding, while signed rekeys and member slots use the
 * versioned one and can be decoded here.
 */
#include "vantrel/proto/org/org_rekey.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> encode_rekey_proposal(const RekeyProposal& p) { return encode(p); }

// Uses a different label from rekey_signing_bytes, which keeps the approval and the rekey record
// apart as signing inputs.
std::expected<Bytes, ProtoError> rekey_approval_signing_bytes(const RekeyProposal& p) {
  return labelled_encoding(kRekeyApprovalSigningLabel, p);
}

std::expected<Bytes, ProtoError> rekey_signing_bytes(const RekeyRecord& r) {
  return labelled_encoding(kRekeySigningLabel, r);
}

std::expected<Bytes, ProtoError> encode_signed_rekey(const SignedRekey& r) {
  return encode_versioned(r);
}

std::expected<SignedRekey, ProtoError> decode_signed_rekey(ByteView in) {
  SignedRekey value;
  if (auto r = decode_versioned_into(in, value); !r) return std::unexpected(r.error());
  return value;
}

std::expected<Bytes, ProtoError> encode_rekey_slot(const MemberRekeySlot& s) {
  return encode_versioned(s);
}

std::expected<MemberRekeySlot, ProtoError> decode_rekey_slot(ByteView in) {
  return decode_versioned<MemberRekeySlot>(in);
}

std::expected<Bytes, ProtoError> encode_rekey_slot_context(const RekeySlotContext& c) {
  return encode(c);
}

}  // namespace vantrel::proto
