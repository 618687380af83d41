/*
 * Reads and writes mail filters across three rule layouts, each with a struct of its own. Encoding
 * produces the current layout after a four-byte prefix. Decoding matches the prefix, reads the
 * body with the struct for that layout and converts older rules one by one through
 * to_current_rule. The single-rule readers take the same path for one rule from a Reader.
 */
#include "vantrel/proto/mail_filters.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace vantrel::proto {

// The two structs are unrelated types, so each field is copied by name. A field added to
// FilterRule and not assigned here keeps its initial value.
FilterRule to_current_rule(const FilterRulePrevious& r) {
  FilterRule c;
  c.id = r.id;
  c.name = r.name;
  c.enabled = r.enabled;
  c.from = r.from;
  c.to = r.to;
  c.subject = r.subject;
  c.body = r.body;
  c.has_attachments = r.has_attachments;
  c.add_label = r.add_label;
  c.move_to = r.move_to;
  c.star = r.star;
  c.mark_read = r.mark_read;
  c.stop = r.stop;
  c.match_any = r.match_any;
  c.trash = r.trash;
  c.notify = r.notify;
  return c;
}

// Here to, match_any, trash and notify are not assigned, unlike in the conversion from the
// previous layout, so they keep the values a new FilterRule starts with.
FilterRule to_current_rule(const FilterRuleOldest& r) {
  FilterRule c;
  c.id = r.id;
  c.name = r.name;
  c.enabled = r.enabled;
  c.from = r.from;
  c.subject = r.subject;
  c.body = r.body;
  c.has_attachments = r.has_attachments;
  c.add_label = r.add_label;
  c.move_to = r.move_to;
  c.star = r.star;
  c.mark_read = r.mark_read;
  c.stop = r.stop;
  return c;
}

namespace {

template <class Rule>
std::expected<FilterRule, WireErrorKind> read_rule(Reader& r) {
  Rule rule;
  if (auto x = decode_value(r, rule); !x) return wire_fail(x.error());
  // The branch is settled at compile time, so the current layout needs no to_current_rule
  // overload.
  if constexpr (std::is_same_v<Rule, FilterRule>) {
    return rule;
  } else {
    return to_current_rule(rule);
  }
}

template <class Rule>
MailFilters to_current(BasicMailFilters<Rule>&& old) {
  MailFilters f;
  f.rules.reserve(old.rules.size());
  for (const auto& rule : old.rules) f.rules.push_back(to_current_rule(rule));
  // Only the rules differ between layouts, so the other members are taken over as they are.
  f.auto_reply = std::move(old.auto_reply);
  f.replied = std::move(old.replied);
  f.next_rule_id = old.next_rule_id;
  return f;
}

bool has_prefix(ByteView in, const std::array<std::uint8_t, 4>& prefix) {
  // An input of three bytes or fewer matches no prefix, and std::equal never runs on it.
  return in.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), in.begin());
}

}  // namespace

std::expected<FilterRule, WireErrorKind> read_filter_rule_current(Reader& r) {
  return read_rule<FilterRule>(r);
}
std::expected<FilterRule, WireErrorKind> read_filter_rule_previous(Reader& r) {
  return read_rule<FilterRulePrevious>(r);
}
std::expected<FilterRule, WireErrorKind> read_filter_rule_oldest(Reader& r) {
  return read_rule<FilterRuleOldest>(r);
}

std::expected<Bytes, ProtoError> encode_filters(const MailFilters& f) {
  // The prefix must be in the buffer before encode_versioned adds the body, because decode_filters
  // looks for it in the first four bytes.
  Bytes out(kFiltersPrefixCurrent.begin(), kFiltersPrefixCurrent.end());
  if (auto w = encode_versioned(f, out); !w) return std::unexpected(w.error());
  return out;
}

std::expected<MailFilters, ProtoError> decode_filters(ByteView in) {
  if (has_prefix(in, kFiltersPrefixCurrent)) {
    return decode_versioned<MailFilters>(in.subspan(4));
  }
  if (has_prefix(in, kFiltersPrefixPrevious)) {
    auto old = decode_versioned<BasicMailFilters<FilterRulePrevious>>(in.subspan(4));
    if (!old) return std::unexpected(old.error());
    return to_current(std::move(*old));
  }
  // Input with an unknown prefix also arrives here, and this decoder alone decides whether it is
  // accepted.
  auto old = decode_versioned<BasicMailFilters<FilterRuleOldest>>(in);
  if (!old) return std::unexpected(old.error());
  return to_current(std::move(*old));
}

}  // namespace vantrel::proto
