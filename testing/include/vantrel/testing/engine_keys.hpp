#pragma once
// The engine tests' own device keys (generated once per test executable) and the inputs of an
// engine over a test's store.

#include <cstdlib>
#include <memory>
#include <optional>

#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::mail::testing {

inline std::shared_ptr<const crypto::DeviceKeySet> own_keys() {
  static const auto keys = [] {
    auto k = crypto::generate_device_key_set(1'700'000'000);
    if (!k) std::abort();
    return std::make_shared<const crypto::DeviceKeySet>(std::move(*k));
  }();
  return keys;
}

// The mail state opened from `store` (without sync), the store moved into the inputs, the own
// keys (by default the executable's) and `clock`.
inline EngineInputs engine_inputs(std::optional<store::Store>& store,
                                  std::shared_ptr<const proto::Clock> clock,
                                  std::shared_ptr<const crypto::DeviceKeySet> keys = own_keys()) {
  auto state = open_mail_state(*store, std::nullopt, SyncRecorder{});
  if (!state) store::testing::fail_current_test("open_mail_state");
  EngineInputs in;
  in.clock = std::move(clock);
  in.own_keys = std::move(keys);
  in.mail_state = std::make_shared<MailStateLock>(std::move(*state));
  in.store = std::make_shared<StoreLock>(std::move(*store));
  store.reset();
  return in;
}

}  // namespace vantrel::mail::testing
