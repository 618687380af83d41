#pragma once
// One command invocation as the program's main thread makes it: from a thread inside the
// runtime's EnterGuard, then waiting for the reply. The answer is handed over as the program's
// main loop takes it: stored under the lock, then the waiter woken once the lock is free, so the
// woken thread does not wait for the answering worker's unlock in turn. The lock, the condition
// and the reply live as long as the waiter: a worker never touches the frame of a waiter that has
// already returned.

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/ipc/invocation.hpp"

namespace vantrel::bench {

class ReplyWaiter {
 public:
  // The reply's JSON (`app` may be null: an invocation without one); aborts when the command is
  // unknown or answers a failure.
  std::string invoke(rt::Runtime& runtime, const shell::CommandRegistry& registry,
                     const std::shared_ptr<shell::StateRegistry>& states,
                     const std::shared_ptr<shell::App>& app, const std::string& command,
                     const std::string& body) {
    return invoke(runtime.handle(), registry, states, app, command, body);
  }
  // The same on the runtime of `runtime`.
  std::string invoke(const rt::Handle& runtime, const shell::CommandRegistry& registry,
                     const std::shared_ptr<shell::StateRegistry>& states,
                     const std::shared_ptr<shell::App>& app, const std::string& command,
                     const std::string& body) {
    reply_.reset();
    shell::Invocation inv(command, {"main", "main"}, body, states, [this](shell::Reply&& r) {
      {
        std::lock_guard lock(mutex_);
        reply_.emplace(std::move(r));
      }
      cv_.notify_one();
    });
    if (app) inv.set_app(app);
    {
      auto entered = runtime.enter();
      if (!registry.ipc_invoke_handler(std::move(inv))) std::abort();
    }
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return reply_.has_value(); });
    auto* ok = std::get_if<shell::JsonSuccess>(&*reply_);
    if (ok == nullptr) std::abort();
    return std::move(ok->json);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<shell::Reply> reply_;
};

}  // namespace vantrel::bench
