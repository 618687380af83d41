/*
 * Handles the byte forms of key transparency: bytes to sign, tree values, labels, lookup proofs
 * and directory answers. Values and proofs report KtError, where Malformed means bad input and
 * Internal means a failed encoding. The answer decoders keep ProtoError, like the other directory
 * records.
 */
#include "vantrel/proto/directory/key_transparency.hpp"

#include <algorithm>
#include <bit>

#include "vantrel/proto/directory/directory_records.hpp"
#include "vantrel/proto/encoding/statement.hpp"

namespace vantrel::proto {

namespace {

// Drops the codec's own reason: any encoding failure becomes Internal.
std::expected<Bytes, KtError> internal_on_failure(std::expected<Bytes, ProtoError> bytes) {
  if (!bytes) return std::unexpected(KtError::of(KtError::Kind::Internal));
  return std::move(*bytes);
}

}  // namespace

// The order of epoch, root and stamp is part of what is signed, so it must stay the same for
// signer and verifier.
std::expected<Bytes, KtError> kt_epoch_signing_bytes(std::uint64_t epoch, const Digest32& root,
                                                     std::uint64_t stamp) {
  return internal_on_failure(labelled_encoding(kKtEpochLabel, epoch, root, stamp));
}

std::expected<Bytes, KtError> account_delete_receipt_signing_bytes(
    const AccountDeleteReceipt& receipt) {
  return internal_on_failure(statement_signing_bytes(kAccountDeleteReceiptLabel, receipt));
}

std::expected<Bytes, KtError> operator_removal_signing_bytes(const OperatorRemoval& removal) {
  return internal_on_failure(statement_signing_bytes(kOperatorRemovalLabel, removal));
}

std::expected<KtValue, KtError> parse_kt_value(ByteView bytes) {
  // The length alone selects the tombstone form: input of this size is never tried as keys, so a
  // keys value must not encode to kKtTombstoneLen bytes.
  if (bytes.size() == kKtTombstoneLen) {
    const auto label = as_bytes(kKtTombstoneLabel);
    if (!std::equal(label.begin(), label.end(), bytes.begin()))
      return std::unexpected(KtError::of(KtError::Kind::Malformed));
    KtTombstone t;
    // All bytes after the label go into the digest, so kKtTombstoneLen has to equal the label size
    // plus the digest size.
    std::copy(bytes.begin() + label.size(), bytes.end(), t.digest.begin());
    return t;
  }
  auto keys = decode_canonical<KtKeysValue>(bytes);
  if (!keys) return std::unexpected(KtError::of(KtError::Kind::Malformed));
  return *keys;
}

// The inverse of parse_kt_value: a tombstone is the label followed directly by the digest, with no
// length or version.
Bytes kt_value_bytes(const KtValue& value) {
  if (const auto* t = std::get_if<KtTombstone>(&value)) {
    Bytes out(kKtTombstoneLabel.begin(), kKtTombstoneLabel.end());
    out.insert(out.end(), t->digest.begin(), t->digest.end());
    return out;
  }
  // Fixed-size fields only: the encoding cannot fail.
  return encode(std::get<KtKeysValue>(value)).value_or(Bytes{});
}

std::expected<EnvironmentAnswer, ProtoError> decode_environment_answer(ByteView bytes) {
  return decode_directory_body<EnvironmentAnswer>(bytes);
}
std::expected<KtKeyAnswer, ProtoError> decode_kt_key_answer(ByteView bytes) {
  return decode_directory_body<KtKeyAnswer>(bytes);
}
std::expected<KtEpoch, ProtoError> decode_kt_latest(ByteView bytes) {
  return decode_directory_body<KtEpoch>(bytes);
}
std::expected<KtChangesAnswer, ProtoError> decode_kt_changes(ByteView bytes) {
  return decode_directory_body<KtChangesAnswer>(bytes);
}
std::expected<TombstoneAnswer, ProtoError> decode_tombstone_answer(ByteView bytes) {
  return decode_directory_body<TombstoneAnswer>(bytes);
}
std::expected<RemovalAnswer, ProtoError> decode_removal_answer(ByteView bytes) {
  return decode_directory_body<RemovalAnswer>(bytes);
}

std::uint32_t bucket_set_count(const BucketSet& set) noexcept {
  std::uint32_t n = 0;
  // The set is a bitmap, so this counts one bits: bytes 0x03 and 0x80 give 2 + 1 = 3.
  for (std::uint8_t b : set) n += static_cast<std::uint32_t>(std::popcount(b));
  return n;
}

// Requires zeros after the first `bits` bits, so that a prefix has just one valid form.
WireResult KtTreeLabel::validate_wire() const {
  if (bits > kKtLabelBits) return wire_fail(WireErrorKind::Custom);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t first = i * 8;
    // With bits = 12, byte 0 may use 0xff, byte 1 only 0xf0 (0xff00 shifted right by 4, low byte
    // kept), and later bytes must be 0.
    std::uint8_t allowed = 0;
    if (bits >= first + 8)
      allowed = 0xff;
    else if (bits > first)
      allowed = static_cast<std::uint8_t>(0xff00u >> (bits - first));
    if ((bytes[i] & ~allowed) != 0) return wire_fail(WireErrorKind::Custom);
  }
  return {};
}

std::expected<KtLookupProof, KtError> decode_lookup_proof(ByteView bytes) {
  // Tested first, so an oversized proof is refused without any decoding work.
  if (bytes.size() > kKtProofMaxLen) return std::unexpected(KtError::of(KtError::Kind::Malformed));
  auto proof = decode_canonical<KtLookupProof>(bytes);
  if (!proof) return std::unexpected(KtError::of(KtError::Kind::Malformed));
  return std::move(*proof);
}

std::expected<Bytes, KtError> encode_lookup_proof(const KtLookupProof& proof) {
  return internal_on_failure(encode(proof));
}

}  // namespace vantrel::proto
