#pragma once
// The records that say where a device or an archive node can be reached (`SocketAddress`,
// `PeerEndpoint`). They are embedded in place and carry no version of their own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

struct SocketAddressV4 {
  std::array<std::uint8_t, 4> octets{};
  std::uint16_t port = 0;
  VANTREL_FIELDS(octets, port)
  friend bool operator==(const SocketAddressV4&, const SocketAddressV4&) = default;
};
struct SocketAddressV6 {
  std::array<std::uint8_t, 16> octets{};
  std::uint16_t port = 0;
  VANTREL_FIELDS(octets, port)
  friend bool operator==(const SocketAddressV6&, const SocketAddressV6&) = default;
};

// Index 0 an IPv4 address and port, 1 an IPv6 address and port.
struct SocketAddress {
  std::variant<SocketAddressV4, SocketAddressV6> addr;
  VANTREL_FIELDS(addr)
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;

  static SocketAddress v4(std::array<std::uint8_t, 4> o, std::uint16_t port) {
    return SocketAddress{SocketAddressV4{o, port}};
  }
  static SocketAddress v6(std::array<std::uint8_t, 16> o, std::uint16_t port) {
    return SocketAddress{SocketAddressV6{o, port}};
  }
  std::uint16_t port() const noexcept {
    return std::visit([](const auto& a) { return a.port; }, addr);
  }
};

inline constexpr std::size_t kDirectAddressesMax = 16;
inline constexpr std::size_t kRelayUrlMaxLen = 256;

// How a device or an archive node can be reached; `RelayMax` bounds the relay URL.
template <std::size_t RelayMax>
struct BasicPeerEndpoint {
  BoundedList<SocketAddress, kDirectAddressesMax> direct_addresses;
  std::optional<BoundedString<RelayMax>> relay_url;
  std::optional<IpAddr> ip_address;
  VANTREL_FIELDS(direct_addresses, relay_url, ip_address)
  friend bool operator==(const BasicPeerEndpoint&, const BasicPeerEndpoint&) = default;
};

// As peers and archive nodes publish it.
using PeerEndpoint = BasicPeerEndpoint<kRelayUrlMaxLen>;

}  // namespace vantrel::proto
