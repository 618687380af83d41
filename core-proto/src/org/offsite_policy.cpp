/*
 * Names offsite destinations and passes destinations, rules and policy sections to the shared
 * codec. Reading goes through detail::read_value and gives a new value or a wire error, while the
 * expect and check functions run expect_value on a value the caller already has.
 */
#include "vantrel/proto/org/offsite_policy.hpp"

#include <array>

namespace vantrel::proto {

std::string_view offsite_destination_kind(const OffsiteDestination& d) noexcept {
  // The position in the variant picks the name, 0 giving "folder" and 5 "webdav", so both orders
  // must change together.
  static constexpr std::array<std::string_view, 6> kNames = {"folder", "sharepoint", "onedrive",
                                                             "s3",     "azure_blob", "webdav"};
  return kNames[d.index()];
}

std::expected<OffsiteDestination, WireErrorKind> decode_offsite_destination(Reader& r) {
  return detail::read_value<OffsiteDestination>(r);
}
WireResult expect_offsite_destination(ExpectReader& r, const OffsiteDestination& d) {
  return expect_value(r, d);
}
std::expected<OffsiteRule, WireErrorKind> decode_offsite_rule(Reader& r) {
  return detail::read_value<OffsiteRule>(r);
}
WireResult expect_offsite_rule(ExpectReader& r, const OffsiteRule& rule) {
  return expect_value(r, rule);
}
std::expected<OffsiteSection, WireErrorKind> read_offsite_policy_section(Reader& r) {
  return detail::read_value<OffsiteSection>(r);
}
WireResult check_offsite_policy_section(ExpectReader& r, const OffsiteSection& s) {
  return expect_value(r, s);
}

}  // namespace vantrel::proto
