// Any bytes to the strict CBOR reader: it never crashes, and what it accepts is exactly the
// shortest, definite-length encoding of the value it gives (re-encoded here), so no value has
// two accepted encodings.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vantrel/platform/cbor.hpp"

namespace {

using namespace vantrel::platform;

// Writes a CBOR item head: the major type in the top three bits, then the argument in the low five
// bits if it is below 24, or in 1, 2, 4 or 8 following bytes. Major 2 with argument 500 gives 0x59
// 0x01 0xF4.
void head(std::vector<std::uint8_t>& out, std::uint8_t major, std::uint64_t arg) {
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (arg < 24) {
    out.push_back(static_cast<std::uint8_t>(m | arg));
    return;
  }
  // The smallest width that fits is what makes this the shortest form: 255 takes one byte, 256
  // takes two.
  int width = arg < 256 ? 1 : arg < 65536 ? 2 : arg < 4294967296ULL ? 4 : 8;
  out.push_back(static_cast<std::uint8_t>(m | (width == 1   ? 24
                                               : width == 2 ? 25
                                               : width == 4 ? 26
                                                            : 27)));
  // Most significant byte first, as CBOR requires.
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
}

// Recurses once for each level of nested arrays and maps.
void encode(std::vector<std::uint8_t>& out, const CborValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, CborUnsigned>) {
          head(out, 0, x.value);
        } else if constexpr (std::is_same_v<T, CborNegative>) {
          // The argument is written as it stands, since CBOR reads it as -1 minus the argument:
          // -10 carries 9 and becomes 0x29.
          head(out, 1, x.argument);
        } else if constexpr (std::is_same_v<T, CborBytes>) {
          head(out, 2, x.bytes.size());
          out.insert(out.end(), x.bytes.begin(), x.bytes.end());
        } else if constexpr (std::is_same_v<T, CborText>) {
          head(out, 3, x.text.size());
          out.insert(out.end(), x.text.begin(), x.text.end());
        } else if constexpr (std::is_same_v<T, CborArray>) {
          head(out, 4, x.items.size());
          for (const auto& item : x.items) encode(out, item);
        } else if constexpr (std::is_same_v<T, CborMap>) {
          // The head counts pairs, not items, and the pairs keep their stored order.
          head(out, 5, x.pairs.size());
          for (const auto& [k, value] : x.pairs) {
            encode(out, k);
            encode(out, value);
          }
        } else if constexpr (std::is_same_v<T, CborBool>) {
          out.push_back(x.value ? 0xF5 : 0xF4);
        } else {
          // Any alternative not named above lands here and is written as null.
          out.push_back(0xF6);
        }
      },
      v.v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = cbor_decode(std::span<const std::uint8_t>(data, size));
  if (!r) {
    if (r.error().kind != PlatformKeyError::Kind::AuthenticatorMalformed) std::abort();
    return 0;
  }
  // The second member is the number of bytes taken, and trailing input is allowed. Checking it
  // against size first keeps the comparison below within data.
  if (r->second == 0 || r->second > size) std::abort();
  std::vector<std::uint8_t> again;
  encode(again, r->first);
  if (again.size() != r->second || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
