/*
 * Registers the commands that preview an account's deletion, report the backend's status, delete
 * the account and start fresh after a reset. Each handler gives its body to on_session_slot, which
 * supplies the SessionSlot. The preview and status bodies need a current session and answer
 * NotInitialized without one. The deleting and start-fresh bodies hand over the slot itself, then
 * notify the interface if the operation reports that the session stopped.
 */
#include "vantrel/shell/account/deletion_commands.hpp"

#include <string>
#include <utility>

#include "vantrel/api/account/backend_check.hpp"
#include "vantrel/api/account/deletion.hpp"
#include "vantrel/api/app/lock.hpp"
#include "vantrel/ipc/account/account.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/session/on_slot.hpp"
#include "vantrel/shell/shell/endpoints.hpp"
#include "vantrel/shell/shell/shell_app.hpp"
#include "vantrel/shell/vantrel/background.hpp"

namespace vantrel::shell {
namespace {

using proto::ErrorKind;

// Building with std::unexpect lets the same helper serve T = void, as start_fresh_body needs.
template <class T>
std::expected<T, ipc::UiError> ui_fail(ErrorKind kind) {
  return std::expected<T, ipc::UiError>(std::unexpect, ipc::UiError::from_kind(kind));
}

// The session is over: the interface returns to its start, the tray follows.
void tell_deleted(App& app) {
  ShellApp* shell = shell_app(app);
  // Without a shell there is nothing to emit to or refresh; the command still sends its own reply.
  if (shell == nullptr) return;
  shell->emit_to_all("session_locked", api::lock_outcome_json(api::LockOutcome::Deleted));
  vantrel_state_refresh(*shell);
}

rt::awaitable<std::expected<ipc::DeletionPreview, ipc::UiError>> preview_body(
    api::SessionSlot& slot) {
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app) co_return ui_fail<ipc::DeletionPreview>(ErrorKind::NotInitialized);
  auto plan = co_await api::deletion_plan(*app);
  if (!plan) co_return ui_fail<ipc::DeletionPreview>(plan.error());
  co_return api::deletion_preview_of(*plan);
}

rt::awaitable<std::expected<std::string, ipc::UiError>> backend_status_body(
    api::SessionSlot& slot) {
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app) co_return ui_fail<std::string>(ErrorKind::NotInitialized);
  auto status = co_await api::check_backend_environment(*app);
  if (!status) co_return ui_fail<std::string>(status.error());
  co_return std::string(api::backend_status_text(*status));
}

rt::awaitable<std::expected<ipc::AccountDeleted, ipc::UiError>> delete_body(
    App& app, api::SessionSlot& slot, crypto::SecretBytes secret, std::string typed) {
  // A billing service that cannot be reached is only an error when there is billing to do.
  auto outcome =
      co_await api::delete_account(slot, std::move(secret), std::move(typed), billing_client());
  // Checked before the result, because the two are separate: an operation can stop the session and
  // still carry an error, and the interface must leave the ended session in that case too.
  if (outcome.session_stopped) tell_deleted(app);
  if (!outcome.result) co_return ui_fail<ipc::AccountDeleted>(outcome.result.error());
  co_return *outcome.result;
}

rt::awaitable<std::expected<void, ipc::UiError>> start_fresh_body(App& app,
                                                                  api::SessionSlot& slot) {
  auto outcome = co_await api::start_fresh_after_reset(slot);
  // Same order as in delete_body: the stopped session is announced even when an error is returned
  // next.
  if (outcome.session_stopped) tell_deleted(app);
  if (!outcome.result) co_return ui_fail<void>(outcome.result.error());
  co_return std::expected<void, ipc::UiError>();
}

}  // namespace

void add_deletion_commands(CommandRegistry& registry) {
  registry.add("account_deletion_preview", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, preview_body);
               }));
  registry.add("backend_status", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, backend_status_body);
               }));
  registry.add(
      "account_delete",
      async_command(app(), state<Slot>("s"), arg<crypto::SecretBytes>("secret"),
                    arg<std::string>("typedHandle"),
                    [](App& a, const Slot& s, crypto::SecretBytes secret, std::string typed) {
                      // The App is captured by reference, so it must outlive the task. The secret
                      // and the typed text travel as owned arguments, moved at each step down to
                      // api::delete_account.
                      return on_session_slot(
                          s,
                          [&a](api::SessionSlot& slot, crypto::SecretBytes secret_in,
                               std::string typed_in) {
                            // A plain call, not a coroutine: delete_body's own frame takes the App
                            // reference and the moved values, so it does not depend on this
                            // closure staying alive.
                            return delete_body(a, slot, std::move(secret_in), std::move(typed_in));
                          },
                          std::move(secret), std::move(typed));
                    }));
  registry.add("account_start_fresh",
               async_command(app(), state<Slot>("s"), [](App& a, const Slot& s) {
                 return on_session_slot(
                     s, [&a](api::SessionSlot& slot) { return start_fresh_body(a, slot); });
               }));
}

}  // namespace vantrel::shell
