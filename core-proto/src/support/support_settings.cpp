/*
 * Encodes, decodes and validates the support settings row. Encoding does not run the content
 * check, while reading a stored row does, so settings that skip check_support_settings before
 * being written can be refused when read back.
 */
#include "vantrel/proto/support/support_settings.hpp"

#include <limits>

namespace vantrel::proto {

namespace {

bool without_control(std::string_view text) noexcept {
  return plain_text_within(text, std::numeric_limits<std::size_t>::max(), false);
}

bool target_ok(std::uint32_t minutes) noexcept {
  return minutes >= kSupportTargetMin && minutes <= kSupportTargetMax;
}

}  // namespace

std::expected<Bytes, ProtoError> encode_support_settings(const SupportSettings& settings) {
  return encode_versioned(settings);
}

std::expected<SupportSettings, ProtoError> decode_support_settings(ByteView row) {
  return decode_versioned<SupportSettings>(row);
}

// Stops at the first failure, and every failure gives the same InvalidDraft. Trimming serves only
// the blank test; the stored text keeps its white space.
std::expected<void, ErrorKind> check_support_settings(const SupportSettings& settings) {
  const auto refuse = std::unexpected(ErrorKind::InvalidDraft);
  if (!without_control(settings.author.view())) return refuse;
  for (const SupportEntry& e : settings.entries) {
    if (trim_white_space(e.text).empty() || !without_control(e.text)) return refuse;
  }
  for (const SupportTargets& t : settings.targets) {
    if (!target_ok(t.first_response) || !target_ok(t.resolution)) return refuse;
  }
  return {};
}

std::expected<SupportSettings, ErrorKind> read_support_settings(std::optional<ByteView> row) {
  // A missing row means default settings, returned unchecked; a row that does not decode is
  // StorageFailed instead.
  if (!row) return SupportSettings{};
  auto settings = decode_support_settings(*row);
  if (!settings) return std::unexpected(ErrorKind::StorageFailed);
  if (auto c = check_support_settings(*settings); !c) return std::unexpected(c.error());
  return std::move(*settings);
}

}  // namespace vantrel::proto
