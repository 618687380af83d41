#include "vantrel/api/session/mail_filters.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "vantrel/mail/mailbox/node_id.hpp"

namespace vantrel::api {

namespace {

// A condition's pattern as it is compared: white space around it trimmed, lower-cased.
std::string pattern(std::string_view condition) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = condition.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = condition.find_last_not_of(kSpace);
  return mail::unicode_lower(condition.substr(first, last - first + 1));
}

bool contains(std::string_view text, std::string_view lowered_needle) {
  return text.find(lowered_needle) != std::string_view::npos;
}

// The outcome of one condition: none when the rule does not set it.
std::optional<bool> text_condition(const std::optional<std::string>& condition,
                                   std::string_view lowered_text) {
  if (!condition) return std::nullopt;
  return contains(lowered_text, pattern(*condition));
}

std::optional<bool> from_condition(const proto::FilterRule& rule, const LoweredFilterMessage& m) {
  if (!rule.from) return std::nullopt;
  const std::string needle = pattern(*rule.from);
  return contains(m.sender_address, needle) || contains(m.sender_name, needle);
}

std::optional<bool> to_condition(const proto::FilterRule& rule, const LoweredFilterMessage& m) {
  if (!rule.to) return std::nullopt;
  const std::string needle = pattern(*rule.to);
  for (const auto& r : m.recipients) {
    if (contains(r.address, needle) || contains(r.name, needle)) return true;
  }
  return false;
}

std::optional<bool> flag_condition(const std::optional<bool>& condition, bool value) {
  if (!condition) return std::nullopt;
  return *condition == value;
}

// An enabled rule with at least one condition; no other rule needs the lowered message.
bool can_match(const proto::FilterRule& rule) {
  return rule.enabled && (rule.from || rule.to || rule.subject || rule.body ||
                          rule.has_attachments || rule.automated);
}

}  // namespace

LoweredFilterMessage lower_filter_message(const FilterMessage& message) {
  LoweredFilterMessage out;
  out.sender_address = mail::unicode_lower(message.sender_address);
  out.sender_name = mail::unicode_lower(message.sender_name);
  out.subject = mail::unicode_lower(message.subject);
  out.body = mail::unicode_lower(message.body);
  out.recipients.reserve(message.recipients.size());
  for (const auto& r : message.recipients) {
    out.recipients.push_back({mail::unicode_lower(r.address), mail::unicode_lower(r.name)});
  }
  out.has_attachments = message.has_attachments;
  out.automated = message.automated;
  return out;
}

bool filter_rule_matches(const proto::FilterRule& rule, const LoweredFilterMessage& message) {
  if (!rule.enabled) return false;
  // Evaluated lazily in this order, so a matchAny rule stops at its first held condition and an
  // all-conditions rule at its first failed one (the body, the longest text, comes last).
  const auto conditions = {
      +[](const proto::FilterRule& r, const LoweredFilterMessage& m) {
        return flag_condition(r.has_attachments, m.has_attachments);
      },
      +[](const proto::FilterRule& r, const LoweredFilterMessage& m) {
        return flag_condition(r.automated, m.automated);
      },
      +[](const proto::FilterRule& r, const LoweredFilterMessage& m) {
        return from_condition(r, m);
      },
      +[](const proto::FilterRule& r, const LoweredFilterMessage& m) { return to_condition(r, m); },
      +[](const proto::FilterRule& r, const LoweredFilterMessage& m) {
        return text_condition(r.subject, m.subject);
      },
      +[](const proto::FilterRule& r, const LoweredFilterMessage& m) {
        return text_condition(r.body, m.body);
      },
  };
  bool any_set = false;
  for (const auto& condition : conditions) {
    const std::optional<bool> held = condition(rule, message);
    if (!held) continue;
    any_set = true;
    if (rule.match_any && *held) return true;
    if (!rule.match_any && !*held) return false;
  }
  // No condition set: never a match. matchAny with none held: no match. All held: a match.
  return any_set && !rule.match_any;
}

bool filter_rule_matches(const proto::FilterRule& rule, const FilterMessage& message) {
  if (!can_match(rule)) return false;
  return filter_rule_matches(rule, lower_filter_message(message));
}

FilterOutcome filter_rules_apply(const std::vector<proto::FilterRule>& rules,
                                 const FilterMessage& message) {
  FilterOutcome out;
  std::optional<LoweredFilterMessage> lowered;  // made once, at the first rule that can match
  for (const auto& rule : rules) {
    if (!can_match(rule)) continue;
    if (!lowered) lowered = lower_filter_message(message);
    if (!filter_rule_matches(rule, *lowered)) continue;
    if (out.matched != UINT32_MAX) ++out.matched;
    if (rule.add_label &&
        std::find(out.labels.begin(), out.labels.end(), *rule.add_label) == out.labels.end())
      out.labels.push_back(*rule.add_label);
    if (rule.move_to) out.move_to = rule.move_to;
    out.star = out.star || rule.star;
    out.mark_read = out.mark_read || rule.mark_read;
    out.trash = out.trash || rule.trash;
    out.notify = out.notify || rule.notify;
    if (rule.stop) break;
  }
  return out;
}

bool filter_outcome_quiet(const FilterOutcome& outcome) noexcept {
  if (outcome.notify) return false;
  return outcome.mark_read || outcome.move_to.has_value() || outcome.trash;
}

}  // namespace vantrel::api
