#pragma once
// An engine over the test's store on a runtime driven by manual time: the contact book saved
// first and loaded through the contact view, helpers to run on the runtime, and a test-fed
// presence handle the engine may be given.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "support/mail_fixture.hpp"
#include "vantrel/mail/delivery/contact_view.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/engine_keys.hpp"

namespace vantrel::mail::testing {

class ManualEngineTest : public MailStoreTest {
 protected:
  // Saves the book into the test's store, then builds the engine over it (the store moves into
  // the engine); `adjust` may change the inputs first.
  void build_engine(const ContactKeyBook& book, const ContactsState& state,
                    const std::function<void(EngineInputs&)>& adjust = {}) {
    if (!save_contact_book(st(), book, state)) store::testing::fail_current_test("save");
    auto contacts = load_contact_view(st());
    if (!contacts) store::testing::fail_current_test("load_contact_view");
    EngineInputs in = engine_inputs(store_, time_);
    in.contacts = std::move(*contacts);
    if (adjust) adjust(in);
    engine_ = make_delivery_engine(std::move(in)).value();
    events_.emplace(take_first_receiver(*engine_));
  }

  template <class T>
  T run(rt::awaitable<T> a) {
    return rt::block_on(runtime_.handle(), std::move(a));
  }
  // Runs `f` on a runtime worker (for calls that spawn or read the runtime's time).
  void on_runtime(std::function<void()> f) {
    run([](std::function<void()> g) -> rt::awaitable<void> {
      g();
      co_return;
    }(std::move(f)));
  }

  std::shared_ptr<rt::ManualTime> time_ = std::make_shared<rt::ManualTime>(1'700'000'000'000);
  rt::Runtime runtime_{rt::workers(2).with_time(time_)};
  vantrel::testing::PresenceFeed feed_;
  EngineHandle engine_;
  std::optional<EngineEventReceiver> events_;
};

}  // namespace vantrel::mail::testing
