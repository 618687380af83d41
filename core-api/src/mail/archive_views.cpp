/*
 * Answers two session queries about mail archiving: the notices received from others, and the
 * state of the user's own archiving. Both read the store through jobs handed to engine_job and
 * turn its errors into session error kinds. The status is gathered in steps from the engine's
 * checks, its binding, the stored metadata and the queue in memory, each step taking its own
 * reading.
 */
#include "vantrel/api/mail/archive_views.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/mail/delivery/archive_gate.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/archive_copies.hpp"
#include "vantrel/mail/store/archive_notices.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::api {

// Notices with the same sender keep the order the store listed them in, because the sort is stable
// and compares `from` alone.
rt::awaitable<KindResult<std::vector<ipc::ArchiveNoticeView>>> archive_notices_view(
    Session& session) {
  auto job = [](mail::MailState&, store::Store& store, const mail::StoreJobEnv&)
      -> std::expected<std::vector<proto::ArchiveNoticeIn>, mail::DeliveryError> {
    auto notices = mail::list_archive_notices_in(store);
    if (!notices) return std::unexpected(mail::DeliveryError::mail(std::move(notices.error())));
    return std::move(*notices);
  };
  auto read = co_await mail::engine_job(session_engine(session), std::move(job));
  if (!read) co_return std::unexpected(session_error_kind(read.error()));
  std::vector<ipc::ArchiveNoticeView> out;
  out.reserve(read->size());
  for (const proto::ArchiveNoticeIn& n : *read) {
    out.push_back(ipc::ArchiveNoticeView{n.from.str(), n.org_name.str(), n.archived, n.keep_days,
                                         n.received_at});
  }
  // Bytewise: std::string compares as unsigned bytes, a proper prefix first.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.from < b.from; });
  co_return out;
}

rt::awaitable<KindResult<ipc::ArchiveStatusView>> archive_status_view(Session& session) {
  const mail::EngineHandle& handle = session_engine(session);
  mail::DeliveryEngine& engine = *handle;
  ipc::ArchiveStatusView view;
  view.covered = co_await mail::archive_state_check(engine);
  const auto snapshot = co_await mail::archive_state_snapshot(engine);
  if (!snapshot) {
    // Unbound has its own word because key_held below tests for it; other refusals share
    // "unconfirmed". A successful snapshot leaves `paused` empty.
    view.paused = snapshot.error() == mail::ArchiveRefusal::Unbound ? "key_missing" : "unconfirmed";
  }
  const auto binding = co_await engine.archive_binding.get();
  // Stays empty without a binding, and archive_copy_overdue is then asked without a window.
  std::optional<std::uint64_t> window;
  if (binding) {
    window = binding->confirm_seconds;
    view.org_name = binding->settings.org_name;
    view.keep_days = binding->settings.keep_days;
  }
  // One clock reading serves the whole queue, so all entries are judged against the same moment.
  const std::uint64_t now = mail::engine_now(engine);

  auto job = [](mail::MailState&, store::Store& store,
                const mail::StoreJobEnv&) -> std::expected<mail::ArchiveMeta, mail::DeliveryError> {
    auto meta = mail::load_archive_meta(store);
    if (!meta) return std::unexpected(mail::DeliveryError::mail(std::move(meta.error())));
    return std::move(*meta);
  };
  auto meta = co_await mail::engine_job(handle, std::move(job));
  if (!meta) co_return std::unexpected(session_error_kind(meta.error()));
  view.confirmed = meta->confirmed;
  view.last_confirmed_at = meta->last_confirmed_at;

  {
    // This mutex blocks the thread, so the block holds no co_await: the coroutine must not suspend
    // while it owns the lock.
    std::lock_guard lock(engine.archive_queue->mutex);
    for (const auto& [position, entry] : engine.archive_queue->entries) {
      view.unconfirmed.push_back(ipc::UnconfirmedArchiveView{
          entry.seq, proto::id16_to_hex(entry.message_id),
          entry.direction == mail::ArchiveDirection::Sent ? "sent" : "received", entry.queued_at,
          ipc::archive_copy_overdue(entry.queued_at, window, now)});
    }
  }
  // The map is walked by position, while the view is ordered by `seq`. Sorting waits until the
  // lock is released.
  std::sort(view.unconfirmed.begin(), view.unconfirmed.end(),
            [](const auto& a, const auto& b) { return a.seq < b.seq; });
  // A pause of "unconfirmed" still counts as holding the key: covered with "unconfirmed" gives
  // true, covered with "key_missing" gives false. An empty `paused` differs from the text and also
  // gives true.
  view.key_held = view.covered && view.paused != std::optional<std::string>("key_missing");
  co_return view;
}

}  // namespace vantrel::api
