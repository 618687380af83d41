#pragma once
// The offsite service's rows in the account's store: its configuration, its status after the
// last pass, and one copy record per message. The configuration check and the path template
// belong to the offsite service; these are the records and their bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/org/offsite_policy.hpp"

namespace vantrel::proto {

inline constexpr std::string_view kOffsiteConfigTable = "offsite_config";
inline constexpr std::uint8_t kOffsiteConfigRowByte = 0x0F;
inline constexpr std::string_view kOffsiteStatusTable = "offsite_status";
inline constexpr std::uint8_t kOffsiteStatusRowByte = 0x0E;
inline constexpr std::string_view kOffsiteItemsTable = "offsite_items";  // row id: the ItemId
// Longer rows of any of the three tables are not read.
inline constexpr std::size_t kOffsiteRowMaxLen = 65'536;
inline constexpr std::size_t kOffsiteErrorMaxLen = 32;
inline constexpr std::size_t kOffsitePathMaxLen = 1024;
inline constexpr std::string_view kDefaultPathTemplate = "{year}/{month}/{folder}";

using OffsiteErrorText = BoundedString<kOffsiteErrorMaxLen>;
// A failure text as the rows keep it: a text longer than 32 bytes is kept as none.
std::optional<OffsiteErrorText> offsite_error_text(std::string_view text);

// The account's own offsite configuration.
struct OffsiteConfig {
  bool enabled = false;
  std::optional<OffsiteDestination> destination;
  OffsiteSettings settings;  // the same run of fields as the enforced policy's
  std::uint64_t since = 0;   // Unix seconds; messages dated before are never queued; 0 all
  VANTREL_FIELDS(enabled, destination, settings, since)
  friend bool operator==(const OffsiteConfig&, const OffsiteConfig&) = default;
};

// The configuration while no row is stored: disabled, no destination, one rule for every
// message sent and received with its attachments, the template "{year}/{month}/{folder}".
OffsiteConfig default_offsite_config();

// The status after the last pass; no row reads as all none and zero.
struct OffsiteStatus {
  std::optional<std::uint64_t> last_run_at;
  std::optional<std::uint64_t> last_success_at;
  std::optional<OffsiteErrorText> last_error;
  std::uint64_t archived_total = 0;
  std::uint64_t deleted_total = 0;
  std::uint32_t queued = 0;
  std::uint32_t failing = 0;
  std::uint32_t stored = 0;
  VANTREL_FIELDS(last_run_at, last_success_at, last_error, archived_total, deleted_total, queued,
                 failing, stored)
  friend bool operator==(const OffsiteStatus&, const OffsiteStatus&) = default;
};

// A message waiting to be copied (variant 0).
struct OffsitePending {
  std::uint32_t attempts = 0;
  std::uint64_t next_at = 0;  // Unix seconds
  std::optional<OffsiteErrorText> last_error;
  VANTREL_FIELDS(attempts, next_at, last_error)
  friend bool operator==(const OffsitePending&, const OffsitePending&) = default;
};
// A message copied (variant 1).
struct OffsiteStored {
  Digest32 content_hash{};
  BoundedString<kOffsitePathMaxLen> path;  // where the copy went, sealed suffix included
  std::uint64_t stored_at = 0;             // Unix seconds
  std::uint64_t revision = 0;              // the message's revision in the mailbox when copied
  VANTREL_FIELDS(content_hash, path, stored_at, revision)
  friend bool operator==(const OffsiteStored&, const OffsiteStored&) = default;
};
using OffsiteItemState = std::variant<OffsitePending, OffsiteStored>;

// The copy record of one message, under the message's ItemId.
struct OffsiteItem {
  Digest32 target_digest{};  // the destination and sealing the record was made for
  OffsiteItemState state;
  VANTREL_FIELDS(target_digest, state)
  friend bool operator==(const OffsiteItem&, const OffsiteItem&) = default;
};

// Writers: a record that cannot be written is internal.
std::expected<Bytes, ErrorKind> encode_offsite_config_row(const OffsiteConfig& config);
std::expected<Bytes, ErrorKind> encode_offsite_status_row(const OffsiteStatus& status);
std::expected<Bytes, ErrorKind> encode_offsite_item_row(const OffsiteItem& item);

// Readers: a row over 65,536 bytes is refused with the length error before anything is read.
std::expected<OffsiteConfig, ProtoError> decode_offsite_config(ByteView row);
std::expected<OffsiteStatus, ProtoError> decode_offsite_status(ByteView row);
std::expected<OffsiteItem, ProtoError> decode_offsite_item(ByteView row);

// The configuration or status a stored row (or none) gives: none is the default, a row that
// cannot be read storage_failed.
std::expected<OffsiteConfig, ErrorKind> read_offsite_config(std::optional<ByteView> row);
std::expected<OffsiteStatus, ErrorKind> read_offsite_status(std::optional<ByteView> row);

// The copy records of the listed rows, in order; a row that cannot be read is left out (its
// message is queued again by the next pass the rules select it for).
using OffsiteItemRow = std::pair<Id16, ByteView>;
std::vector<std::pair<Id16, OffsiteItem>> read_offsite_items(std::span<const OffsiteItemRow> rows);

}  // namespace vantrel::proto
