#pragma once
// A first contact between two accounts, one envelope per recipient device: the PQXDH initiation
// towards that device's pre-keys (`PqxdhHeader`), the sending account's user digest, and the first
// ratchet message of the session, whose plaintext is the signed contact request. The header is
// also what the contact-exchange record, the contact texts and the reach notice carry of a
// request: one writer gives it the same bytes everywhere.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "vantrel/proto/delivery/ratchet_message.hpp"
#include "vantrel/proto/device/device.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/boxed.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kContactCiphertextMax = 204800;
// The version byte, the header with one-byte pre-key ids and time, the two digests, and a
// one-byte length of an empty ciphertext.
inline constexpr std::size_t kContactEnvelopeMinLen = 1253;

// The key-agreement part of a contact request, with no version of its own.
struct PqxdhHeader {
  DeviceId sender_device{};                        // the sending device
  DeviceId recipient_device{};                     // the device whose pre-keys were used
  std::array<std::uint8_t, 32> identity_dh_key{};  // the sender's X25519 identity key
  std::array<std::uint8_t, 32> ephemeral_key{};
  std::uint32_t signed_prekey_id = 0;
  std::uint32_t kem_prekey_id = 0;
  std::array<std::uint8_t, kKemCiphertextLen> kem_ciphertext{};  // ML-KEM-768, to the KEM pre-key
  std::uint64_t sent_at = 0;                                     // Unix seconds
  VANTREL_FIELDS(sender_device, recipient_device, identity_dh_key, ephemeral_key, signed_prekey_id,
                 kem_prekey_id, kem_ciphertext, sent_at)
  friend bool operator==(const PqxdhHeader&, const PqxdhHeader&) = default;
};

// The name the request intake uses for it.
using RequestHead = PqxdhHeader;

// Appends the header's bytes (the eight fields in order, no version) to `out`.
void encode_session_start_header(const PqxdhHeader& header, Bytes& out);

using ContactCiphertext = BoundedBytes<kContactCiphertextMax>;

struct ContactRequestEnvelope {
  PqxdhHeader header;
  Digest32 sender_digest{};                    // the sending account's user digest
  std::array<std::uint8_t, 32> ratchet_key{};  // of the first ratchet message's header
  ContactCiphertext ciphertext;                // the first ratchet message, tag included
  VANTREL_FIELDS(header, sender_digest, ratchet_key, ciphertext)
  friend bool operator==(const ContactRequestEnvelope&, const ContactRequestEnvelope&) = default;
};

// A whole envelope body held inside another record, without a version byte of its own.
struct EnvelopeBody {
  Boxed<ContactRequestEnvelope> envelope;
  VANTREL_FIELDS(envelope)
  friend bool operator==(const EnvelopeBody&, const EnvelopeBody&) = default;
};

// Moves the sealed request's fields into an envelope; none when its KEM ciphertext is not exactly
// 1,088 bytes or its ciphertext is longer than 204,800 bytes. The sealed request is released
// either way.
std::optional<ContactRequestEnvelope> contact_envelope_new(SealedContactRequest&& sealed,
                                                           const DeviceId& sender_device,
                                                           const DeviceId& recipient_device,
                                                           const Digest32& sender_digest);
// The version byte 0, then the fields in order.
std::expected<Bytes, ProtoError> contact_envelope_encode(const ContactRequestEnvelope& envelope);
// The sealed request the envelope carries; the envelope is left unchanged.
SealedContactRequest contact_envelope_to_sealed(const ContactRequestEnvelope& envelope);

// The versioned canonical read of a contact frame's body.
std::expected<ContactRequestEnvelope, ProtoError> decode_contact_frame(ByteView bytes);

}  // namespace vantrel::proto
