#pragma once
// The TLS 1.3 key schedule over SHA-256 (RFC 8446 section 7.1) and the QUIC keys drawn from
// its traffic secrets (RFC 9001 section 5).

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/primitives/packet_protection.hpp"

namespace vantrel::net::quic::tls {

using Secret = crypto::SecretArray<32>;
using Hash = std::array<std::uint8_t, 32>;

// HKDF-Expand-Label(secret, label, context, out.size()) with the "tls13 " prefix.
void expand_label(std::span<const std::uint8_t> secret, std::string_view label,
                  std::span<const std::uint8_t> context, std::span<std::uint8_t> out);
Secret expand_label32(std::span<const std::uint8_t> secret, std::string_view label,
                      std::span<const std::uint8_t> context);
// Derive-Secret(secret, label, transcript hash).
Secret derive_secret(const Secret& secret, std::string_view label, const Hash& transcript);
Hash empty_hash();

// The schedule of one connection without pre-shared keys.
struct KeySchedule {
  Secret handshake_secret;
  Secret master_secret;
  // From the (EC)DHE or hybrid shared secret.
  static KeySchedule from_shared(std::span<const std::uint8_t> shared);
  Secret client_handshake(const Hash& ch_sh) const {
    return derive_secret(handshake_secret, "c hs traffic", ch_sh);
  }
  Secret server_handshake(const Hash& ch_sh) const {
    return derive_secret(handshake_secret, "s hs traffic", ch_sh);
  }
  Secret client_application(const Hash& ch_sf) const {
    return derive_secret(master_secret, "c ap traffic", ch_sf);
  }
  Secret server_application(const Hash& ch_sf) const {
    return derive_secret(master_secret, "s ap traffic", ch_sf);
  }
};

// finished_key = HKDF-Expand-Label(traffic secret, "finished", "", 32); verify data = HMAC.
Hash finished_mac(const Secret& traffic_secret, const Hash& transcript);

// QUIC packet keys of one traffic secret.
struct PacketKeys {
  crypto::SecretArray<32> key;  // the first packet_key_len bytes are used
  std::array<std::uint8_t, 12> iv{};
  crypto::SecretArray<32> hp;
  std::size_t key_len = 16;
};
PacketKeys quic_packet_keys(crypto::PacketCipher cipher, const Secret& traffic_secret);
// The next secret of a key update ("quic ku").
Secret quic_next_secret(const Secret& traffic_secret);

// The Initial secrets of QUIC version 1 for a client's first destination connection ID.
struct InitialSecrets {
  Secret client;
  Secret server;
};
InitialSecrets quic_initial_secrets(std::span<const std::uint8_t> dcid);

}  // namespace vantrel::net::quic::tls
