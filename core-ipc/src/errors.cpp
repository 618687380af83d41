/*
 * Maps failures to the stable codes and readable messages that leave the program, and writes them
 * as JSON. Error kinds take both texts from the protocol library, while crash report and settings
 * failures have theirs here.
 */
#include "vantrel/ipc/errors.hpp"

namespace vantrel::ipc {

UiError UiError::from_kind(proto::ErrorKind kind) {
  return UiError{proto::error_code(kind), std::string(proto::error_message(kind))};
}

CommandError CommandError::from_kind(proto::ErrorKind kind) {
  return CommandError{proto::error_code(kind), proto::error_message(kind)};
}

std::string_view CrashCommandError::code() const noexcept {
  // StorageFailed breaks out to the final return, so the function also has a result for a value
  // outside the enumerators. Without a default label, compilers can warn when a new enumerator is
  // not handled. message() follows the same pattern, and the two must be extended together.
  switch (failure) {
    case CrashFailure::SendingDisabled:
      return "crash_sending_disabled";
    case CrashFailure::NothingToSend:
      return "crash_nothing_to_send";
    case CrashFailure::SendFailed:
      return "crash_send_failed";
    case CrashFailure::StorageFailed:
      break;
  }
  return "crash_storage_failed";
}

std::string_view CrashCommandError::message() const noexcept {
  switch (failure) {
    case CrashFailure::SendingDisabled:
      return "Turn on sending crash reports first.";
    case CrashFailure::NothingToSend:
      return "There are no crash reports.";
    case CrashFailure::SendFailed:
      return "Could not open your mail app. The reports were kept.";
    case CrashFailure::StorageFailed:
      break;
  }
  return "Crash reports could not be read or written.";
}

SettingsFailure SettingsFailure::autostart_failed() {
  return SettingsFailure{kAutostartFailedCode, std::string(kAutostartFailedMessage)};
}

// The code is fixed and only the message varies, so callers can tell this failure by its code
// whatever the text says.
SettingsFailure SettingsFailure::invalid_settings(std::string text) {
  return SettingsFailure{"invalid_settings", std::move(text)};
}

void write_error(JsonWriter& w, std::string_view code, std::string_view message,
                 std::string_view part) {
  w.begin_object();
  w.key("code");
  w.string(code);
  w.key("message");
  w.string(message);
  // An empty part leaves the key out altogether instead of writing an empty string.
  if (!part.empty()) {
    w.key("part");
    w.string(part);
  }
  w.end_object();
}

}  // namespace vantrel::ipc
