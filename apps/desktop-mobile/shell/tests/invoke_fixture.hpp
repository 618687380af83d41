#pragma once
// Invocations for tests, and the replies they were answered with.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/ipc/invocation.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::shell::testing {

// Every reply delivered to any responder made from it, in delivery order.
class Answers {
 public:
  struct Answer {
    std::string command;
    Reply reply;
  };

  AnswerFn answer_fn(std::string command) {
    return [self = state_, command = std::move(command)](Reply&& r) {
      std::lock_guard lk(self->m);
      self->answers.push_back({command, std::move(r)});
    };
  }
  Responder responder(std::string command) { return Responder(command, answer_fn(command)); }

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
  auto answer = answers.answer_fn(command);
  return Invocation(command, std::move(caller), body, std::move(states), std::move(answer));
}

// The reply as a test reads it: "ok:" or "err:" and the JSON text, "bytes:" and the size.
inline std::string reply_text(const Reply& r) {
  if (const auto* s = std::get_if<JsonSuccess>(&r)) return "ok:" + s->json;
  if (const auto* f = std::get_if<Failure>(&r)) return "err:" + f->json;
  return "bytes:" + std::to_string(std::get<BytesSuccess>(r).bytes.size());
}

// Hands `inv` to the registry, waits for its reply and answers it as `reply_text` reads it ("" when
// none came).
inline std::string invoke_and_wait(CommandRegistry& registry, Answers& answers, Invocation inv) {
  const std::size_t before = answers.size();
  EXPECT_TRUE(registry.ipc_invoke_handler(std::move(inv)));
  EXPECT_TRUE(vantrel::testing::eventually([&] { return answers.size() > before; }));
  auto all = answers.take();
  return all.empty() ? std::string() : reply_text(all.back().reply);
}

// A `compose_attach` from "main": the bytes as its raw body, the metadata in the header
// `header_name` (the header names are read without regard to case).
inline Invocation attach_invocation(Answers& answers, std::string header_name, std::string header,
                                    std::vector<std::uint8_t> bytes,
                                    std::shared_ptr<const StateRegistry> states) {
  RawBody body;
  body.bytes = std::move(bytes);
  body.headers.push_back({std::move(header_name), std::move(header)});
  return Invocation("compose_attach", {"main", "main"}, std::move(body), std::move(states),
                    answers.responder("compose_attach"));
}

}  // namespace vantrel::shell::testing
