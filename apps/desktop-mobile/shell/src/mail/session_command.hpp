#pragma once
// The frame of the mail commands that run one operation on the running session.

#include <expected>
#include <type_traits>
#include <utility>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/mail/mail_source.hpp"

namespace vantrel::shell::mail_commands {

template <class T>
using ChangeReply = std::expected<T, ipc::CommandError>;

// The running session, taken once before the command's jobs, and `op`'s answer (its kind as the
// error); not_initialized without a session. `op` takes the session's handle, or the session.
template <class T, class Op>
rt::awaitable<ChangeReply<T>> on_session(const Mail& mail, Op op) {
  auto app = mail.running();
  if (app == nullptr || app->session == nullptr) {
    co_return std::unexpected(ipc::CommandError::from_kind(proto::ErrorKind::NotInitialized));
  }
  auto pending = [&] {
    if constexpr (std::is_invocable_v<Op&, api::SessionHandle>) {
      return op(app->session);
    } else {
      return op(*app->session);
    }
  }();
  auto r = co_await std::move(pending);
  if (!r) co_return std::unexpected(ipc::CommandError::from_kind(r.error()));
  if constexpr (std::is_void_v<T>) {
    co_return ChangeReply<void>{};
  } else {
    co_return T(std::move(*r));
  }
}

}  // namespace vantrel::shell::mail_commands
