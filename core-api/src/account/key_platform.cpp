#include "vantrel/api/account/key_platform.hpp"

#include <mutex>

#include "vantrel/platform/tpm_chip.hpp"

namespace vantrel::api {

namespace {
std::mutex g_sources_mutex;
KeyPlatform& sources() {
  static KeyPlatform s;
  return s;
}
}  // namespace

void set_key_platform(KeyPlatform s) {
  std::lock_guard lock(g_sources_mutex);
  sources() = std::move(s);
}

std::unique_ptr<platform::SecureChip> open_account_chip() {
  std::function<std::unique_ptr<platform::SecureChip>()> open;
  {
    std::lock_guard lock(g_sources_mutex);
    open = sources().open_chip;
  }
  if (open) return open();
  auto chip = platform::open_secure_chip();
  if (!chip) return nullptr;
  return std::make_unique<platform::TpmChip>(std::move(*chip));
}

std::unique_ptr<platform::PlatformAuthenticator> open_account_hello() {
  std::function<std::unique_ptr<platform::PlatformAuthenticator>()> open;
  {
    std::lock_guard lock(g_sources_mutex);
    open = sources().open_hello;
  }
  if (open) return open();
  auto hello = platform::open_windows_hello();
  if (!hello) return nullptr;
  return std::make_unique<platform::WindowsHelloAuthenticator>(std::move(*hello));
}

}  // namespace vantrel::api
