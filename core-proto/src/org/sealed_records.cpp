/*
 * Encodes, decodes and prepares signing input for sealed records, signed policy bundles and signed
 * organisation directories. The signed encoders make two passes, first counting the size and then
 * writing into a buffer reserved for exactly that amount. Bundles depend on a schema level, and
 * the decoder has to find it by trial; directories have no level.
 */
#include "vantrel/proto/org/sealed_records.hpp"

#include <optional>
#include <utility>

namespace vantrel::proto {

VANTREL_INSTANTIATE_LEVELLED_CODEC(PolicyBundleBody);
VANTREL_INSTANTIATE_LEVELLED_CODEC(SignedPolicyBundle);

std::expected<Bytes, ProtoError> encode_sealed_org_record(const SealedOrgRecord& r) {
  return encode_versioned(r);
}

std::expected<SealedOrgRecord, ProtoError> decode_sealed_org_record(SealedOrgKind kind,
                                                                    ByteView in) {
  auto r = decode_versioned<SealedOrgRecord>(in);
  if (!r) return std::unexpected(r.error());
  // The limit depends on the kind, which the caller supplies, so it is checked after the general
  // decode.
  if (auto c = check_max_len(r->ciphertext.size(), sealed_org_ciphertext_max(kind)); !c)
    return std::unexpected(ProtoError::length(c.error()));
  return r;
}

// Concatenates the label of the kind, the organisation id and the version as a varint. Sealing and
// opening must pass the same three values, or the bytes differ.
Bytes sealed_org_ad(SealedOrgKind kind, const OrgId& org_id, std::uint64_t version) {
  const std::string_view label = sealed_org_label(kind);
  Bytes out(label.begin(), label.end());
  BufferSink sink(out);
  sink.put(org_id);
  (void)put_varint(sink, version);
  return out;
}

std::expected<WipedBytes, ProtoError> policy_bundle_body_signing_bytes(const PolicyBundleBody& body,
                                                                       SchemaLevel level) {
  SizeSink size;
  // Both passes must use the same body and level, or the reserved size would not match what is
  // written. A body that cannot be encoded fails here, before the output is reserved.
  if (!encode_at(size, body, level)) return std::unexpected(ProtoError::encode());
  WipedBytes out;
  out.reserve(kPolicyBundleSigningLabel.size() + size.size());
  BasicBufferSink<WipedBytes> sink(out);
  sink.put(as_bytes(kPolicyBundleSigningLabel));
  if (!encode_at(sink, body, level)) return std::unexpected(ProtoError::encode());
  return out;
}

std::expected<WipedBytes, ProtoError> encode_signed_policy_bundle(const SignedPolicyBundle& b,
                                                                  SchemaLevel level) {
  SizeSink size;
  if (!encode_at(size, b, level)) return std::unexpected(ProtoError::encode());
  WipedBytes out;
  // The extra 1 is for the leading byte pushed below, ahead of the encoded bundle.
  out.reserve(1 + size.size());
  out.push_back(0x00);
  BasicBufferSink<WipedBytes> sink(out);
  if (!encode_at(sink, b, level)) return std::unexpected(ProtoError::encode());
  return out;
}

std::expected<SignedPolicyBundle, ProtoError> decode_signed_policy_bundle(ByteView in) {
  // A writer writes a bundle at the lowest level its document needs, and its signature covers the
  // body at that level; bytes that read only at another level were not written so. Level 11 cut at
  // its last byte is such a case: its document and the empty approval list read at level 10, with
  // the signature shifted by one byte.
  std::optional<ProtoError> first;
  for (SchemaLevel level : kSchemaRetryOrder) {
    auto r = decode_versioned_at<SignedPolicyBundle>(in, level);
    // Reading without error is not enough: the level must also be the one policy_bundle_level
    // derives from the decoded body.
    if (r && policy_bundle_level(r->body) == level) return r;
    // A bundle that reads at the wrong level counts as not canonical, and the loop goes on to the
    // other levels. Only the first failure is kept for the caller.
    if (!first) first = r ? ProtoError::not_canonical() : r.error();
  }
  return std::unexpected(*first);
}

// Same two-pass scheme as the bundle body, with a label of its own and no schema level.
std::expected<WipedBytes, ProtoError> org_directory_signing_bytes(const OrgDirectory& body) {
  SizeSink size;
  if (!encode_value(size, body)) return std::unexpected(ProtoError::encode());
  WipedBytes out;
  out.reserve(kOrgDirectorySigningLabel.size() + size.size());
  BasicBufferSink<WipedBytes> sink(out);
  sink.put(as_bytes(kOrgDirectorySigningLabel));
  if (!encode_value(sink, body)) return std::unexpected(ProtoError::encode());
  return out;
}

std::expected<WipedBytes, ProtoError> encode_signed_org_directory(const SignedOrgDirectory& d) {
  SizeSink size;
  if (!encode_value(size, d)) return std::unexpected(ProtoError::encode());
  WipedBytes out;
  out.reserve(1 + size.size());
  out.push_back(0x00);
  BasicBufferSink<WipedBytes> sink(out);
  if (!encode_value(sink, d)) return std::unexpected(ProtoError::encode());
  return out;
}

std::expected<SignedOrgDirectory, ProtoError> decode_signed_org_directory(ByteView in) {
  return decode_versioned<SignedOrgDirectory>(in);
}

bool is_clean_text(std::string_view text) noexcept {
  // Whitespace at either end is refused, not trimmed away.
  if (trim_white_space(text) != text) return false;
  // The limit passed is the text's own size, so this call adds no separate maximum length.
  return plain_text_within(text, text.size(), false);
}

}  // namespace vantrel::proto
