#pragma once
// The `Mail` state: the mail readers' sources (api/mail/mail_source.hpp) as the shell picks them.
// Two sources: the running session's and the empty in-memory store the `Mail` state keeps from
// start-up (the system folders only, no store).
//
// The `Mail` state also keeps the set-once session cell: once the shell has filled it with the
// `SessionSlot`, the running session's source is used; before that, and while no session runs,
// the empty store.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vantrel/api/mail/mail_source.hpp"
#include "vantrel/shell/session/session_cell.hpp"

// Declarations only: the readers of the mailbox (the tray's counts, the notifier's summaries)
// include this header, and the app session, the delivery engine and the desktop's services
// weigh several times the mailbox's own headers in every unit that includes them.
namespace vantrel::api {
struct AppSession;
using AppSessionHandle = std::shared_ptr<AppSession>;
struct Session;
using SessionHandle = std::shared_ptr<Session>;
class UndoLog;
}  // namespace vantrel::api
namespace vantrel::shell::host {
class Dialogs;
class Opener;
}  // namespace vantrel::shell::host

namespace vantrel::shell {

using api::EmptyMailSource;
using api::MailRead;
using api::MailReader;
using api::MailSource;
using api::other_devices;
using api::session_mail_source;
using api::SessionMailSource;

// The `Mail` state.
struct Mail {
  explicit Mail(std::shared_ptr<SessionCell> cell = std::make_shared<SessionCell>());

  std::shared_ptr<SessionCell> cell;
  // The empty store (an `EmptyMailSource`), answering while no session runs.
  std::shared_ptr<MailSource> empty;
  // The desktop's opener, set by the shell's set-up; links answer internal without one.
  std::shared_ptr<host::Opener> opener;
  // The desktop's file dialogs, set by the shell's set-up; a save answers internal without them.
  std::shared_ptr<host::Dialogs> dialogs;
  // The application identifier naming the opened-attachments folder in the cache directory, set
  // by the shell's set-up; an open answers internal without it.
  std::string app_identifier;

  // The running session (the cell filled and a session current), or null.
  api::AppSessionHandle running() const;
  // The running session's source, else the empty store.
  std::shared_ptr<MailSource> current() const;

  // The undo log of that session: a new, empty one for each session (a lock and an unlock
  // start a new session, so every earlier token is gone).
  std::shared_ptr<api::UndoLog> undo_log(const api::SessionHandle& session);

 private:
  std::mutex undo_mutex_;
  std::weak_ptr<api::Session> undo_session_;
  std::shared_ptr<api::UndoLog> undo_log_;
};

}  // namespace vantrel::shell
