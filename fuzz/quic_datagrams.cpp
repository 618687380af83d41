// Datagrams arriving at an endpoint, through the same path as those read from its socket:
// connection-ID routing, ngtcp2's packet readers, a new server connection, its Initial
// decryption and our TLS reader. Nothing may crash or leak.
//
// The first byte picks the form of the rest:
// - even: raw datagrams, each a 2-byte big-endian length then its bytes;
// - odd: Initial packets of one client, protected here under the Initial keys of the
//   destination connection ID that follows (a length byte, then the ID), so that the fuzzer
//   reaches the frames and the handshake behind the packet protection: each further packet is a
//   2-byte length then its plaintext payload (frames), padded to a full Initial datagram.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "transport/quic/datagram_feed.hpp"
#include "transport/tls/key_schedule.hpp"
#include "vantrel/crypto/primitives/packet_protection.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace vantrel;

// Splits `in` into pieces, each a 2-byte length then that many bytes (the last may be short).
std::vector<std::span<const std::uint8_t>> pieces(std::span<const std::uint8_t> in) {
  std::vector<std::span<const std::uint8_t>> out;
  while (in.size() >= 2 && out.size() < 16) {
    const std::size_t n = std::min<std::size_t>((in[0] << 8) | in[1], in.size() - 2);
    out.push_back(in.subspan(2, n));
    in = in.subspan(2 + n);
  }
  return out;
}

// A client Initial packet with packet number `pn` carrying `frames`, padded to 1,200 bytes.
Bytes initial_packet(std::span<const std::uint8_t> dcid, const net::quic::tls::PacketKeys& keys,
                     std::uint32_t pn, std::span<const std::uint8_t> frames) {
  Bytes payload(frames.begin(), frames.end());
  constexpr std::size_t kHeaderMax = 1 + 4 + 1 + 20 + 1 + 8 + 1 + 2 + 2;
  if (payload.size() + kHeaderMax + crypto::kPacketTagLen < 1200)
    payload.resize(1200 - kHeaderMax - crypto::kPacketTagLen, 0);  // PADDING frames
  const std::size_t length = 2 + payload.size() + crypto::kPacketTagLen;
  if (length > 0x3fff) return {};
  Bytes packet = {0xc1, 0x00, 0x00, 0x00, 0x01, static_cast<std::uint8_t>(dcid.size())};
  packet.insert(packet.end(), dcid.begin(), dcid.end());
  packet.push_back(8);
  for (std::uint8_t i = 0; i < 8; ++i) packet.push_back(0xa0 + i);  // source connection ID
  packet.push_back(0);                                              // no token
  packet.push_back(static_cast<std::uint8_t>(0x40 | (length >> 8)));
  packet.push_back(static_cast<std::uint8_t>(length));
  const std::size_t pn_offset = packet.size();
  packet.push_back(static_cast<std::uint8_t>(pn >> 8));
  packet.push_back(static_cast<std::uint8_t>(pn));
  const std::size_t header_len = packet.size();
  std::array<std::uint8_t, crypto::kPacketNonceLen> nonce = keys.iv;
  for (int i = 0; i < 4; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  auto aead = crypto::PacketAead::create(crypto::PacketCipher::Aes128Gcm,
                                         std::span(keys.key.view()).first(16), true);
  auto hp = crypto::HeaderProtection::create(crypto::PacketCipher::Aes128Gcm,
                                             std::span(keys.hp.view()).first(16));
  if (!aead || !hp) return {};
  packet.resize(header_len + payload.size() + crypto::kPacketTagLen);
  const Bytes header(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(header_len));
  if (!aead->seal(std::span(packet).subspan(header_len), payload, nonce, header)) return {};
  auto mask = hp->mask(std::span<const std::uint8_t, 16>(packet.data() + pn_offset + 4, 16));
  if (!mask) return {};
  packet[0] ^= (*mask)[0] & 0x0f;
  packet[pn_offset] ^= (*mask)[1];
  packet[pn_offset + 1] ^= (*mask)[2];
  return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::vector<Bytes> datagrams;
  if ((data[0] & 1) == 0) {
    for (auto p : pieces(rest)) datagrams.emplace_back(p.begin(), p.end());
  } else {
    if (rest.empty()) return 0;
    const std::size_t dcid_len = 8 + rest[0] % 13;  // 8 to 20 bytes
    if (rest.size() < 1 + dcid_len) return 0;
    const auto dcid = rest.subspan(1, dcid_len);
    const auto secrets = net::quic::tls::quic_initial_secrets(dcid);
    const auto keys =
        net::quic::tls::quic_packet_keys(crypto::PacketCipher::Aes128Gcm, secrets.client);
    std::uint32_t pn = 0;
    for (auto p : pieces(rest.subspan(1 + dcid_len))) {
      auto packet = initial_packet(dcid, keys, pn++, p);
      if (!packet.empty()) datagrams.push_back(std::move(packet));
    }
  }
  vantrel::net::quic::feed_datagrams(datagrams);
  return 0;
}
