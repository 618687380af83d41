#pragma once
// A CTAP 2.1 security key in software, plugged into libfido2 through its custom transport
// (fido_dev_set_io_functions + fido_dev_set_transport_functions), so libfido2 speaks real CTAP2 to
// it and parses its real answers. It answers CTAPHID INIT, getInfo, clientPIN getKeyAgreement
// (PIN/UV protocol 2, or 1), makeCredential (exclude list, "none" attestation) and getAssertion
// (allow list, sign count, hmac-secret with CredRandomWithUV and CredRandomWithoutUV). Built on
// OpenSSL and libcbor alone. Switches choose built-in UV, hmac-secret, the user's answer and one
// malformed answer at a time; every request is logged.
//
// One authenticator serves one thread at a time (libfido2 calls it on the caller's thread).

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/platform/webauthn.hpp"

namespace vantrel::testing {

// Byte order of credential ids, compared element by element: GCC 12 at -O3 reports a false
// out-of-bounds read for the memcmp that std::vector's own ordering inlines to.
struct CredentialIdLess {
  bool operator()(const platform::CredentialId& a, const platform::CredentialId& b) const {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return a[i] < b[i];
    }
    return a.size() < b.size();
  }
};

class SoftAuthenticator {
 public:
  enum class UserAnswer : std::uint8_t { Touch, Cancel, TimeOut };

  // One malformed answer, applied to the next makeCredential or getAssertion it concerns.
  enum class Fault : std::uint8_t {
    None,
    FlipRpIdHash,         // first byte of the relying party hash flipped (assertion)
    ClearUserPresent,     // UP flag clear (assertion)
    FlipSignatureByte,    // the last signature byte flipped (assertion)
    AttestedInAssertion,  // the AT flag and attested credential data in an assertion
    SixthCoseEntry,       // the new credential's COSE key gets an extra key 4
    OffCurvePoint,        // the new credential's point is moved off the curve
    TrailingAuthData,     // one byte after the authenticator data (assertion)
    LongAuthData,         // authenticator data padded to 4,097 bytes (assertion)
    LongSignature,        // a 73-byte signature (assertion)
    ShortPrfOutput,       // a 16-byte hmac-secret output (assertion)
    IdOutsideAllow,       // the credential ID answered is not the one asked for
    EmptyId,              // no credential in the answer
    SkipUv,               // asked for UV, answers with the UV flag clear
  };

  struct Request {
    std::uint8_t command = 0;       // the CTAP2 command byte (0x01, 0x02, 0x04, 0x06)
    std::optional<bool> uv_option;  // the "uv" option, when the request carried one
    bool hmac_secret = false;       // the request asked for hmac-secret
  };

  struct Credential {
    platform::CredentialId id;
    std::string rp_id;
    crypto::P256Point public_key{};
    std::array<std::uint8_t, 32> cred_random_with_uv{};
    std::array<std::uint8_t, 32> cred_random_without_uv{};
    bool hmac_secret = false;
    std::uint32_t sign_count = 0;
  };

  SoftAuthenticator();
  ~SoftAuthenticator();
  SoftAuthenticator(const SoftAuthenticator&) = delete;
  SoftAuthenticator& operator=(const SoftAuthenticator&) = delete;

  // A device source for WebAuthnAuthenticator that opens this authenticator through libfido2.
  // `plugged_in` false makes it report no key at all.
  std::unique_ptr<platform::SecurityKeyDevices> devices();
  platform::WebAuthnAuthenticator authenticator(int timeout_ms = platform::kWebAuthnTimeoutMs);

  bool built_in_uv = true;
  bool hmac_secret = true;
  int pin_protocol = 2;
  bool plugged_in = true;
  UserAnswer answer = UserAnswer::Touch;
  Fault fault = Fault::None;

  const std::vector<Request>& requests() const noexcept { return requests_; }
  // makeCredential and getAssertion requests only.
  std::size_t user_requests() const noexcept;
  void clear_log() { requests_.clear(); }
  const Credential* credential(const platform::CredentialId& id) const;
  std::size_t credential_count() const noexcept { return credentials_.size(); }

  // Transport entry points (called by libfido2 through the C callbacks).
  int transmit(std::uint8_t cmd, const std::uint8_t* data, std::size_t len);
  int receive(std::uint8_t cmd, std::uint8_t* out, std::size_t len, int ms);

 private:
  struct Impl;
  std::vector<std::uint8_t> handle_cbor(std::uint8_t command, const std::uint8_t* body,
                                        std::size_t len);

  std::unique_ptr<Impl> impl_;
  std::vector<Request> requests_;
  std::map<platform::CredentialId, Credential, CredentialIdLess> credentials_;
  std::vector<std::uint8_t> pending_;
  bool time_out_pending_ = false;
};

}  // namespace vantrel::testing
