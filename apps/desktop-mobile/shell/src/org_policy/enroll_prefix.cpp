/*
 * Sorts the non-blank lines of a text into an enrolment link and a binding, the other lines joined
 * by newlines, and overwrites both when the result is destroyed.
 */
#include "vantrel/shell/org_policy/enroll_prefix.hpp"

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/wipe_text.hpp"
#include "vantrel/proto/org/enroll_link.hpp"

namespace vantrel::shell {

EnrollPrefix::~EnrollPrefix() {
  proto::wipe_text(binding);
  if (link) proto::wipe_text(*link);
}

EnrollPrefix enroll_prefix_check(std::string_view text) {
  EnrollPrefix out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = proto::trim_white_space(line);
    if (line.empty()) continue;
    if (line.starts_with(proto::kEnrollLinkPrefix)) {
      // The last link line wins; the earlier one is wiped before emplace releases its text.
      if (out.link) proto::wipe_text(*out.link);
      out.link.emplace(line);
      continue;
    }
    if (!out.binding.empty()) out.binding += '\n';
    out.binding += line;
  }
  return out;
}

}  // namespace vantrel::shell
