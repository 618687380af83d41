#pragma once
// A delivery engine over the record tests' real store, at a fixed time, for the store jobs of the
// session: the tests seed its mailbox with `job` and run the jobs with `await`.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "records/records_fixture.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/mail/sync/sync_context.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/engine_keys.hpp"

namespace vantrel::api::testing_engine {

// The engine's time in seconds.
inline constexpr std::uint64_t kEngineNow = 1'700'000'000;

class EngineFixedClock final : public proto::Clock {
 public:
  std::string debug() const override { return "fixed"; }
  std::uint64_t now_unix_millis() const override { return kEngineNow * 1000; }
  proto::ClockDuration elapsed() const override { return {}; }
};

class EngineStoreTest : public records::testing::RecordStoreTest {
 protected:
  template <class A>
  auto await(A a) {
    return rt::block_on(runtime_.handle(), std::move(a));
  }
  template <class F>
  auto job(F f) {
    return await(mail::engine_job(engine_, std::move(f)));
  }
  // Moves the store into a new engine; with `records_sync` its mail state records sync, so the
  // jobs' changed flags are live.
  void start_engine(bool records_sync) {
    auto state = mail::open_mail_state(*store_, std::nullopt, mail::SyncRecorder{});
    ASSERT_TRUE(state.has_value());
    if (records_sync) {
      auto opened = mail::open_sync_state(*store_, mail::testing::own_keys(), {},
                                          std::make_shared<mail::SharedContacts>());
      ASSERT_TRUE(opened.has_value());
      mail::attach_sync(*state, std::move(*opened));
    }
    mail::EngineInputs in;
    in.clock = std::make_shared<EngineFixedClock>();
    in.own_keys = mail::testing::own_keys();
    in.mail_state = std::make_shared<mail::MailStateLock>(std::move(*state));
    in.store = std::make_shared<mail::StoreLock>(std::move(*store_));
    store_.reset();
    engine_ = mail::make_delivery_engine(std::move(in)).value();
  }
  void TearDown() override {
    engine_.reset();
    RecordStoreTest::TearDown();
  }
  rt::Runtime runtime_{rt::workers(2)};
  mail::EngineHandle engine_;
};

}  // namespace vantrel::api::testing_engine
