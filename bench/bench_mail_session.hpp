#pragma once
// The mail commands over a running session, as the mail command benchmarks time them: the
// registry with the mail commands, the program's `Mail` state whose session cell holds the
// session of the bench world's account `name` (started quiet: no dispatch or wake during a
// measurement), and one invocation awaited to its reply (bench_command_invoke.hpp) on the
// runtime the session runs on, as the program has one runtime for its commands and its session. The
// program's allocator policy is set before main, as the program's main sets it.

#include <memory>
#include <string>

#include "bench_command_invoke.hpp"
#include "bench_session.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/mail/delivery/blocking_jobs.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/ipc/states.hpp"
#include "vantrel/shell/mail/mail_commands.hpp"
#include "vantrel/shell/startup/allocator.hpp"

namespace vantrel::bench {

// Before main, so before any thread starts.
inline const bool mail_session_allocator_policy = [] {
  shell::set_allocator_policy();
  return true;
}();

class MailCommandSession {
 public:
  explicit MailCommandSession(const std::string& name) {
    shell::add_mail_commands(registry_);
    states_->add(mail_);
    states_->close();
    auto account = world().unlock(name);
    session = start_session(account, true);
    auto slot = std::make_shared<api::SessionSlot>(
        world().dir(name), [](const api::Account&) { return session_config(true); }, nullptr);
    slot->current = std::make_shared<api::AppSession>(
        std::move(account), session, std::make_shared<api::SettingsService>(proto::AppSettings{}),
        nullptr, 0);
    mail_->cell->set(std::move(slot));
  }
  MailCommandSession(const MailCommandSession&) = delete;
  MailCommandSession& operator=(const MailCommandSession&) = delete;

  // The reply's JSON; aborts when the command fails.
  std::string invoke(const std::string& command, const std::string& body) {
    return waiter_.invoke(world().handle(), registry_, states_, app_, command, body);
  }

  // `f(mailbox)` in one mailbox job of the session, committed; its result.
  template <class F>
  auto change(F f) {
    auto r = world().run(mail::mailbox_call(api::session_engine(*session), std::move(f)));
    check(r.has_value());
    return *r;
  }

  api::SessionHandle session;

 private:
  struct App final : shell::App {};

  shell::CommandRegistry registry_;
  std::shared_ptr<shell::Mail> mail_ = std::make_shared<shell::Mail>();
  std::shared_ptr<shell::StateRegistry> states_ = std::make_shared<shell::StateRegistry>();
  std::shared_ptr<App> app_ = std::make_shared<App>();
  ReplyWaiter waiter_;
};

}  // namespace vantrel::bench
