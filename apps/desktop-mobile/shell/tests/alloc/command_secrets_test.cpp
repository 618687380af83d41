// Secrets that arrive as command arguments (the unlock password, a PIN, the recovery phrase and
// the words typed back from it) and the recovery words a reply carries leave no copy in released
// memory. Each command runs under an all-threads probe that scans every block released while it
// lives, whenever the block was made, for the secret's bytes. The asynchronous commands' world is
// torn down under the same probe, so the blocks its runtime keeps for coroutine frames, given
// back to the allocator only when its threads end, are scanned too.
//
// The invocation and the body text are made before the probe starts and the reply is wiped in
// place, so the probe sees only what the command does with the secret. The test's own texts that
// hold a secret are built in one buffer each and wiped when they go: a released block that the
// allocator hands out again under the probe would otherwise bring a stale copy with it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "../onboarding/onboarding_fixture.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/shell/onboarding/registration.hpp"
#include "vantrel/testing/alloc_probe.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::shell::testing {
namespace {

using vantrel::testing::AllocProbe;

// The account's passphrase in the worlds that install one: short enough to sit inside a string
// object, where a moved-from string leaves it.
constexpr std::string_view kPassphrase = "quay-72-tulip";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// What a short string that was moved from keeps of `secret`: all but its first byte, which the
// move overwrites with the end of an empty text. The secrets of these tests are distinct enough
// for that to be found nowhere else.
std::string_view moved_from_trace(std::string_view secret) { return secret.substr(1); }

// A text of the test that holds a secret: pieces appended in one buffer made large enough up
// front (a growth would leave a copy behind), wiped when it goes.
class SecretText {
 public:
  SecretText() { text_.reserve(1024); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { crypto::wipe(text_.data(), text_.capacity()); }
  SecretText& operator<<(std::string_view piece) {
    if (text_.size() + piece.size() > text_.capacity()) std::abort();
    text_.append(piece);
    return *this;
  }
  std::string_view view() const { return text_; }

 private:
  std::string text_;
};

// One call's answer, delivered on whichever thread the command ends.
struct Answered {
  std::mutex m;
  std::optional<Reply> reply;
};

void wipe_reply(Reply& r) {
  std::string* text = nullptr;
  if (auto* s = std::get_if<JsonSuccess>(&r)) text = &s->json;
  if (auto* f = std::get_if<Failure>(&r)) text = &f->json;
  if (text != nullptr) crypto::wipe(text->data(), text->capacity());
}

class CommandSecrets : public ::testing::Test {
 protected:
  void SetUp() override { fresh_world(); }
  // The world of the next case; the last one goes first (a world sets the process's key
  // platform, and clears it when it goes).
  void fresh_world() {
    world_.reset();
    world_ = std::make_unique<OnboardingWorld>("http://127.0.0.1:9");
  }

  void install_account() {
    auto pending = api::create_account(world_->account_dir(), "alice", "http://127.0.0.1:9");
    ASSERT_TRUE(pending);
    ASSERT_TRUE(confirm_asked_words(*pending));
    api::set_pending_passphrase(*pending, kPassphrase);
    ASSERT_TRUE(api::install_new_account(*pending));
  }

  // Made before the probe starts; its answer goes to `answered_`.
  Invocation invocation(std::string_view command, std::string_view body) {
    answered_ = std::make_shared<Answered>();
    // The registry outlives every call: the invocation only points at it.
    std::shared_ptr<const StateRegistry> states(std::shared_ptr<void>(), &world_->states());
    return Invocation(command, CallerView("main", "main"), body, std::move(states),
                      [answered = answered_](Reply&& r) {
                        std::lock_guard lk(answered->m);
                        answered->reply.emplace(std::move(r));
                      });
  }

  // Waits for the answer, hands it to `check` where it lies and wipes its text: the test's
  // copy of a reply that carries the secret is not the command's.
  template <class Check>
  void answered(Check check) {
    const std::shared_ptr<Answered> a = answered_;
    const bool came = vantrel::testing::eventually(
        [&] {
          std::lock_guard lk(a->m);
          return a->reply.has_value();
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(came) << "no answer";
    std::lock_guard lk(a->m);
    check(*a->reply);
    wipe_reply(*a->reply);
    a->reply.reset();
  }

  // Runs `command` outside any probe and copies its successful reply's text into `out`.
  void call_into(std::string_view command, std::string_view body, SecretText& out) {
    Invocation inv = invocation(command, body);
    ASSERT_TRUE(world_->registry().ipc_invoke_handler(std::move(inv)));
    answered([&](const Reply& r) {
      const auto* ok = std::get_if<JsonSuccess>(&r);
      ASSERT_NE(ok, nullptr);
      out << ok->json;
    });
  }

  // The blocks released holding `secret` while `command` ran with `body` and its answer passed
  // `check`; with `tear_down`, the world goes under the same probe.
  template <class Check>
  std::size_t released_holding(std::string_view secret, std::string_view command,
                               std::string_view body, Check check, bool tear_down) {
    Invocation inv = invocation(command, body);
    AllocProbe probe(AllocProbe::AllThreads{}, static_cast<std::size_t>(-1));
    probe.watch_every_release_for(bytes_of(secret));
    EXPECT_TRUE(world_->registry().ipc_invoke_handler(std::move(inv)));
    answered(check);
    if (tear_down) world_.reset();
    return probe.released_holding();
  }

  std::unique_ptr<OnboardingWorld> world_;
  std::shared_ptr<Answered> answered_;
};

// The reply's text starts with `prefix` ("ok:" or "err:" and the start of the JSON).
auto reply_starts(std::string prefix) {
  return [prefix = std::move(prefix)](const Reply& r) {
    const auto* s = std::get_if<JsonSuccess>(&r);
    const auto* f = std::get_if<Failure>(&r);
    const std::string_view text = s != nullptr   ? std::string_view(s->json)
                                  : f != nullptr ? std::string_view(f->json)
                                                 : std::string_view();
    const std::string_view kind = s != nullptr ? "ok:" : f != nullptr ? "err:" : "bytes:";
    const std::string_view want(prefix);
    EXPECT_TRUE(want.starts_with(kind) && text.starts_with(want.substr(kind.size())))
        << "wanted " << prefix << " got " << kind << text;
  };
}

// {"secret":"<secret>"} and the other members of `rest` (JSON text, with its leading comma).
void secret_body(SecretText& out, std::string_view secret, std::string_view rest = "") {
  out << R"({"secret":")" << secret << "\"" << rest << "}";
}

TEST_F(CommandSecrets, TheUnlockSecret) {
  struct Case {
    const char* what;
    std::string_view secret;
    bool unlocked_before;
    const char* reply;
  };
  const Case cases[] = {
      {"a wrong password, no session running", "tulip-72-quay", false,
       R"(err:{"code":"unlock_failed")"},
      {"a PIN typed at the unlock", "48151623", false, R"(err:{"code":"unlock_failed")"},
      {"the passphrase opens the account", kPassphrase, false, R"(ok:{"accountExists":true)"},
      {"the passphrase checked against the running session", kPassphrase, true,
       R"(ok:{"accountExists":true)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_world();
    install_account();
    if (c.unlocked_before) {
      SecretText first;
      secret_body(first, kPassphrase);
      SecretText status;
      call_into("session_unlock", first.view(), status);
    }
    SecretText body;
    secret_body(body, c.secret);
    EXPECT_EQ(released_holding(moved_from_trace(c.secret), "session_unlock", body.view(),
                               reply_starts(c.reply), true),
              0u);
  }
}

TEST_F(CommandSecrets, APin) {
  struct Case {
    const char* what;
    const char* command;
    std::string_view pin;
    const char* rest;
    const char* reply;
  };
  // Without a secure chip neither command takes a PIN, but each reads it and answers.
  const Case cases[] = {
      {"the app lock changed to a PIN", "lock_change", "52917384", R"(,"method":"pin","minutes":5)",
       R"(err:{"code":"invalid_setting")"},
      {"a new account's PIN", "onboarding_finish", "739201846",
       R"(,"method":"pin","autoLockMinutes":5)", R"(err:{"code":"weak_secret")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_world();
    if (std::string_view(c.command) == "lock_change") {
      install_account();
      SecretText unlock;
      secret_body(unlock, kPassphrase);
      SecretText status;
      call_into("session_unlock", unlock.view(), status);
    } else {
      world_->begin_confirmed("alice");
    }
    SecretText body;
    secret_body(body, c.pin, c.rest);
    EXPECT_EQ(released_holding(moved_from_trace(c.pin), c.command, body.view(),
                               reply_starts(c.reply), true),
              0u);
  }
}

TEST_F(CommandSecrets, TheRecoveryPhrase) {
  const std::string started = world_->call("onboarding_begin", R"({"handle":"alice"})");
  ASSERT_TRUE(started.starts_with("ok:")) << started;
  SecretText shown;
  call_into("onboarding_phrase", "{}", shown);
  // The words as views into the reply's text (no word list of its own to grow).
  const auto parsed = ipc::parse_payload(shown.view());
  ASSERT_TRUE(parsed);
  const ipc::JsonRef list = parsed->root().find("words");
  ASSERT_EQ(list.size(), 24u);
  std::vector<std::string_view> words;
  words.reserve(24);
  for (std::uint32_t i = 0; i < list.size(); ++i) words.push_back(list.element(i).as_string());
  SecretText phrase;
  for (std::size_t i = 0; i < words.size(); ++i) phrase << (i ? " " : "") << words[i];

  // The words of the reply: the longest three, each scanned for on its own.
  std::vector<std::string_view> longest = words;
  std::sort(longest.begin(), longest.end(),
            [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(released_holding(longest[i], "onboarding_phrase", "{}",
                               reply_starts(R"(ok:{"words":[")"), false),
              0u);
  }

  // The phrase typed in to restore the account.
  world_->states().add(restoring_state_new());
  add_restore_commands(world_->registry());
  SecretText restore;
  restore << R"({"user":"alice","phrase":")" << phrase.view() << R"("})";
  EXPECT_EQ(released_holding(phrase.view(), "onboarding_restore_begin", restore.view(),
                             reply_starts(R"(ok:")"), false),
            0u);

  // The three words typed back, scanned for the first.
  const auto positions = OnboardingWorld::numbers_of(started.substr(3), "confirmPositions");
  ASSERT_EQ(positions.size(), 3u);
  SecretText typed;
  typed << R"({"words":[)";
  for (std::size_t i = 0; i < positions.size(); ++i) {
    typed << (i ? ",\"" : "\"") << words.at(positions[i] - 1) << "\"";
  }
  typed << "]}";
  EXPECT_EQ(released_holding(words.at(positions[0] - 1), "onboarding_confirm", typed.view(),
                             reply_starts("ok:null"), false),
            0u);
}

}  // namespace
}  // namespace vantrel::shell::testing
