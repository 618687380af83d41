/*
 * Encodes and decodes labelled sync messages, cuts op lists into bounded messages and works out
 * which ops a peer lacks. Sending runs from sync_ops_missing, which compares the log with the
 * peer's vector, through sync_msg_chunks to sync_msg_encode. Decoding checks the label and the op
 * ids; signatures are left to verify_sync_op.
 */
#include "vantrel/sync/sync_msg.hpp"

#include <algorithm>

#include "exact_encoding.hpp"
#include "op_log.hpp"

namespace vantrel::sync {

SyncResult<crypto::SecretBytes> sync_msg_encode(const SyncMsg& m) {
  return detail::encode_exact(kSyncMsgLabel, true, m);
}

SyncResult<SyncMsg> sync_msg_decode(ByteView bytes) {
  const ByteView label = proto::as_bytes(kSyncMsgLabel);
  // The length is tested first: taking label.size() bytes from a shorter view would run out of
  // bounds.
  if (bytes.size() < label.size() || !std::ranges::equal(bytes.first(label.size()), label)) {
    return std::unexpected(SyncError::corrupt());
  }
  auto m = decode_sync_msg_record(bytes.subspan(label.size()));
  if (!m) return std::unexpected(m.error());
  if (const auto* ops = std::get_if<msg::Ops>(&*m)) {
    for (const SyncOpRef& op : ops->ops) {
      if (!sync_op_id_matches(op->body)) return std::unexpected(SyncError::corrupt());
    }
  }
  return m;
}

namespace {

SyncResult<SyncMsg> ops_message(std::vector<SyncOpRef> ops, bool last) {
  auto list = proto::BoundedList<SyncOpRef, kMessageOpsMax>::from(std::move(ops));
  if (!list) return std::unexpected(SyncError::oversize());
  return SyncMsg(msg::Ops{std::move(*list), last});
}

}  // namespace

SyncResult<std::vector<SyncMsg>> sync_msg_chunks(std::vector<SyncOpRef> ops) {
  std::vector<SyncMsg> out;
  std::vector<SyncOpRef> chunk;
  std::size_t total = 0;
  for (SyncOpRef& op : ops) {
    const std::size_t len = sync_op_stored_size(*op);
    if (len > kMessageBytesMax) return std::unexpected(SyncError::oversize());
    // An op is never split: the chunk is closed before the op that would push it over the byte or
    // count limit. The check on len above ensures that an op fits in a chunk of its own.
    if (!chunk.empty() &&
        (add_saturating(total, len) > kMessageBytesMax || chunk.size() >= kMessageOpsMax)) {
      auto m = ops_message(std::move(chunk), false);
      if (!m) return std::unexpected(m.error());
      out.push_back(std::move(*m));
      chunk = {};
      total = 0;
    }
    chunk.push_back(std::move(op));
    total += len;
  }
  // Runs for an empty input too, which gives a single message with no ops and last set.
  auto m = ops_message(std::move(chunk), true);
  if (!m) return std::unexpected(m.error());
  out.push_back(std::move(*m));
  return out;
}

VersionVector sync_vector_from_list(std::span<const VectorEntry> list) {
  VersionVector v;
  for (const VectorEntry& e : list) {
    ClockStamp& at = v[e.replica];
    // A device listed twice keeps its larger stamp, so the order of the list does not matter.
    at = std::max(at, ClockStamp{e.time, e.counter});
  }
  return v;
}

std::vector<SyncOpRef> sync_ops_missing(const SyncState& state, const VersionVector& peer) {
  std::vector<SyncOpRef> out;
  for (const auto& [id, logged] : state.ops) {
    const SyncOp& op = *logged.op;
    // Own ops wait until a flush has stored them; otherwise a peer could hold an op that this
    // device loses in a crash.
    if (op.replica() == state.replica && state.pending_put.contains(id)) continue;
    auto seen = peer.find(op.replica());
    if (seen != peer.end() && ClockStamp{op.time(), op.counter()} <= seen->second) continue;
    out.push_back(logged.op);
  }
  // A vector keeps one highest stamp per device, so older ops must go first: once a newer one is
  // counted, an older one would pass for seen.
  std::sort(out.begin(), out.end(),
            [](const SyncOpRef& a, const SyncOpRef& b) { return op_stamp(*a) < op_stamp(*b); });
  return out;
}

void sync_vector_merge(SyncState& state, const VersionVector& received) {
  for (const auto& [replica, at] : received) detail::raise_vector(state, replica, at);
}

void sync_vector_merge(SyncState& state, std::span<const VectorEntry> received) {
  sync_vector_merge(state, sync_vector_from_list(received));
}

bool sync_msg_answers(const SyncMsg& reply, const Id16& asked) noexcept {
  const auto* m = std::get_if<msg::ItemUnavailable>(&reply);
  return m != nullptr && m->item_id == asked;
}

}  // namespace vantrel::sync
