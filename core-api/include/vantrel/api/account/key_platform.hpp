#pragma once
// Where the account code finds the secure chip and the platform authenticator. By default the
// chip at /dev/tpmrm0 (`platform::open_secure_chip`) and the Hello stand-in with the registered
// consent (`platform::open_windows_hello`); a program (or a test) may install other sources, for
// example a software TPM's.

#include <functional>
#include <memory>

#include "vantrel/platform/platform_authenticator.hpp"
#include "vantrel/platform/secure_chip.hpp"

namespace vantrel::api {

struct KeyPlatform {
  std::function<std::unique_ptr<platform::SecureChip>()> open_chip;
  std::function<std::unique_ptr<platform::PlatformAuthenticator>()> open_hello;
};

// Replaces the sources; an empty function stands for the default.
void set_key_platform(KeyPlatform sources);
// The usable chip, or null.
std::unique_ptr<platform::SecureChip> open_account_chip();
// The supported platform authenticator, or null.
std::unique_ptr<platform::PlatformAuthenticator> open_account_hello();

}  // namespace vantrel::api
