#include "vantrel/api/session/mail_filters.hpp"

#include <string_view>

#include "vantrel/mail/mailbox/node_id.hpp"

namespace vantrel::api {

namespace {

bool contains(std::string_view text, std::string_view lowered_needle) {
  return text.find(lowered_needle) != std::string_view::npos;
}

// The outcome of one condition: none when the rule does not set it.
std::optional<bool> text_condition(const std::optional<std::string>& condition,
                                   std::string_view lowered_text) {
  if (!condition) return std::nullopt;
  return contains(lowered_text, mail::unicode_lower(*condition));
}

std::optional<bool> from_condition(const proto::FilterRule& rule, const LoweredFilterMessage& m) {
  if (!rule.from) return std::nullopt;
  const std::string needle = mail::unicode_lower(*rule.from);
  return contains(m.sender_address, needle) || contains(m.sender_name, needle);
}

std::optional<bool> to_condition(const proto::FilterRule& rule, const LoweredFilterMessage& m) {
  if (!rule.to) return std::nullopt;
  const std::string needle = mail::unicode_lower(*rule.to);
  for (const auto& r : m.recipients) {
    if (contains(r.address, needle) || contains(r.name, needle)) return true;
  }
  return false;
}

std::optional<bool> flag_condition(const std::optional<bool>& condition, bool value) {
  if (!condition) return std::nullopt;
  return *condition == value;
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
  const bool has_condition =
      rule.from || rule.to || rule.subject || rule.body || rule.has_attachments || rule.automated;
  if (!rule.enabled || !has_condition) return false;
  return filter_rule_matches(rule, lower_filter_message(message));
}

}  // namespace vantrel::api
