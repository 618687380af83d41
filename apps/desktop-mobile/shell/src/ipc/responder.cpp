/*
 * Shares the duty to answer one call among the copies of a responder. The shared holder starts
 * inside its invocation or on the heap, and the first copy of an in-place one moves it to the
 * heap, where references are counted. When the last heap reference goes without an answer, the
 * holder sends an internal failure itself.
 */
#include "vantrel/shell/ipc/responder.hpp"

#include <cstring>
#include <new>

#include "vantrel/ipc/errors.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::shell {

Responder::Holder* Responder::make_heap_holder(std::string_view command, AnswerFn&& answer) {
  // One block holds the holder and, right behind it, the command text, so the view stays valid
  // exactly as long as the holder.
  void* block = ::operator new(sizeof(Holder) + command.size());
  auto* h = ::new (block) Holder;
  char* text = reinterpret_cast<char*>(h + 1);
  if (!command.empty()) std::memcpy(text, command.data(), command.size());
  h->command = std::string_view(text, command.size());
  h->fn = std::move(answer);
  return h;
}

int Responder::Holder::settled() const noexcept {
  int s = state.load(std::memory_order_acquire);
  // Another thread is handing over an answer: wait for its outcome rather than report a state
  // about to change.
  while (s == kDelivering) {
    state.wait(kDelivering, std::memory_order_acquire);
    s = state.load(std::memory_order_acquire);
  }
  return s;
}

void Responder::Holder::finish_unanswered() noexcept {
  if (state.load(std::memory_order_acquire) != kOpen || !fn) return;
  VANTREL_EVENT(rt::log::Level::Warn, "vantrel::shell::ipc", "command_unanswered",
                rt::log::Field("command", command));
  // Closed before the callback runs, so code inside it already sees the call as answered.
  state.store(kAnswered, std::memory_order_release);
  fn(Failure{internal_failure_json()});
  fn = nullptr;
}

Responder::Responder(std::string_view command, AnswerFn answer)
    : holder_(make_heap_holder(command, std::move(answer))) {}

void Responder::move_to_heap() const {
  Holder* local = holder_;
  Holder* h = make_heap_holder(local->command, std::move(local->fn));
  h->state.store(local->state.load(std::memory_order_acquire), std::memory_order_relaxed);
  // The invocation still owns the emptied local holder; marked answered, it will not send a
  // failure of its own.
  local->state.store(Holder::kAnswered, std::memory_order_relaxed);
  holder_ = h;
}

Responder::Responder(const Responder& other) {
  if (other.holder_ && other.holder_->in_place) other.move_to_heap();
  holder_ = other.holder_;
  if (holder_) holder_->refs.fetch_add(1, std::memory_order_relaxed);
}

Responder& Responder::operator=(const Responder& other) {
  if (other.holder_ && other.holder_->in_place) other.move_to_heap();
  // Counted up before the old holder is released: self-assignment goes from 1 to 2 and back
  // instead of freeing the holder.
  if (other.holder_) other.holder_->refs.fetch_add(1, std::memory_order_relaxed);
  release(std::exchange(holder_, other.holder_));
  return *this;
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) release(std::exchange(holder_, std::exchange(other.holder_, nullptr)));
  return *this;
}

void Responder::release(Holder* h) noexcept {
  // An in-place holder is finished by its invocation.
  if (h == nullptr || h->in_place) return;
  // The only responder left cannot be copied by anyone else: no need to count it down.
  if (h->refs.load(std::memory_order_acquire) != 1 &&
      h->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
    return;
  h->finish_unanswered();
  h->~Holder();
  // The unsized form: the sized one is declared only where the compiler enables sized
  // deallocation (clang 16 does not by default), and the allocator does not use the size.
  ::operator delete(static_cast<void*>(h));
}

bool Responder::answered() const {
  if (!holder_) return false;
  return holder_->settled() == Holder::kAnswered;
}

std::string internal_failure_json() {
  return ipc::to_json(ipc::ui_error_from_kind(proto::ErrorKind::Internal));
}

}  // namespace vantrel::shell
