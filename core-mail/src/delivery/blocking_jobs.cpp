#include "vantrel/mail/delivery/blocking_jobs.hpp"

#include "vantrel/mail/delivery/index_jobs.hpp"

#include <set>
#include <utility>

#include "vantrel/mail/mailbox/retention_rules.hpp"
#include "vantrel/mail/store/tables.hpp"

namespace vantrel::mail {

namespace blocking_jobs_detail {

using proto::ErrorKind;

bool held_failure(const MailStoreError& e) noexcept {
  return e.kind == MailStoreError::Kind::Store && e.store.kind == store::StoreError::Kind::Held;
}

// What a commit removed. A commit that kept held messages answers Held without its lists: then
// the removed ones are those of the pending set that did not come back into the index.
MailResult<std::vector<Id16>> removed_by(Mailbox& mailbox, MailResult<MailboxCommitResult> commit,
                                         const std::vector<Id16>& candidates) {
  if (commit) return std::move(commit->removed);
  if (!held_failure(commit.error())) return std::unexpected(std::move(commit.error()));
  std::vector<Id16> out;
  for (const Id16& id : candidates) {
    if (mailbox_find(mailbox, id) == nullptr) out.push_back(id);
  }
  return out;
}

std::vector<Id16> pending_removed(const Mailbox& mailbox) {
  std::vector<Id16> ids;
  ids.reserve(mailbox.pending.removed.size());
  for (const auto& [id, item] : mailbox.pending.removed) ids.push_back(id);
  return ids;
}

struct RetentionLoad {
  Mailbox snapshot;
  RetentionState state;
  proto::Bytes encoded;
};

// The snapshot and the state read back from its stored form, as the settings see it.
rt::awaitable<std::expected<RetentionLoad, DeliveryError>> load_retention(EngineHandle engine) {
  auto body = [](MailState& state, store::Store&,
                 const StoreJobEnv&) -> std::expected<RetentionLoad, DeliveryError> {
    auto bytes = proto::encode_retention_record(state.mailbox.retention.record);
    if (!bytes)
      return std::unexpected(
          DeliveryError::mail(MailStoreError::malformed(tables::kMailStateRetention.word)));
    return RetentionLoad{mailbox_snapshot(state.mailbox), state.mailbox.retention,
                         std::move(*bytes)};
  };
  auto r = co_await engine_job(std::move(engine), std::move(body));
  if (!r) co_return std::unexpected(std::move(r.error()));
  auto record = proto::decode_retention_record(r->encoded);
  if (!record)
    co_return std::unexpected(
        DeliveryError::mail(MailStoreError::malformed(tables::kMailStateRetention.word)));
  r->state.record = std::move(*record);
  co_return std::move(*r);
}

// Writes the settings' part of `updated` when the encoding changes.
rt::awaitable<std::expected<void, DeliveryError>> store_retention(EngineHandle engine,
                                                                  RetentionState updated) {
  auto body = [updated = std::move(updated)](
                  MailState& state, store::Store& store,
                  const StoreJobEnv& env) -> std::expected<std::vector<Id16>, DeliveryError> {
    Mailbox& m = state.mailbox;
    proto::RetentionRecord next = m.retention.record;
    next.rules = updated.record.rules;
    next.rule_counter = updated.record.rule_counter;
    next.weekly_summary = updated.record.weekly_summary;
    auto before = proto::encode_retention_record(m.retention.record);
    auto after = proto::encode_retention_record(next);
    if (!before || !after) {
      return std::unexpected(
          DeliveryError::mail(MailStoreError::malformed(tables::kMailStateRetention.word)));
    }
    if (*before == *after) return std::vector<Id16>{};
    std::vector<Id16> candidates;
    auto commit = commit_retention_change(m, store, env.now, [&](Mailbox& box) {
      box.retention.record = std::move(next);
      candidates = pending_removed(box);
    });
    auto removed = removed_by(m, std::move(commit), candidates);
    if (!removed) return std::unexpected(DeliveryError::mail(std::move(removed.error())));
    return std::move(*removed);
  };
  auto r = co_await engine_job(engine, std::move(body));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return co_await engine_apply(std::move(engine), std::move(*r), kRemovedByChange);
}

}  // namespace blocking_jobs_detail

namespace bjd = blocking_jobs_detail;

rt::awaitable<std::expected<void, DeliveryError>> mailbox_change_call(EngineHandle engine,
                                                                      MailboxChange change) {
  co_return co_await mailbox_index_change_call(std::move(engine), std::move(change), nullptr);
}

rt::awaitable<std::expected<void, DeliveryError>> mailbox_index_change_call(
    EngineHandle engine, MailboxChange change, std::shared_ptr<std::vector<Id16>> reindex) {
  auto body = [change = std::move(change)](
                  MailState& state, store::Store& store,
                  const StoreJobEnv& env) -> std::expected<std::vector<Id16>, DeliveryError> {
    std::vector<Id16> candidates;
    auto commit = commit_retention_change(state.mailbox, store, env.now, [&](Mailbox& m) {
      change(m);
      candidates = bjd::pending_removed(m);
    });
    auto removed = bjd::removed_by(state.mailbox, std::move(commit), candidates);
    if (!removed) return std::unexpected(DeliveryError::mail(std::move(removed.error())));
    return std::move(*removed);
  };
  auto r = co_await engine_job(engine, std::move(body));
  if (!r) co_return std::unexpected(std::move(r.error()));
  // The job has ended, so `reindex` is complete. A message the commit removed loses its
  // document instead.
  std::vector<Id16> changed;
  if (reindex && !reindex->empty()) {
    const std::set<Id16> removed(r->begin(), r->end());
    std::set<Id16> seen;
    for (const Id16& id : *reindex) {
      if (!removed.contains(id) && seen.insert(id).second) changed.push_back(id);
    }
  }
  co_return co_await engine_apply_indexed(std::move(engine), std::move(changed), std::move(*r),
                                          kRemovedByChange);
}

rt::awaitable<std::expected<proto::MailPrivacy, DeliveryError>> privacy_flags(EngineHandle engine) {
  auto body = [](MailState& state, store::Store&,
                 const StoreJobEnv&) -> std::expected<proto::MailPrivacy, DeliveryError> {
    return state.mailbox.privacy;
  };
  co_return co_await engine_job(std::move(engine), std::move(body));
}

rt::awaitable<std::expected<void, DeliveryError>> set_privacy_flags(
    EngineHandle engine, bool read_receipts, proto::AttachmentPolicy attachments) {
  auto body = [read_receipts, attachments](
                  MailState& state, store::Store& store,
                  const StoreJobEnv& env) -> std::expected<void, DeliveryError> {
    auto r = set_mail_privacy(state.mailbox, store, read_receipts, attachments, env.now);
    if (!r && !bjd::held_failure(r.error())) {
      return std::unexpected(DeliveryError::mail(std::move(r.error())));
    }
    return {};
  };
  co_return co_await engine_job(std::move(engine), std::move(body));
}

rt::awaitable<std::expected<MailboxCommitResult, DeliveryError>> expire_items(
    EngineHandle engine, std::vector<Id16> ids) {
  auto body = [ids = std::move(ids)](
                  MailState& state, store::Store& store,
                  const StoreJobEnv& env) -> std::expected<MailboxCommitResult, DeliveryError> {
    auto r = remove_messages(state.mailbox, store, ids, env.now);
    if (r) return std::move(*r);
    if (!bjd::held_failure(r.error())) {
      return std::unexpected(DeliveryError::mail(std::move(r.error())));
    }
    // Held ids are left out before the commit; a Held answer still committed the rest.
    MailboxCommitResult out;
    for (const Id16& id : ids) {
      if (mailbox_find(state.mailbox, id) == nullptr) out.removed.push_back(id);
    }
    return out;
  };
  auto r = co_await engine_job(engine, std::move(body));
  if (!r) co_return std::unexpected(std::move(r.error()));
  auto applied = co_await engine_apply(std::move(engine), r->removed, kRemovedByChange);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  co_return std::move(*r);
}

rt::awaitable<std::expected<std::optional<proto::Bytes>, DeliveryError>> outbox_entry_bytes(
    EngineHandle engine, Id16 id) {
  auto body = [id](
                  MailState& state, store::Store&,
                  const StoreJobEnv&) -> std::expected<std::optional<proto::Bytes>, DeliveryError> {
    const auto it = state.outbox.find(id);
    if (it == state.outbox.end()) return std::optional<proto::Bytes>{};
    auto bytes = proto::encode_versioned(it->second.record);
    if (!bytes)
      return std::unexpected(
          DeliveryError::mail(MailStoreError::malformed(tables::kOutboxMsg.word)));
    return std::optional<proto::Bytes>(std::move(*bytes));
  };
  co_return co_await engine_job(std::move(engine), std::move(body));
}

std::expected<proto::MailPrivacy, DeliveryError> privacy_flags_blocking(const rt::Handle& runtime,
                                                                        EngineHandle engine) {
  return block_on_job(runtime, privacy_flags(std::move(engine)));
}

std::expected<void, DeliveryError> set_privacy_flags_blocking(const rt::Handle& runtime,
                                                              EngineHandle engine,
                                                              bool read_receipts,
                                                              proto::AttachmentPolicy attachments) {
  return block_on_job(runtime, set_privacy_flags(std::move(engine), read_receipts, attachments));
}

std::expected<MailboxCommitResult, DeliveryError> expire_items_blocking(const rt::Handle& runtime,
                                                                        EngineHandle engine,
                                                                        std::vector<Id16> ids) {
  return block_on_job(runtime, expire_items(std::move(engine), std::move(ids)));
}

std::expected<std::optional<proto::Bytes>, DeliveryError> outbox_entry_bytes_blocking(
    const rt::Handle& runtime, EngineHandle engine, const Id16& id) {
  return block_on_job(runtime, outbox_entry_bytes(std::move(engine), id));
}

StoreJobBody<std::uint64_t> listed_items_retention_job(std::vector<Id16> ids) {
  return [ids = std::move(ids)](MailState& state, store::Store& store,
                                const StoreJobEnv& env) -> JobResult<std::uint64_t> {
    auto r = listed_items_retention(state.mailbox, store, ids, env.now);
    if (!r) return std::unexpected(DeliveryError::mail(std::move(r.error())));
    return *r;
  };
}

StoreJobBody<void> set_spam_purge_job(bool on, std::uint64_t days) {
  return [on, days](MailState& state, store::Store&, const StoreJobEnv&) -> JobResult<void> {
    set_spam_purge(state.mailbox.retention, on, days);
    return {};
  };
}

Mailbox mailbox_snapshot(const Mailbox& mailbox) {
  Mailbox s;
  s.shards = mailbox.shards;
  s.count = mailbox.count;
  s.meta = mailbox.meta;
  s.retention = mailbox.retention;
  s.privacy = mailbox.privacy;
  s.mail_state_item = mailbox.mail_state_item;
  s.last_attachment_sweep = mailbox.last_attachment_sweep;
  s.threads = mailbox.threads;
  s.views = mailbox.views;
  return s;
}

MailSettingsBackend::MailSettingsBackend(rt::Handle runtime, EngineHandle engine,
                                         std::shared_ptr<const proto::Clock> clock)
    : runtime_(std::move(runtime)), engine_(std::move(engine)), clock_(std::move(clock)) {}

AdapterResult<void> MailSettingsBackend::with_retention(const RetentionRead& read) const {
  auto loaded = block_on_job(runtime_, bjd::load_retention(engine_));
  if (!loaded) return std::unexpected(bjd::ErrorKind::StorageFailed);
  read(loaded->snapshot, loaded->state);
  return {};
}

AdapterResult<void> MailSettingsBackend::update_retention(const RetentionUpdate& update) const {
  auto loaded = block_on_job(runtime_, bjd::load_retention(engine_));
  if (!loaded) return std::unexpected(bjd::ErrorKind::StorageFailed);
  if (auto r = update(loaded->snapshot, loaded->state); !r) return std::unexpected(r.error());
  auto stored = block_on_job(runtime_, bjd::store_retention(engine_, std::move(loaded->state)));
  if (!stored) return std::unexpected(bjd::ErrorKind::StorageFailed);
  return {};
}

AdapterResult<proto::MailPrivacy> MailSettingsBackend::read_privacy() const {
  auto r = privacy_flags_blocking(runtime_, engine_);
  if (!r) return std::unexpected(bjd::ErrorKind::StorageFailed);
  return *r;
}

AdapterResult<void> MailSettingsBackend::write_privacy(bool read_receipts,
                                                       std::uint8_t attachments) const {
  if (attachments > static_cast<std::uint8_t>(proto::AttachmentPolicy::OnDemand)) {
    return std::unexpected(bjd::ErrorKind::InvalidSetting);
  }
  auto r = set_privacy_flags_blocking(runtime_, engine_, read_receipts,
                                      static_cast<proto::AttachmentPolicy>(attachments));
  if (!r) return std::unexpected(bjd::ErrorKind::StorageFailed);
  return {};
}

std::uint64_t MailSettingsBackend::now_secs() const { return clock_->now_unix_secs(); }

SettingsStoreAccess::SettingsStoreAccess(proto::Bytes label, std::shared_ptr<StoreLock> store)
    : label_(std::move(label)), store_(std::move(store)) {}

std::uint8_t SettingsStoreAccess::with_store(
    const std::function<std::uint8_t(store::Store&)>& callback) const {
  auto guard = store_->lock_blocking();
  return callback(*guard);
}

proto::Bytes SettingsStoreAccess::label() const { return label_; }

OffsiteSnapshotView::OffsiteSnapshotView(rt::Handle runtime, EngineHandle engine,
                                         std::map<Id16, std::uint8_t, Id16Less> kinds)
    : runtime_(std::move(runtime)), engine_(std::move(engine)), kinds_(std::move(kinds)) {}

std::optional<proto::Bytes> OffsiteSnapshotView::sent_content(const Id16& item) const {
  const auto it = kinds_.find(item);
  if (it == kinds_.end() || it->second != kOffsiteSentKind) return std::nullopt;
  auto r = outbox_entry_bytes_blocking(runtime_, engine_, item);
  if (!r) return std::nullopt;
  return std::move(*r);
}

bool OffsiteSnapshotView::attachment_marked(const Id16& item, std::uint64_t index) const {
  std::lock_guard lock(marked_mutex_);
  return marked_.contains({item, index});
}

void OffsiteSnapshotView::mark_attachment(const Id16& item, std::uint64_t index) {
  std::lock_guard lock(marked_mutex_);
  marked_.insert({item, index});
}

AdapterResult<std::uint64_t> ExpireExported::operator()(std::span<const Id16> items) const {
  auto r = expire_items_blocking(runtime, engine, std::vector<Id16>(items.begin(), items.end()));
  if (!r) return std::unexpected(bjd::ErrorKind::StorageFailed);
  return r->removed.size();
}

ExpireExported expire_exported(rt::Handle runtime, EngineHandle engine) {
  return ExpireExported{std::move(runtime), std::move(engine)};
}

}  // namespace vantrel::mail
