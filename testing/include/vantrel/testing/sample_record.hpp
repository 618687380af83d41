/*
 * Plain aggregates nest into one record, so a single value exercises scalars, bounded and
 * unbounded containers, an optional, an enumeration and a variant together. Each struct with
 * members names them in `VANTREL_FIELDS`, and the defaulted `==` compares member by member, down
 * through the nested types.
 */
#pragma once
// A record with one field of every kind the codec knows. It is not part of any protocol.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::testing {

using namespace vantrel::proto;

enum class SampleColour : std::uint8_t { Red, Green, Blue };
// Blue is the last enumerator (value 2); one added after it means revisiting this line.
VANTREL_WIRE_ENUM(SampleColour, Blue)

struct SamplePoint {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  VANTREL_FIELDS(x, y)
  friend bool operator==(const SamplePoint&, const SamplePoint&) = default;
};

// Enumeration variants with and without fields.
struct SampleNone {
  friend bool operator==(const SampleNone&, const SampleNone&) = default;
};
struct SampleText {
  BoundedString<16> text;
  VANTREL_FIELDS(text)
  friend bool operator==(const SampleText&, const SampleText&) = default;
};
using SampleChoice = std::variant<SampleNone, SamplePoint, SampleText>;

struct SampleRecord {
  std::uint8_t flags = 0;
  std::uint16_t small = 0;
  std::uint32_t medium = 0;
  std::uint64_t large = 0;
  bool enabled = false;
  Id16 id{};
  std::string name;
  BoundedString<32> label;
  Bytes blob;
  BoundedBytes<64> tag;
  std::optional<std::uint64_t> stamp;
  std::vector<SamplePoint> points;
  BoundedList<Id16, 4> peers;
  // Kept sorted by key, so the order of insertion does not affect equality.
  std::map<std::string, std::uint32_t> counters;
  IpAddr address;
  SampleColour colour = SampleColour::Red;
  // A default record holds `SampleNone`, the first alternative.
  SampleChoice choice;
  // A new member has to be added here by hand, whereas `==` picks it up by itself.
  VANTREL_FIELDS(flags, small, medium, large, enabled, id, name, label, blob, tag, stamp, points,
                 peers, counters, address, colour, choice)
  friend bool operator==(const SampleRecord&, const SampleRecord&) = default;
};

}  // namespace vantrel::testing
