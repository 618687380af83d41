#pragma once
// The authenticators of a machine that has none: no platform authenticator, no security key.

#include <memory>

#include "vantrel/api/app/app_session.hpp"

namespace vantrel::testing {

class NoAuthenticators final : public api::AuthenticatorPlatform {
 public:
  std::unique_ptr<platform::PlatformAuthenticator> open_platform() override { return nullptr; }
  std::unique_ptr<platform::SecurityKeyAuthenticator> open_security_key() override {
    return nullptr;
  }
  bool platform_supported() override { return false; }
  bool security_key_supported() override { return false; }
};

}  // namespace vantrel::testing
