/*
 * Builds base64 data URLs and splits them back into media type and bytes.
 */
#include "vantrel/ipc/shared_records.hpp"

#include "vantrel/proto/text/base64.hpp"

namespace vantrel::ipc {

namespace {
constexpr std::string_view kScheme = "data:";
constexpr std::string_view kMarker = ";base64,";
}  // namespace

std::string data_url(std::string_view media_type, proto::ByteView bytes) {
  std::string out;
  // Base64 turns each started group of three bytes into four characters, so 4 bytes reserve (4 +
  // 2) / 3 * 4 = 8.
  out.reserve(kScheme.size() + media_type.size() + kMarker.size() + (bytes.size() + 2) / 3 * 4);
  out.append(kScheme);
  out.append(media_type);
  out.append(kMarker);
  out.append(proto::base64_encode(bytes));
  return out;
}

std::optional<DataUrl> parse_data_url(std::string_view text) {
  if (!text.starts_with(kScheme)) return std::nullopt;
  // The first marker after the scheme ends the media type, which may be empty. Text without the
  // marker is refused.
  const std::size_t marker = text.find(kMarker, kScheme.size());
  if (marker == std::string_view::npos) return std::nullopt;
  auto bytes = proto::base64_decode(text.substr(marker + kMarker.size()));
  if (!bytes) return std::nullopt;
  return DataUrl{std::string(text.substr(kScheme.size(), marker - kScheme.size())),
                 std::move(*bytes)};
}

}  // namespace vantrel::ipc
