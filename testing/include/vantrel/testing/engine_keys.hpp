#pragma once
// The engine tests' own device keys (generated once per test executable) and the inputs of an
// engine over a test's store.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/receive.hpp"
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

// The account's side that a session start sets: the executable's own keys under the fingerprint
// of `handle` (the engine tests' accounts have no root key of their own) and the address.
inline void set_own_account(DeliveryEngine& engine, const std::string& handle,
                            const std::string& address) {
  auto account = std::make_shared<ReceiveAccount>();
  const auto keys = own_keys();
  account->own = make_own_device_keys(
      keys, crypto::user_fp_digest(keys->identity.public_key().view(), handle));
  account->own_address = address;
  engine.receive_account.set_blocking(std::move(account));
}

}  // namespace vantrel::mail::testing
