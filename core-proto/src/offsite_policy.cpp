/*
 * Gives offsite destinations, rules and policy sections their entry points into the generic wire
 * codec. The decode and read functions build a new value from a Reader through read_one, while the
 * expect and check functions hand a value already held to expect_value.
 */
#include "vantrel/proto/offsite_policy.hpp"

#include <array>

namespace vantrel::proto {

namespace {
template <class T>
std::expected<T, WireErrorKind> read_one(Reader& r) {
  T v{};
  // On failure only the error goes back, and the partly filled value is dropped.
  if (auto x = decode_value(r, v); !x) return wire_fail(x.error());
  return v;
}
}  // namespace

std::string_view offsite_destination_kind(const OffsiteDestination& d) noexcept {
  // The names follow the order of the variant's alternatives, so index 3 gives "s3". Adding or
  // moving an alternative means changing this table too.
  static constexpr std::array<std::string_view, 6> kNames = {"folder", "sharepoint", "onedrive",
                                                             "s3",     "azure_blob", "webdav"};
  return kNames[d.index()];
}

std::expected<OffsiteDestination, WireErrorKind> decode_offsite_destination(Reader& r) {
  return read_one<OffsiteDestination>(r);
}
WireResult expect_offsite_destination(ExpectReader& r, const OffsiteDestination& d) {
  return expect_value(r, d);
}
std::expected<OffsiteRule, WireErrorKind> decode_offsite_rule(Reader& r) {
  return read_one<OffsiteRule>(r);
}
WireResult expect_offsite_rule(ExpectReader& r, const OffsiteRule& rule) { return expect_value(r, rule); }
std::expected<OffsiteSection, WireErrorKind> read_offsite_policy_section(Reader& r) {
  return read_one<OffsiteSection>(r);
}
WireResult check_offsite_policy_section(ExpectReader& r, const OffsiteSection& s) {
  return expect_value(r, s);
}

}  // namespace vantrel::proto
