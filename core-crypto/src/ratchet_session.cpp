#include "vantrel/crypto/ratchet_session.hpp"

namespace vantrel::crypto {

// The skipped list reserves ahead for at most 1 MiB of entries when it is read: 15,420 of them.
static_assert(sizeof(SkippedKey) == 68);

CryptoResult<SecretBytes> encode_ratchet_session(const RatchetSession& session) {
  proto::SizeSink size;
  if (!proto::encode_value(size, session)) return std::unexpected(CryptoError::MalformedSession);
  SecretBytes out;
  out.reserve(1 + size.size());
  out.push_back(kRatchetSessionFormat);
  SecretBufferSink sink(out);
  if (!proto::encode_value(sink, session)) return std::unexpected(CryptoError::MalformedSession);
  return out;
}

CryptoResult<RatchetSession> decode_ratchet_session(ByteView stored) {
  if (stored.empty() || stored[0] != kRatchetSessionFormat) {
    return std::unexpected(CryptoError::MalformedSession);
  }
  proto::Reader r(stored.subspan(1));
  RatchetSession session;  // a failure drops it, which wipes what was read
  if (!proto::decode_value(r, session) || session.skipped_keys.size() > kMaxSkippedKeys) {
    return std::unexpected(CryptoError::MalformedSession);
  }
  return session;
}

void wipe_ratchet_session(RatchetSession& s) noexcept {
  s.root_key.clear();
  s.own_ratchet_secret.clear();
  s.peer_ratchet_key.reset();
  s.sending_chain_key.reset();
  s.receiving_chain_key.reset();
  s.send_count = 0;
  s.receive_count = 0;
  s.previous_send_count = 0;
  SkippedKeyList().swap(s.skipped_keys);  // the block goes back through the wiping allocator
  SecretBytes().swap(s.associated_data);
  s.pending_initial_message.reset();
  s.peer_kem_key.reset();
  s.pending_kem_step.reset();
  s.pending_kem_secret.reset();
  s.messages_since_kem_step = 0;
  s.last_kem_step_at = 0;
}

void drop_ratchet_session(RatchetSession&& session) noexcept { wipe_ratchet_session(session); }

}  // namespace vantrel::crypto
