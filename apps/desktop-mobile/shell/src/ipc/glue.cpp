/*
 * Builds the fixed wording of two failures, one of them naming the state's key and the command
 * that asked for it.
 */
#include "vantrel/shell/ipc/glue.hpp"

namespace vantrel::shell {

std::string state_failure_text(std::string_view key, std::string_view command) {
  std::string t = "state not managed for field `";
  t.append(key).append("` on command `").append(command).append("`");
  return t;
}

std::string_view not_window_webview_text() {
  return "the current webview is not the webview of a window";
}

}  // namespace vantrel::shell
