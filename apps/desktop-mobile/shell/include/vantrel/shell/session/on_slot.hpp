#pragma once
// Command bodies that run on the program's session slot. The window can call them before the
// start-up step that sets the slot up (or after that step failed); they then answer
// not_initialized rather than failing to read a state that is not there.

#include <expected>
#include <memory>
#include <type_traits>
#include <utility>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {

// `body(slot, args...)` on the slot `s` holds, kept alive until the body is done; not_initialized
// while the slot is not set up. The body answers an awaitable of std::expected<T, ipc::UiError>.
template <class F, class... A>
std::invoke_result_t<F&, api::SessionSlot&, A&...> on_session_slot(const Slot& s, F body,
                                                                   A... args) {
  const std::shared_ptr<api::SessionSlot> slot = s.slot();
  if (!slot) co_return std::unexpected(ipc::UiError::from_kind(proto::ErrorKind::NotInitialized));
  co_return co_await body(*slot, std::move(args)...);
}

}  // namespace vantrel::shell
