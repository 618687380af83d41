/*
 * Writes mail filters in the current layout and reads them in three. Encoding puts a four-byte
 * prefix before the versioned body. Decoding picks the layout by that prefix, and input that
 * matches neither known prefix is taken as the oldest layout. Both older layouts wrap a
 * FilterRule, which to_current moves out into the current MailFilters.
 */
#include "vantrel/proto/mail/mail_filters.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace vantrel::proto {

namespace {

template <class Layout>
std::expected<FilterRule, WireErrorKind> read_rule(Reader& r) {
  Layout rule;
  if (auto x = decode_value(r, rule); !x) return wire_fail(x.error());
  // The current layout is the rule itself, while the older ones hold it in a member. The
  // compile-time branch keeps that member access out of the FilterRule instance.
  if constexpr (std::is_same_v<Layout, FilterRule>) {
    return rule;
  } else {
    return std::move(rule.rule);
  }
}

template <class Layout>
MailFilters to_current(BasicMailFilters<Layout>&& old) {
  MailFilters f;
  f.rules.reserve(old.rules.size());
  for (auto& layout : old.rules) f.rules.push_back(std::move(layout.rule));
  f.auto_reply = std::move(old.auto_reply);
  f.replied = std::move(old.replied);
  f.next_rule_id = old.next_rule_id;
  return f;
}

bool has_prefix(ByteView in, const std::array<std::uint8_t, 4>& prefix) {
  // The size test comes first, because std::equal would otherwise read past an input shorter than
  // the prefix.
  return in.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), in.begin());
}

}  // namespace

std::expected<FilterRule, WireErrorKind> read_filter_rule_current(Reader& r) {
  return read_rule<FilterRule>(r);
}
std::expected<FilterRule, WireErrorKind> read_filter_rule_previous(Reader& r) {
  return read_rule<FilterRulePreviousLayout>(r);
}
std::expected<FilterRule, WireErrorKind> read_filter_rule_oldest(Reader& r) {
  return read_rule<FilterRuleOldestLayout>(r);
}

std::expected<Bytes, ProtoError> encode_filters(const MailFilters& f) {
  Bytes out(kFiltersPrefixCurrent.begin(), kFiltersPrefixCurrent.end());
  if (auto w = encode_versioned(f, out); !w) return std::unexpected(w.error());
  return out;
}

std::expected<MailFilters, ProtoError> decode_filters(ByteView in) {
  if (has_prefix(in, kFiltersPrefixCurrent)) {
    return decode_versioned<MailFilters>(in.subspan(4));
  }
  if (has_prefix(in, kFiltersPrefixPrevious)) {
    auto old = decode_versioned<BasicMailFilters<FilterRulePreviousLayout>>(in.subspan(4));
    if (!old) return std::unexpected(old.error());
    return to_current(std::move(*old));
  }
  // No bytes are skipped here, since the oldest layout has no prefix and its versioned data starts
  // at byte 0.
  auto old = decode_versioned<BasicMailFilters<FilterRuleOldestLayout>>(in);
  if (!old) return std::unexpected(old.error());
  return to_current(std::move(*old));
}

}  // namespace vantrel::proto
