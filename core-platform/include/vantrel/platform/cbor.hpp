#pragma once
// A small strict CBOR reader for what security keys return: definite lengths, shortest-form
// arguments, no tags, no floats, no duplicate map keys, at most 8 levels below the top value.
// Everything else is refused, so one piece of data never has two accepted encodings. There is
// no writer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vantrel/platform/platform_key_error.hpp"

namespace vantrel::platform {

struct CborValue;
struct CborPair;

struct CborUnsigned {
  std::uint64_t value = 0;
  friend bool operator==(const CborUnsigned&, const CborUnsigned&) = default;
};
// The argument n as read; it stands for -1 - n.
struct CborNegative {
  std::uint64_t argument = 0;
  friend bool operator==(const CborNegative&, const CborNegative&) = default;
};
struct CborBytes {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const CborBytes&, const CborBytes&) = default;
};
struct CborText {
  std::string text;
  friend bool operator==(const CborText&, const CborText&) = default;
};
struct CborArray {
  std::vector<CborValue> items;
  friend bool operator==(const CborArray&, const CborArray&);
};
// Pairs in the order read.
struct CborMap {
  std::vector<CborPair> pairs;
  friend bool operator==(const CborMap&, const CborMap&);
};
struct CborBool {
  bool value = false;
  friend bool operator==(const CborBool&, const CborBool&) = default;
};
struct CborNull {
  friend bool operator==(const CborNull&, const CborNull&) = default;
};

struct CborValue {
  std::variant<CborUnsigned, CborNegative, CborBytes, CborText, CborArray, CborMap, CborBool,
               CborNull>
      v;

  // The value of the first pair whose key equals Unsigned k (k >= 0) or Negative -1-k (k < 0);
  // null when this is no map or no key matches.
  const CborValue* find(std::int64_t key) const noexcept;
  // The same for a text key.
  const CborValue* find(std::string_view key) const noexcept;

  friend bool operator==(const CborValue&, const CborValue&) = default;
};

struct CborPair {
  CborValue key;
  CborValue value;
  friend bool operator==(const CborPair&, const CborPair&) = default;
};

inline bool operator==(const CborArray& a, const CborArray& b) { return a.items == b.items; }
inline bool operator==(const CborMap& a, const CborMap& b) { return a.pairs == b.pairs; }

struct CborReader {
  std::span<const std::uint8_t> input;
  std::size_t position = 0;

  std::size_t left() const noexcept { return input.size() - position; }
};

inline constexpr std::size_t kCborMaxDepth = 8;

// One value read at depth 0 from the start, and the number of bytes it took; what follows is the
// caller's.
PlatformResult<std::pair<CborValue, std::size_t>> cbor_decode(std::span<const std::uint8_t> bytes);
PlatformResult<CborValue> cbor_read_value(CborReader& reader, std::size_t depth);
PlatformResult<std::uint64_t> cbor_read_argument(CborReader& reader, std::uint8_t additional);

}  // namespace vantrel::platform
