#pragma once
// The compose commands: drafts, sending and undo, attachments, body normalisation, contact
// groups, snippets and recipient suggestions. Each command runs one compose operation in
// `run_compose`: on the running session's own state and mailbox when a session runs (the
// session's clock), else on the blocking pool against the in-memory store of the `Drafts` state
// (the state's clock); it answers its reply or a `CommandError`.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <type_traits>

#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/compose/compose_store.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/compose/registration.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/mail/mail_source.hpp"

namespace vantrel::shell {

// The system clock in whole Unix seconds, 0 before 1970.
std::uint64_t compose_clock_now() noexcept;

// The managed state of the compose commands.
struct Drafts {
  // Where the running session is found; none (or an empty cell): always the local store.
  std::shared_ptr<SessionCell> cell;
  std::shared_ptr<api::compose::MemoryComposeStore> store =
      std::make_shared<api::compose::MemoryComposeStore>();
  // The time the operations read; the system clock unless a test sets another.
  std::function<std::uint64_t()> clock = compose_clock_now;
};

template <class T>
using ComposeOp =
    std::function<api::compose::ComposeResult<T>(api::compose::ComposeStore&, std::uint64_t now)>;

// Runs the operation on the blocking pool under the store's lock; an error kind answers its
// `CommandError`.
// The session the commands work on: the cell's current app session's, else none.
api::SessionHandle compose_session(const Drafts& drafts);

template <class T>
rt::awaitable<std::expected<T, ipc::CommandError>> run_compose(Drafts& drafts, ComposeOp<T> op) {
  if (api::SessionHandle session = compose_session(drafts)) {
    auto r = co_await api::compose::session_compose<T>(std::move(session), std::move(op));
    if (!r) co_return std::unexpected(ipc::CommandError::from_kind(r.error()));
    if constexpr (std::is_void_v<T>) {
      co_return std::expected<void, ipc::CommandError>{};
    } else {
      co_return std::move(*r);
    }
  }
  auto store = drafts.store;
  const std::uint64_t now = drafts.clock ? drafts.clock() : compose_clock_now();
  auto job = [store, now, op = std::move(op)] {
    return store->run<T>([&](api::compose::ComposeStore& s) { return op(s, now); });
  };
  auto r = co_await rt::spawn_blocking(std::move(job));
  if (!r) co_return std::unexpected(ipc::CommandError::from_kind(r.error()));
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, ipc::CommandError>{};
  } else {
    co_return std::move(*r);
  }
}

inline constexpr std::string_view kComposeAttachHeader = "x-compose-attach";
inline constexpr std::size_t kComposeAttachHeaderMax = 4096;
inline constexpr std::size_t kComposeAttachBodyMax = 104'857'600;

// The attachment's description from the request header: present, at most 4,096 bytes, TAB and
// 32 to 126 only, a whole `AttachMeta`; else invalid_draft.
std::expected<ipc::AttachMeta, proto::ErrorKind> read_attach_meta(Invocation& inv);

}  // namespace vantrel::shell
