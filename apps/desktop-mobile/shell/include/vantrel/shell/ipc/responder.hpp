#pragma once
// The one answer of an invocation. The host makes a `Responder` around its answer function; the
// first `answer` calls it, with the holder's lock held while it runs, and every later one is
// refused. A holder released unanswered (the task was aborted, its body threw, nothing answered)
// answers the internal error itself and logs "command_unanswered".

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "vantrel/crypto/base/secret.hpp"

namespace vantrel::shell {

// A success as compact JSON text.
struct JsonSuccess {
  std::string json;
};
// A success of binary content (the exports): the bytes as they are.
struct BytesSuccess {
  crypto::SecretBytes bytes;
};
// A failure as the text of one JSON value: a JSON string or an object {code, message}.
struct Failure {
  std::string json;
};

using Reply = std::variant<JsonSuccess, BytesSuccess, Failure>;

using AnswerFn = std::move_only_function<void(Reply&&)>;

class Responder {
 public:
  // A responder that answers nowhere (a test's or a dropped invocation's).
  Responder() = default;
  Responder(std::string command, AnswerFn answer);

  // True for the one call that delivered `reply`; false once it was answered.
  bool answer(Reply&& reply) const;
  bool answered() const;
  bool valid() const noexcept { return holder_ != nullptr; }

 private:
  struct Holder;
  std::shared_ptr<Holder> holder_;
};

// The failure every unanswered invocation gets: the internal error's {code, message}.
std::string internal_failure_json();

}  // namespace vantrel::shell
