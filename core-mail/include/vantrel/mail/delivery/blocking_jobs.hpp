#pragma once
// Engine jobs for synchronous callers (the settings service, the offsite export), each an
// ordinary engine operation with a `_blocking` twin that drives the same operation from any
// thread through `rt::block_on_in_runtime` (on a runtime worker a stand-in worker keeps the
// runtime serving while the caller blocks), and the adapters those callers hold. Every engine
// failure inside an adapter is storage_failed; the engine's own error is dropped.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/session_jobs.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::mail {

// ---- the engine operations ------------------------------------------------------------------

// One mailbox change and its commit in one store job, then `engine_apply` (kind 0) of the ids
// the commit removed (none: nothing). Messages the commit keeps because they are held are not
// counted as removed.
rt::awaitable<std::expected<void, DeliveryError>> mailbox_change_call(EngineHandle engine,
                                                                      MailboxChange change);

// `mailbox_change_call` with the closure's value.
template <class F>
rt::awaitable<std::expected<std::invoke_result_t<F&, Mailbox&>, DeliveryError>> mailbox_call(
    EngineHandle engine, F closure) {
  using R = std::invoke_result_t<F&, Mailbox&>;
  if constexpr (std::is_void_v<R>) {
    MailboxChange change(std::move(closure));
    co_return co_await mailbox_change_call(std::move(engine), std::move(change));
  } else {
    auto out = std::make_shared<std::optional<R>>();
    MailboxChange change = [out, closure = std::move(closure)](Mailbox& m) mutable {
      out->emplace(closure(m));
    };
    auto r = co_await mailbox_change_call(std::move(engine), std::move(change));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::move(**out);
  }
}

rt::awaitable<std::expected<proto::MailPrivacy, DeliveryError>> privacy_flags(EngineHandle engine);
// The privacy row written and taken (`set_mail_privacy`: the attachment sweep runs at once).
rt::awaitable<std::expected<void, DeliveryError>> set_privacy_flags(
    EngineHandle engine, bool read_receipts, proto::AttachmentPolicy attachments);
// The listed messages removed but the held ones (`remove_messages`: the held set is recomputed
// first, one commit), then `engine_apply` (kind 0) of the removed ids.
rt::awaitable<std::expected<MailboxCommitResult, DeliveryError>> expire_items(
    EngineHandle engine, std::vector<Id16> ids);
// The stored bytes of the outbox entry's record (its versioned encoding), or none when the
// outbox does not hold the id.
rt::awaitable<std::expected<std::optional<proto::Bytes>, DeliveryError>> outbox_entry_bytes(
    EngineHandle engine, Id16 id);

// The blocking twins: the same operation, driven to its end on the calling thread. An
// operation that could not run to its end (the runtime gone, the task aborted or throwing) is
// TaskFailed.
template <class T>
std::expected<T, DeliveryError> block_on_job(const rt::Handle& runtime,
                                             rt::awaitable<std::expected<T, DeliveryError>> op) {
  try {
    return rt::block_on_in_runtime(runtime, std::move(op));
  } catch (...) {
    return std::unexpected(DeliveryError::task_failed());
  }
}
template <class F>
auto mailbox_call_blocking(const rt::Handle& runtime, EngineHandle engine, F closure) {
  return block_on_job(runtime, mailbox_call(std::move(engine), std::move(closure)));
}
std::expected<proto::MailPrivacy, DeliveryError> privacy_flags_blocking(const rt::Handle& runtime,
                                                                        EngineHandle engine);
std::expected<void, DeliveryError> set_privacy_flags_blocking(const rt::Handle& runtime,
                                                              EngineHandle engine,
                                                              bool read_receipts,
                                                              proto::AttachmentPolicy attachments);
std::expected<MailboxCommitResult, DeliveryError> expire_items_blocking(const rt::Handle& runtime,
                                                                        EngineHandle engine,
                                                                        std::vector<Id16> ids);
std::expected<std::optional<proto::Bytes>, DeliveryError> outbox_entry_bytes_blocking(
    const rt::Handle& runtime, EngineHandle engine, const Id16& id);

// ---- retention jobs -------------------------------------------------------------------------

// The listed-items retention: the rules applied to the listed items at the job's time inside one
// retention change (the record written when its encoding changed); answers the count selected.
StoreJobBody<std::uint64_t> listed_items_retention_job(std::vector<Id16> ids);
// The spam purge setting (on, days x 86,400 s) taken into the retention state.
StoreJobBody<void> set_spam_purge_job(bool on, std::uint64_t days);

// ---- the adapters ---------------------------------------------------------------------------

template <class T>
using AdapterResult = std::expected<T, proto::ErrorKind>;

// A view of the mailbox taken under the mail-state lock: the shards, the meta and the two
// derived cells are shared with the mailbox (copied on its next write), nothing is copied; no
// refs, nothing pending. Good for matching rules against (`count_matches`).
Mailbox mailbox_snapshot(const Mailbox& mailbox);

class MailSettingsBackend {
 public:
  // The callback gets the snapshot and the retention state.
  using RetentionRead = std::function<void(Mailbox&, const RetentionState&)>;
  // The callback may change the state; its failure is returned unchanged and nothing is written.
  using RetentionUpdate = std::function<AdapterResult<void>(Mailbox&, RetentionState&)>;

  MailSettingsBackend(rt::Handle runtime, EngineHandle engine,
                      std::shared_ptr<const proto::Clock> clock);

  // storage_failed for a failed job or a retention record that does not load (more than 100
  // rules, another format byte).
  AdapterResult<void> with_retention(const RetentionRead& read) const;
  // Loads as `with_retention`, calls back, then writes the record when its encoding changed (and
  // nothing when it did not). The settings' part of the record (the rules, the rule counter and
  // the weekly summary) is taken from the callback's state; the run times, the removed counts
  // and the organisation's ages stay as the engine has them at the write, so a sweep that ran
  // meanwhile is not undone.
  AdapterResult<void> update_retention(const RetentionUpdate& update) const;
  AdapterResult<proto::MailPrivacy> read_privacy() const;
  // `attachments` 0 all, 1 last 90 days, 2 on demand; another value is invalid_setting.
  AdapterResult<void> write_privacy(bool read_receipts, std::uint8_t attachments) const;
  std::uint64_t now_secs() const;

 private:
  rt::Handle runtime_;
  EngineHandle engine_;
  std::shared_ptr<const proto::Clock> clock_;
};

class SettingsStoreAccess {
 public:
  SettingsStoreAccess(proto::Bytes label, std::shared_ptr<StoreLock> store);
  // The callback under the store lock (the lock store jobs take second): it must not start an
  // engine job.
  std::uint8_t with_store(const std::function<std::uint8_t(store::Store&)>& callback) const;
  proto::Bytes label() const;

 private:
  proto::Bytes label_;
  std::shared_ptr<StoreLock> store_;
};

inline constexpr std::uint8_t kOffsiteSentKind = 1;

// The two operations of the offsite export's mailbox snapshot built here; the rest of the
// snapshot is built around it.
class OffsiteSnapshotView {
 public:
  OffsiteSnapshotView(rt::Handle runtime, EngineHandle engine,
                      std::map<Id16, std::uint8_t, Id16Less> kinds);
  // A sent item's stored outbox bytes; none for an unknown or not sent item (without a job),
  // for an id the outbox lacks, and for a failed job.
  std::optional<proto::Bytes> sent_content(const Id16& item) const;
  bool attachment_marked(const Id16& item, std::uint64_t index) const;
  // Filled by the snapshot's attachment read.
  void mark_attachment(const Id16& item, std::uint64_t index);

 private:
  struct PairLess {
    bool operator()(const std::pair<Id16, std::uint64_t>& a,
                    const std::pair<Id16, std::uint64_t>& b) const noexcept {
      if (Id16Less{}(a.first, b.first)) return true;
      if (Id16Less{}(b.first, a.first)) return false;
      return a.second < b.second;
    }
  };
  rt::Handle runtime_;
  EngineHandle engine_;
  std::map<Id16, std::uint8_t, Id16Less> kinds_;
  mutable std::mutex marked_mutex_;
  std::set<std::pair<Id16, std::uint64_t>, PairLess> marked_;
};

// The expiry callback of one offsite export: the count of items removed (the export clamps it
// to 32 bits), or storage_failed.
struct ExpireExported {
  rt::Handle runtime;
  EngineHandle engine;
  AdapterResult<std::uint64_t> operator()(std::span<const Id16> items) const;
};
ExpireExported expire_exported(rt::Handle runtime, EngineHandle engine);

}  // namespace vantrel::mail
