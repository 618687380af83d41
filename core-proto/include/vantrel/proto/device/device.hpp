#pragma once
// What names and classifies a device: its 16-byte id, its kind and its platform.

#include <cstdint>
#include <optional>
#include <string_view>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

// The first 16 bytes of the device-id derivation over the device's 1984-byte hybrid public key
// (core-crypto computes it); compared as plain bytes, shown as 32 lower-case hex digits.
using DeviceId = Id16;

// The kind of a device. Every 32-bit number is a value: the named ones are 0 to 5, any other
// number is kept as is (an "other" kind) and written back unchanged.
enum class DeviceKind : std::uint32_t {
  Desktop = 0,
  Phone = 1,
  Tablet = 2,
  Node = 3,
  Archive = 4,
  Gateway = 5,
};

// The operating system of a device; named 0 to 4, any other number kept as is.
enum class Platform : std::uint32_t {
  Windows = 0,
  Linux = 1,
  MacOs = 2,
  Ios = 3,
  Android = 4,
};

constexpr DeviceKind device_kind_from_wire(std::uint32_t n) noexcept {
  return static_cast<DeviceKind>(n);
}
constexpr std::uint32_t device_kind_wire(DeviceKind k) noexcept {
  return static_cast<std::uint32_t>(k);
}
constexpr bool device_kind_is_other(DeviceKind k) noexcept { return device_kind_wire(k) > 5; }
constexpr Platform platform_from_wire(std::uint32_t n) noexcept { return static_cast<Platform>(n); }
constexpr std::uint32_t platform_wire(Platform p) noexcept { return static_cast<std::uint32_t>(p); }
constexpr bool platform_is_other(Platform p) noexcept { return platform_wire(p) > 4; }

// The value's name ("Desktop", "MacOs", ...); none for an other number.
std::optional<std::string_view> device_kind_label(DeviceKind k) noexcept;
std::optional<std::string_view> platform_label(Platform p) noexcept;

// Both are written as the 32-bit varint of their number; reading never refuses a number.
template <class E>
requires(std::is_same_v<E, DeviceKind> || std::is_same_v<E, Platform>) struct Codec<E> {
  template <class Sink>
  static WireResult encode(Sink& s, E v) {
    return put_varint(s, static_cast<std::uint32_t>(v));
  }
  static WireResult decode(Reader& r, E& v) {
    auto n = r.varint<std::uint32_t>();
    if (!n) return wire_fail(n.error());
    v = static_cast<E>(*n);
    return {};
  }
};

}  // namespace vantrel::proto
