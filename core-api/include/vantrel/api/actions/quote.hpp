#pragma once
// A stored message turned into the start of a reply or forward draft: the recipients (own
// address dropped, duplicates by exact bytes dropped, only contacts kept and the others counted),
// the "Re: " or "Fwd: " subject, and the quoted HTML body with the interface's translated labels.
// Pure: no store, no network, no clock.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/api/session/transfer.hpp"
#include "vantrel/ipc/compose/drafts.hpp"

namespace vantrel::api {

// Below Forward: a reply kind.
enum class ReplyKind : std::uint8_t { Reply = 0, ReplyAll = 1, Forward = 2, ForwardAttachment = 3 };
constexpr bool is_forward(ReplyKind kind) noexcept { return static_cast<std::uint8_t>(kind) >= 2; }

// The interface's texts, already translated; "wrote" may hold "{date}" and "{name}", and
// `date_text` is the source's date as the interface wrote it.
struct QuoteText {
  std::string wrote;
  std::string forwarded;
  std::string from;
  std::string date;
  std::string subject;
  std::string to;
  std::string cc;
  std::string date_text;
};

inline constexpr std::size_t kQuoteTextMaxBytes = 512;
// Every one of the eight texts is at most 512 bytes.
bool quote_texts_fit(const QuoteText& texts) noexcept;

inline constexpr std::size_t kReplySubjectMaxBytes = 998;

struct ReplyRecipients {
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::uint64_t left_out = 0;  // saturating
  friend bool operator==(const ReplyRecipients&, const ReplyRecipients&) = default;
};

// The candidates by kind (a reply: the sender, or an own message's to list; reply-all: the
// sender and the to list, then the cc list; forwards: none), filtered through one seen set that
// starts with the own address: a seen address is dropped, a contact's kept, anyone else counted.
ReplyRecipients reply_recipients(const QuotedMessage& message, ReplyKind kind,
                                 std::string_view own_address, const records::NameList& contacts);

// Trimmed; "Re: " (reply kinds) or "Fwd: " (forward kinds) in front unless it already begins
// with "re:" or "fwd:" respectively, in any ASCII case; cut to `max_bytes` on a character boundary.
std::string reply_subject(std::string_view subject, ReplyKind kind,
                          std::size_t max_bytes = kReplySubjectMaxBytes);

// The stored HTML when it holds more than white space, else the escaped text with "<br>" for
// every line feed.
std::string text_to_html_lines(const QuotedMessage& message);
// & < > " ' escaped; nothing else changes.
std::string html_escape(std::string_view text);
// "name (address)" when the name is not empty (also with an empty address), else the address.
std::vector<std::string> participant_label(const std::vector<TransferParty>& parties);

// "<p></p>", then the reply header or the forward block, then (when asked) the source body.
std::string quote_body(const QuotedMessage& message, ReplyKind kind, const QuoteText& texts,
                       bool include_body);

struct QuotedDraft {
  ipc::DraftInput draft;
  std::uint64_t left_out = 0;
};
QuotedDraft quote_message(const QuotedMessage& message, ReplyKind kind,
                          std::string_view own_address, const records::NameList& contacts,
                          const QuoteText& texts, bool include_body);

}  // namespace vantrel::api
