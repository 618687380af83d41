#pragma once
// The error replies of commands: {"code": ..., "message": ...}, code first. `UiError` and
// `CommandError` carry an error kind of the catalogue (its code and English message) or a
// command's own pair; the crash-report, settings and theme commands have records of their own.

#include <cstdint>
#include <string>
#include <string_view>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/proto/base/error_kind.hpp"

namespace vantrel::ipc {

// The message is the reply's own copy.
struct UiError {
  std::string_view code;
  std::string message;
  static UiError from_kind(proto::ErrorKind kind);
  friend bool operator==(const UiError&, const UiError&) = default;
};

inline UiError ui_error_from_kind(proto::ErrorKind kind) { return UiError::from_kind(kind); }

// Both texts are constants: the catalogue's, or the command's own. `part` names, where the
// command knows it, the argument member its refusal is about ("subject", "attachment", ...): it is
// written as "part" after the message, and left out when empty.
struct CommandError {
  std::string_view code;
  std::string_view message;
  std::string_view part = {};
  static CommandError from_kind(proto::ErrorKind kind);
  friend bool operator==(const CommandError&, const CommandError&) = default;
};

// The system refused to change the start-at-login setting (the commands that change it).
inline constexpr std::string_view kAutostartFailedCode = "autostart_failed";
inline constexpr std::string_view kAutostartFailedMessage = "Start at login could not be changed.";

enum class CrashFailure : std::uint8_t {
  SendingDisabled,
  NothingToSend,
  SendFailed,
  StorageFailed
};

struct CrashCommandError {
  CrashFailure failure = CrashFailure::StorageFailed;
  std::string_view code() const noexcept;
  std::string_view message() const noexcept;
  friend bool operator==(const CrashCommandError&, const CrashCommandError&) = default;
};

// `set_vantrel_mode` and `set_notify_settings`.
struct SettingsFailure {
  std::string_view code;
  std::string message;
  static SettingsFailure autostart_failed();
  // A failed check of the notification settings: the rule's text.
  static SettingsFailure invalid_settings(std::string text);
  friend bool operator==(const SettingsFailure&, const SettingsFailure&) = default;
};

// Every theme command's failure: code "invalid_theme" and the theme error's text.
struct ThemeFailure {
  std::string message;
  static constexpr std::string_view code = "invalid_theme";
  friend bool operator==(const ThemeFailure&, const ThemeFailure&) = default;
};

// {"code":...,"message":...}, with "part" last when `part` is not empty.
void write_error(JsonWriter& w, std::string_view code, std::string_view message,
                 std::string_view part = {});

template <>
struct Json<UiError> {
  static void write(JsonWriter& w, const UiError& e) { write_error(w, e.code, e.message); }
};
template <>
struct Json<CommandError> {
  static void write(JsonWriter& w, const CommandError& e) {
    write_error(w, e.code, e.message, e.part);
  }
};
template <>
struct Json<CrashCommandError> {
  static void write(JsonWriter& w, const CrashCommandError& e) {
    write_error(w, e.code(), e.message());
  }
};
template <>
struct Json<SettingsFailure> {
  static void write(JsonWriter& w, const SettingsFailure& e) { write_error(w, e.code, e.message); }
};
template <>
struct Json<ThemeFailure> {
  static void write(JsonWriter& w, const ThemeFailure& e) {
    write_error(w, ThemeFailure::code, e.message);
  }
};

}  // namespace vantrel::ipc
