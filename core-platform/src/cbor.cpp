#include "vantrel/platform/cbor.hpp"

#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::platform {

namespace {

PlatformKeyError truncated() { return PlatformKeyError::authenticator_malformed("truncated CBOR"); }
PlatformKeyError bad_length() { return PlatformKeyError::authenticator_malformed("CBOR length"); }

}  // namespace

const CborValue* CborValue::find(std::int64_t key) const noexcept {
  const auto* map = std::get_if<CborMap>(&v);
  if (map == nullptr) return nullptr;
  CborValue wanted;
  if (key >= 0) {
    wanted.v = CborUnsigned{static_cast<std::uint64_t>(key)};
  } else {
    wanted.v = CborNegative{static_cast<std::uint64_t>(-1 - key)};
  }
  for (const auto& [k, value] : map->pairs) {
    if (k == wanted) return &value;
  }
  return nullptr;
}

const CborValue* CborValue::find(std::string_view key) const noexcept {
  const auto* map = std::get_if<CborMap>(&v);
  if (map == nullptr) return nullptr;
  for (const auto& [k, value] : map->pairs) {
    const auto* text = std::get_if<CborText>(&k.v);
    if (text != nullptr && text->text == key) return &value;
  }
  return nullptr;
}

PlatformResult<std::uint64_t> cbor_read_argument(CborReader& reader, std::uint8_t additional) {
  if (additional < 24) return additional;
  if (additional > 27)
    return platform_fail(PlatformKeyError::authenticator_malformed("CBOR argument"));
  const std::size_t width = std::size_t{1} << (additional - 24);
  if (reader.left() < width) return platform_fail(truncated());
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | reader.input[reader.position + i];
  reader.position += width;
  // Shortest form: each width must be needed.
  static constexpr std::uint64_t kFloor[] = {24, 256, 65536, 4294967296ULL};
  if (value < kFloor[additional - 24]) {
    return platform_fail(PlatformKeyError::authenticator_malformed("CBOR argument"));
  }
  return value;
}

PlatformResult<CborValue> cbor_read_value(CborReader& reader, std::size_t depth) {
  if (depth > kCborMaxDepth)
    return platform_fail(PlatformKeyError::authenticator_malformed("CBOR nesting"));
  if (reader.left() == 0) return platform_fail(truncated());
  const std::uint8_t initial = reader.input[reader.position++];
  const std::uint8_t major = initial >> 5;
  const std::uint8_t additional = initial & 0x1F;

  if (major == 6) return platform_fail(PlatformKeyError::authenticator_malformed("CBOR tag"));
  if (major == 7) {
    CborValue out;
    if (additional == 20 || additional == 21) {
      out.v = CborBool{additional == 21};
    } else if (additional == 22) {
      out.v = CborNull{};
    } else {
      return platform_fail(PlatformKeyError::authenticator_malformed("CBOR simple value"));
    }
    return out;
  }

  auto argument = cbor_read_argument(reader, additional);
  if (!argument) return platform_fail(argument.error());
  const std::uint64_t arg = *argument;
  CborValue out;
  switch (major) {
    case 0:
      out.v = CborUnsigned{arg};
      return out;
    case 1:
      out.v = CborNegative{arg};
      return out;
    case 2:
    case 3: {
      if (arg > reader.left()) return platform_fail(bad_length());
      const auto bytes = reader.input.subspan(reader.position, static_cast<std::size_t>(arg));
      reader.position += bytes.size();
      if (major == 2) {
        out.v = CborBytes{{bytes.begin(), bytes.end()}};
      } else {
        if (!proto::is_valid_utf8(bytes))
          return platform_fail(PlatformKeyError::authenticator_malformed("CBOR text"));
        out.v = CborText{{bytes.begin(), bytes.end()}};
      }
      return out;
    }
    case 4: {
      // Every item takes at least one byte, which bounds the reservation by the input.
      if (arg > reader.left()) return platform_fail(bad_length());
      CborArray array;
      array.items.reserve(static_cast<std::size_t>(arg));
      for (std::uint64_t i = 0; i < arg; ++i) {
        auto item = cbor_read_value(reader, depth + 1);
        if (!item) return platform_fail(item.error());
        array.items.push_back(std::move(*item));
      }
      out.v = std::move(array);
      return out;
    }
    default: {  // 5, a map
      if (arg > reader.left()) return platform_fail(bad_length());
      CborMap map;
      map.pairs.reserve(static_cast<std::size_t>(arg));
      for (std::uint64_t i = 0; i < arg; ++i) {
        auto key = cbor_read_value(reader, depth + 1);
        if (!key) return platform_fail(key.error());
        for (const auto& pair : map.pairs) {
          if (pair.key == *key) {
            return platform_fail(
                PlatformKeyError::authenticator_malformed("duplicate CBOR map key"));
          }
        }
        auto value = cbor_read_value(reader, depth + 1);
        if (!value) return platform_fail(value.error());
        map.pairs.push_back(CborPair{std::move(*key), std::move(*value)});
      }
      out.v = std::move(map);
      return out;
    }
  }
}

PlatformResult<std::pair<CborValue, std::size_t>> cbor_decode(std::span<const std::uint8_t> bytes) {
  CborReader reader{bytes, 0};
  auto value = cbor_read_value(reader, 0);
  if (!value) return platform_fail(value.error());
  return std::pair<CborValue, std::size_t>{std::move(*value), reader.position};
}

}  // namespace vantrel::platform
