#pragma once
// The reference to a forwarded message that the signed message content, the stored message rows
// and the stored forwards carry, each time as an optional member (option tag, then the record).
// The compose and forward code gives the fields their meaning.

#include <cstdint>
#include <optional>
#include <string>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

struct ForwardRef {
  std::string text1;
  std::string text2;
  std::optional<std::string> opt_text;
  std::uint64_t value = 0;
  Id16 ref_id{};
  VANTREL_FIELDS(text1, text2, opt_text, value, ref_id)
  friend bool operator==(const ForwardRef&, const ForwardRef&) = default;
};

}  // namespace vantrel::proto
