#pragma once
// An entry of the account's support records (a list of at most 100 of them): a label and a text.

#include "vantrel/proto/encoding/bounded.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kSupportNotesMax = 100;

struct SupportNote {
  BoundedString<120> label;
  BoundedString<8000> text;
  VANTREL_FIELDS(label, text)
  friend bool operator==(const SupportNote&, const SupportNote&) = default;
};

}  // namespace vantrel::proto
