#pragma once
// A mail store moved behind the two locks of the store-job frame, with a runtime to await jobs.

#include <memory>
#include <optional>

#include "support/mail_fixture.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::mail::testing {

class FixedSecondsClock final : public proto::Clock {
 public:
  explicit FixedSecondsClock(std::uint64_t secs) : secs_(secs) {}
  std::string debug() const override { return "fixed"; }
  std::uint64_t now_unix_millis() const override { return secs_ * 1000; }
  proto::ClockDuration elapsed() const override { return {}; }

 private:
  std::uint64_t secs_;
};

class MailJobTest : public MailStoreTest {
 protected:
  // Opens the mail state (with a sync state of `own` when given) and moves the store behind the
  // locks; `st()` is no longer usable, `with_store` reaches it.
  StoreJobContext& start_jobs(std::optional<proto::DeviceId> sync_replica = std::nullopt) {
    auto state = open_mail_state(st(), sync_replica);
    if (!state) store::testing::fail_current_test("open_mail_state: " + describe(state.error()));
    ctx_.mail_state = std::make_shared<MailStateLock>(std::move(*state));
    ctx_.store = std::make_shared<StoreLock>(std::move(*store_));
    store_.reset();
    ctx_.own_device = own_;
    ctx_.clock = std::make_shared<FixedSecondsClock>(1'700'000'000);
    return ctx_;
  }
  template <class A>
  auto await(A awaitable) {
    return rt::block_on(runtime_.handle(), std::move(awaitable));
  }
  template <class F>
  auto with_store(F&& f) {
    auto guard = ctx_.store->lock_blocking();
    return f(*guard);
  }
  template <class F>
  auto with_state(F&& f) {
    auto guard = ctx_.mail_state->lock_blocking();
    return f(*guard);
  }

  proto::DeviceId own_ = id_of(0x0D, 1);
  StoreJobContext ctx_;
  rt::Runtime runtime_{rt::workers(2)};
};

}  // namespace vantrel::mail::testing
