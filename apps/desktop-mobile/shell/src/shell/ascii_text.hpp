#pragma once
// ASCII text rules the shell's files and the bridge share.

#include <string_view>

#include "vantrel/proto/text/ascii_case.hpp"

namespace vantrel::shell::ascii_text {

// Equal when only ASCII letters' case differs; other bytes compare as they are.
inline bool iequal(std::string_view a, std::string_view b) noexcept {
  return proto::ascii_iequal(a, b);
}

}  // namespace vantrel::shell::ascii_text
