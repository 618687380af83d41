/*
 * Converts between a sealed contact request and the envelope that carries it, and encodes and
 * decodes that envelope. Building one can fail on the two variable-size parts, the KEM ciphertext
 * and the message ciphertext; unpacking copies the fields back without checks, because the
 * envelope's types already fix those sizes.
 */
#include "vantrel/proto/delivery/contact_envelope.hpp"

#include <algorithm>
#include <utility>

namespace vantrel::proto {

void encode_session_start_header(const PqxdhHeader& header, Bytes& out) {
  // Every field has a fixed size or is a number: writing cannot fail.
  (void)encode_into(out, header);
}

std::optional<ContactRequestEnvelope> contact_envelope_new(SealedContactRequest&& sealed,
                                                           const DeviceId& sender_device,
                                                           const DeviceId& recipient_device,
                                                           const Digest32& sender_digest) {
  // Taken over at once, so the caller's request is used up even when nullopt is returned. init
  // points into taken, and moving only the ciphertext out below leaves it readable.
  SealedContactRequest taken = std::move(sealed);
  const InitialMessage& init = taken.initial_message;
  // Must come before the copy into the header, which writes as many bytes as the source holds into
  // a field meant for exactly kKemCiphertextLen.
  if (init.kem_ciphertext.size() != kKemCiphertextLen) return std::nullopt;
  auto ciphertext = ContactCiphertext::from(std::move(taken.ciphertext));
  if (!ciphertext) return std::nullopt;
  ContactRequestEnvelope env;
  env.header.sender_device = sender_device;
  env.header.recipient_device = recipient_device;
  env.header.identity_dh_key = init.identity_key;
  env.header.ephemeral_key = init.ephemeral_key;
  env.header.signed_prekey_id = init.signed_prekey_id;
  env.header.kem_prekey_id = init.kem_prekey_id;
  std::copy(init.kem_ciphertext.begin(), init.kem_ciphertext.end(),
            env.header.kem_ciphertext.begin());
  env.header.sent_at = init.sent_at;
  env.sender_digest = sender_digest;
  env.ratchet_key = taken.ratchet_key;
  env.ciphertext = std::move(*ciphertext);
  return env;
}

std::expected<Bytes, ProtoError> contact_envelope_encode(const ContactRequestEnvelope& envelope) {
  return encode_versioned(envelope);
}

// The device ids and sender_digest have no place in the sealed form, so a caller that needs them
// must read them from the envelope.
SealedContactRequest contact_envelope_to_sealed(const ContactRequestEnvelope& envelope) {
  const PqxdhHeader& h = envelope.header;
  SealedContactRequest out;
  out.initial_message.identity_key = h.identity_dh_key;
  out.initial_message.ephemeral_key = h.ephemeral_key;
  out.initial_message.signed_prekey_id = h.signed_prekey_id;
  out.initial_message.kem_prekey_id = h.kem_prekey_id;
  out.initial_message.kem_ciphertext.assign(h.kem_ciphertext.begin(), h.kem_ciphertext.end());
  out.initial_message.sent_at = h.sent_at;
  out.ciphertext = envelope.ciphertext.bytes();
  out.ratchet_key = envelope.ratchet_key;
  return out;
}

std::expected<ContactRequestEnvelope, ProtoError> decode_contact_frame(ByteView bytes) {
  return decode_versioned<ContactRequestEnvelope>(bytes);
}

}  // namespace vantrel::proto
