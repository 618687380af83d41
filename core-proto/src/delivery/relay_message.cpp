/*
 * Encodes and decodes relay messages and builds the bytes signed to authenticate to a relay:
 * label, challenge, then the length-prefixed host.
 */
#include "vantrel/proto/delivery/relay_message.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> encode_relay_message(const RelayMessage& m) {
  return encode_versioned(m);
}

std::expected<RelayMessage, ProtoError> decode_relay_message(ByteView in) {
  return decode_versioned<RelayMessage>(in);
}

Bytes relay_auth_signed_bytes(const std::array<std::uint8_t, 32>& challenge,
                              std::string_view relay_host) {
  Bytes out;
  out.reserve(kRelayAuthLabel.size() + challenge.size() + 2 + relay_host.size());
  for (char c : kRelayAuthLabel) out.push_back(static_cast<std::uint8_t>(c));
  for (auto b : challenge) out.push_back(b);
  // The host as the codec writes a string: its varint length, then the bytes.
  std::size_t n = relay_host.size();
  // Writes seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes
  // 0xAC 0x02. The test comes last so that an empty host still writes one zero byte.
  do {
    std::uint8_t b = n & 0x7f;
    n >>= 7;
    if (n) b |= 0x80;
    out.push_back(b);
  } while (n);
  for (char c : relay_host) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

}  // namespace vantrel::proto
