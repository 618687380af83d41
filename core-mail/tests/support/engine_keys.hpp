#pragma once
// The own device keys of the engine tests: generated once per test executable.

#include <cstdlib>
#include <memory>

#include "vantrel/crypto/device/device_keys.hpp"

namespace vantrel::mail::testing {

inline std::shared_ptr<const crypto::DeviceKeySet> own_keys() {
  static const auto keys = [] {
    auto k = crypto::generate_device_key_set(1'700'000'000);
    if (!k) std::abort();
    return std::make_shared<const crypto::DeviceKeySet>(std::move(*k));
  }();
  return keys;
}

}  // namespace vantrel::mail::testing
