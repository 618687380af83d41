#pragma once
// Key entries of the network contact requests record. The holder's code gives the two keys,
// the kind and the number their meaning; these records fix only their order, form and bounds.

#include <array>
#include <cstdint>
#include <vector>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

struct RequestKeyEntry {
  Id16 id{};
  std::array<std::uint8_t, 32> first_key{};
  std::array<std::uint8_t, 32> second_key{};
  VANTREL_FIELDS(id, first_key, second_key)
  friend bool operator==(const RequestKeyEntry&, const RequestKeyEntry&) = default;
};

struct RequestKeySet {
  static constexpr std::uint32_t kMaxKind = 4;
  std::vector<RequestKeyEntry> entries;  // no count bound; at most 1 MiB reserved ahead
  std::uint32_t kind = 0;                // an enumeration index, 0 to 4
  std::uint64_t number = 0;
  VANTREL_FIELDS(entries, kind, number)
  friend bool operator==(const RequestKeySet&, const RequestKeySet&) = default;
};

// The fields in order; a kind over its bound is refused as soon as it is read, before `number`.
template <>
struct Codec<RequestKeySet> {
  template <class Sink>
  static WireResult encode(Sink& s, const RequestKeySet& v) {
    if (auto r = encode_value(s, v.entries); !r) return r;
    if (auto r = encode_value(s, v.kind); !r) return r;
    return encode_value(s, v.number);
  }
  static WireResult decode(Reader& r, RequestKeySet& v) {
    if (auto x = decode_value(r, v.entries); !x) return x;
    if (auto x = decode_value(r, v.kind); !x) return x;
    if (v.kind > RequestKeySet::kMaxKind) return wire_fail(WireErrorKind::Custom);
    return decode_value(r, v.number);
  }
};

}  // namespace vantrel::proto
