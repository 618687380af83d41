#include "vantrel/shell/ipc/responder.hpp"

#include "vantrel/ipc/errors.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::shell {

struct Responder::Holder {
  std::mutex m;
  std::string command;
  AnswerFn fn;
  bool answered = false;

  ~Holder() {
    if (answered || !fn) return;
    VANTREL_EVENT(rt::log::Level::Warn, "vantrel::shell::ipc", "command_unanswered",
                  rt::log::Field("command", command));
    fn(Failure{internal_failure_json()});
  }
};

Responder::Responder(std::string command, AnswerFn answer) : holder_(std::make_shared<Holder>()) {
  holder_->command = std::move(command);
  holder_->fn = std::move(answer);
}

bool Responder::answer(Reply&& reply) const {
  if (!holder_) return false;
  std::lock_guard lk(holder_->m);
  if (holder_->answered) return false;
  holder_->answered = true;
  if (holder_->fn) {
    // Called with the lock held: a racing answer waits until this one has been delivered.
    AnswerFn fn = std::move(holder_->fn);
    fn(std::move(reply));
  }
  return true;
}

bool Responder::answered() const {
  if (!holder_) return false;
  std::lock_guard lk(holder_->m);
  return holder_->answered;
}

std::string internal_failure_json() {
  return ipc::to_json(ipc::ui_error_from_kind(proto::ErrorKind::Internal));
}

}  // namespace vantrel::shell
