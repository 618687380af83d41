/*
 * Small stateless conversions: lower-case hex, whole seconds, the choice of an update source and a
 * capped download percentage.
 */
#include "vantrel/api/account/helpers.hpp"

#include "vantrel/proto/base/clock.hpp"

namespace vantrel::api {

namespace {
__extension__ typedef unsigned __int128 Wide;
}  // namespace

std::string hex_lower(proto::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::uint64_t now_secs_from_ms() { return proto::SystemClock().now_unix_millis() / 1000; }

// A configured url and pubkey win together, even with mode Off; one without the other is ignored.
// The built-in text is trimmed, comes without a key and is not used when blank.
std::optional<UpdateSource> update_source(const std::optional<config::Updates>& updates,
                                          std::string_view built_in) {
  if (updates && updates->url && updates->pubkey) {
    return UpdateSource{*updates->url, *updates->pubkey};
  }
  if (updates && updates->mode == config::UpdateMode::Off) return std::nullopt;
  const auto first = built_in.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return std::nullopt;
  const auto last = built_in.find_last_not_of(" \t\r\n\f\v");
  return UpdateSource{std::string(built_in.substr(first, last - first + 1)), std::nullopt};
}

// Multiplying in 128 bits keeps downloaded * 100 from wrapping. 1 of 3 gives 33; 5 of 4 gives 125,
// capped at 100.
DownloadPercent download_percent(std::uint64_t downloaded, bool total_known, std::uint64_t total) {
  if (!total_known || total == 0) return {};
  const Wide p = static_cast<Wide>(downloaded) * 100 / total;
  return {true, static_cast<std::uint8_t>(p > 100 ? 100 : p)};
}

}  // namespace vantrel::api
