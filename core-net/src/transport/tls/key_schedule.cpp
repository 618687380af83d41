/*
 * Turns key material into the secrets and packet keys of TLS 1.3 over QUIC, using SHA-256
 * throughout. Every labelled derivation goes through expand_label, so its byte layout must match
 * the peer's exactly. An (EC)DHE result enters at from_shared; traffic secrets derived from that
 * schedule then feed finished_mac, quic_packet_keys and quic_next_secret. Initial secrets take a
 * separate path that needs only a connection ID. The functions keep no state between calls.
 */
#include "transport/tls/key_schedule.hpp"

#include <vector>

#include "vantrel/crypto/primitives/hkdf.hpp"
#include "vantrel/crypto/primitives/sha2.hpp"

namespace vantrel::net::quic::tls {

void expand_label(std::span<const std::uint8_t> secret, std::string_view label,
                  std::span<const std::uint8_t> context, std::span<std::uint8_t> out) {
  // HkdfLabel: uint16 length, opaque label<7..255> = "tls13 " + label, opaque context<0..255>.
  std::array<std::uint8_t, 2 + 1 + 255 + 1 + 255> info{};
  std::size_t n = 0;
  // The output length is part of the hashed input, so a shorter output is not a prefix of a longer
  // one. For "quic key" with 16 bytes out and no context, info holds 00 10, 0e (6 + 8), the 14
  // label bytes and 00: n = 18.
  info[n++] = static_cast<std::uint8_t>(out.size() >> 8);
  info[n++] = static_cast<std::uint8_t>(out.size());
  info[n++] = static_cast<std::uint8_t>(6 + label.size());
  for (char c : std::string_view("tls13 ")) info[n++] = static_cast<std::uint8_t>(c);
  for (char c : label) info[n++] = static_cast<std::uint8_t>(c);
  info[n++] = static_cast<std::uint8_t>(context.size());
  for (auto b : context) info[n++] = b;
  // Outputs here are at most 32 bytes, far below the HKDF limit: expand cannot fail.
  (void)crypto::hkdf_sha256_expand(secret, std::span(info.data(), n), out);
}

Secret expand_label32(std::span<const std::uint8_t> secret, std::string_view label,
                      std::span<const std::uint8_t> context) {
  Secret s;
  expand_label(secret, label, context, s.writable());
  return s;
}

Secret derive_secret(const Secret& secret, std::string_view label, const Hash& transcript) {
  return expand_label32(secret.view(), label, transcript);
}

Hash empty_hash() { return crypto::sha256({}); }

KeySchedule KeySchedule::from_shared(std::span<const std::uint8_t> shared) {
  const std::array<std::uint8_t, 32> zeros{};
  // Without a pre-shared key, both salt and input are 32 zero bytes, so this stage is the same for
  // every connection.
  const Secret early = crypto::hkdf_sha256_extract(std::span<const std::uint8_t>(zeros), zeros);
  // "derived" takes the hash of an empty transcript, not the running one, so both later secrets
  // depend on `shared` alone.
  const Secret derived_early = derive_secret(early, "derived", empty_hash());
  KeySchedule ks;
  ks.handshake_secret = crypto::hkdf_sha256_extract(derived_early.view(), shared);
  const Secret derived_hs = derive_secret(ks.handshake_secret, "derived", empty_hash());
  ks.master_secret = crypto::hkdf_sha256_extract(derived_hs.view(), zeros);
  return ks;
}

// `transcript` must cover the messages before the Finished being made or checked, not that message
// itself.
Hash finished_mac(const Secret& traffic_secret, const Hash& transcript) {
  const Secret key = expand_label32(traffic_secret.view(), "finished", {});
  return crypto::hmac_sha256(key.view(), transcript);
}

PacketKeys quic_packet_keys(crypto::PacketCipher cipher, const Secret& traffic_secret) {
  PacketKeys k;
  k.key_len = crypto::packet_key_len(cipher);
  expand_label(traffic_secret.view(), "quic key", {}, std::span(k.key.writable()).first(k.key_len));
  expand_label(traffic_secret.view(), "quic iv", {}, k.iv);
  // Header protection uses a key as long as the packet key: 16 bytes for AES-128-GCM, 32 for
  // ChaCha20-Poly1305.
  expand_label(traffic_secret.view(), "quic hp", {}, std::span(k.hp.writable()).first(k.key_len));
  return k;
}

// Each key update starts from the current secret. QUIC keeps the header protection key across
// updates, so only the new key and iv replace the old ones.
Secret quic_next_secret(const Secret& traffic_secret) {
  return expand_label32(traffic_secret.view(), "quic ku", {});
}

// `dcid` is the destination ID of the client's first Initial packet; both sides derive the same
// pair from it.
InitialSecrets quic_initial_secrets(std::span<const std::uint8_t> dcid) {
  static constexpr std::array<std::uint8_t, 20> kSalt = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                                         0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                                         0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  const Secret initial = crypto::hkdf_sha256_extract(std::span<const std::uint8_t>(kSalt), dcid);
  return {expand_label32(initial.view(), "client in", {}),
          expand_label32(initial.view(), "server in", {})};
}

}  // namespace vantrel::net::quic::tls
