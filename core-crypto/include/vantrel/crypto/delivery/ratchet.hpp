#pragma once
// The double ratchet with its post-quantum step. A symmetric chain per direction gives each
// message its own key; a Diffie-Hellman step replaces the chains whenever a new peer ratchet key
// arrives; from time to time a sending chain announces an ML-KEM-768 encapsulation to the peer's
// KEM pre-key, which both sides mix into the root key. Messages are sealed with
// XChaCha20-Poly1305 under the agreement's associated data followed by the encoded (initial
// message, header) pair of the message itself.
//
// A failed open leaves the session exactly as it was: opening works on a copy that replaces the
// session only on success. Callers load a session, run one operation and store it again.

#include <cstdint>
#include <optional>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/delivery/ratchet_session.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/proto/delivery/ratchet_message.hpp"

namespace vantrel::crypto {

inline constexpr std::string_view kRatchetMessageKeyLabel = "vantrel/v1/ratchet/mk";
inline constexpr std::string_view kRatchetRootKeyLabel = "vantrel/v1/ratchet/rk";
inline constexpr std::string_view kRatchetPqLabel = "vantrel/v1/ratchet/pq";

// A sending chain starts a KEM step when more than this many messages were sealed since the last
// one, or when the last one is at least a day old.
inline constexpr std::uint32_t kKemStepMessages = 49;
inline constexpr std::uint64_t kKemStepInterval = 86'400;

// --- creation ---

// The responder's session: root key = the agreement's shared secret, own ratchet secret = the
// signed pre-key secret the initial message named; it can send once it has opened a message.
RatchetSession ratchet_session_new(const SharedSecret32& shared_secret, ByteView associated_data,
                                   const Key32& own_ratchet_secret, std::uint64_t now);

// The initiator's session, which can send at once and carries the initial message until a reply
// opens. NonContributory when the first agreement gives all zeros.
CryptoResult<RatchetSession> ratchet_session_initiate(const SharedSecret32& shared_secret,
                                                      ByteView associated_data,
                                                      const proto::InitialMessage& initial_message,
                                                      const X25519Public& peer_ratchet_key,
                                                      std::uint32_t peer_kem_key_id,
                                                      ByteView peer_kem_key, std::uint64_t now,
                                                      const Key32& own_ratchet_secret);
// The same with a fresh own ratchet secret (Rng when the draw fails).
CryptoResult<RatchetSession> ratchet_session_start(const SharedSecret32& shared_secret,
                                                   ByteView associated_data,
                                                   const proto::InitialMessage& initial_message,
                                                   const X25519Public& peer_ratchet_key,
                                                   std::uint32_t peer_kem_key_id,
                                                   ByteView peer_kem_key, std::uint64_t now);

// Sets the peer KEM pre-key (its id is the peer's id for it), wiping the one it replaces.
void ratchet_set_peer_kem_key(RatchetSession& session, std::uint32_t id, ByteView key);

// --- use ---

// Seals one message. SessionNotReady without a sending chain. A KEM step started here stays
// started even if a later step fails; TooManySkipped when the chain's count would pass 2^32 - 1.
CryptoResult<proto::RatchetMessage> ratchet_encrypt(RatchetSession& session, ByteView plaintext,
                                                    std::uint64_t now);
// Opens one message; on failure the session is unchanged.
CryptoResult<SecretBytes> ratchet_decrypt(RatchetSession& session,
                                          const proto::RatchetMessage& message,
                                          const KemPrekeyLookup& lookup);

inline bool ratchet_can_send(const RatchetSession& s) noexcept {
  return s.sending_chain_key.has_value();
}
inline bool ratchet_has_pending_initial(const RatchetSession& s) noexcept {
  return s.pending_initial_message.has_value();
}

// --- the steps ---

struct ChainStep {
  Key32 next_chain_key;
  Key32 message_key_seed;
};
struct MessageKey {
  Key32 key;
  SecretArray<24> nonce;
};
struct RootStep {
  Key32 root_key;
  Key32 chain_key;
};

// Seed = HMAC-SHA256(chain key, 0x01); next chain key = HMAC-SHA256(chain key, 0x02).
ChainStep ratchet_chain_step(const Key32& chain_key) noexcept;
// HKDF-SHA256, empty salt, info "vantrel/v1/ratchet/mk", 56 bytes: key, then nonce.
CryptoResult<MessageKey> ratchet_message_key(const Key32& seed) noexcept;
// HKDF-SHA256, salt = root key, info "vantrel/v1/ratchet/rk", 64 bytes: root key, chain key.
CryptoResult<RootStep> ratchet_root_step(const Key32& root_key,
                                         const SharedSecret32& dh_output) noexcept;
// HKDF-SHA256, salt = root key, info "vantrel/v1/ratchet/pq", 32 bytes: the new root key.
CryptoResult<Key32> ratchet_pq_step(const Key32& root_key,
                                    const SharedSecret32& kem_secret) noexcept;

// The associated data of one message: the session's, then the option tag and encoding of the
// initial message, then the encoded header. MalformedSession if they cannot be encoded.
CryptoResult<SecretBytes> ratchet_header_ad(ByteView session_ad,
                                            const std::optional<proto::InitialMessage>& initial,
                                            const proto::RatchetHeader& header);
// Stores the keys of the current receiving chain's messages numbered below `until`
// (TooManySkipped past 1,000 ahead; nothing without a receiving chain), then trims the list to
// the newest 2,000.
CryptoResult<void> ratchet_skip_keys(RatchetSession& session, std::uint32_t until);
// Opens `message` with the key and nonce of a message-key seed.
CryptoResult<SecretBytes> ratchet_open_with_key(const RatchetSession& session, const Key32& seed,
                                                const proto::RatchetMessage& message);

}  // namespace vantrel::crypto
