#pragma once
// The one answer of an invocation. The host makes a `Responder` around its answer function (or
// hands the function to the invocation, which makes it); the first `answer` calls it and every
// later one is refused, returning only once the first has been delivered. A holder released
// unanswered (the task was aborted, its body threw, nothing answered) answers the internal error
// itself and logs "command_unanswered".
//
// The holder is one block counted by its responders, the count inside it; an invocation made
// with its answer function keeps its command's name and its JSON body in the same block, so the
// whole call costs one allocation.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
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

class Invocation;

class Responder {
 public:
  // A responder that answers nowhere (a test's or a dropped invocation's).
  Responder() = default;
  Responder(std::string_view command, AnswerFn answer);
  Responder(const Responder& other) noexcept;
  Responder(Responder&& other) noexcept : holder_(std::exchange(other.holder_, nullptr)) {}
  Responder& operator=(const Responder& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  ~Responder() { release(holder_); }

  // True for the one call that delivered `reply`; false once it was answered.
  bool answer(Reply&& reply) const;
  bool answered() const;
  bool valid() const noexcept { return holder_ != nullptr; }

 private:
  friend class Invocation;
  struct Holder;

  // One allocation for the holder, the command's name and the JSON body after it; `command` and
  // `body` are set to the copies, which live as long as the holder.
  static Responder with_texts(std::string_view& command, std::string_view& body, AnswerFn&& answer);
  explicit Responder(Holder* adopted) noexcept : holder_(adopted) {}
  static void release(Holder* h) noexcept;

  Holder* holder_ = nullptr;
};

// The failure every unanswered invocation gets: the internal error's {code, message}.
std::string internal_failure_json();

}  // namespace vantrel::shell
