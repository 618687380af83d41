#include "vantrel/proto/org/enroll_link.hpp"

namespace vantrel::proto {

bool enroll_policy_url_ok(std::string_view url) noexcept {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  if (rest.empty()) return false;
  for (const char ch : rest) {
    const auto c = static_cast<unsigned char>(ch);
    // This range leaves out spaces, control characters and non-ASCII bytes.
    if (c < 0x21 || c > 0x7E) return false;
    // Refusing these rules out a fragment, query or user-info part.
    if (c == '#' || c == '?' || c == '@' || c == '\\') return false;
  }
  return true;
}

}  // namespace vantrel::proto
