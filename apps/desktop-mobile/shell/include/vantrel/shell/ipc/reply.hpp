#pragma once
// The reply writers. A success is the result written once as compact JSON text (first room 128
// bytes); a command error is its {"code","message"} object, code first; an argument or state
// failure is its text as a JSON string. Each answers the invocation's responder, which delivers
// only the first answer.

#include <string>
#include <utility>
#include <variant>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/shell/ipc/invocation.hpp"

namespace vantrel::shell {

namespace reply_detail {
// Converts to the JSON text of `value` when the reply's member is initialised from it, so the
// text is written straight into the reply and never moved on the way.
template <class T>
struct JsonOf {
  const T& value;
  operator std::string() const {
    return ipc::to_json(value);
  }  // NOLINT(google-explicit-constructor)
};
}  // namespace reply_detail

template <class T>
bool reply_value(Invocation& inv, const T& value) {
  return inv.responder().answer(
      Reply(std::in_place_type<JsonSuccess>, reply_detail::JsonOf<T>{value}));
}

bool reply_null(Invocation& inv);

// The binary content of an export, moved as it is.
bool reply_bytes(Invocation& inv, crypto::SecretBytes bytes);

template <class E>
bool reply_error(Invocation& inv, const E& error) {
  return inv.responder().answer(Failure{ipc::to_json(error)});
}

// A failure whose value is `text` as a JSON string (argument and state failures, the host's
// "not found" and "not allowed" answers).
bool answer_direct(Invocation& inv, std::string text);

}  // namespace vantrel::shell
