#pragma once
// The introductions this account took in, kept by the introduced user's address text: the
// record as it came, the second it was taken in, its expiry and whether a request went out on
// it. A later introduction of the same user replaces the earlier one.

#include <cstdint>
#include <map>
#include <string>

#include "vantrel/proto/delivery/delivery_frame.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

struct RecordedIntroduction {
  IntroducedCardBody record;
  std::uint64_t taken_at = 0;
  std::uint64_t expires_at = 0;
  bool used = false;
  VANTREL_FIELDS(record, taken_at, expires_at, used)
  friend bool operator==(const RecordedIntroduction&, const RecordedIntroduction&) = default;
};

struct ReceivedIntroductions {
  std::map<std::string, RecordedIntroduction> entries;
  VANTREL_FIELDS(entries)
  friend bool operator==(const ReceivedIntroductions&, const ReceivedIntroductions&) = default;
};

}  // namespace vantrel::proto
