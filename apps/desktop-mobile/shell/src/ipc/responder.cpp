#include "vantrel/shell/ipc/responder.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::shell {

// The texts (the command's name, then the JSON body if any) follow the holder in its block.
struct Responder::Holder {
  // Nothing answered yet; an answer being delivered; answered.
  static constexpr int kOpen = 0;
  static constexpr int kDelivering = 1;
  static constexpr int kAnswered = 2;

  Holder(AnswerFn&& answer, std::size_t size) noexcept : fn(std::move(answer)), text_size(size) {}

  std::atomic<std::uint32_t> refs{1};
  std::atomic<int> state{kOpen};
  AnswerFn fn;
  std::string_view command;
  std::size_t text_size = 0;

  char* texts() noexcept { return reinterpret_cast<char*>(this + 1); }

  static Holder* make(std::size_t text_size, AnswerFn&& answer) {
    void* block = ::operator new(sizeof(Holder) + text_size);
    return ::new (block) Holder(std::move(answer), text_size);
  }

  // Waits while another answer is being delivered; the state after it.
  int settled() const noexcept {
    int s = state.load(std::memory_order_acquire);
    while (s == kDelivering) {
      state.wait(kDelivering, std::memory_order_acquire);
      s = state.load(std::memory_order_acquire);
    }
    return s;
  }

  // The last responder is gone: answer if nothing did, then wipe the texts (the body may carry
  // passwords) and free the block.
  void finish() noexcept {
    if (state.load(std::memory_order_acquire) == kOpen && fn) {
      VANTREL_EVENT(rt::log::Level::Warn, "vantrel::shell::ipc", "command_unanswered",
                    rt::log::Field("command", command));
      fn(Failure{internal_failure_json()});
    }
    const std::size_t size = sizeof(Holder) + text_size;
    char* t = texts();
    const std::size_t n = text_size;
    this->~Holder();
    if (n != 0) crypto::wipe(t, n);
    ::operator delete(static_cast<void*>(this), size);
  }
};

Responder::Responder(std::string_view command, AnswerFn answer)
    : holder_(Holder::make(command.size(), std::move(answer))) {
  if (!command.empty()) std::memcpy(holder_->texts(), command.data(), command.size());
  holder_->command = std::string_view(holder_->texts(), command.size());
}

Responder Responder::with_texts(std::string_view& command, std::string_view& body,
                                AnswerFn&& answer) {
  Holder* h = Holder::make(command.size() + body.size(), std::move(answer));
  char* t = h->texts();
  if (!command.empty()) std::memcpy(t, command.data(), command.size());
  if (!body.empty()) std::memcpy(t + command.size(), body.data(), body.size());
  // Each view is made from its parts, not read back from the holder's fresh copy.
  const std::size_t command_size = command.size();
  h->command = std::string_view(t, command_size);
  command = std::string_view(t, command_size);
  body = std::string_view(t + command_size, body.size());
  return Responder(h);
}

Responder::Responder(const Responder& other) noexcept : holder_(other.holder_) {
  if (holder_) holder_->refs.fetch_add(1, std::memory_order_relaxed);
}

Responder& Responder::operator=(const Responder& other) noexcept {
  if (other.holder_) other.holder_->refs.fetch_add(1, std::memory_order_relaxed);
  release(std::exchange(holder_, other.holder_));
  return *this;
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) release(std::exchange(holder_, std::exchange(other.holder_, nullptr)));
  return *this;
}

void Responder::release(Holder* h) noexcept {
  if (h == nullptr) return;
  // The only responder left cannot be copied by anyone else: no need to count it down.
  if (h->refs.load(std::memory_order_acquire) != 1 &&
      h->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
    return;
  h->finish();
}

bool Responder::answer(Reply&& reply) const {
  if (!holder_) return false;
  int open = Holder::kOpen;
  if (!holder_->state.compare_exchange_strong(open, Holder::kDelivering,
                                              std::memory_order_acquire)) {
    // A racing answer returns only once the one that won has been delivered.
    (void)holder_->settled();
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
  } delivered{holder_};
  if (holder_->fn) holder_->fn(std::move(reply));
  return true;
}

bool Responder::answered() const {
  if (!holder_) return false;
  return holder_->settled() == Holder::kAnswered;
}

std::string internal_failure_json() {
  return ipc::to_json(ipc::ui_error_from_kind(proto::ErrorKind::Internal));
}

}  // namespace vantrel::shell
