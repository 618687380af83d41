/*
 * Registers two read-only archive commands, one for the notices and one for the status. Both go
 * through on_running, which finds the running session, awaits the given read on it and turns an
 * error kind into a UiError.
 */
#include "vantrel/shell/archive/archive_commands.hpp"

#include <utility>
#include <vector>

#include "vantrel/api/mail/archive_views.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/mail/mail_commands.hpp"

namespace vantrel::shell {

namespace {

template <class T>
using ArchiveReply = std::expected<T, ipc::UiError>;

// `read(session)` on the running session, its kind as a `UiError`.
template <class T, class Read>
rt::awaitable<ArchiveReply<T>> on_running(const Mail& mail, Read read) {
  // Both the app and its session must exist; either one missing answers NotInitialized and `read`
  // is never called.
  auto app = mail.running();
  if (app == nullptr || app->session == nullptr) {
    co_return std::unexpected(ipc::UiError::from_kind(proto::ErrorKind::NotInitialized));
  }
  // `read` is a by-value parameter, so it lives in this coroutine's frame across the await; `mail`
  // is only a reference and must outlive it.
  auto r = co_await read(*app->session);
  if (!r) co_return std::unexpected(ipc::UiError::from_kind(r.error()));
  co_return std::move(*r);
}

}  // namespace

void add_archive_commands(CommandRegistry& registry) {
  registry.add("archive_notices", async_command(state<Mail>("s"), [](Mail& mail) {
                 return on_running<std::vector<ipc::ArchiveNoticeView>>(
                     mail, [](api::Session& s) { return api::archive_notices_view(s); });
               }));
  registry.add("archive_status", async_command(state<Mail>("s"), [](Mail& mail) {
                 return on_running<ipc::ArchiveStatusView>(
                     mail, [](api::Session& s) { return api::archive_status_view(s); });
               }));
}

}  // namespace vantrel::shell
