#pragma once
// The account's mail filters record: the filter rules, the automatic reply, the senders the
// automatic reply has answered and the rule counter. Its stored form is a 4-byte layout prefix
// and then the versioned record. The rule record has had three layouts:
//
//   F1 46 52 32  current   17 fields
//   F1 46 52 31  previous  the first 16 fields of the current layout (no `automated`)
//   (no prefix)  oldest    12 fields (no `to`, `match_any`, `trash`, `notify`, `automated`)
//
// Rules of an older layout are brought to the current one as they are read; only the current
// layout is ever written. The record's own checks (rule count, text limits, the answered map's
// size) belong to the session layer that saves and loads it.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

inline constexpr std::array<std::uint8_t, 4> kFiltersPrefixCurrent{0xF1, 0x46, 0x52, 0x32};
inline constexpr std::array<std::uint8_t, 4> kFiltersPrefixPrevious{0xF1, 0x46, 0x52, 0x31};

struct FilterRule {
  std::uint32_t id = 0;  // 0: not yet numbered
  std::string name;
  bool enabled = false;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> subject;
  std::optional<std::string> body;
  std::optional<bool> has_attachments;
  std::optional<std::string> add_label;
  std::optional<std::string> move_to;
  bool star = false;
  bool mark_read = false;
  bool stop = false;
  bool match_any = false;
  bool trash = false;
  bool notify = false;
  std::optional<bool> automated;
  VANTREL_FIELDS(id, name, enabled, from, to, subject, body, has_attachments, add_label, move_to,
                 star, mark_read, stop, match_any, trash, notify, automated)
  friend bool operator==(const FilterRule&, const FilterRule&) = default;
};

// The older layouts: the same rule written and read with fewer fields. A field that a layout
// lacks reads as none or false, which is how an older rule is brought to the current layout.
struct FilterRulePreviousLayout {
  FilterRule rule;
  VANTREL_FIELDS(rule.id, rule.name, rule.enabled, rule.from, rule.to, rule.subject, rule.body,
                 rule.has_attachments, rule.add_label, rule.move_to, rule.star, rule.mark_read,
                 rule.stop, rule.match_any, rule.trash, rule.notify)
  friend bool operator==(const FilterRulePreviousLayout&,
                         const FilterRulePreviousLayout&) = default;
};

struct FilterRuleOldestLayout {
  FilterRule rule;
  VANTREL_FIELDS(rule.id, rule.name, rule.enabled, rule.from, rule.subject, rule.body,
                 rule.has_attachments, rule.add_label, rule.move_to, rule.star, rule.mark_read,
                 rule.stop)
  friend bool operator==(const FilterRuleOldestLayout&, const FilterRuleOldestLayout&) = default;
};

// One rule of each layout, read at the reader's position and given in the current form.
std::expected<FilterRule, WireErrorKind> read_filter_rule_current(Reader& r);
std::expected<FilterRule, WireErrorKind> read_filter_rule_previous(Reader& r);
std::expected<FilterRule, WireErrorKind> read_filter_rule_oldest(Reader& r);

struct AutoReply {
  bool enabled = false;
  std::string subject;
  std::string html;
  std::optional<std::uint64_t> start;  // Unix seconds
  std::optional<std::uint64_t> end;    // Unix seconds
  std::uint16_t resend_after_days = 4;
  VANTREL_FIELDS(enabled, subject, html, start, end, resend_after_days)
  friend bool operator==(const AutoReply&, const AutoReply&) = default;
};

// The whole record in one rule layout (FilterRule, or one of the older layouts); the other fields
// are the same in every layout.
template <class Rule>
struct BasicMailFilters {
  std::vector<Rule> rules;
  AutoReply auto_reply;
  std::map<std::string, std::uint64_t> replied;  // sender address -> last automatic reply, Unix s
  std::uint32_t next_rule_id = 0;                // the last number given to a rule
  VANTREL_FIELDS(rules, auto_reply, replied, next_rule_id)
  friend bool operator==(const BasicMailFilters&, const BasicMailFilters&) = default;
};

using MailFilters = BasicMailFilters<FilterRule>;

// The stored form: the current prefix, then the versioned record.
std::expected<Bytes, ProtoError> encode_filters(const MailFilters& f);
// Any of the three forms, chosen by the prefix, read canonically in its own layout and brought
// to the current one. The store reports a failure as Malformed "filters".
std::expected<MailFilters, ProtoError> decode_filters(ByteView in);

}  // namespace vantrel::proto
