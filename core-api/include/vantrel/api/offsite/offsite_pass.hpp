#pragma once
// The steps of one offsite pass over the copy records, each free of the store and the network:
// the plan in force (the organisation's rule, else the account's own configuration), the target
// digest the records are made for, the queueing of messages without a current copy, the due
// list, a record after a failed or a stored copy, the length check of the upload paths, and the
// status after the pass. The service runs them between its store jobs and uploads.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vantrel/api/offsite/archive_item.hpp"
#include "vantrel/api/offsite/destination.hpp"
#include "vantrel/api/offsite/offsite_records.hpp"
#include "vantrel/api/offsite/offsite_rules.hpp"
#include "vantrel/ipc/backup/backup.hpp"
#include "vantrel/proto/org/policy_document.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api::offsite {

// The organisation's archive key as sealed copies need it.
struct ArchiveKey {
  proto::Digest32 node_id{};  // BLAKE3 of the archive node's hybrid identity key
  proto::X25519PublicKey x25519_key;
  proto::KemPublicKey kem_key;
};
// The key of the policy's archive node; none without one.
std::optional<ArchiveKey> policy_archive_key(const proto::PolicyDocument& policy);

// The effective settings of one pass.
struct OffsitePlan {
  proto::OffsiteDestination destination;
  proto::OffsiteSettings settings;
  std::uint64_t since = 0;
  std::optional<ArchiveKey> archive_key;  // set exactly when items are sealed
};

// The organisation's rule when it applies to `owner`: no member list, or one listing the text.
std::optional<proto::OffsitePolicy> offsite_rule_for(const proto::PolicyDocument& policy,
                                                     std::string_view owner);

// Whether the policy's export switch keeps a member's own copies from `destination`: a folder on
// this machine takes the mail out of the app as an export does, so it is refused while export is
// off. The organisation's own rule is not an export and is never refused so.
bool export_forbidden(const proto::PolicyDocument& policy,
                      const proto::OffsiteDestination& destination);

// The rule's settings with since 0 when it applies; else the configuration when the policy lets
// members choose and it is enabled with a destination that export allows. Sealing needs the
// policy's archive key: without one there is no plan.
std::optional<OffsitePlan> offsite_effective_plan(const proto::PolicyDocument& policy,
                                                  const proto::OffsiteConfig& config,
                                                  std::string_view owner);

// Whether no plan comes about because sealing is asked for (by the rule, or by the account's
// enabled configuration when no rule applies) and the policy names no archive key.
bool offsite_encryption_unavailable(const proto::PolicyDocument& policy,
                                    const proto::OffsiteConfig& config, std::string_view owner);

// BLAKE3 over the encoding of (destination, optional (archive node id, key digest)); 32 zero
// bytes when the encoding fails.
proto::Digest32 offsite_item_key(const OffsitePlan& plan);

// Whether the account may store this form: policy_restricted when the organisation's rule
// applies or the policy keeps members from choosing and the form switches copies on, or the form
// switches copies to a folder on while the policy's export is off;
// invalid_settings when it asks for sealing and the policy names no archive key.
std::expected<void, proto::ErrorKind> offsite_configure_allowed(const proto::PolicyDocument& policy,
                                                                std::string_view owner,
                                                                const ipc::OffsiteForm& form);
// The configuration a form makes over the current one: since 0 with "include existing", else the
// current since when the current configuration is enabled and has one, else `now`; refused with
// invalid_settings unless it passes the configuration check.
std::expected<proto::OffsiteConfig, proto::ErrorKind> offsite_config_of(
    const ipc::OffsiteForm& form, const proto::OffsiteConfig& current, std::uint64_t now);

using CopyMap = std::map<proto::Id16, proto::OffsiteItem>;

// One message as the queueing sees it.
struct QueueCandidate {
  proto::Id16 id{};
  std::uint64_t date = 0;
  Selection selection = Selection::None;
  std::uint64_t revision = 0;
};

// The new pending records (attempts 0, due now) of the messages on or after `since` that the
// rules select and that have no current record: none under `digest`, or one stored at another
// revision. Each goes into `records` in place of an old one and into the answer.
OffsiteCopies queue_offsite_copies(CopyMap& records, std::span<const QueueCandidate> messages,
                                   const proto::Digest32& digest, std::uint64_t since,
                                   std::uint64_t now);

inline constexpr std::size_t kDueMax = 200;
// The pending records under `digest` due at `now`, by next_at, then id, then attempts; the first
// `limit`.
std::vector<proto::Id16> due_offsite_copies(const CopyMap& records, const proto::Digest32& digest,
                                            std::uint64_t now, std::size_t limit = kDueMax);

inline constexpr std::uint64_t kRetryBaseSeconds = 60;
inline constexpr std::uint64_t kRetryCapSeconds = 21'600;
// The record after a failed copy: still pending, one more attempt (saturating), the failure text
// and a next_at `now` plus the jittered back-off of the new attempt count (base 60 s, cap
// 21,600 s), at least 60 s, whole seconds, saturating.
proto::OffsiteItem record_copy_failure(const proto::OffsiteItem& record, OffsiteOutcome outcome,
                                       std::uint64_t now, std::uint64_t random);
// The record of a stored copy; none when the path is longer than a record keeps.
std::optional<proto::OffsiteItem> record_copy_stored(const proto::Digest32& digest,
                                                     const proto::Digest32& content_hash,
                                                     std::string_view path, std::uint64_t now,
                                                     std::uint64_t revision);

// Whether every upload path of an item fits a copy record (1,024 bytes): checked before anything
// is sent, so an item that could never be recorded is not uploaded again on every pass.
bool archive_paths_fit(std::span<const std::string_view> paths) noexcept;

// The outcome a destination's failure is recorded as: its own text.
OffsiteOutcome outcome_of(DestinationError error) noexcept;

// One due message to copy.
struct ExportInput {
  ArchiveSource source;
  std::string owner;
  Selection selection = Selection::None;  // by the rules at export time
  std::uint64_t revision = 0;             // the message's current revision
  std::uint64_t now = 0;
  std::uint64_t random = 0;  // the draw of the back-off after a failure
};
struct ExportResult {
  proto::OffsiteItem record;
  std::optional<OffsiteOutcome> failure;
};

// Copies one message: refused (rejected) when the rules no longer select it; the archive item
// built with the selection's attachments and the plan's sidecar; each body sealed when the plan
// carries the archive key; both paths checked against the record's limit before anything is sent
// (rejected, nothing uploaded); the sidecar put first, the .eml only after it. Success stores the
// .eml's path, the content hash, now and the revision; a failure keeps the record pending with
// the back-off of `record_copy_failure`.
rt::awaitable<ExportResult> export_offsite_item(Destination& destination, const OffsitePlan& plan,
                                                const PathTemplate& path_template,
                                                proto::OffsiteItem record, ExportInput input);

// What a pass did; each count saturates.
struct PassSummary {
  std::optional<OffsiteOutcome> last_error;
  std::uint32_t copied = 0;
  std::uint32_t failed = 0;
  std::uint32_t deleted = 0;
};

// The status after a pass started at `now`: its last error (without one, the error before stays
// while a record is still failing); with a summary also the last success (copies stored and none
// failed), the totals and the counts of the records; without one (a pass that found sealing
// unavailable) the rest as it was.
proto::OffsiteStatus offsite_status_after(proto::OffsiteStatus status, std::uint64_t now,
                                          std::optional<OffsiteOutcome> last_error,
                                          const PassSummary* summary, const CopyMap& records);

}  // namespace vantrel::api::offsite
