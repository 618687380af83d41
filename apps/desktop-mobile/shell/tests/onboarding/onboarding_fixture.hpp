#pragma once
// The onboarding and session command tests' world: a temporary app data folder, the onboarding
// state and the session slot in a registry of their own, a runtime (optionally on manual time)
// whose tasks the commands run on, and no secure chip. Commands are invocations answered
// through the dispatcher.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../invoke_fixture.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/key_platform.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/app/lock.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/shell/auth/auth_commands.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/ipc/states.hpp"
#include "vantrel/shell/legal/legal.hpp"
#include "vantrel/shell/lock/lock_commands.hpp"
#include "vantrel/shell/onboarding/onboarding.hpp"
#include "vantrel/shell/session/session.hpp"
#include "vantrel/shell/startup/program.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/no_authenticators.hpp"

namespace vantrel::shell::testing {

using NoMachineAuthenticators = vantrel::testing::NoAuthenticators;

// The runtime entered on the test's thread (the dispatcher spawns the commands' tasks there).
struct EnteredRuntime {
  explicit EnteredRuntime(const rt::Handle& h) : guard(h.enter()) {}
  rt::Handle::EnterGuard guard;
};

// The directory double as onboarding meets it: on real time (the client signs with the system
// clock) and with proof-of-work difficulty 8.
inline std::unique_ptr<vantrel::testing::DirectoryDouble> onboarding_directory() {
  vantrel::testing::DirectoryDouble::Options options;
  options.pow_difficulty = 8;
  options.start_unix_secs = proto::system_clock_new()->now_unix_secs();
  return std::make_unique<vantrel::testing::DirectoryDouble>(options);
}

// The start of a failed command's answer with this error code.
inline std::string err_reply(std::string_view code) {
  return std::string("err:{\"code\":\"") + std::string(code);
}

// Types back the three words a pending account asks for, as the person does.
inline api::KindResult<void> confirm_asked_words(api::PendingAccount& pending) {
  std::vector<std::string> all;
  std::string_view text = api::text_field_view(pending);
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find(' ', start);
    all.emplace_back(text.substr(start, end == text.npos ? text.npos : end - start));
    if (end == text.npos) break;
    start = end + 1;
  }
  std::vector<std::string> typed;
  for (auto p : api::confirmation_positions(pending)) typed.push_back(all[p - 1]);
  return api::confirm_recovery_words(pending, typed);
}

class OnboardingWorld {
 public:
  explicit OnboardingWorld(std::string directory_url, bool manual_time = false,
                           std::shared_ptr<api::AuthenticatorPlatform> platforms = nullptr) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-onb-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    api::set_key_platform(
        {[]() -> std::unique_ptr<platform::SecureChip> { return nullptr; },
         []() -> std::unique_ptr<platform::PlatformAuthenticator> { return nullptr; }});
    rt::RuntimeOptions options = rt::workers(2);
    if (manual_time) {
      time_ = std::make_shared<rt::ManualTime>(proto::system_clock_new()->now_unix_millis());
      options.with_time(time_);
    }
    runtime_.emplace(std::move(options));
    entered_.emplace(runtime_->handle());
    onboarding_ = onboarding_new(root_);
    onboarding_->directory_url = std::move(directory_url);
    onboarding_->hardware_probe = [this] { return chip_; };
    slot_ = std::make_shared<api::SessionSlot>(
        onboarding_->account_dir,
        [time = time_, autosync = autosync_, directory = directory_on_](const api::Account&) {
          api::EndpointSettings endpoint;
          endpoint.options = net::transport_options_default();
          endpoint.options.relays.clear();
          endpoint.options.bind = {net::BindAddress::Kind::Address,
                                   net::udp::endpoint(net::asio::ip::make_address("127.0.0.1"), 0)};
          auto config = api::session_config_new(std::move(endpoint), std::nullopt);
          config.directory_on = *directory;
          config.search_on = false;
          if (time) config.clock = time;
          if (!*autosync) config.autosync_period.reset();
          return config;
        },
        platforms ? std::move(platforms) : std::make_shared<NoMachineAuthenticators>());
    states_->add(onboarding_);
    states_->add(slot_);
    // The legal gate comes before the account: its acceptance waits for the first bring-up.
    auto cell = std::make_shared<SessionCell>();
    cell->set(slot_);
    slot_state_ = std::make_shared<Slot>(Slot{cell});
    states_->add(slot_state_);
    states_->add(pending_terms_new());
    add_legal_commands(registry_);
    add_onboarding_commands(registry_);
    add_session_commands(registry_);
    add_auth_commands(registry_);
    add_lock_commands(registry_);
  }
  ~OnboardingWorld() {
    if (slot_) {
      rt::block_on(runtime_->handle(), [](api::SessionSlot& slot) -> rt::awaitable<bool> {
        auto held = co_await slot.command_lock.lock();
        co_return co_await api::lock_session(slot);
      }(*slot_));
    }
    { auto parked = take_onboarding(*onboarding_); }
    entered_.reset();
    runtime_.reset();
    api::set_key_platform({});
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The program's state before its start-up step sets the session slot up: an empty cell. Call
  // before the first command.
  void slot_not_set_up() { slot_state_->cell = std::make_shared<SessionCell>(); }

  // Sends the command and waits for its answer: "ok:<json>" or "err:<json>".
  std::string call(const std::string& command, const std::string& body = "{}") {
    const bool routed = registry_.ipc_invoke_handler(invocation(command, body));
    if (!routed) return "unrouted";
    if (!vantrel::testing::eventually([&] { return answers_.size() > 0; },
                                      std::chrono::seconds(60))) {
      return "timeout";
    }
    return reply_text(answers_.take().at(0).reply);
  }
  // Sends without waiting (a manual-time test moves time while the command runs).
  void send(const std::string& command, const std::string& body) {
    registry_.ipc_invoke_handler(invocation(command, body));
  }
  // Sessions started from now on run without the autosync task, whose hub step would rewrite
  // the hub record a test sets.
  void without_autosync() { *autosync_ = false; }
  // Sessions started from now on run with their directory layer (the key-transparency pins
  // written through the session's store), as the program's do.
  void with_session_directory() { *directory_on_ = true; }
  // The application the commands that read "app" are given (none by default).
  void set_app(std::shared_ptr<App> app) { app_ = std::move(app); }
  std::optional<std::string> answer() {
    auto got = answers_.take();
    if (got.empty()) return std::nullopt;
    return reply_text(got.at(0).reply);
  }

  // A begun and confirmed onboarding for `handle`: the begin reply's user id.
  std::string begin_confirmed(const std::string& handle) {
    const std::string started = call("onboarding_begin", R"({"handle":")" + handle + R"("})");
    EXPECT_TRUE(started.starts_with("ok:")) << started;
    const std::string phrase = call("onboarding_phrase");
    EXPECT_TRUE(phrase.starts_with("ok:")) << phrase;
    auto words = words_of(phrase.substr(3));
    auto positions = numbers_of(started.substr(3), "confirmPositions");
    std::string typed = "[";
    for (std::size_t i = 0; i < positions.size(); ++i) {
      if (i) typed += ",";
      typed += "\"" + words.at(positions[i] - 1) + "\"";
    }
    typed += "]";
    EXPECT_EQ(call("onboarding_confirm", R"({"words":)" + typed + "}"), "ok:null");
    return text_of(started.substr(3), "userId");
  }

  static std::vector<std::string> words_of(const std::string& json) {
    auto v = ipc::parse_payload(json);
    std::vector<std::string> out;
    if (!v) return out;
    auto words = v->root().find("words");
    for (std::uint32_t i = 0; i < words.size(); ++i) {
      out.emplace_back(words.element(i).as_string());
    }
    return out;
  }
  static std::vector<std::uint64_t> numbers_of(const std::string& json, std::string_view key) {
    auto v = ipc::parse_payload(json);
    std::vector<std::uint64_t> out;
    if (!v) return out;
    auto list = v->root().find(key);
    for (std::uint32_t i = 0; i < list.size(); ++i) out.push_back(list.element(i).as_uint());
    return out;
  }
  static std::string text_of(const std::string& json, std::string_view key) {
    auto v = ipc::parse_payload(json);
    if (!v) return {};
    auto node = v->root().find(key);
    if (!node.valid()) return {};
    return std::string(node.as_string());
  }

  Onboarding& onboarding() { return *onboarding_; }
  CommandRegistry& registry() { return registry_; }
  StateRegistry& states() { return *states_; }
  api::SessionSlot& slot() { return *slot_; }
  rt::ManualTime& time() { return *time_; }
  rt::Handle handle() { return runtime_->handle(); }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path account_dir() const { return onboarding_->account_dir; }
  void set_chip(bool chip) { chip_ = chip; }

 private:
  std::filesystem::path root_;
  bool chip_ = false;
  std::shared_ptr<rt::ManualTime> time_;
  std::shared_ptr<bool> autosync_ = std::make_shared<bool>(true);
  std::shared_ptr<bool> directory_on_ = std::make_shared<bool>(false);
  std::optional<rt::Runtime> runtime_;
  std::optional<EnteredRuntime> entered_;
  std::shared_ptr<Onboarding> onboarding_;
  std::shared_ptr<api::SessionSlot> slot_;
  std::shared_ptr<Slot> slot_state_;
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  CommandRegistry registry_;
  Answers answers_;
  std::shared_ptr<App> app_;

  Invocation invocation(const std::string& command, const std::string& body) {
    Invocation inv = json_invocation(answers_, command, body, states_);
    if (app_) inv.set_app(app_);
    return inv;
  }
};

}  // namespace vantrel::shell::testing
