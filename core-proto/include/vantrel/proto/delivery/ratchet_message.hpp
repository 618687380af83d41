#pragma once
// The records of a ratchet-sealed message: the PQXDH initial message, the ratchet header with
// its optional KEM step, and the message itself. Each exists in two forms with the same bytes:
// the form the ratchet and the store hold, whose byte strings are unbounded, and the bounded
// form that travels in frames (KEM ciphertexts at most 1,088 bytes, the sealed part at most the
// bound of the frame that carries it). `ratchet_message_to_wire` turns the first into the second.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kWireKemCiphertextMax = 1088;
inline constexpr std::size_t kKeyPacketCiphertextMax = 65536;  // a message envelope, an outbox copy
inline constexpr std::size_t kSyncCiphertextMax = 1044480;     // an own-device sync frame

template <class CtBytes>
struct BasicInitialMessage {
  std::array<std::uint8_t, 32> identity_key{};  // the initiator's X25519 identity key
  std::array<std::uint8_t, 32> ephemeral_key{};
  std::uint32_t signed_prekey_id = 0;
  std::uint32_t kem_prekey_id = 0;
  CtBytes kem_ciphertext;
  std::uint64_t sent_at = 0;
  VANTREL_FIELDS(identity_key, ephemeral_key, signed_prekey_id, kem_prekey_id, kem_ciphertext,
                 sent_at)
  friend bool operator==(const BasicInitialMessage&, const BasicInitialMessage&) = default;
};

template <class CtBytes>
struct BasicKemStep {
  std::uint32_t kem_key_id = 0;  // the peer's KEM pre-key that the step used
  CtBytes ciphertext;
  VANTREL_FIELDS(kem_key_id, ciphertext)
  friend bool operator==(const BasicKemStep&, const BasicKemStep&) = default;
};

template <class CtBytes>
struct BasicRatchetHeader {
  std::array<std::uint8_t, 32> ratchet_key{};
  std::uint32_t previous_chain_length = 0;
  std::uint32_t message_number = 0;
  std::optional<BasicKemStep<CtBytes>> kem_step;
  VANTREL_FIELDS(ratchet_key, previous_chain_length, message_number, kem_step)
  friend bool operator==(const BasicRatchetHeader&, const BasicRatchetHeader&) = default;
};

// As the ratchet and the store hold them.
using InitialMessage = BasicInitialMessage<Bytes>;
using KemStep = BasicKemStep<Bytes>;
using RatchetHeader = BasicRatchetHeader<Bytes>;

// A sealed message as the ratchet gives it (no wire form of its own).
struct RatchetMessage {
  Bytes ciphertext;  // the AEAD output, tag included
  std::optional<InitialMessage> initial_message;
  RatchetHeader header;
  friend bool operator==(const RatchetMessage&, const RatchetMessage&) = default;
};

// A first-contact request: one agreement and the first message of a session, packed together.
// The first message's header is not carried: the receiver rebuilds it from `ratchet_key`
// (previous chain length 0, message number 0, no KEM step). Its wire form is the one of the
// contact frames that carry it.
struct SealedContactRequest {
  InitialMessage initial_message;
  Bytes ciphertext;                            // the AEAD output, tag included
  std::array<std::uint8_t, 32> ratchet_key{};  // the sender's first ratchet public key
  friend bool operator==(const SealedContactRequest&, const SealedContactRequest&) = default;
};

// As frames carry them.
using WireCiphertext = BoundedBytes<kWireKemCiphertextMax>;
using WireInitialMessage = BasicInitialMessage<WireCiphertext>;
using WireKemStep = BasicKemStep<WireCiphertext>;
using WireRatchetHeader = BasicRatchetHeader<WireCiphertext>;

// The three parts of a sealed message side by side, in the order frames write them; `Max`
// bounds the sealed part.
template <std::size_t Max>
struct RatchetEnvelope {
  std::optional<WireInitialMessage> initial_message;
  WireRatchetHeader header;
  BoundedBytes<Max> ciphertext;
  VANTREL_FIELDS(initial_message, header, ciphertext)
  friend bool operator==(const RatchetEnvelope&, const RatchetEnvelope&) = default;
};

using KeyPacket = RatchetEnvelope<kKeyPacketCiphertextMax>;
using SyncEnvelope = RatchetEnvelope<kSyncCiphertextMax>;

namespace detail {
inline std::expected<WireCiphertext, LengthError> wire_kem_ciphertext(const Bytes& b) {
  return WireCiphertext::copy(b);
}
}  // namespace detail

// Checks, in this order, the initial message's KEM ciphertext, the KEM step's ciphertext
// (1,088 bytes each) and the sealed part (`Max`), and copies every field. The first bound
// exceeded is returned; the input is never changed.
template <std::size_t Max>
std::expected<RatchetEnvelope<Max>, LengthError> ratchet_message_to_wire(const RatchetMessage& m) {
  RatchetEnvelope<Max> out;
  if (m.initial_message) {
    const InitialMessage& im = *m.initial_message;
    auto ct = detail::wire_kem_ciphertext(im.kem_ciphertext);
    if (!ct) return std::unexpected(ct.error());
    out.initial_message =
        WireInitialMessage{im.identity_key,  im.ephemeral_key, im.signed_prekey_id,
                           im.kem_prekey_id, std::move(*ct),   im.sent_at};
  }
  out.header.ratchet_key = m.header.ratchet_key;
  out.header.previous_chain_length = m.header.previous_chain_length;
  out.header.message_number = m.header.message_number;
  if (m.header.kem_step) {
    auto ct = detail::wire_kem_ciphertext(m.header.kem_step->ciphertext);
    if (!ct) return std::unexpected(ct.error());
    out.header.kem_step = WireKemStep{m.header.kem_step->kem_key_id, std::move(*ct)};
  }
  auto body = BoundedBytes<Max>::copy(m.ciphertext);
  if (!body) return std::unexpected(body.error());
  out.ciphertext = std::move(*body);
  return out;
}

// The key packet of a message envelope (sealed part at most 65,536 bytes).
inline std::expected<KeyPacket, LengthError> ratchet_message_to_key_packet(
    const RatchetMessage& m) {
  return ratchet_message_to_wire<kKeyPacketCiphertextMax>(m);
}

// The body of an own-device sync frame; a bound exceeded is the record error's length variant.
inline std::expected<SyncEnvelope, ProtoError> to_sync_envelope(const RatchetMessage& m) {
  auto e = ratchet_message_to_wire<kSyncCiphertextMax>(m);
  if (!e) return std::unexpected(ProtoError::length(e.error()));
  return std::move(*e);
}

// The way back, for the receiving side: every bounded field is a plain one.
template <std::size_t Max>
RatchetMessage ratchet_message_from_wire(const RatchetEnvelope<Max>& e) {
  RatchetMessage m;
  m.ciphertext = e.ciphertext.bytes();
  if (e.initial_message) {
    const WireInitialMessage& im = *e.initial_message;
    m.initial_message =
        InitialMessage{im.identity_key,  im.ephemeral_key,          im.signed_prekey_id,
                       im.kem_prekey_id, im.kem_ciphertext.bytes(), im.sent_at};
  }
  m.header.ratchet_key = e.header.ratchet_key;
  m.header.previous_chain_length = e.header.previous_chain_length;
  m.header.message_number = e.header.message_number;
  if (e.header.kem_step) {
    m.header.kem_step =
        KemStep{e.header.kem_step->kem_key_id, e.header.kem_step->ciphertext.bytes()};
  }
  return m;
}

}  // namespace vantrel::proto
