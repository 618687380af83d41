#pragma once
// The text a member pastes after an administrator approved it: the binding lines and at most one
// enrolment link line, in any order, with blank lines and CRLF line ends. Both parts admit their
// holder to the organisation, so they wipe their texts when they are released.

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::shell {

struct EnrollPrefix {
  std::string binding;              // the binding lines joined by "\n", no trailing line break
  std::optional<std::string> link;  // the last line that begins with "vantrel-org-enroll:"
  EnrollPrefix() = default;
  EnrollPrefix(EnrollPrefix&&) noexcept = default;
  EnrollPrefix& operator=(EnrollPrefix&&) noexcept = default;
  EnrollPrefix(const EnrollPrefix&) = delete;
  EnrollPrefix& operator=(const EnrollPrefix&) = delete;
  ~EnrollPrefix();
};

// Splits at "\n" (a "\r" ending a line dropped), trims each line of Unicode white space, skips
// empty lines; a line that begins with the link prefix is the link (a later one replaces an
// earlier one, whose copy is wiped); every other line goes to the binding text.
EnrollPrefix enroll_prefix_check(std::string_view text);

}  // namespace vantrel::shell
