/*
 * Writes contact frames, acceptances and introductions into the mail store as pending rows, and
 * reads frames and acceptances back as one list. Each store access runs as an engine job, whose
 * error is turned into an error kind for the caller. An introduction can also be started without
 * waiting: a spawned task writes the row, signals the engine and asks for a sender to the address.
 */
#include "vantrel/api/contacts/request_queue.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/api/contacts/contacts_ops.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/store/pending_frames.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {

namespace {

// Shared path of the three queue jobs: write gets the store inside the engine job, and only its
// success or failure is kept. An error is converted twice, first to a delivery error and then to
// an error kind.
template <class Write>
rt::awaitable<KindResult<void>> queue_row_job(mail::EngineHandle engine, Write write) {
  auto body = [write = std::move(write)](
                  mail::MailState&, store::Store& st,
                  const mail::StoreJobEnv&) -> std::expected<std::monostate, mail::DeliveryError> {
    auto r = write(st);
    if (!r) return std::unexpected(mail::DeliveryError::mail(std::move(r.error())));
    return std::monostate{};
  };
  auto r = co_await mail::engine_job(std::move(engine), std::move(body));
  if (!r) co_return std::unexpected(session_job_error_kind(r.error()));
  co_return KindResult<void>{};
}

}  // namespace

bool has_pending_send(const std::vector<PendingContactSend>& sends, std::string_view user) {
  return std::ranges::any_of(sends, [user](const PendingContactSend& send) {
    // visit instantiates this for each alternative of the variant, so a new one must also have a
    // user_id with view().
    return std::visit([user](const auto& item) { return item.user_id.view() == user; }, send);
  });
}

rt::awaitable<KindResult<std::vector<PendingContactSend>>> pending_contact_sends_job(
    mail::EngineHandle engine) {
  auto body = [](mail::MailState&, store::Store& st, const mail::StoreJobEnv&)
      -> std::expected<std::vector<PendingContactSend>, mail::DeliveryError> {
    std::vector<PendingContactSend> out;
    auto frames = mail::load_pending_contact_frames(st);
    if (!frames) return std::unexpected(mail::DeliveryError::mail(std::move(frames.error())));
    auto acceptances = mail::load_pending_acceptances(st);
    if (!acceptances) {
      return std::unexpected(mail::DeliveryError::mail(std::move(acceptances.error())));
    }
    // Both loads have succeeded by here, so a failure in either gives an error and no partial
    // list. Frames come before acceptances, and the row ids are dropped.
    for (auto& [id, frame] : *frames) out.emplace_back(std::move(frame));
    for (auto& [id, acceptance] : *acceptances) out.emplace_back(std::move(acceptance));
    return out;
  };
  auto r = co_await mail::engine_job(std::move(engine), std::move(body));
  if (!r) co_return std::unexpected(session_job_error_kind(r.error()));
  co_return std::move(*r);
}

rt::awaitable<KindResult<void>> contact_frame_queue_job(mail::EngineHandle engine,
                                                        proto::PendingContactFrame frame) {
  auto write = [frame = std::move(frame)](store::Store& st) {
    return mail::queue_contact_frame_row(st, frame);
  };
  co_return co_await queue_row_job(std::move(engine), std::move(write));
}

rt::awaitable<KindResult<void>> contact_acceptance_queue_job(mail::EngineHandle engine,
                                                             proto::PendingAcceptance acceptance) {
  auto write = [acceptance = std::move(acceptance)](store::Store& st) {
    return mail::contact_accept_record(st, acceptance);
  };
  co_return co_await queue_row_job(std::move(engine), std::move(write));
}

rt::awaitable<KindResult<void>> introduction_queue_job(mail::EngineHandle engine,
                                                       proto::PendingIntroduction introduction) {
  auto write = [introduction = std::move(introduction)](store::Store& st) {
    return mail::queue_introduction_row(st, introduction);
  };
  co_return co_await queue_row_job(std::move(engine), std::move(write));
}

void queue_introduction(const std::shared_ptr<ContactsState>& state, proto::UserAddress address,
                        proto::IntroducedCardBody record) {
  if (!state->runtime) return;
  auto task =
      state->runtime->spawn("queue_introduction_task",
                            queue_introduction_task(state, std::move(address), std::move(record)));
  std::lock_guard lock(state->run_mutex);
  // Handles of finished tasks are dropped at each new start, so the list does not grow with past
  // runs.
  std::erase_if(state->run_tasks, [](const rt::TaskHandle<void>& t) { return t.is_finished(); });
  state->run_tasks.push_back(std::move(task));
}

rt::awaitable<void> queue_introduction_task(std::shared_ptr<ContactsState> state,
                                            proto::UserAddress address,
                                            proto::IntroducedCardBody record) {
  const std::string text = proto::fmt_user_address(address);
  auto peer = proto::AddressText::from(text);
  // The strong handle keeps the engine alive across the wait below; it is null once the engine is
  // gone, and then nothing is queued.
  const mail::EngineHandle engine = state->engine.lock();
  bool queued = false;
  if (peer && engine) {
    proto::PendingIntroduction introduction{std::move(*peer), std::move(record)};
    queued = static_cast<bool>(co_await introduction_queue_job(engine, std::move(introduction)));
  }
  if (!queued) {
    VANTREL_EVENT(rt::log::Level::Warn, kContactsTarget, "introduction_not_queued");
    co_return;
  }
  // Runs only after the row is written, so that whoever is woken can find it. The engine cannot be
  // null here, since queued becomes true only with an engine held.
  mail::signal_change(*engine);
  (void)mail::ensure_sender(engine, text);
}

}  // namespace vantrel::api
