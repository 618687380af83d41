// The local backup and retention commands, each one blocking job on the settings service in use.
// Backup configure and run now export the account, so while a session runs they first need a
// recent confirmation of that sensitive action. The retention commands work through the
// service's mail host: the running mailbox, or an empty one in memory without an account;
// settings_storage counts that mailbox and measures the account's data directory.

#include <cstdint>
#include <expected>
#include <type_traits>
#include <utility>

#include "vantrel/api/app/session_security.hpp"
#include "vantrel/api/settings/local_backup.hpp"
#include "vantrel/api/settings/retention.hpp"
#include "vantrel/api/settings/storage.hpp"
#include "vantrel/ipc/backup/backup.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/settings/registration.hpp"
#include "vantrel/shell/settings/settings_state.hpp"

namespace vantrel::shell {
namespace {

// Failures carry a CommandError, built from the error kind that the service or the confirmation
// answered.
template <class T>
using CommandResult = std::expected<T, ipc::CommandError>;

// The service operation `op` run on the blocking pool over the service in use.
template <class Op>
auto on_settings_service(const SettingsState& state, Op op) -> rt::awaitable<
    CommandResult<typename std::invoke_result_t<Op&, api::SettingsService&>::value_type>> {
  // The context is looked up once for each command, before the blocking job starts. The job
  // captures this shared handle and not state, so the service stays alive until the job ends, even
  // if another one comes into use meanwhile.
  auto service = settings_context(state);
  // op is moved into the job, so it must own what it uses: the commands below capture ids and
  // flags by value and move forms in. The job is mutable because op is called as an lvalue that
  // may change its own captures.
  auto job = [service, op = std::move(op)]() mutable { return op(*service); };
  auto answer = co_await rt::spawn_blocking(std::move(job));
  // op answers an expected with an error kind. The kind is turned into the command's error here,
  // in one place, so the operations below pass on plain kinds.
  if (!answer) co_return std::unexpected(ipc::CommandError::from_kind(answer.error()));
  // An expected of void has no value to move out, so that case needs its own return. The test is
  // made at compile time, and the other branch is never instantiated for a void operation.
  if constexpr (std::is_void_v<typename decltype(answer)::value_type>) {
    co_return CommandResult<void>{};
  } else {
    co_return std::move(*answer);
  }
}

// While a session runs, the export of the account needs its confirmation first.
rt::awaitable<api::KindResult<void>> export_confirmed(const SettingsState& state) {
  // Either the cell or the slot in it may be empty; both end as a null app, the same as a slot
  // without a session.
  auto slot = state.cell ? state.cell->get() : nullptr;
  api::AppSessionHandle app = slot ? api::slot_current(*slot) : nullptr;
  // Without a running session the answer is success, so backup configure and run now go ahead with
  // no confirmation. A caller can't read success as proof that someone confirmed.
  if (!app) co_return api::KindResult<void>{};
  co_return co_await api::ensure_confirmed(*app, api::SensitiveAction::ExportBackup);
}

}  // namespace

void add_backup_commands(CommandRegistry& registry) {
  // backup_status_view answers a plain view, so it is wrapped in a KindResult: on_settings_service
  // takes its return type from value_type and needs an error() to test.
  registry.add("backup_status",
               async_command(state<SettingsState>("state"), [](const SettingsState& state) {
                 return on_settings_service(state, [](api::SettingsService& service) {
                   return api::KindResult<ipc::BackupStatusView>(api::backup_status_view(service));
                 });
               }));
  registry.add(
      "backup_configure",
      async_command(state<SettingsState>("state"), arg<ipc::BackupSetup>("setup"),
                    [](const SettingsState& state, ipc::BackupSetup setup)
                        -> rt::awaitable<CommandResult<ipc::BackupStatusView>> {
                      // The confirmation must come before the job, since a refusal has to return
                      // while nothing has been saved. state is used again after this await, so it
                      // must outlive the whole coroutine and not just its start.
                      if (auto confirmed = co_await export_confirmed(state); !confirmed)
                        co_return std::unexpected(ipc::CommandError::from_kind(confirmed.error()));
                      // setup is moved into the operation because the job runs on another thread;
                      // save_backup_config then reads that copy.
                      auto op = [setup = std::move(setup)](api::SettingsService& service) {
                        return api::save_backup_config(service, setup);
                      };
                      auto answer = co_await on_settings_service(state, std::move(op));
                      co_return answer;
                    }));
  // export_confirmed is not called here or in backup_status, so both answer without a recent
  // confirmation even while a session runs.
  registry.add("backup_disable",
               async_command(state<SettingsState>("state"), [](const SettingsState& state) {
                 return on_settings_service(state, [](api::SettingsService& service) {
                   return api::disable_backup(service);
                 });
               }));
  registry.add(
      "backup_run_now",
      async_command(
          state<SettingsState>("state"),
          [](const SettingsState& state) -> rt::awaitable<CommandResult<ipc::BackupRunView>> {
            if (auto confirmed = co_await export_confirmed(state); !confirmed)
              co_return std::unexpected(ipc::CommandError::from_kind(confirmed.error()));
            // The result is converted to its view inside the job, so only the view travels back.
            // The return type is spelled out because the two returns differ: an unexpected error
            // and a plain view.
            auto op = [](api::SettingsService& service) -> api::KindResult<ipc::BackupRunView> {
              auto run = api::backup_run(service);
              if (!run) return std::unexpected(run.error());
              return api::backup_run_view(*run);
            };
            auto answer = co_await on_settings_service(state, std::move(op));
            co_return answer;
          }));

  // From here on the lambdas are not coroutines: they hand back the awaitable of
  // on_settings_service. It holds state by reference, so state must live until that awaitable has
  // finished.
  registry.add("retention_rules",
               async_command(state<SettingsState>("state"), [](const SettingsState& state) {
                 return on_settings_service(state, [](api::SettingsService& service) {
                   return api::retention_rules(service);
                 });
               }));
  // Previews a rule sent as a form, which needs no id; retention_preview_rule takes the id of a
  // rule instead.
  registry.add("retention_preview",
               async_command(state<SettingsState>("state"), arg<ipc::RuleForm>("rule"),
                             [](const SettingsState& state, ipc::RuleForm rule) {
                               return on_settings_service(
                                   state, [rule = std::move(rule)](api::SettingsService& service) {
                                     return api::retention_preview(service, rule);
                                   });
                             }));
  registry.add("retention_preview_rule",
               async_command(state<SettingsState>("state"), arg<std::uint32_t>("id"),
                             [](const SettingsState& state, std::uint32_t id) {
                               return on_settings_service(
                                   state, [id](api::SettingsService& service) {
                                     return api::retention_preview_rule(service, id);
                                   });
                             }));
  registry.add("retention_add_rule",
               async_command(state<SettingsState>("state"), arg<ipc::RuleForm>("rule"),
                             [](const SettingsState& state, ipc::RuleForm rule) {
                               return on_settings_service(
                                   state, [rule = std::move(rule)](api::SettingsService& service) {
                                     return api::retention_add(service, rule);
                                   });
                             }));
  // The second number arrives under the key confirmedCount and is passed on as it came. Nothing
  // here compares it with a current count; retention_enable receives both numbers in the same job.
  registry.add("retention_enable_rule",
               async_command(state<SettingsState>("state"), arg<std::uint32_t>("id"),
                             arg<std::uint32_t>("confirmedCount"),
                             [](const SettingsState& state, std::uint32_t id, std::uint32_t count) {
                               return on_settings_service(
                                   state, [id, count](api::SettingsService& service) {
                                     return api::retention_enable(service, id, count);
                                   });
                             }));
  registry.add("retention_disable_rule",
               async_command(state<SettingsState>("state"), arg<std::uint32_t>("id"),
                             [](const SettingsState& state, std::uint32_t id) {
                               return on_settings_service(
                                   state, [id](api::SettingsService& service) {
                                     return api::retention_disable(service, id);
                                   });
                             }));
  registry.add("retention_remove_rule",
               async_command(state<SettingsState>("state"), arg<std::uint32_t>("id"),
                             [](const SettingsState& state, std::uint32_t id) {
                               return on_settings_service(
                                   state, [id](api::SettingsService& service) {
                                     return api::retention_remove(service, id);
                                   });
                             }));
  // The flag is the wanted state and not a toggle, so sending true twice asks for the same setting
  // twice.
  registry.add("retention_set_weekly_summary",
               async_command(state<SettingsState>("state"), arg<bool>("on"),
                             [](const SettingsState& state, bool on) {
                               return on_settings_service(
                                   state, [on](api::SettingsService& service) {
                                     return api::retention_set_weekly_summary(service, on);
                                   });
                             }));
  registry.add("settings_storage",
               async_command(state<SettingsState>("state"), [](const SettingsState& state) {
                 return on_settings_service(state, [](api::SettingsService& service) {
                   return api::storage_usage(service);
                 });
               }));
}

}  // namespace vantrel::shell
