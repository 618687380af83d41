#pragma once
// Small helpers of the account code: hexadecimal text, the current time in seconds, where
// updates come from, and an update's download percentage.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/proto/deployment/deployment.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::api {

// Two lower-case hex digits per byte, in byte order.
std::string hex_lower(proto::ByteView bytes);
// The system clock's Unix milliseconds / 1,000, rounded down.
std::uint64_t now_secs_from_ms();

// Where updates come from: the deployment's url and key when both are set; none when its mode
// is off; else the trimmed built-in text when it is not empty; else none.
struct UpdateSource {
  std::string url;
  std::optional<std::string> pubkey;  // absent for the built-in text
  friend bool operator==(const UpdateSource&, const UpdateSource&) = default;
};
std::optional<UpdateSource> update_source(const std::optional<config::Updates>& updates,
                                          std::string_view built_in);

// (known, percent): known only for a known total above 0; the percent rounded down, at most 100.
struct DownloadPercent {
  bool known = false;
  std::uint8_t percent = 0;
  friend bool operator==(const DownloadPercent&, const DownloadPercent&) = default;
};
DownloadPercent download_percent(std::uint64_t downloaded, bool total_known, std::uint64_t total);

}  // namespace vantrel::api
