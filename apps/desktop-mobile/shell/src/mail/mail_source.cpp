/*
 * Resolves mail state from the running session: a write-once cell gives the slot, the slot gives
 * the current app session, and an empty source stands in when a step finds nothing.
 */
#include "vantrel/shell/mail/mail_source.hpp"

#include <utility>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/mail/mail_actions.hpp"

namespace vantrel::shell {

bool SessionCell::set(std::shared_ptr<api::SessionSlot> slot) {
  std::lock_guard lock(mutex_);
  // Nothing is replaced: a null slot, or a second one, is refused with false and the stored slot
  // stays.
  if (slot_ != nullptr || slot == nullptr) return false;
  slot_ = std::move(slot);
  return true;
}

std::shared_ptr<api::SessionSlot> SessionCell::get() const {
  std::lock_guard lock(mutex_);
  return slot_;
}

Mail::Mail(std::shared_ptr<SessionCell> c)
    : cell(c != nullptr ? std::move(c) : std::make_shared<SessionCell>()),
      empty(std::make_shared<EmptyMailSource>()) {}

api::AppSessionHandle Mail::running() const {
  auto slot = cell->get();
  if (slot == nullptr) return nullptr;
  return api::slot_current(*slot);
}

std::shared_ptr<MailSource> Mail::current() const {
  auto app = running();
  if (app == nullptr || app->session == nullptr) return empty;
  return session_mail_source(*app->session);
}

std::shared_ptr<api::UndoLog> Mail::undo_log(const api::SessionHandle& session) {
  std::lock_guard lock(undo_mutex_);
  // The session is remembered weakly, so the log doesn't keep it alive. A handle other than the
  // remembered one starts a fresh log.
  if (undo_log_ == nullptr || undo_session_.lock() != session) {
    undo_log_ = std::make_shared<api::UndoLog>();
    undo_session_ = session;
  }
  return undo_log_;
}

std::shared_ptr<Mail> mail_state_new(std::shared_ptr<SessionCell> cell) {
  return std::make_shared<Mail>(std::move(cell));
}

}  // namespace vantrel::shell
