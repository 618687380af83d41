/*
 * Runs a double ratchet session in which a KEM secret is mixed into the root key from time to
 * time. Sending and receiving each step a chain key per message, and a new peer ratchet key
 * replaces both chains through the root key. Keys of messages that have not arrived yet are kept
 * in the session, so late ones can still be opened. Sending changes the session in place, while
 * receiving works on a copy that replaces the session only after the message has opened.
 */
#include "vantrel/crypto/delivery/ratchet.hpp"

#include <algorithm>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/primitives/aead.hpp"
#include "vantrel/crypto/primitives/hkdf.hpp"
#include "vantrel/crypto/primitives/sha2.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"

namespace vantrel::crypto {
namespace {

// A clock that was set back gives 0: now 90 and then 100 would otherwise wrap to a huge time and
// make a KEM step due at once.
constexpr std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) noexcept {
  return now > then ? now - then : 0;
}

// The records of ratchet_message.hpp moved between byte-string types (the session keeps them in
// wiping buffers, messages carry plain ones).
template <class To, class From>
proto::BasicInitialMessage<To> recast(const proto::BasicInitialMessage<From>& m) {
  return {m.identity_key,
          m.ephemeral_key,
          m.signed_prekey_id,
          m.kem_prekey_id,
          To(m.kem_ciphertext.begin(), m.kem_ciphertext.end()),
          m.sent_at};
}
template <class To, class From>
proto::BasicKemStep<To> recast(const proto::BasicKemStep<From>& k) {
  return {k.kem_key_id, To(k.ciphertext.begin(), k.ciphertext.end())};
}

Key32 hmac_key(const Key32& key, std::uint8_t byte) noexcept {
  std::array<std::uint8_t, 32> out = hmac_sha256(key, ByteView(&byte, 1));
  return Key32::take(out);
}

// HKDF-SHA256 output cut into two secrets.
template <std::size_t A, std::size_t B>
CryptoResult<void> hkdf_split(Salt salt, ByteView ikm, std::string_view label,
                              SecretArray<A>& first, SecretArray<B>& second) noexcept {
  // One expansion covers both outputs. For a root step, bytes 0 to 31 become the root key and
  // bytes 32 to 63 the chain key.
  SecretArray<A + B> okm;
  if (!hkdf_sha256_into(salt, ikm, proto::as_bytes(label), okm.writable())) {
    return std::unexpected(CryptoError::KdfOutputTooLong);
  }
  std::copy_n(okm.data(), A, first.data());
  std::copy_n(okm.data() + A, B, second.data());
  return {};
}

// A step may begin only with the first message of a sending chain, because the receiver reads it
// just when it meets the new ratchet key, and any message of the chain may be the first to arrive.
// It also waits until an earlier step is finished and a peer KEM key is known. After that, either
// enough messages sent or enough time passed makes it due.
bool kem_step_due(const RatchetSession& s, std::uint64_t now) noexcept {
  return s.send_count == 0 && !s.pending_kem_step && !s.pending_kem_secret && s.peer_kem_key &&
         (s.messages_since_kem_step > kKemStepMessages ||
          elapsed(now, s.last_kem_step_at) >= kKemStepInterval);
}

// Encapsulates to the peer's KEM pre-key and announces the step in this sending chain.
CryptoResult<void> start_kem_step(RatchetSession& s, std::uint64_t now) {
  auto key = kem_public_key_from_bytes(s.peer_kem_key->key);
  if (!key) return std::unexpected(key.error());
  auto encapsulation = kem_encapsulate(*key);
  if (!encapsulation) return std::unexpected(encapsulation.error());
  const auto& ct = encapsulation->ciphertext.bytes;
  // The ciphertext goes into every header of this chain, while the secret waits until the peer
  // answers with a new ratchet key. Mixing it in now would put this side's root key ahead of the
  // peer's.
  s.pending_kem_step = SessionKemStep{s.peer_kem_key->id, SecretBytes(ct.begin(), ct.end())};
  s.pending_kem_secret = std::move(encapsulation->shared_secret);
  s.messages_since_kem_step = 0;
  s.last_kem_step_at = now;
  return {};
}

// root key = root step(root key, X25519(own secret, peer key)); the chain key goes to `chain`.
CryptoResult<void> dh_root_step(RatchetSession& s, const X25519Public& peer,
                                std::optional<Key32>& chain) {
  // The root key is replaced only after both derivations have worked, so an error leaves root and
  // chain as they were.
  auto dh = x25519_agree(s.own_ratchet_secret, peer);
  if (!dh) return std::unexpected(dh.error());
  auto step = ratchet_root_step(s.root_key, *dh);
  if (!step) return std::unexpected(step.error());
  s.root_key = std::move(step->root_key);
  chain = std::move(step->chain_key);
  return {};
}

CryptoResult<void> mix_kem_secret(RatchetSession& s, const SharedSecret32& kem_secret) {
  auto root = ratchet_pq_step(s.root_key, kem_secret);
  if (!root) return std::unexpected(root.error());
  s.root_key = std::move(*root);
  return {};
}

// The DH ratchet step for a header with a new peer ratchet key.
CryptoResult<void> dh_ratchet(RatchetSession& s, const proto::RatchetHeader& h,
                              const KemPrekeyLookup& lookup) {
  // Must run while the old peer key and receiving chain are still in place, since the saved keys
  // come from that chain and are filed under that key. With 5 messages received and a previous
  // chain length of 7, the keys for numbers 5 and 6 are saved.
  if (auto r = ratchet_skip_keys(s, h.previous_chain_length); !r) return r;
  // Goes out as the previous chain length in the headers of the next sending chain, so the peer
  // can save its missing keys in the same way.
  s.previous_send_count = s.send_count;
  s.send_count = 0;
  s.receive_count = 0;
  s.peer_ratchet_key = h.ratchet_key;
  // The peer mixed this secret in just before it derived the chain now being received, so here it
  // has to come before the receiving step.
  if (s.pending_kem_secret) {
    if (auto r = mix_kem_secret(s, *s.pending_kem_secret); !r) return r;
    s.pending_kem_secret.reset();
  }
  if (auto r = dh_root_step(s, h.ratchet_key, s.receiving_chain_key); !r) return r;
  // The peer's step belongs between the two root steps: its present chain was derived without the
  // secret, and the reply chain made below is derived with it.
  if (h.kem_step) {
    if (h.kem_step->ciphertext.size() != kKemCiphertextLen) {
      return std::unexpected(CryptoError::MalformedSession);
    }
    const KemKeyPair* own = lookup.kem_prekey_by_id(h.kem_step->kem_key_id);
    if (own == nullptr) return std::unexpected(CryptoError::UnknownPreKey);
    auto ct = kem_ciphertext_from_bytes(h.kem_step->ciphertext);
    if (!ct) return std::unexpected(ct.error());
    if (auto r = mix_kem_secret(s, kem_decapsulate(*own, *ct)); !r) return r;
  }
  // The old secret was still needed for the receiving chain above. From here a fresh key pair
  // serves the new sending chain.
  s.own_ratchet_secret.clear();
  if (auto r = random_fill(s.own_ratchet_secret.writable()); !r) return r;
  s.own_ratchet_public = x25519_public_key(s.own_ratchet_secret);
  if (auto r = dh_root_step(s, h.ratchet_key, s.sending_chain_key); !r) return r;
  // The announced step has been answered, so the headers of the new chain must not repeat it.
  s.pending_kem_step.reset();
  return {};
}

// Steps 4 to 8 of opening, on the working copy.
CryptoResult<SecretBytes> open_on_copy(RatchetSession& c, const proto::RatchetMessage& m,
                                       const KemPrekeyLookup& lookup) {
  const proto::RatchetHeader& h = m.header;
  // Either the accepting side has no peer key yet, or the peer has moved to a new one; both start
  // new chains.
  if (!c.peer_ratchet_key || *c.peer_ratchet_key != h.ratchet_key) {
    if (auto r = dh_ratchet(c, h, lookup); !r) return std::unexpected(r.error());
  }
  if (auto r = ratchet_skip_keys(c, h.message_number); !r) return std::unexpected(r.error());
  // An initiating session knows the peer's first ratchet key but has no receiving chain until the
  // peer answers with another key. A message that names the first key ends here.
  if (!c.receiving_chain_key) return std::unexpected(CryptoError::MalformedSession);
  ChainStep step = ratchet_chain_step(*c.receiving_chain_key);
  auto plaintext = ratchet_open_with_key(c, step.message_key_seed, m);
  if (!plaintext) return plaintext;
  c.receiving_chain_key = std::move(step.next_chain_key);
  if (c.receive_count == UINT32_MAX) return std::unexpected(CryptoError::TooManySkipped);
  ++c.receive_count;
  // An opened message shows that the peer has the session, so the initial message need not be
  // attached any longer.
  c.pending_initial_message.reset();
  return plaintext;
}

}  // namespace

// Both keys come from the same old chain key with different input bytes, 0x02 for the next chain
// key and 0x01 for the message. HMAC does not run backwards, so a later chain key does not reveal
// earlier message keys.
ChainStep ratchet_chain_step(const Key32& chain_key) noexcept {
  return ChainStep{.next_chain_key = hmac_key(chain_key, 0x02),
                   .message_key_seed = hmac_key(chain_key, 0x01)};
}

// The nonce is derived together with the key and is not sent, so a seed must serve one message
// only.
CryptoResult<MessageKey> ratchet_message_key(const Key32& seed) noexcept {
  MessageKey out;
  if (auto r = hkdf_split(ByteView{}, seed, kRatchetMessageKeyLabel, out.key, out.nonce); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

// The old root key is the salt and the agreement output the input, so the new keys depend on both.
CryptoResult<RootStep> ratchet_root_step(const Key32& root_key,
                                         const SharedSecret32& dh_output) noexcept {
  RootStep out;
  if (auto r = hkdf_split(ByteView(root_key), dh_output, kRatchetRootKeyLabel, out.root_key,
                          out.chain_key);
      !r) {
    return std::unexpected(r.error());
  }
  return out;
}

// Yields only a new root key; the chains change at the next dh_root_step.
CryptoResult<Key32> ratchet_pq_step(const Key32& root_key,
                                    const SharedSecret32& kem_secret) noexcept {
  auto root = hkdf_sha256_32(ByteView(root_key), kem_secret, proto::as_bytes(kRatchetPqLabel));
  if (!root) return std::unexpected(CryptoError::KdfOutputTooLong);
  return root;
}

// Joins the session's associated data, the optional initial message and the header, in that order.
// Sender and receiver both rebuild it, so a change to any header field makes the message fail to
// open.
CryptoResult<SecretBytes> ratchet_header_ad(ByteView session_ad,
                                            const std::optional<proto::InitialMessage>& initial,
                                            const proto::RatchetHeader& header) {
  proto::SizeSink size;
  if (!proto::encode_value(size, initial) || !proto::encode_value(size, header)) {
    return std::unexpected(CryptoError::MalformedSession);
  }
  SecretBytes ad;
  ad.reserve(session_ad.size() + size.size());
  ad.assign(session_ad.begin(), session_ad.end());
  SecretBufferSink sink(ad);
  if (!proto::encode_value(sink, initial) || !proto::encode_value(sink, header)) {
    return std::unexpected(CryptoError::MalformedSession);
  }
  return ad;
}

// Moves the receiving chain forward to number `until`, saving a key for each message passed over.
// With receive_count 2 and `until` 5, it saves the keys for 2, 3 and 4 and leaves the count at 5,
// ready for message 5.
CryptoResult<void> ratchet_skip_keys(RatchetSession& s, std::uint32_t until) {
  if (!s.receiving_chain_key || !s.peer_ratchet_key) return {};
  // Limits how much hashing one header can cause. The sum is made in 64 bits, so it cannot wrap
  // before it is capped.
  const std::uint64_t limit =
      std::min<std::uint64_t>(std::uint64_t{s.receive_count} + kMaxSkipPerStep, UINT32_MAX);
  if (until > limit) return std::unexpected(CryptoError::TooManySkipped);
  if (s.receive_count >= until) return {};
  s.skipped_keys.reserve(s.skipped_keys.size() + (until - s.receive_count));
  Key32 chain = *s.receiving_chain_key;
  while (s.receive_count < until) {
    ChainStep step = ratchet_chain_step(chain);
    s.skipped_keys.push_back(
        SkippedKey{*s.peer_ratchet_key, s.receive_count, std::move(step.message_key_seed)});
    chain = std::move(step.next_chain_key);
    ++s.receive_count;  // below `until`, so it cannot pass the largest value
  }
  // New keys are added at the end, so the ones removed here are the oldest. Messages that needed
  // them can no longer be opened.
  if (s.skipped_keys.size() > kMaxSkippedKeys) {
    s.skipped_keys.erase(s.skipped_keys.begin(),
                         s.skipped_keys.begin() +
                             static_cast<std::ptrdiff_t>(s.skipped_keys.size() - kMaxSkippedKeys));
  }
  s.receiving_chain_key = std::move(chain);
  return {};
}

CryptoResult<SecretBytes> ratchet_open_with_key(const RatchetSession& s, const Key32& seed,
                                                const proto::RatchetMessage& m) {
  auto ad = ratchet_header_ad(s.associated_data, m.initial_message, m.header);
  if (!ad) return std::unexpected(ad.error());
  auto key = ratchet_message_key(seed);
  if (!key) return std::unexpected(key.error());
  // Without this check a ciphertext shorter than the tag would make the next subtraction wrap to a
  // huge size. One of exactly the tag's length gives an empty plaintext.
  if (m.ciphertext.size() < kAeadTagSize) return std::unexpected(CryptoError::Decryption);
  SecretBytes plaintext(m.ciphertext.size() - kAeadTagSize);
  if (!aead_open_into(key->key, key->nonce, *ad, m.ciphertext, plaintext)) {
    return std::unexpected(CryptoError::Decryption);
  }
  return plaintext;
}

// The result has no chains and no peer key. ratchet_encrypt therefore returns SessionNotReady
// until a first message has been opened, which creates both chains. The KEM interval counts from
// `now`.
RatchetSession ratchet_session_new(const SharedSecret32& shared_secret, ByteView associated_data,
                                   const Key32& own_ratchet_secret, std::uint64_t now) {
  RatchetSession s;
  s.root_key = shared_secret;
  s.own_ratchet_secret = own_ratchet_secret;
  s.own_ratchet_public = x25519_public_key(own_ratchet_secret);
  s.associated_data = to_secret_bytes(associated_data);
  s.last_kem_step_at = now;
  return s;
}

// Builds the sending chain at once, so the initiator can send before hearing anything. The other
// side reaches the same chain only if its first own ratchet secret is the private half of
// peer_ratchet_key.
CryptoResult<RatchetSession> ratchet_session_initiate(const SharedSecret32& shared_secret,
                                                      ByteView associated_data,
                                                      const proto::InitialMessage& initial_message,
                                                      const X25519Public& peer_ratchet_key,
                                                      std::uint32_t peer_kem_key_id,
                                                      ByteView peer_kem_key, std::uint64_t now,
                                                      const Key32& own_ratchet_secret) {
  RatchetSession s = ratchet_session_new(shared_secret, associated_data, own_ratchet_secret, now);
  if (auto r = dh_root_step(s, peer_ratchet_key, s.sending_chain_key); !r)
    return std::unexpected(r.error());
  s.peer_ratchet_key = peer_ratchet_key;
  // Attached to every message until one from the peer opens, because any of them may be the first
  // to arrive.
  s.pending_initial_message = recast<SecretBytes>(initial_message);
  ratchet_set_peer_kem_key(s, peer_kem_key_id, peer_kem_key);
  return s;
}

CryptoResult<RatchetSession> ratchet_session_start(const SharedSecret32& shared_secret,
                                                   ByteView associated_data,
                                                   const proto::InitialMessage& initial_message,
                                                   const X25519Public& peer_ratchet_key,
                                                   std::uint32_t peer_kem_key_id,
                                                   ByteView peer_kem_key, std::uint64_t now) {
  auto own = random_key32();
  if (!own) return std::unexpected(CryptoError::Rng);
  return ratchet_session_initiate(shared_secret, associated_data, initial_message, peer_ratchet_key,
                                  peer_kem_key_id, peer_kem_key, now, *own);
}

// Replaces the earlier key without parsing it; a malformed one is reported by the first KEM step
// that uses it. A step already announced keeps the id it was made with.
void ratchet_set_peer_kem_key(RatchetSession& s, std::uint32_t id, ByteView key) {
  s.peer_kem_key = PeerKemKey{id, to_secret_bytes(key)};
}

CryptoResult<proto::RatchetMessage> ratchet_encrypt(RatchetSession& s, ByteView plaintext,
                                                    std::uint64_t now) {
  if (!s.sending_chain_key) return std::unexpected(CryptoError::SessionNotReady);
  // Comes before the header is filled in, so a step that starts now is announced in this same
  // message. If sealing fails later, the step stays pending and the next attempt carries it.
  if (kem_step_due(s, now)) {
    if (auto r = start_kem_step(s, now); !r) return std::unexpected(r.error());
  }
  ChainStep step = ratchet_chain_step(*s.sending_chain_key);

  proto::RatchetMessage m;
  m.header.ratchet_key = s.own_ratchet_public;
  m.header.previous_chain_length = s.previous_send_count;
  m.header.message_number = s.send_count;
  if (s.pending_kem_step) m.header.kem_step = recast<proto::Bytes>(*s.pending_kem_step);
  if (s.pending_initial_message)
    m.initial_message = recast<proto::Bytes>(*s.pending_initial_message);

  // Built only after all header fields are set, since the receiver computes it over the complete
  // header.
  auto ad = ratchet_header_ad(s.associated_data, m.initial_message, m.header);
  if (!ad) return std::unexpected(ad.error());
  auto key = ratchet_message_key(step.message_key_seed);
  if (!key) return std::unexpected(key.error());
  m.ciphertext.resize(plaintext.size() + kAeadTagSize);
  if (!aead_seal_into(key->key, key->nonce, *ad, plaintext, m.ciphertext)) {
    return std::unexpected(CryptoError::Encryption);
  }

  // Stored only after sealing has worked, so an earlier error leaves the chain key and the message
  // number unused.
  s.sending_chain_key = std::move(step.next_chain_key);
  if (s.send_count == UINT32_MAX) return std::unexpected(CryptoError::TooManySkipped);
  ++s.send_count;
  // Stops at the largest value; wrapping to 0 would put off the next KEM step.
  if (s.messages_since_kem_step != UINT32_MAX) ++s.messages_since_kem_step;
  return m;
}

CryptoResult<SecretBytes> ratchet_decrypt(RatchetSession& s, const proto::RatchetMessage& m,
                                          const KemPrekeyLookup& lookup) {
  const proto::RatchetHeader& h = m.header;
  // Both fields are compared because message numbers start again at 0 in each chain.
  auto skipped =
      std::find_if(s.skipped_keys.begin(), s.skipped_keys.end(), [&h](const SkippedKey& k) {
        return k.message_number == h.message_number && k.ratchet_key == h.ratchet_key;
      });
  if (skipped != s.skipped_keys.end()) {
    auto plaintext = ratchet_open_with_key(s, skipped->message_key, m);
    if (!plaintext) return plaintext;
    // Removed only after the message has opened, so a damaged copy does not use up the key that
    // the real message needs.
    s.skipped_keys.erase(skipped);
    s.pending_initial_message.reset();
    return plaintext;
  }
  // The number lies behind the chain and no key is stored for it: it was opened before, or its key
  // was dropped to make room. With receive_count 6, number 4 ends here while 6 goes on.
  if (s.peer_ratchet_key && *s.peer_ratchet_key == h.ratchet_key &&
      h.message_number < s.receive_count) {
    return std::unexpected(CryptoError::Duplicate);
  }
  // The steps on the copy change root key, chains and counts before the message is known to be
  // genuine, so a message that does not open must leave the session itself untouched.
  RatchetSession copy = s;  // dropped (and so wiped) on failure
  auto plaintext = open_on_copy(copy, m, lookup);
  if (!plaintext) return plaintext;
  s = std::move(copy);
  return plaintext;
}

}  // namespace vantrel::crypto
