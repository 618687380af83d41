/*
 * Decides whether mail of this account must be archived and whether the archive is in a state that
 * allows it. A snapshot yields a null binding when no archiving is required, the binding when all
 * is in order, and otherwise a refusal, either Unbound or Overdue. The queue it judges is filled
 * by the put function, which also starts the copying.
 */
#include "vantrel/mail/delivery/archive_gate.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "vantrel/mail/delivery/delivery_loop.hpp"

namespace vantrel::mail {

std::uint64_t archive_confirm_seconds(const proto::ArchiveSection& archive) noexcept {
  // Zero hours means a day, so the result is then 24 * 3600 = 86400 seconds.
  const std::uint64_t hours = archive.confirm_within_hours == 0 ? 24 : archive.confirm_within_hours;
  return hours * 3'600;
}

bool archive_covers(const proto::ArchiveSection& archive, std::string_view address) noexcept {
  if (!archive.enabled) return false;
  const auto* listed = std::get_if<proto::ListedAccounts>(&archive.scope);
  // A scope that is not a list of accounts covers everyone.
  if (listed == nullptr) return true;
  return std::any_of(listed->users.begin(), listed->users.end(),
                     [&](const proto::AddressText& a) { return a.view() == address; });
}

rt::awaitable<bool> archive_state_check(DeliveryEngine& engine) {
  const std::shared_ptr<const PolicyView> view = co_await engine.policy_view.get();
  co_return view&& archive_covers(view->policy.archive, view->own_address);
}

rt::awaitable<ArchiveSnapshot> archive_state_snapshot(DeliveryEngine& engine) {
  const bool required = co_await archive_state_check(engine);
  if (!required) co_return std::shared_ptr<const ArchiveBinding>{};
  const std::shared_ptr<const PolicyView> view = co_await engine.policy_view.get();
  std::optional<proto::ArchiveNodeCard> card;
  // The view is fetched a second time after an await and may have changed since, so it is tested
  // for null again.
  if (view && view->policy.archive.node) card = *view->policy.archive.node;
  std::shared_ptr<const ArchiveBinding> binding = co_await engine.archive_binding.get();
  if (!binding || !card || !(binding->settings.node == *card)) {
    co_return std::unexpected(ArchiveRefusal::Unbound);
  }
  std::optional<std::uint64_t> oldest;
  {
    const std::lock_guard lock(engine.archive_queue->mutex);
    for (const auto& [position, entry] : engine.archive_queue->entries) {
      if (entry.org_id != binding->settings.org_id) continue;
      oldest = oldest ? std::min(*oldest, entry.queued_at) : entry.queued_at;
    }
  }
  if (oldest) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // The sum stops at the maximum instead of wrapping to an early deadline. An entry queued at
    // 1000 with 86400 seconds allowed is due at 87400 and is refused from 87401 on.
    const std::uint64_t due =
        *oldest > kMax - binding->confirm_seconds ? kMax : *oldest + binding->confirm_seconds;
    if (due < engine_now(engine)) co_return std::unexpected(ArchiveRefusal::Overdue);
  }
  co_return binding;
}

void archive_queue_put(DeliveryEngine& engine, std::uint64_t position, ArchiveEntry entry) {
  {
    const std::lock_guard lock(engine.archive_queue->mutex);
    engine.archive_queue->entries.insert_or_assign(position, std::move(entry));
  }
  // The entry is in the queue before the task is asked to run, so a pass started by this request
  // finds it. The queue lock is already released here.
  engine.archive_wake.notify_one();
  archive_state_reset(engine);
}

}  // namespace vantrel::mail
