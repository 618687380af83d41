/*
 * Decides what an offsite pass copies, where to and when, and carries out single copies. Policy
 * and user settings become a plan, whose destination and archive key are hashed into a target
 * digest. Every copy record carries such a digest, and queueing and picking due copies compare it
 * with the current one, so a changed destination or key makes older records stale.
 * export_offsite_item runs one copy and returns the record's next state, pending with a back-off
 * or stored, and offsite_status_after sums up the records for display. Apart from the
 * destination's uploads, the functions work on values passed in, including time and randomness.
 */
#include "vantrel/api/offsite/offsite_pass.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "vantrel/crypto/org/policy_readers.hpp"
#include "vantrel/crypto/org/policy_validation.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/crypto/sealing/sealed_box.hpp"
#include "vantrel/mail/delivery/backoff.hpp"

namespace vantrel::api::offsite {

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  // Compares before adding, since the sum itself would wrap: the maximum plus 1 stays the maximum.
  return a > kU32Max - b ? kU32Max : a + b;
}
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}
std::uint32_t saturating_count(std::size_t n) {
  return n > kU32Max ? kU32Max : static_cast<std::uint32_t>(n);
}

// What the target digest is taken over.
struct SealTarget {
  proto::Digest32 node_id{};
  proto::Digest32 key_digest{};
  // The listed fields are what gets encoded and then hashed. Changing them changes every target
  // digest and so makes existing records stale.
  VANTREL_FIELDS(node_id, key_digest)
};
struct TargetKey {
  proto::OffsiteDestination destination;
  std::optional<SealTarget> seal;
  VANTREL_FIELDS(destination, seal)
};

bool is_current(const proto::OffsiteItem& record, const proto::Digest32& digest) {
  return record.target_digest == digest;
}

}  // namespace

std::optional<ArchiveKey> policy_archive_key(const proto::PolicyDocument& policy) {
  const auto& node = policy.archive.node;
  if (!node) return std::nullopt;
  ArchiveKey key;
  // The node is identified by the hash of its identity key, not by the two encryption keys, so
  // both are kept next to it.
  key.node_id = crypto::blake3_hash(node->node.identity_key.bytes);
  key.x25519_key = node->x25519_key;
  key.kem_key = node->kem_key;
  return key;
}

std::optional<proto::OffsitePolicy> offsite_rule_for(const proto::PolicyDocument& policy,
                                                     std::string_view owner) {
  return crypto::offsite_policy_for_member(policy.offsite, owner);
}

bool export_forbidden(const proto::PolicyDocument& policy,
                      const proto::OffsiteDestination& destination) {
  // Only a folder destination counts as an export; the other kinds pass whatever the export policy
  // says.
  return std::holds_alternative<proto::FolderDestination>(destination) &&
         !crypto::allow_export(policy);
}

std::optional<OffsitePlan> offsite_effective_plan(const proto::PolicyDocument& policy,
                                                  const proto::OffsiteConfig& config,
                                                  std::string_view owner) {
  OffsitePlan plan;
  // A policy rule for the member wins outright, and the user's own configuration is not looked at.
  // The since date is set only for a user's configuration.
  if (auto rule = offsite_rule_for(policy, owner)) {
    plan.destination = std::move(rule->destination);
    plan.settings = std::move(rule->settings);
  } else if (policy.offsite.users_may_configure && config.enabled && config.destination &&
             !export_forbidden(policy, *config.destination)) {
    plan.destination = *config.destination;
    plan.settings = config.settings;
    plan.since = config.since;
  } else {
    return std::nullopt;
  }
  if (plan.settings.encrypt) {
    plan.archive_key = policy_archive_key(policy);
    // Encryption without an archive key yields no plan at all, so nothing goes out unsealed. The
    // key is filled in only when encryption is on; later code takes its presence as the sign to
    // seal.
    if (!plan.archive_key) return std::nullopt;
  }
  return plan;
}

bool offsite_encryption_unavailable(const proto::PolicyDocument& policy,
                                    const proto::OffsiteConfig& config, std::string_view owner) {
  // Answers whether missing encryption stands in the way, which the empty result of
  // offsite_effective_plan does not tell. As there, a policy rule comes before the user's
  // configuration.
  if (policy_archive_key(policy)) return false;
  if (auto rule = offsite_rule_for(policy, owner)) return rule->settings.encrypt;
  return config.enabled && config.settings.encrypt;
}

proto::Digest32 offsite_item_key(const OffsitePlan& plan) {
  // Only the destination and the seal enter the digest. Changing another setting, such as the
  // sidecar, leaves existing records current and causes no new copies.
  TargetKey key{plan.destination, std::nullopt};
  if (plan.archive_key) {
    key.seal = SealTarget{
        plan.archive_key->node_id,
        crypto::archive_key_digest(plan.archive_key->x25519_key, plan.archive_key->kem_key)};
  }
  auto encoded = proto::encode(key);
  if (!encoded) return proto::Digest32{};
  return crypto::blake3_hash(*encoded);
}

std::expected<void, proto::ErrorKind> offsite_configure_allowed(const proto::PolicyDocument& policy,
                                                                std::string_view owner,
                                                                const ipc::OffsiteForm& form) {
  // A policy rule refuses every change. Without one, a user who may not configure can still save a
  // form that turns copying off.
  if (offsite_rule_for(policy, owner) || (!policy.offsite.users_may_configure && form.enabled)) {
    return std::unexpected(proto::ErrorKind::PolicyRestricted);
  }
  if (form.enabled && form.destination) {
    auto destination = ipc::offsite_destination_of(*form.destination);
    // A destination that does not convert is passed over here; offsite_config_of returns its error
    // for the same form.
    if (destination && export_forbidden(policy, *destination))
      return std::unexpected(proto::ErrorKind::PolicyRestricted);
  }
  // Applies to a disabled form too, so encryption cannot be saved ahead of the archive key.
  if (form.encrypt && !policy_archive_key(policy)) {
    return std::unexpected(proto::ErrorKind::InvalidSettings);
  }
  return {};
}

std::expected<proto::OffsiteConfig, proto::ErrorKind> offsite_config_of(
    const ipc::OffsiteForm& form, const proto::OffsiteConfig& current, std::uint64_t now) {
  proto::OffsiteConfig config;
  config.enabled = form.enabled;
  if (form.destination) {
    auto destination = ipc::offsite_destination_of(*form.destination);
    if (!destination) return std::unexpected(destination.error());
    config.destination = std::move(*destination);
  }
  auto settings = ipc::offsite_settings_of(form);
  if (!settings) return std::unexpected(settings.error());
  config.settings = std::move(*settings);
  // Zero takes in all messages. Otherwise a running configuration keeps its start: enabled since
  // 1000 and saved again at 5000, it stays 1000, so messages in between are not skipped. One that
  // was off, or that had started from zero, begins at 5000.
  if (form.include_existing) {
    config.since = 0;
  } else if (current.enabled && current.since != 0) {
    config.since = current.since;
  } else {
    config.since = now;
  }
  // Runs last because it judges the finished configuration as a whole.
  if (auto checked = offsite_settings_check(config); !checked) {
    return std::unexpected(checked.error());
  }
  return config;
}

// Updates the map and also returns just the records it queued, so a caller can handle the changes
// alone.
OffsiteCopies queue_offsite_copies(CopyMap& records, std::span<const QueueCandidate> messages,
                                   const proto::Digest32& digest, std::uint64_t since,
                                   std::uint64_t now) {
  OffsiteCopies queued;
  for (const auto& m : messages) {
    // A message dated exactly at since is taken. A skipped message keeps whatever record it
    // already has.
    if (m.date < since || m.selection == Selection::None) continue;
    const auto found = records.find(m.id);
    if (found != records.end() && is_current(found->second, digest)) {
      const auto* stored = std::get_if<proto::OffsiteStored>(&found->second.state);
      // A current pending record is left alone, so its attempts and back-off survive, and a
      // message listed twice is queued once. A stored one is queued again only if the revision
      // changed.
      if (stored == nullptr || stored->revision == m.revision) continue;
    }
    proto::OffsiteItem fresh{digest, proto::OffsitePending{0, now, std::nullopt}};
    // Also replaces a stale record, whose attempts start again at 0 and which is due at once. The
    // map takes a copy, as the record is moved into the result next.
    records.insert_or_assign(m.id, fresh);
    queued.emplace_back(m.id, std::move(fresh));
  }
  return queued;
}

std::vector<proto::Id16> due_offsite_copies(const CopyMap& records, const proto::Digest32& digest,
                                            std::uint64_t now, std::size_t limit) {
  using Due = std::tuple<std::uint64_t, proto::Id16, std::uint32_t>;
  std::vector<Due> due;
  for (const auto& [id, record] : records) {
    const auto* pending = std::get_if<proto::OffsitePending>(&record.state);
    // Pending copies for an earlier target are not picked; they wait until queue_offsite_copies
    // renews them.
    if (pending == nullptr || !is_current(record, digest) || pending->next_at > now) continue;
    // The due time comes first and so decides the order, with the id breaking ties. With now 40,
    // limit 2 and due times 50, 10 and 30, the result is 10, then 30.
    due.emplace_back(pending->next_at, id, pending->attempts);
  }
  const std::size_t keep = std::min(limit, due.size());
  // Sorts only as many as are returned, which matters when the backlog is much larger than the
  // limit.
  std::partial_sort(due.begin(), due.begin() + static_cast<std::ptrdiff_t>(keep), due.end());
  std::vector<proto::Id16> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(std::get<1>(due[i]));
  return out;
}

proto::OffsiteItem record_copy_failure(const proto::OffsiteItem& record, OffsiteOutcome outcome,
                                       std::uint64_t now, std::uint64_t random) {
  std::uint32_t attempts = 0;
  if (const auto* pending = std::get_if<proto::OffsitePending>(&record.state)) {
    // A record that was not pending starts from 0, so its first failure counts as attempt 1.
    attempts = pending->attempts;
  }
  attempts = saturating_add(attempts, 1u);
  const mail::Duration drawn =
      mail::jittered_backoff(attempts, mail::Duration::seconds(kRetryBaseSeconds),
                             mail::Duration::seconds(kRetryCapSeconds), random);
  // The random draw may come out shorter than the base delay; this keeps at least that much time
  // between attempts.
  const std::uint64_t delay = std::max(drawn.secs, kRetryBaseSeconds);
  // Keeps the record's own digest, so a retry still belongs to the target it was queued for.
  return {record.target_digest,
          proto::OffsitePending{attempts, saturating_add(now, delay),
                                proto::offsite_error_text(offsite_outcome_text(outcome))}};
}

std::optional<proto::OffsiteItem> record_copy_stored(const proto::Digest32& digest,
                                                     const proto::Digest32& content_hash,
                                                     std::string_view path, std::uint64_t now,
                                                     std::uint64_t revision) {
  // A path over the limit gives no record. archive_paths_fit tests the same limit and can be asked
  // before anything is sent.
  auto kept = proto::BoundedString<proto::kOffsitePathMaxLen>::copy(path);
  if (!kept) return std::nullopt;
  return proto::OffsiteItem{digest,
                            proto::OffsiteStored{content_hash, std::move(*kept), now, revision}};
}

bool archive_paths_fit(std::span<const std::string_view> paths) noexcept {
  return std::all_of(paths.begin(), paths.end(),
                     [](std::string_view p) { return p.size() <= proto::kOffsitePathMaxLen; });
}

proto::OffsiteStatus offsite_status_after(proto::OffsiteStatus status, std::uint64_t now,
                                          std::optional<OffsiteOutcome> last_error,
                                          const PassSummary* summary, const CopyMap& records) {
  status.last_run_at = now;
  std::size_t queued = 0;
  std::size_t failing = 0;
  std::size_t stored = 0;
  // Counts all records, stale ones included. Failing copies are part of the queued ones: two
  // stored and three pending, one of them tried before, give stored 2, queued 3 and failing 1.
  for (const auto& [id, record] : records) {
    if (const auto* pending = std::get_if<proto::OffsitePending>(&record.state)) {
      ++queued;
      if (pending->attempts > 0) ++failing;
    } else {
      ++stored;
    }
  }
  // The pass's own error, else the one before while a copy is still failing: a pass that tried
  // nothing, or only copies that worked, while another waits out its back-off, leaves it.
  if (last_error) {
    status.last_error = proto::offsite_error_text(offsite_outcome_text(*last_error));
  } else if (failing == 0 || summary == nullptr) {
    status.last_error.reset();
  }
  // Without a summary only the run time and the error change; totals and counts keep their earlier
  // values.
  if (summary == nullptr) return status;
  // A success is a pass that stored copies and failed none.
  if (summary->copied > 0 && summary->failed == 0) status.last_success_at = now;
  status.archived_total = saturating_add(status.archived_total, std::uint64_t{summary->copied});
  status.deleted_total = saturating_add(status.deleted_total, std::uint64_t{summary->deleted});
  status.queued = saturating_count(queued);
  status.failing = saturating_count(failing);
  status.stored = saturating_count(stored);
  return status;
}

}  // namespace vantrel::api::offsite

namespace vantrel::api::offsite {

// Covers only what a destination can report. Missing credentials, unavailable content and failed
// encryption are found on this side and never come from here.
OffsiteOutcome outcome_of(DestinationError error) noexcept {
  switch (error) {
    case DestinationError::Unreachable:
      return OffsiteOutcome::Unreachable;
    case DestinationError::Busy:
      return OffsiteOutcome::Busy;
    case DestinationError::Auth:
      return OffsiteOutcome::Auth;
    case DestinationError::Rejected:
      return OffsiteOutcome::Rejected;
    case DestinationError::TooLarge:
      return OffsiteOutcome::TooLarge;
    case DestinationError::Malformed:
      return OffsiteOutcome::Malformed;
  }
  return OffsiteOutcome::Malformed;
}

// The destination, plan and template are references used across suspensions, so the caller must
// keep them alive until the coroutine ends. Record and input are held by value.
rt::awaitable<ExportResult> export_offsite_item(Destination& destination, const OffsitePlan& plan,
                                                const PathTemplate& path_template,
                                                proto::OffsiteItem record, ExportInput input) {
  // Every early exit goes through here, so each failure returns a record with one more attempt and
  // a new due time along with its outcome.
  const auto failed = [&](OffsiteOutcome outcome) {
    return ExportResult{record_copy_failure(record, outcome, input.now, input.random), outcome};
  };
  if (input.selection == Selection::None) co_return failed(OffsiteOutcome::Rejected);
  auto item = archive_item_eml(input.source, input.owner, path_template,
                               input.selection == Selection::WithAttachments,
                               plan.settings.metadata_sidecar);
  if (!item) co_return failed(item.error());

  std::optional<ArchiveSeal> seal;
  if (plan.archive_key) {
    seal = ArchiveSeal{plan.archive_key->node_id,
                       {plan.archive_key->x25519_key, plan.archive_key->kem_key.bytes},
                       input.now};
  }
  // Points into the local optional, which must not be reset while uploads are being built. Null
  // means the copies go out unsealed.
  const ArchiveSeal* sealing = seal ? &*seal : nullptr;
  const auto bytes = [](const std::string& s) {
    return proto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  std::optional<ArchiveUpload> sidecar;
  if (item->sidecar) {
    // Both uploads are built before either is sent, so a sealing failure in one leaves nothing at
    // the destination.
    auto up = archive_upload(item->directory, archive_sidecar_name(item->file_name),
                             bytes(*item->sidecar), sealing);
    if (!up) co_return failed(up.error());
    sidecar = std::move(*up);
  }
  auto eml = archive_upload(item->directory, item->file_name, bytes(item->eml), sealing);
  if (!eml) co_return failed(eml.error());

  // A path the record cannot keep would be uploaded again by every pass: nothing is sent.
  std::vector<std::string_view> paths{eml->path};
  if (sidecar) paths.push_back(sidecar->path);
  if (!archive_paths_fit(paths)) co_return failed(OffsiteOutcome::Rejected);

  // The sidecar goes first and the message last, so a stored record means both arrived. If the
  // message then fails, the sidecar remains there and the whole item is tried again.
  if (sidecar) {
    auto put = co_await destination.put(sidecar->path, std::move(sidecar->body));
    if (!put) co_return failed(outcome_of(put.error()));
  }
  const std::string path = eml->path;
  auto put = co_await destination.put(eml->path, std::move(eml->body));
  if (!put) co_return failed(outcome_of(put.error()));
  auto stored =
      record_copy_stored(record.target_digest, item->content_hash, path, input.now, input.revision);
  if (!stored) co_return failed(OffsiteOutcome::Rejected);
  co_return ExportResult{std::move(*stored), std::nullopt};
}

}  // namespace vantrel::api::offsite
