/*
 * Parses request targets and decides whether a configured redirect or fault replaces the normal
 * reply. It takes no lock itself, so callers must serialize intercept() with the setters.
 */
#include "vantrel/testing/service_faults.hpp"

#include <charconv>
#include <optional>

namespace vantrel::testing {

// Without a '?', find() returns npos and substr() keeps the whole target.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // The '=' must follow the name directly, so "id" does not match "idx=1". The first match wins,
    // and its value is returned undecoded.
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::variant<TestReply, std::string> ServiceFaults::intercept(std::string target) const {
  // "/hop/<k>" followed by the original target: the k-th redirect of that target.
  if (target.starts_with("/hop/")) {
    const auto slash = target.find('/', 5);
    unsigned k = 0;
    const char* first = target.data() + 5;
    const char* last = target.data() + (slash == std::string::npos ? target.size() : slash);
    auto [p, ec] = std::from_chars(first, last, k);
    if (ec != std::errc{} || p != last || slash == std::string::npos)
      return TestReply::with_body(404, {});
    target = target.substr(slash);
    const auto hops = redirects_.find(std::string(path_of(target)));
    // With 2 hops, "/x?a=1" redirects to "/hop/1/x?a=1", then to "/hop/2/x?a=1". There k = 2 is no
    // longer below 2, so handling goes on with "/x?a=1".
    if (hops != redirects_.end() && k < hops->second)
      return TestReply::redirect(302, "/hop/" + std::to_string(k + 1) + target);
  } else if (auto hops = redirects_.find(std::string(path_of(target)));
             hops != redirects_.end() && hops->second > 0) {
    return TestReply::redirect(302, "/hop/1" + target);
  }
  // Faults are looked up by path without the query, and only once the redirects are used up.
  if (auto fault = faults_.find(std::string(path_of(target))); fault != faults_.end())
    return fault->second;
  return target;
}

}  // namespace vantrel::testing
