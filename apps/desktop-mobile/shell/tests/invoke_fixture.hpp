#pragma once
// Invocations for tests, and the replies they were answered with.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/shell/ipc/invocation.hpp"

namespace vantrel::shell::testing {

// Every reply delivered to any responder made from it, in delivery order.
class Answers {
 public:
  struct Answer {
    std::string command;
    Reply reply;
  };

  Responder responder(std::string command) {
    auto self = state_;
    return Responder(command, [self, command](Reply&& r) {
      std::lock_guard lk(self->m);
      self->answers.push_back({command, std::move(r)});
    });
  }

  std::vector<Answer> take() {
    std::lock_guard lk(state_->m);
    return std::exchange(state_->answers, {});
  }
  std::size_t size() const {
    std::lock_guard lk(state_->m);
    return state_->answers.size();
  }

 private:
  struct State {
    std::mutex m;
    std::vector<Answer> answers;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline Invocation json_invocation(Answers& answers, std::string command, std::string body,
                                  std::shared_ptr<const StateRegistry> states = nullptr,
                                  Caller caller = {"main", "main"}) {
  auto r = answers.responder(command);
  return Invocation(std::move(command), std::move(caller), std::move(body), std::move(states),
                    std::move(r));
}

// The reply as a test reads it: "ok:" or "err:" and the JSON text, "bytes:" and the size.
inline std::string reply_text(const Reply& r) {
  if (const auto* s = std::get_if<JsonSuccess>(&r)) return "ok:" + s->json;
  if (const auto* f = std::get_if<Failure>(&r)) return "err:" + f->json;
  return "bytes:" + std::to_string(std::get<BytesSuccess>(r).bytes.size());
}

}  // namespace vantrel::shell::testing
