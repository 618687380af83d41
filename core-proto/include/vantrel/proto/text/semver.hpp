#pragma once
// Semantic versions (semver.org 2.0.0): MAJOR.MINOR.PATCH with an optional pre-release part
// after "-" and optional build metadata after "+". Numbers have no leading zeros; identifiers are
// non-empty runs of [0-9A-Za-z-], numeric pre-release identifiers without leading zeros.
// Precedence compares the three numbers, then the pre-release part (a version without one comes
// after every version with one; identifiers left to right, numeric ones as numbers and below
// alphanumeric ones, a longer list after its prefix); build metadata takes no part in it.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::proto {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // the dot-separated identifiers, in order
  std::vector<std::string> build;        // likewise

  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// The version `text` spells exactly, or none.
std::optional<SemVer> parse_semver(std::string_view text);

// The order of precedence of two versions (build metadata ignored).
std::strong_ordering semver_precedence(const SemVer& a, const SemVer& b) noexcept;

// The version written back in its canonical form.
std::string semver_text(const SemVer& v);

}  // namespace vantrel::proto
