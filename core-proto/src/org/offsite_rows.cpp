/*
 * Stores offsite configuration, status and item rows as versioned bytes and reads them under
 * kOffsiteRowMaxLen. The decode functions return the codec's error. For configuration and status,
 * the read functions give a default when the row is missing and StorageFailed when it cannot be
 * decoded.
 */
#include "vantrel/proto/org/offsite_rows.hpp"

namespace vantrel::proto {

namespace {

template <class T>
std::expected<Bytes, ErrorKind> encode_row(const T& record) {
  auto out = encode_versioned(record);
  if (!out) return std::unexpected(ErrorKind::Internal);
  return std::move(*out);
}

template <class T>
std::expected<T, ErrorKind> read_row_or_default(std::optional<ByteView> row, T fallback) {
  // Only a missing row gets the fallback. A row that is present but empty goes to the decoder, so
  // lost content is not mistaken for a first start.
  if (!row) return fallback;
  auto record = decode_versioned_max<T>(*row, kOffsiteRowMaxLen);
  if (!record) return std::unexpected(ErrorKind::StorageFailed);
  return std::move(*record);
}

}  // namespace

std::optional<OffsiteErrorText> offsite_error_text(std::string_view text) {
  auto bounded = OffsiteErrorText::copy(text);
  // Text that cannot be copied into the bounded type gives nullopt; it is not shortened here.
  if (!bounded) return std::nullopt;
  return std::move(*bounded);
}

OffsiteConfig default_offsite_config() {
  // The three flags after AllItems are positional and follow the field order of OffsiteRule.
  OffsiteConfig c;
  (void)c.settings.rules.push(OffsiteRule{AllItems{}, true, true, true});
  // Dereferenced without a test, so kDefaultPathTemplate must fit within kPathTemplateMaxLen.
  c.settings.path_template = *BoundedString<kPathTemplateMaxLen>::copy(kDefaultPathTemplate);
  return c;
}

std::expected<Bytes, ErrorKind> encode_offsite_config_row(const OffsiteConfig& config) {
  return encode_row(config);
}
std::expected<Bytes, ErrorKind> encode_offsite_status_row(const OffsiteStatus& status) {
  return encode_row(status);
}
std::expected<Bytes, ErrorKind> encode_offsite_item_row(const OffsiteItem& item) {
  return encode_row(item);
}

std::expected<OffsiteConfig, ProtoError> decode_offsite_config(ByteView row) {
  return decode_versioned_max<OffsiteConfig>(row, kOffsiteRowMaxLen);
}
std::expected<OffsiteStatus, ProtoError> decode_offsite_status(ByteView row) {
  return decode_versioned_max<OffsiteStatus>(row, kOffsiteRowMaxLen);
}
std::expected<OffsiteItem, ProtoError> decode_offsite_item(ByteView row) {
  return decode_versioned_max<OffsiteItem>(row, kOffsiteRowMaxLen);
}

std::expected<OffsiteConfig, ErrorKind> read_offsite_config(std::optional<ByteView> row) {
  // The default is built on each call, even when a row exists, because it is passed as an
  // argument.
  return read_row_or_default(row, default_offsite_config());
}
std::expected<OffsiteStatus, ErrorKind> read_offsite_status(std::optional<ByteView> row) {
  return read_row_or_default(row, OffsiteStatus{});
}

std::vector<std::pair<Id16, OffsiteItem>> read_offsite_items(std::span<const OffsiteItemRow> rows) {
  std::vector<std::pair<Id16, OffsiteItem>> out;
  out.reserve(rows.size());
  for (const auto& [id, bytes] : rows) {
    auto item = decode_offsite_item(bytes);
    // A row that fails to decode is left out without an error. The result can be shorter than the
    // input, so match items by id, not by position.
    if (item) out.emplace_back(id, std::move(*item));
  }
  return out;
}

}  // namespace vantrel::proto
