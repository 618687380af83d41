#pragma once
// The named arguments of one command invocation. Each argument is read by its key from the
// payload object; a failure is the whole reply text
//   invalid args `key` for command `name`: reason
// and the command does not run. A raw-body invocation (its input is a file's bytes, its metadata
// in a request header) has no named arguments: every read fails.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/json/value.hpp"

namespace vantrel::ipc {

class Args {
 public:
  Args(const Value& payload, std::string_view command) : payload_(&payload), command_(command) {}
  static Args raw_body(std::string_view command) { return Args(command); }

  std::string_view command() const noexcept { return command_; }

  template <class T>
  std::expected<T, std::string> required(std::string_view key) const {
    if (payload_ == nullptr) return std::unexpected(bytes_payload(key));
    const JsonRef v = payload_->root().find(key);
    if (!v.valid()) {
      return std::unexpected(failure(
          key, "command " + std::string(command_) + " missing required key " + std::string(key)));
    }
    return read<T>(key, v);
  }

  // Absent when the key is missing or its value is null.
  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    if (payload_ == nullptr) return std::unexpected(bytes_payload(key));
    const JsonRef v = payload_->root().find(key);
    if (!v.valid() || v.is_null()) return std::optional<T>{};
    auto r = read<T>(key, v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }

  // "invalid args `key` for command `name`: reason".
  std::string failure(std::string_view key, std::string_view reason) const;

 private:
  explicit Args(std::string_view command) : command_(command) {}

  template <class T>
  std::expected<T, std::string> read(std::string_view key, JsonRef v) const {
    auto r = from_json<T>(v);
    if (!r) return std::unexpected(failure(key, r.error().reason));
    return std::move(*r);
  }

  std::string bytes_payload(std::string_view key) const;

  const Value* payload_ = nullptr;
  std::string_view command_;
};

// Whether a request header's value counts: visible ASCII (32 to 126) and tabs only.
bool header_text_ok(std::string_view text) noexcept;

// A record from a request header's JSON text, parsed on its own: a repeated member is refused
// ("duplicate field"), and so is a header that is not visible ASCII or not one JSON text.
template <class T>
std::expected<T, ReadError> read_header(std::string_view text) {
  if (!header_text_ok(text)) return std::unexpected(ReadError{"header is not visible ASCII"});
  auto v = parse_header(text);
  if (!v) return std::unexpected(ReadError{v.error().message});
  return from_json<T>(*v);
}

}  // namespace vantrel::ipc
