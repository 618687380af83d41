#pragma once
// Security keys: roaming FIDO2 authenticators reached through libfido2 (CTAP2 over USB HID, or
// whatever device source the caller plugs in). Credentials are ES256, not resident, made with
// no attestation; assertions carry a 32-byte PRF output (the hmac-secret extension, with the
// salt derived as a browser derives a PRF salt). Every answer is checked here: the
// authenticator data is parsed byte by byte, the credential key read from its COSE form, and
// assertion signatures verified locally.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/primitives/p256.hpp"
#include "vantrel/platform/cbor.hpp"
#include "vantrel/platform/platform_key_error.hpp"

struct fido_dev;

namespace vantrel::platform {

using CredentialId = std::vector<std::uint8_t>;

inline constexpr std::size_t kMaxUserHandle = 64;
inline constexpr std::size_t kMaxCredentialId = 1023;
inline constexpr std::size_t kMaxAuthenticatorData = 4096;
inline constexpr std::size_t kMaxAssertionSignature = 72;
inline constexpr std::size_t kPrfOutputSize = 32;
inline constexpr int kWebAuthnTimeoutMs = 60000;

enum class UserVerification : std::uint8_t { Preferred = 0, Required = 1, Discouraged = 2 };

struct MakeCredentialRequest {
  std::string_view rp_id;
  std::string_view rp_name;
  std::span<const std::uint8_t> user_handle;
  std::string_view user_name;
  std::span<const std::uint8_t> client_data_json;
  std::span<const CredentialId> exclude;
  bool prf = false;
  bool cross_platform = false;
};

struct NewCredential {
  CredentialId credential_id;
  std::vector<std::uint8_t> authenticator_data;
  bool prf_enabled = false;
  crypto::P256Point public_key{};
};

struct GetAssertionRequest {
  std::string_view rp_id;
  std::span<const CredentialId> allow;
  std::span<const std::uint8_t> client_data_json;
  std::optional<std::span<const std::uint8_t, 32>> prf_input;
  UserVerification user_verification = UserVerification::Preferred;
  bool cross_platform = false;
};

struct Assertion {
  CredentialId credential_id;
  std::vector<std::uint8_t> authenticator_data;
  std::vector<std::uint8_t> signature;
  std::optional<crypto::SecretArray<kPrfOutputSize>> prf_output;
};

inline constexpr std::uint8_t kFlagUserPresent = 0x01;
inline constexpr std::uint8_t kFlagUserVerified = 0x04;
inline constexpr std::uint8_t kFlagAttested = 0x40;
inline constexpr std::uint8_t kFlagExtensions = 0x80;

struct AttestedCredential {
  std::array<std::uint8_t, 16> aaguid{};
  CredentialId credential_id;
  crypto::P256Point public_key{};
};

struct AuthenticatorData {
  std::array<std::uint8_t, 32> rp_id_hash{};
  std::uint8_t flags = 0;
  std::uint32_t sign_count = 0;
  std::optional<AttestedCredential> attested;
  std::optional<CborValue> extensions;
};

struct AssertionCheck {
  std::uint32_t sign_count = 0;
  bool user_verified = false;
};

// The security-key authenticator as its callers hold it.
class SecurityKeyAuthenticator {
 public:
  virtual ~SecurityKeyAuthenticator() = default;
  virtual PlatformResult<NewCredential> make_credential(const MakeCredentialRequest& request) = 0;
  virtual PlatformResult<Assertion> get_assertion(const GetAssertionRequest& request) = 0;
  // Answers true; nothing here reads it.
  virtual bool flag() const noexcept { return true; }
  virtual std::string_view name() const noexcept = 0;
};

// Where the security key comes from: an opened libfido2 device (the caller closes and frees it),
// or null when no key is plugged in.
class SecurityKeyDevices {
 public:
  virtual ~SecurityKeyDevices() = default;
  virtual fido_dev* open_device() = 0;
};

// The first FIDO2 key of libfido2's HID manifest.
std::unique_ptr<SecurityKeyDevices> hid_security_keys();

class WebAuthnAuthenticator final : public SecurityKeyAuthenticator {
 public:
  explicit WebAuthnAuthenticator(std::unique_ptr<SecurityKeyDevices> devices)
      : devices_(std::move(devices)) {}

  PlatformResult<NewCredential> make_credential(const MakeCredentialRequest& request) override;
  PlatformResult<Assertion> get_assertion(const GetAssertionRequest& request) override;
  std::string_view name() const noexcept override { return "webauthn"; }

  // How long one call may wait for the user (60 s; tests shorten it).
  int timeout_ms = kWebAuthnTimeoutMs;

 private:
  std::unique_ptr<SecurityKeyDevices> devices_;
};

// The authenticator over the plugged-in security keys.
std::optional<WebAuthnAuthenticator> open_webauthn();
// Whether `devices` opens a key at this moment (the key is closed again at once).
bool security_key_plugged_in(SecurityKeyDevices& devices);

PlatformResult<NewCredential> webauthn_make_credential(SecurityKeyAuthenticator& authenticator,
                                                       const MakeCredentialRequest& request);
PlatformResult<Assertion> webauthn_get_assertion(SecurityKeyAuthenticator& authenticator,
                                                 const GetAssertionRequest& request);

// {"type":"webauthn.create"|"webauthn.get","challenge":"<base64url>","origin":"https://<rp>",
// "crossOrigin":false}; the relying party ID is 1 to 253 bytes of a-z, 0-9, '-' and '.'.
PlatformResult<std::string> client_data_json(bool is_get,
                                             std::span<const std::uint8_t, 32> challenge,
                                             std::string_view rp_id);

PlatformResult<AuthenticatorData> parse_authenticator_data(std::span<const std::uint8_t> bytes);
PlatformResult<crypto::P256Point> read_cose_key(const CborValue& value);
PlatformResult<void> verify_new_credential(std::string_view rp_id, const NewCredential& credential);
PlatformResult<AssertionCheck> verify_assertion_signature(
    std::span<const std::uint8_t> public_key, std::string_view rp_id,
    std::span<const std::uint8_t> client_data_json, const Assertion& assertion);

}  // namespace vantrel::platform
