#pragma once
// The user's mail filters as the arrival path and the filter commands use them: the record's
// check before it is stored, and whether one rule matches one message. The automatic reply's
// timing is core-ipc's `auto_reply_due`, used as it is.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/api/records/record_checks.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/mail/mail_filters.hpp"

namespace vantrel::api {

// The check of a filters record before it is stored: records' `check_filters` itself (one
// function under the name the filter code calls it by), so the save, the stored row's read and
// the adoption of a synced record refuse the same records.
inline constexpr std::expected<void, proto::ErrorKind> (&validate_mail_filters)(
    const proto::MailFilters&) = records::check_filters;

struct FilterRecipient {
  std::string address;
  std::string name;
};

// What a rule is tested against.
struct FilterMessage {
  std::string sender_address;
  std::string sender_name;
  std::string subject;
  std::string body;
  std::vector<FilterRecipient> recipients;
  bool has_attachments = false;
  bool automated = false;
};

// A message with every text in its full Unicode lower-case form, made once for all the rules
// tested against it: the same fields, a type of its own so that an unlowered message is never
// matched by mistake.
struct LoweredFilterMessage : FilterMessage {};
LoweredFilterMessage lower_filter_message(const FilterMessage& message);

// False for a disabled rule and for one without any condition (from, to, subject, body,
// hasAttachments, automated). Text conditions are case-free substring tests (full Unicode
// lower-casing of both sides): from on the sender's address, then its name; to on each
// recipient's address or name in order, up to the first hit; subject and body on their texts.
// The flag conditions hold when they equal the message's flags. With matchAny one held
// condition suffices, otherwise every set condition must hold.
bool filter_rule_matches(const proto::FilterRule& rule, const LoweredFilterMessage& message);
bool filter_rule_matches(const proto::FilterRule& rule, const FilterMessage& message);

// What the matching rules ask of one message: the labels to add (each once, in the order first
// met), the folder to move to (the last matching rule's), how many rules matched (saturating),
// and the flags of all matching rules together.
struct FilterOutcome {
  std::vector<std::string> labels;
  std::optional<std::string> move_to;
  std::uint32_t matched = 0;
  bool star = false;
  bool mark_read = false;
  bool trash = false;
  bool notify = false;
  friend bool operator==(const FilterOutcome&, const FilterOutcome&) = default;
};
// The rules in order over the message; a matching rule with `stop` ends the walk.
FilterOutcome filter_rules_apply(const std::vector<proto::FilterRule>& rules,
                                 const FilterMessage& message);
// Whether the arrival stays quiet after the outcome's actions: never with `notify`; otherwise
// when the message is marked read, moved or trashed.
bool filter_outcome_quiet(const FilterOutcome& outcome) noexcept;

}  // namespace vantrel::api
