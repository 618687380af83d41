#pragma once
// The platform authenticator of app unlock. On this system it stands in for Windows Hello with
// the TPM: each named key is an RSA-2048 signing key (RSASSA-PKCS1-v1_5 with SHA-256, so the same
// message always gives the same signature) created under the owner hierarchy's storage primary,
// its blobs kept in $XDG_DATA_HOME/vantrel/hello-keys with the chip keys' file rules. The user's
// gesture comes from a `HelloConsent` that the shell registers; with no consent source, or no
// TPM, the authenticator is not supported: a key that signs without any gesture would make the
// slot secret as good as kept in the clear.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/platform/platform_key_error.hpp"
#include "vantrel/platform/secure_chip.hpp"

namespace vantrel::platform {

inline constexpr std::size_t kMaxHelloSignature = 512;
inline constexpr char kHelloNotRsa[] = "Windows Hello key is not RSA; cannot derive an unlock key";

// The user's answer to a gesture prompt, numbered as the key-credential statuses it maps to.
enum class HelloConsentAnswer : std::uint8_t { Ok = 0, Cancel = 3, PreferPassword = 4, Locked = 6 };

class HelloConsent {
 public:
  virtual ~HelloConsent() = default;
  // Blocks until the user has answered.
  virtual HelloConsentAnswer ask(std::string_view key_name) = 0;
};

// Finds the prompt's window and brings it to the front; false while it is not there yet.
class HelloWindowFinder {
 public:
  virtual ~HelloWindowFinder() = default;
  virtual bool raise() = 0;
};

// Registers the process's consent source (the shell's); null removes it.
void set_hello_consent(std::shared_ptr<HelloConsent> consent);
std::shared_ptr<HelloConsent> hello_consent();

// Key-credential status -> result: 0 success, 2 NotFound, 3 and 4 HelloDeclined, 5 AlreadyExists,
// 6 Unavailable("Windows Hello is locked"), 1 and above 6 PlatformCall{call, status}.
template <std::size_t N>
PlatformResult<void> map_key_credential_status(std::uint32_t status, const char (&call)[N]) {
  using K = PlatformKeyError::Kind;
  switch (status) {
    case 0:
      return {};
    case 2:
      return platform_fail(K::NotFound);
    case 3:
    case 4:
      return platform_fail(K::HelloDeclined);
    case 5:
      return platform_fail(K::AlreadyExists);
    case 6:
      return platform_fail(PlatformKeyError::unavailable("Windows Hello is locked"));
    default:
      return platform_fail(PlatformKeyError::platform_call(call, status));
  }
}

// The platform authenticator as its callers hold it.
class PlatformAuthenticator {
 public:
  virtual ~PlatformAuthenticator() = default;
  virtual std::string_view name() const noexcept = 0;
  virtual bool supported() = 0;
  virtual PlatformResult<void> create_key(std::string_view key_name) = 0;
  virtual PlatformResult<crypto::SecretBytes> sign(std::string_view key_name, ByteView message) = 0;
  virtual PlatformResult<void> delete_key(std::string_view key_name) = 0;
  // Answers true; nothing here reads it.
  virtual bool flag() const noexcept { return true; }
};

class WindowsHelloAuthenticator final : public PlatformAuthenticator {
 public:
  // `tcti` as for TpmChip; `key_dir` holds the key files; `consent` asks for the gesture.
  WindowsHelloAuthenticator(std::string tcti, std::filesystem::path key_dir,
                            std::shared_ptr<HelloConsent> consent,
                            std::shared_ptr<HelloWindowFinder> window_finder = nullptr)
      : tcti_(std::move(tcti)),
        key_dir_(std::move(key_dir)),
        consent_(std::move(consent)),
        window_finder_(std::move(window_finder)) {}

  std::string_view name() const noexcept override { return "windows-hello"; }
  // hello_supported: a usable TPM and a consent source.
  bool supported() override;
  // hello_create_key: AlreadyExists for a taken name (nothing is replaced); a key that comes out
  // other than RSA is never stored and is answered Unavailable(kHelloNotRsa).
  PlatformResult<void> create_key(std::string_view key_name) override;
  // hello_sign: the PKCS#1 v1.5 signature over SHA-256 of `message`, after the gesture.
  PlatformResult<crypto::SecretBytes> sign(std::string_view key_name, ByteView message) override;
  // hello_delete_key: a key that is already gone counts as deleted.
  PlatformResult<void> delete_key(std::string_view key_name) override;

  // Test switches: make elliptic-curve keys instead of RSA ones; pad signatures to this many
  // bytes (0: off).
  bool make_ec_keys = false;
  std::size_t pad_signature_to = 0;

 private:
  void start_prompt_thread();

  std::string tcti_;
  std::filesystem::path key_dir_;
  std::shared_ptr<HelloConsent> consent_;
  std::shared_ptr<HelloWindowFinder> window_finder_;
};

// Up to 30 tries 100 ms apart to raise the prompt window.
void raise_hello_prompt(HelloWindowFinder& finder);
// Starts the detached thread "hello-prompt" running raise_hello_prompt; with no finder (this
// system has no prompt window to raise) no thread is started.
void start_hello_prompt_thread(std::shared_ptr<HelloWindowFinder> finder);

// The authenticator on /dev/tpmrm0 with the registered consent, when hello_supported.
std::optional<WindowsHelloAuthenticator> open_windows_hello();
bool hello_supported();

}  // namespace vantrel::platform
