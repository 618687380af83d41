#include "vantrel/api/offsite/destination.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::api::offsite {

std::string_view destination_error_text(DestinationError e) noexcept {
  switch (e) {
    case DestinationError::Unreachable:
      return "unreachable";
    case DestinationError::Busy:
      return "busy";
    case DestinationError::Auth:
      return "auth";
    case DestinationError::Rejected:
      return "rejected";
    case DestinationError::TooLarge:
      return "too_large";
    case DestinationError::Malformed:
      return "malformed";
  }
  return "rejected";
}

namespace {
constexpr std::string_view kWriteCheck =
    "Write check for the offsite mail archive. Safe to delete.\r\n";
static_assert(kWriteCheck.size() == 59);
}  // namespace

std::span<const std::uint8_t> write_check_text() noexcept {
  return {reinterpret_cast<const std::uint8_t*>(kWriteCheck.data()), kWriteCheck.size()};
}

rt::awaitable<PutResult> Destination::write_check(std::string path) {
  auto text = write_check_text();
  co_return co_await put(std::move(path), std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace vantrel::api::offsite
