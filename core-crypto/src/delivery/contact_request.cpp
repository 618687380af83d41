/*
 * Seals and opens the first message to a new contact, and computes the proofs that go with such a
 * request. Sealing starts a ratchet session from a key agreement and encrypts a labelled body as
 * its first message; opening accepts the agreement, sets up the matching session and strips the
 * label. The proof of work hashes a digest of card and note with the recipient's address and a
 * counter. Invite tags and personal code keys are derived separately, with HMAC and HKDF.
 */
#include "vantrel/crypto/delivery/contact_request.hpp"

#include <algorithm>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/delivery/ratchet.hpp"
#include "vantrel/crypto/directory/proof_of_work.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/crypto/primitives/hkdf.hpp"
#include "vantrel/crypto/primitives/sha2.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::crypto {
// The caller supplies the ratchet secret; contact_request_seal draws a random one for each
// request.
CryptoResult<proto::SealedContactRequest> contact_request_seal_with(
    const PqxdhInitiation& agreement, const proto::X25519PublicKey& peer_signed_prekey,
    std::uint32_t peer_kem_prekey_id, const proto::KemPublicKey& peer_kem_prekey, ByteView body,
    std::uint64_t now, const Key32& ratchet_secret) {
  auto session = ratchet_session_initiate(
      agreement.shared_secret, agreement.associated_data, agreement.initial_message,
      peer_signed_prekey.bytes, peer_kem_prekey_id, peer_kem_prekey.bytes, now, ratchet_secret);
  if (!session) return std::unexpected(session.error());
  SecretBytes plaintext;
  // Reserving the full size first lets both parts go in without a reallocation that would move the
  // plaintext.
  plaintext.reserve(kContactRequestLabel.size() + body.size());
  plaintext.assign(kContactRequestLabel.begin(), kContactRequestLabel.end());
  plaintext.insert(plaintext.end(), body.begin(), body.end());
  auto message = ratchet_encrypt(*session, plaintext, now);
  if (!message) return std::unexpected(message.error());
  const proto::RatchetHeader& h = message->header;
  // The sealed request carries just the ratchet key from the header, and contact_request_open
  // leaves the other header fields at their defaults. A message that is not the first of its
  // chain, or has a KEM step, could not be rebuilt there.
  if (!message->initial_message || h.message_number != 0 || h.previous_chain_length != 0 ||
      h.kem_step) {
    return std::unexpected(CryptoError::MalformedSession);
  }
  return proto::SealedContactRequest{std::move(*message->initial_message),
                                     std::move(message->ciphertext), h.ratchet_key};
}

CryptoResult<proto::SealedContactRequest> contact_request_seal(
    const PqxdhInitiation& agreement, const proto::X25519PublicKey& peer_signed_prekey,
    std::uint32_t peer_kem_prekey_id, const proto::KemPublicKey& peer_kem_prekey, ByteView body,
    std::uint64_t now) {
  auto secret = random_key32();
  if (!secret) return std::unexpected(CryptoError::Rng);
  return contact_request_seal_with(agreement, peer_signed_prekey, peer_kem_prekey_id,
                                   peer_kem_prekey, body, now, *secret);
}

CryptoResult<OpenedContactRequest> contact_request_open(
    const DeviceKeySet& key_set, const Digest32& own_fingerprint_digest,
    const Digest32& peer_fingerprint_digest, const proto::DeviceId& peer_device_id,
    const proto::X25519PublicKey& expected_identity_key, const proto::SealedContactRequest& request,
    std::uint64_t now) {
  auto acceptance =
      pqxdh_accept(key_set, own_fingerprint_digest, peer_fingerprint_digest, peer_device_id,
                   expected_identity_key, request.initial_message, now);
  if (!acceptance) return std::unexpected(acceptance.error());
  // The receiver starts from its signed prekey secret, the counterpart of the public prekey given
  // to the sender's session.
  RatchetSession session =
      ratchet_session_new(acceptance->shared_secret, acceptance->associated_data,
                          acceptance->signed_prekey_secret, now);
  proto::RatchetMessage message;
  message.ciphertext = request.ciphertext;
  message.initial_message = request.initial_message;
  message.header.ratchet_key = request.ratchet_key;
  auto plaintext = ratchet_decrypt(session, message, KeySetPrekeyLookup(key_set));
  if (!plaintext) return std::unexpected(plaintext.error());
  // The size test must come first, since std::equal reads label.size() bytes from the plaintext. A
  // message that decrypts but lacks the label is refused, which keeps other ratchet messages from
  // passing as requests.
  const ByteView label = proto::as_bytes(kContactRequestLabel);
  if (plaintext->size() < label.size() ||
      !std::equal(label.begin(), label.end(), plaintext->begin())) {
    return std::unexpected(CryptoError::Decryption);
  }
  // The session ends with this call; the shared secret goes to the caller along with the body.
  return OpenedContactRequest{
      SecretBytes(plaintext->begin() + static_cast<std::ptrdiff_t>(label.size()), plaintext->end()),
      std::move(acceptance->shared_secret)};
}

namespace {

// Feeds what the encoder writes straight into a hasher.
class RequestHashingSink {
 public:
  static constexpr bool is_check = false;
  explicit RequestHashingSink(Blake3Hasher& h) noexcept : h_(h) {}
  bool put(ByteView b) noexcept {
    h_.update(b);
    return true;
  }
  bool put_byte(std::uint8_t b) noexcept {
    h_.update(ByteView(&b, 1));
    return true;
  }

 private:
  Blake3Hasher& h_;
};

// Lowest byte first: 258 becomes 2, 1, then six zeros.
std::array<std::uint8_t, 8> pow_counter_le(std::uint64_t counter) noexcept {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return out;
}

ByteView request_text_bytes(std::string_view t) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()};
}

}  // namespace

RequestProofResult<Digest32> request_digest(const proto::ContactCard& card, std::string_view note) {
  if (note.size() > proto::kContactNoteMaxLen) {
    return std::unexpected(RequestProofError::Encoding);
  }
  Blake3Hasher hasher;
  RequestHashingSink sink(hasher);
  if (!proto::encode_value(sink, card)) return std::unexpected(RequestProofError::Encoding);
  // The length before the note marks how far it runs; an empty note adds just its zero length.
  if (!proto::put_varint(sink, note.size()) || !proto::put_bytes(sink, request_text_bytes(note))) {
    return std::unexpected(RequestProofError::Encoding);
  }
  return hasher.finalize();
}

// The address needs no length: the digest before it has 32 bytes and the counter after it 8.
// solve_pow must hash the same parts in the same order, or its counters fail here.
Digest32 request_pow_hash(const Digest32& digest, std::string_view recipient,
                          std::uint64_t counter) noexcept {
  const auto le = pow_counter_le(counter);
  return blake3_derive_key_parts(kPowContext,
                                 {ByteView(digest), request_text_bytes(recipient), ByteView(le)})
      .bytes();
}

RequestProofResult<std::uint64_t> solve_pow(const proto::ContactCard& card, std::string_view note,
                                            const proto::UserAddress& recipient,
                                            std::uint8_t difficulty) {
  if (difficulty > kRequestPowMaxBits) return std::unexpected(RequestProofError::InvalidProof);
  // A difficulty below the minimum is raised to it. Each further bit doubles the expected tries:
  // 10 bits take about 1024, 11 about 2048.
  const unsigned bits = std::max(difficulty, kRequestPowMinBits);
  auto digest = request_digest(card, note);
  if (!digest) return std::unexpected(digest.error());
  const std::string text = proto::fmt_user_address(recipient);
  // The digest and the address are hashed once; each counter continues a copy of that state.
  Blake3Hasher prefix = Blake3Hasher::derive_key(kPowContext);
  prefix.update(ByteView(*digest)).update(request_text_bytes(text));
  std::uint64_t counter = 0;
  while (true) {
    Blake3Hasher h = prefix;
    const auto le = pow_counter_le(counter);
    h.update(ByteView(le));
    if (pow_leading_zero_bits(h.finalize()) >= bits) return counter;
    // Tested after the hash, so the last counter is tried too and the increment cannot wrap to 0.
    if (counter == UINT64_MAX) break;
    ++counter;
  }
  return std::unexpected(RequestProofError::InvalidProof);
}

Digest32 invite_tag(std::span<const std::uint8_t, 16> key, std::string_view address) noexcept {
  return hmac_sha256_parts(ByteView(key),
                           {request_text_bytes(kInviteTagLabel), request_text_bytes(address)});
}

RequestProofResult<Digest32> invite_accept_tag(std::span<const std::uint8_t, 16> key,
                                               std::string_view first_address,
                                               const Digest32& first_digest,
                                               std::string_view second_address,
                                               const Digest32& second_digest) noexcept {
  // The lengths below are written in two bytes; a longer one would lose its high bits, and 65537
  // would read as 1.
  if (first_address.size() > 0xFFFF || second_address.size() > 0xFFFF) {
    return std::unexpected(RequestProofError::Encoding);
  }
  // High byte first: 300 becomes 1, 44. The lengths keep "ab" and "c" apart from "a" and "bc".
  // Swapping first and second changes the tag, so both sides must agree on the order.
  const std::array<std::uint8_t, 2> first_len{static_cast<std::uint8_t>(first_address.size() >> 8),
                                              static_cast<std::uint8_t>(first_address.size())};
  const std::array<std::uint8_t, 2> second_len{
      static_cast<std::uint8_t>(second_address.size() >> 8),
      static_cast<std::uint8_t>(second_address.size())};
  return hmac_sha256_parts(
      ByteView(key),
      {request_text_bytes(kInviteAcceptLabel), ByteView(first_digest), ByteView(second_digest),
       ByteView(first_len), request_text_bytes(first_address), ByteView(second_len),
       request_text_bytes(second_address)});
}

RequestProofResult<InviteKey> personal_code_digest(std::span<const std::uint8_t, 64> secret,
                                                   std::uint32_t generation) noexcept {
  std::array<std::uint8_t, kPersonalCodeLabel.size() + 4> info{};
  std::copy(kPersonalCodeLabel.begin(), kPersonalCodeLabel.end(), info.begin());
  for (std::size_t i = 0; i < 4; ++i) {
    // Shifts of 24, 16, 8 and 0 write the generation highest byte first after the label, so
    // generation 1 ends in 0, 0, 0, 1. A new generation thus yields a different key from the same
    // secret.
    info[kPersonalCodeLabel.size() + i] = static_cast<std::uint8_t>(generation >> (24 - 8 * i));
  }
  InviteKey out;
  // A failed derivation may leave part of a key behind, so the output is cleared before the error
  // returns.
  if (!hkdf_sha256_into(ByteView(), ByteView(secret), ByteView(info), out.writable())) {
    out.clear();
    return std::unexpected(RequestProofError::Crypto);
  }
  return out;
}

}  // namespace vantrel::crypto
