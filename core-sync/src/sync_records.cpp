/*
 * Encodes and decodes the versioned records for ops, sync metadata and messages. The public
 * encoders share a helper that yields a SecretBytes buffer, and the decoders share one that
 * reports a codec failure as Corrupt.
 */
#include "vantrel/sync/sync_records.hpp"

#include <algorithm>

#include "exact_encoding.hpp"

namespace vantrel::sync {

namespace msg {
bool operator==(const Ops& a, const Ops& b) {
  if (a.last != b.last || a.ops.size() != b.ops.size()) return false;
  // Ops are compared by content, so separately decoded copies are equal; two null refs are equal,
  // and a null never equals an op.
  return std::equal(
      a.ops.begin(), a.ops.end(), b.ops.begin(),
      [](const SyncOpRef& x, const SyncOpRef& y) { return x && y ? *x == *y : x == y; });
}
}  // namespace msg

namespace {

template <class T>
SyncResult<crypto::SecretBytes> encode_versioned_secret(const T& record) {
  return detail::encode_exact("", true, record);
}

template <class T>
SyncResult<T> decode_versioned_record(ByteView bytes) {
  auto v = proto::decode_versioned<T>(bytes);
  if (!v) return std::unexpected(SyncError::corrupt());
  return std::move(*v);
}

}  // namespace

SyncResult<void> encode_sync_op_body(const UnsignedOp& op, crypto::SecretBytes& out) {
  const std::size_t before = out.size();
  crypto::SecretBufferSink sink(out);
  if (!proto::encode_value(sink, op)) {
    // A failed encode may already have appended part of the op; cutting back leaves the caller's
    // earlier bytes as they were.
    out.resize(before);
    return std::unexpected(SyncError::corrupt());
  }
  return {};
}

SyncResult<crypto::SecretBytes> encode_sync_op(const SyncOp& op) {
  return encode_versioned_secret(op);
}
SyncResult<crypto::SecretBytes> encode_sync_meta(const SyncMeta& meta) {
  return encode_versioned_secret(meta);
}
SyncResult<crypto::SecretBytes> encode_sync_msg_record(const SyncMsg& m) {
  return encode_versioned_secret(m);
}

SyncResult<SyncOp> decode_sync_op_row(ByteView bytes) {
  return decode_versioned_record<SyncOp>(bytes);
}
SyncResult<SyncMeta> decode_sync_meta(ByteView bytes) {
  return decode_versioned_record<SyncMeta>(bytes);
}
SyncResult<SyncMsg> decode_sync_msg_record(ByteView bytes) {
  return decode_versioned_record<SyncMsg>(bytes);
}

std::size_t sync_op_stored_size(const SyncOp& op) {
  proto::SizeSink size;
  (void)proto::encode_value(size, op);
  // The sink counts the bare value without building its bytes; the extra byte accounts for the
  // version in the stored form.
  return 1 + size.size();
}

}  // namespace vantrel::sync

namespace vantrel::proto {

WireResult Codec<sync::SyncOpRef>::decode(Reader& r, sync::SyncOpRef& v) {
  auto op = std::make_shared<sync::SyncOp>();
  // v is assigned only after the whole op has decoded, so a failure leaves it unchanged.
  if (auto x = decode_value(r, *op); !x) return x;
  v = std::move(op);
  return {};
}

}  // namespace vantrel::proto
