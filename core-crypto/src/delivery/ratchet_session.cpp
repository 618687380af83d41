#include "vantrel/crypto/delivery/ratchet_session.hpp"

namespace vantrel::crypto {

// The skipped list reserves ahead for at most 1 MiB of entries when it is read: 15,420 of them.
static_assert(sizeof(SkippedKey) == 68);

CryptoResult<SecretBytes> encode_ratchet_session(const RatchetSession& session) {
  return encode_format_record(kRatchetSessionFormat, session);
}

CryptoResult<RatchetSession> decode_ratchet_session(ByteView stored) {
  RatchetSession session;  // a failure drops it, which wipes what was read
  if (!decode_format_record(stored, kRatchetSessionFormat, session) ||
      session.skipped_keys.size() > kMaxSkippedKeys) {
    return std::unexpected(CryptoError::MalformedSession);
  }
  session.own_ratchet_public = x25519_public_key(session.own_ratchet_secret);
  return session;
}

void wipe_ratchet_session(RatchetSession& s) noexcept {
  s.root_key.clear();
  s.own_ratchet_secret.clear();
  s.own_ratchet_public = {};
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
