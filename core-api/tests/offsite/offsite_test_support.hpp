#pragma once
// Small helpers the offsite destination tests share.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/offsite/destination.hpp"

namespace vantrel::api::offsite::test_support {

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The error of a result, or none on success.
template <class T>
std::optional<DestinationError> error_of(const std::expected<T, DestinationError>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Whether a header that carries a credential holds exactly the expected value. A boolean, so that
// a failing check names the header but never prints the credential.
inline bool credential_is(const std::optional<std::string>& got, std::string_view want) {
  return got.has_value() && *got == want;
}

}  // namespace vantrel::api::offsite::test_support
