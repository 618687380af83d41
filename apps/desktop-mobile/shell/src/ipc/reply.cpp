/*
 * Each helper wraps one kind of result (null, bytes, or a text encoded as a JSON string) and
 * returns what answer gives.
 */
#include "vantrel/shell/ipc/reply.hpp"

namespace vantrel::shell {

bool reply_null(Invocation& inv) { return inv.responder().answer(JsonSuccess{"null"}); }

bool reply_bytes(Invocation& inv, crypto::SecretBytes bytes) {
  return inv.responder().answer(BytesSuccess{std::move(bytes)});
}

bool answer_direct(Invocation& inv, std::string text) {
  return inv.responder().answer(Failure{ipc::json_text_of_str(std::move(text))});
}

}  // namespace vantrel::shell
