#pragma once
// A suite's two running sessions of two accounts installed on their own (handles "ada" and
// "bob", account names given by the suite), made contacts of each other over QUIC on 127.0.0.1.
// Each has a hand-moved clock; both start at one wall time and dispatch every second; the
// sessions start once for the suite and stop after its last test. `Suite` is the test class
// itself, so that each suite has sessions of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "shared_world.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/testing/session_contacts.hpp"

namespace vantrel::api {

template <class Suite>
class TwoSessions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_session_world().install_own(Suite::kAdaAccount, "ada");
    shared_session_world().install_own(Suite::kBobAccount, "bob");
    // One start for both clocks: the two read the same from the first, however long the first
    // session takes to start (the stamps of each side's mail are ordered across both).
    const std::uint64_t at = wall_millis();
    ada_ = start(Suite::kAdaAccount, ada_clock_, ada_account_, at);
    bob_ = start(Suite::kBobAccount, bob_clock_, bob_account_, at);
    ASSERT_TRUE(ada_ && bob_);
    ASSERT_TRUE(shared_session_world().run(testing::make_contacts(ada_, bob_)));
  }
  static void TearDownTestSuite() {
    for (auto* s : {&ada_, &bob_}) {
      if (*s) shared_session_world().stop(*s);
      s->reset();
    }
    ada_account_.reset();
    bob_account_.reset();
  }

  static std::uint64_t wall_millis() {
    const auto t = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t).count());
  }
  // A session whose clock starts at `at` (Unix milliseconds).
  static SessionHandle start(const std::string& name, std::shared_ptr<proto::ManualClock>& clock,
                             std::unique_ptr<Account>& account, std::uint64_t at = wall_millis()) {
    clock = std::make_shared<proto::ManualClock>(at);
    account = std::make_unique<Account>(shared_session_world().unlock(name));
    auto config = shared_session_world().config();
    config.clock = clock;
    config.snooze_wake_period = std::chrono::hours(24);
    auto started = shared_session_world().start(*account, std::move(config));
    EXPECT_TRUE(started) << proto::error_code(started.error());
    return started ? *started : nullptr;
  }
  // The time passes on both clocks alike.
  static void advance(std::chrono::seconds d) {
    for (auto* c : {&ada_clock_, &bob_clock_}) {
      (*c)->advance_millis(static_cast<std::uint64_t>(d.count()) * 1000);
    }
  }

  // One compose operation on the session's compose store.
  template <class T>
  static KindResult<T> compose_on(
      const SessionHandle& s,
      std::function<compose::ComposeResult<T>(compose::ComposeStore&, std::uint64_t)> op) {
    return shared_session_world().run(compose::session_compose<T>(s, std::move(op)));
  }

  static inline std::shared_ptr<proto::ManualClock> ada_clock_;
  static inline std::shared_ptr<proto::ManualClock> bob_clock_;
  static inline std::unique_ptr<Account> ada_account_;
  static inline std::unique_ptr<Account> bob_account_;
  static inline SessionHandle ada_;
  static inline SessionHandle bob_;
};

}  // namespace vantrel::api
