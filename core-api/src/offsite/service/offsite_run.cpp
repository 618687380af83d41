#include "vantrel/api/offsite/offsite_run.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "vantrel/runtime/bridge.hpp"

namespace vantrel::api::offsite {

namespace {

using proto::ErrorKind;

PassAnswer<void> store_write(const PassSources& s, const PassSources::StoreBody& body) {
  return s.run_store(body);
}

std::uint32_t plus_one(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

// The status job: the stored status read, the pass's changes made, written back.
PassAnswer<void> write_status(const PassSources& s, std::uint64_t now,
                              std::optional<OffsiteOutcome> last_error, const PassSummary* summary,
                              const CopyMap& records) {
  return store_write(s, [&](Store& store) -> StoreResult<void> {
    auto status = load_offsite_status(store);
    if (!status) return std::unexpected(std::move(status.error()));
    return save_offsite_status(
        store, offsite_status_after(std::move(*status), now, last_error, summary, records));
  });
}

}  // namespace

OffsiteOutcome open_outcome_of(DestinationError error) noexcept {
  return error == DestinationError::Auth ? OffsiteOutcome::CredentialsMissing : outcome_of(error);
}

PassAnswer<PassResult> offsite_run_pass(const PassSources& s, rt::Handle runtime,
                                        std::mutex& guard) {
  std::unique_lock held(guard, std::try_to_lock);
  if (!held.owns_lock()) return PassResult{PassState::Busy, {}};

  const proto::PolicyDocument policy = s.policy();
  auto config = store_value<proto::OffsiteConfig>(s.run_store, load_offsite_config);
  if (!config) return std::unexpected(config.error());
  const std::uint64_t now = s.now();

  const auto plan = offsite_effective_plan(policy, *config, s.owner);
  if (!plan) {
    if (offsite_encryption_unavailable(policy, *config, s.owner)) {
      if (auto w = write_status(s, now, OffsiteOutcome::EncryptionUnavailable, nullptr, {}); !w) {
        return std::unexpected(w.error());
      }
    }
    return PassResult{PassState::Idle, {}};
  }
  const auto path_template = parse_path_template(plan->settings.path_template.view());
  if (!path_template) return std::unexpected(path_template.error());
  const proto::Digest32 digest = offsite_item_key(*plan);

  auto loaded = store_value<OffsiteCopies>(s.run_store, load_offsite_items);
  if (!loaded) return std::unexpected(loaded.error());
  CopyMap records(std::make_move_iterator(loaded->begin()), std::make_move_iterator(loaded->end()));

  auto listed = s.messages(*plan);
  if (!listed) return std::unexpected(listed.error());
  const std::vector<QueueCandidate> messages = std::move(*listed);
  const OffsiteCopies queued = queue_offsite_copies(records, messages, digest, plan->since, now);
  if (auto w = store_write(s, [&](Store& st) { return write_offsite_items(st, queued); }); !w) {
    return std::unexpected(w.error());
  }

  PassSummary summary;
  std::shared_ptr<Destination> destination;
  for (const proto::Id16& id : due_offsite_copies(records, digest, now)) {
    auto read = s.read_message(id, *plan);
    if (!read) continue;  // gone: dropped with the other vanished records below
    const proto::OffsiteItem record = records.at(id);
    ExportResult done;
    if (!*read) {
      done = {record_copy_failure(record, read->error(), now, s.random()), read->error()};
    } else {
      ExportInput input = std::move(**read);
      input.now = now;
      input.random = s.random();
      if (!destination) {
        auto opened = s.open_destination(*plan, digest);
        if (opened) destination = std::move(*opened);
        if (!opened) {
          const OffsiteOutcome o = open_outcome_of(opened.error());
          done = {record_copy_failure(record, o, now, input.random), o};
        }
      }
      if (destination) {
        done = rt::block_on(runtime, export_offsite_item(*destination, *plan, *path_template,
                                                         record, std::move(input)));
      }
    }
    const OffsiteCopies one{{id, done.record}};
    if (auto w = store_write(s, [&](Store& st) { return write_offsite_items(st, one); }); !w) {
      return std::unexpected(w.error());
    }
    records.insert_or_assign(id, done.record);
    if (!done.failure) {
      summary.copied = plus_one(summary.copied);
      continue;
    }
    summary.failed = plus_one(summary.failed);
    summary.last_error = done.failure;
    if (*done.failure == OffsiteOutcome::CredentialsMissing ||
        *done.failure == OffsiteOutcome::Auth) {
      break;
    }
  }

  if (plan->settings.delete_local_after_days && s.delete_local) {
    auto deleted = s.delete_local(*plan, records, digest, now);
    if (!deleted) return std::unexpected(deleted.error());
    summary.deleted = *deleted;
  }

  // Records of messages no longer in the mailbox.
  std::vector<proto::Id16> vanished;
  {
    std::vector<proto::Id16> present;
    present.reserve(messages.size());
    for (const auto& m : messages) present.push_back(m.id);
    std::sort(present.begin(), present.end());
    for (const auto& [id, record] : records) {
      if (!std::binary_search(present.begin(), present.end(), id)) vanished.push_back(id);
    }
  }
  if (auto w = store_write(s, [&](Store& st) { return delete_offsite_items(st, vanished); }); !w) {
    return std::unexpected(w.error());
  }
  for (const auto& id : vanished) records.erase(id);

  if (auto w = write_status(s, now, summary.last_error, &summary, records); !w) {
    return std::unexpected(w.error());
  }
  return PassResult{PassState::Done, summary};
}

}  // namespace vantrel::api::offsite
