#pragma once
// The pieces that stored, sent and archived mail records embed: the mail party (a sender or a
// recipient), the bounded party and id lists, and the state of a sent copy with its optional
// signed stamp. None carries a version of its own.

#include <array>
#include <cstdint>
#include <optional>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kMailPartyListMax = 100;
inline constexpr std::size_t kMailIdListMax = 100;
inline constexpr std::size_t kMailSubjectMaxLen = 998;
inline constexpr std::size_t kMailBodyMaxLen = 10485760;

// Shown to the interface as {"userId", "displayName", "orgAddress"} (the last when present).
// The reader checks only the bounds and UTF-8; whether the texts parse as addresses is the
// holder's business.
struct MailParty {
  BoundedString<47> user_id;
  BoundedString<64> display_name;
  std::optional<BoundedString<254>> org_address;
  VANTREL_FIELDS(user_id, display_name, org_address)
  friend bool operator==(const MailParty&, const MailParty&) = default;
};

using MailPartyList = BoundedList<MailParty, kMailPartyListMax>;
using MailIdList = BoundedList<Id16, kMailIdListMax>;
using MailSubject = BoundedString<kMailSubjectMaxLen>;
using MailBody = BoundedString<kMailBodyMaxLen>;

struct SignedStamp {
  Id16 item_id{};
  std::array<std::uint8_t, 32> value{};
  std::uint64_t number = 0;
  HybridSignature signature;
  VANTREL_FIELDS(item_id, value, number, signature)
  friend bool operator==(const SignedStamp&, const SignedStamp&) = default;
};

// The state of a sent copy; what the flags and the number mean is the sent copy's.
struct SentState {
  bool first_flag = false;
  bool second_flag = false;
  std::optional<std::uint64_t> number;
  std::optional<SignedStamp> stamp;
  VANTREL_FIELDS(first_flag, second_flag, number, stamp)
  friend bool operator==(const SentState&, const SentState&) = default;
};

}  // namespace vantrel::proto
