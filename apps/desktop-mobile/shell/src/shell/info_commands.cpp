/*
 * Registers the commands through which the window asks about the running build and reports its
 * self-test, each handing over to the function of the same name once the app is known to be a
 * ShellApp.
 */
#include <expected>

#include "vantrel/ipc/shell/about.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/ipc/inline_rows.hpp"
#include "vantrel/shell/shell/build_info.hpp"

namespace vantrel::shell {

void add_shell_info_commands(CommandRegistry& registry) {
  using Internal = std::unexpected<ipc::CommandError>;
  const auto internal = [] {
    return Internal(ipc::CommandError::from_kind(proto::ErrorKind::Internal));
  };
  registry.add("settings_about", glue_command(app(), [internal](App& a) {
                 const ShellApp* shell = shell_app(a);
                 if (shell == nullptr)
                   return std::expected<config::BuildInfo, ipc::CommandError>(internal());
                 // Both returns spell out the same type, which a lambda without a declared return
                 // type needs.
                 return std::expected<config::BuildInfo, ipc::CommandError>(settings_about(*shell));
               }));
  registry.add("app_info", inline_rows::app_info([internal](App& a) {
                 const ShellApp* shell = shell_app(a);
                 if (shell == nullptr)
                   return std::expected<ipc::AppInfo, ipc::CommandError>(internal());
                 return std::expected<ipc::AppInfo, ipc::CommandError>(app_info(*shell));
               }));
  registry.add("csp_selftest_report", inline_rows::csp_selftest_report([](App& a, bool blocked) {
                 // With no shell the report is dropped without an error, unlike the two commands
                 // above.
                 if (ShellApp* shell = shell_app(a)) csp_selftest_report(*shell, blocked);
               }));
}

}  // namespace vantrel::shell
