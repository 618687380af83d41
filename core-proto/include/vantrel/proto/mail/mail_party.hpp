#pragma once
// The pieces that stored, sent and archived mail records embed: the mail party (a sender or a
// recipient), the bounded party and id lists, and a message's options with its optional reply
// token. None carries a version of its own.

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

// A signed token that lets a sponsored account answer within one conversation (the sponsorship
// rules check it): the signature, by the identity key of the account that made it, covers
// "vantrel/v1/reply-token" followed by the first three fields.
struct ReplyToken {
  Id16 conversation_id{};
  Digest32 sponsor_id{};  // the sponsoring organisation, as in its grants
  std::uint64_t expires_at = 0;
  HybridSignature signature;
  VANTREL_FIELDS(conversation_id, sponsor_id, expires_at, signature)
  friend bool operator==(const ReplyToken&, const ReplyToken&) = default;
};

// The sender's options of one message.
struct MessageOptions {
  bool hide_if_forwarded = false;
  bool read_receipt = false;
  std::optional<std::uint64_t> disappear_after_secs;  // each mailbox entry's lifetime
  std::optional<ReplyToken> reply_token;
  VANTREL_FIELDS(hide_if_forwarded, read_receipt, disappear_after_secs, reply_token)
  friend bool operator==(const MessageOptions&, const MessageOptions&) = default;
};

// The message another one refers to (a message's origin, an archived copy's reply reference):
// its sender, time and id, written one after the other.
struct ArchivedReplyRef {
  MailParty sender;
  std::uint64_t at = 0;
  Id16 message_id{};
  VANTREL_FIELDS(sender, at, message_id)
  friend bool operator==(const ArchivedReplyRef&, const ArchivedReplyRef&) = default;
};

}  // namespace vantrel::proto
