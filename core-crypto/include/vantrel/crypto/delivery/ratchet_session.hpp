#pragma once
// The double-ratchet session with one peer device, and its stored form: the format byte 1, then
// the sixteen fields in their declared order (the compact encoding, read without the canonical
// check; bytes after the last field are ignored). The stored form holds every secret in the
// clear: its holder seals it before it reaches the disk.
//
// Every member wipes itself (keys are SecretArray, byte strings and the skipped list live in
// wiping allocations), so a session is zeroised whenever it is dropped, overwritten or read in
// part. The operations on a session are in ratchet.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/base/secret_codec.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/proto/delivery/ratchet_message.hpp"

namespace vantrel::crypto {

inline constexpr std::uint8_t kRatchetSessionFormat = 0x01;
inline constexpr std::size_t kMaxSkippedKeys = 2000;    // kept after every operation
inline constexpr std::uint32_t kMaxSkipPerStep = 1000;  // keys derived by one skip

// The key of a message not yet received, by (ratchet key of its chain, message number).
struct SkippedKey {
  X25519Public ratchet_key{};
  std::uint32_t message_number = 0;
  Key32 message_key;  // the message-key seed
  VANTREL_FIELDS(ratchet_key, message_number, message_key)
};
using SkippedKeyList = std::vector<SkippedKey, ZeroingAllocator<SkippedKey>>;

// The peer's ML-KEM-768 pre-key to which KEM steps are made, under the peer's id for it.
struct PeerKemKey {
  std::uint32_t id = 0;
  SecretBytes key;  // 1,184 bytes when well formed; checked when a step uses it
  VANTREL_FIELDS(id, key)
};

// The initial message and KEM step as the session keeps them: the records of ratchet_message.hpp
// over wiping byte strings.
using SessionInitialMessage = proto::BasicInitialMessage<SecretBytes>;
using SessionKemStep = proto::BasicKemStep<SecretBytes>;

struct RatchetSession {
  Key32 root_key;
  Key32 own_ratchet_secret;  // its public key goes into every header sent
  // The public key of own_ratchet_secret, computed once when that key is made or the session is
  // read; not part of the stored form.
  X25519Public own_ratchet_public{};
  std::optional<X25519Public> peer_ratchet_key;
  std::optional<Key32> sending_chain_key;  // absent until the session can send
  std::optional<Key32> receiving_chain_key;
  std::uint32_t send_count = 0;           // number of the next message sealed in this chain
  std::uint32_t receive_count = 0;        // number of the next message expected in this chain
  std::uint32_t previous_send_count = 0;  // length of the previous sending chain
  SkippedKeyList skipped_keys;            // oldest first
  SecretBytes associated_data;            // the 162 bytes of the agreement
  std::optional<SessionInitialMessage> pending_initial_message;  // initiator, until a reply opens
  std::optional<PeerKemKey> peer_kem_key;
  std::optional<SessionKemStep> pending_kem_step;    // announced in the current sending chain
  std::optional<SharedSecret32> pending_kem_secret;  // mixed in at the next DH ratchet step
  std::uint32_t messages_since_kem_step = 0;
  std::uint64_t last_kem_step_at = 0;
  VANTREL_FIELDS(root_key, own_ratchet_secret, peer_ratchet_key, sending_chain_key,
                 receiving_chain_key, send_count, receive_count, previous_send_count, skipped_keys,
                 associated_data, pending_initial_message, peer_kem_key, pending_kem_step,
                 pending_kem_secret, messages_since_kem_step, last_kem_step_at)
};

// The stored bytes (format byte, then the fields) in a buffer of exactly their size that wipes
// itself. MalformedSession when a field cannot be written.
CryptoResult<SecretBytes> encode_ratchet_session(const RatchetSession& session);
// MalformedSession for an empty input, a format byte other than 1, any reading failure, and more
// than 2,000 skipped keys; whatever was read before a failure is wiped.
CryptoResult<RatchetSession> decode_ratchet_session(ByteView stored);

// Overwrites every key, byte string and skipped entry with zeros and leaves the session empty
// (counts 0, every option absent). Dropping a session does the same.
void wipe_ratchet_session(RatchetSession& session) noexcept;
void drop_ratchet_session(RatchetSession&& session) noexcept;

}  // namespace vantrel::crypto
