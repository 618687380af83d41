#pragma once
// The one answer of an invocation. The host makes a `Responder` around its answer function (or
// hands the function to the invocation, which makes it); the first `answer` calls it and every
// later one is refused, returning only once the first has been delivered. A holder released
// unanswered (the task was aborted, its body threw, nothing answered) answers the internal error
// itself and logs "command_unanswered".
//
// A responder made on its own is one heap block counted by its responders, the count and a copy
// of the command's name inside it. An invocation made with the host's answer function keeps the
// holder inside itself instead, so a call answered before it returns makes no block for it; the
// first copy of that invocation's responder moves the holder to the heap, where copies can share
// it past the invocation. Copy it on the thread that holds the invocation, before handing the
// copy on.

#include <atomic>
#include <cstdint>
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
  Responder(const Responder& other);
  Responder(Responder&& other) noexcept : holder_(std::exchange(other.holder_, nullptr)) {}
  Responder& operator=(const Responder& other);
  Responder& operator=(Responder&& other) noexcept;
  // An in-place holder is finished by its invocation.
  ~Responder() {
    if (holder_ != nullptr && !holder_->in_place) release(holder_);
  }

  // True for the one call that delivered `reply`; false once it was answered.
  bool answer(Reply&& reply) const;
  bool answered() const;
  bool valid() const noexcept { return holder_ != nullptr; }

 private:
  friend class Invocation;

  // The answer's state and function. On the heap it is counted by its responders and followed
  // by its copy of the command's name; inside an invocation (`in_place`) it is uncounted, has
  // exactly one responder (the invocation's own), names the invocation's command and is
  // finished by the invocation.
  struct Holder {
    // Nothing answered yet; an answer being delivered; answered.
    static constexpr int kOpen = 0;
    static constexpr int kDelivering = 1;
    static constexpr int kAnswered = 2;

    std::atomic<std::uint32_t> refs{1};
    std::atomic<int> state{kOpen};
    bool in_place = false;
    std::string_view command;
    AnswerFn fn;

    // Waits while another answer is being delivered; the state after it.
    int settled() const noexcept;
    // Answers the internal error and logs it if no responder of this holder answered.
    void finish_unanswered() noexcept;
  };

  // A heap holder with its copy of `command` after it in the same block.
  static Holder* make_heap_holder(std::string_view command, AnswerFn&& answer);
  // Moves an in-place holder's answer into a heap block of its own and points this responder at
  // it: a copy of the invocation's responder must be able to outlive the invocation.
  void move_to_heap() const;
  static void release(Holder* h) noexcept;

  // Mutable for `move_to_heap`, which a copy of a const responder calls.
  mutable Holder* holder_ = nullptr;
};

// In the header: every reply writer of every command answers through it, with no call on the way.
inline bool Responder::answer(Reply&& reply) const {
  Holder* h = holder_;
  if (h == nullptr) return false;
  int open = Holder::kOpen;
  if (!h->state.compare_exchange_strong(open, Holder::kDelivering, std::memory_order_acquire)) {
    // A racing answer returns only once the one that won has been delivered.
    (void)h->settled();
    return false;
  }
  // Marked answered and the waiters woken once the function is done, also when it throws. What
  // the function holds is released as soon as it has answered.
  struct Delivered {
    Holder* h;
    ~Delivered() {
      h->fn = nullptr;
      h->state.store(Holder::kAnswered, std::memory_order_release);
      h->state.notify_all();
    }
  } delivered{h};
  if (h->fn) h->fn(std::move(reply));
  return true;
}

// The failure every unanswered invocation gets: the internal error's {code, message}.
std::string internal_failure_json();

}  // namespace vantrel::shell
