/*
 * Talks to FIDO2 security keys through libfido2 and checks what they answer. Both device calls
 * open a key, read its features, fill a libfido2 request, wait for the user and copy the answer
 * out before the device is closed. The parsers and verifiers further down use no device, so they
 * also work on answers from another SecurityKeyAuthenticator. The caller builds the client data
 * JSON first and must pass the same bytes to the device call and to verify_assertion_signature,
 * because the signature covers their hash.
 */
#include "vantrel/platform/webauthn.hpp"

#include <fido.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "vantrel/crypto/primitives/sha2.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace vantrel::platform {

namespace {

PlatformKeyError malformed_response() {
  return PlatformKeyError::authenticator_malformed("platform response");
}
PlatformKeyError rejected() {
  return PlatformKeyError::of(PlatformKeyError::Kind::AuthenticatorRejected);
}

// Runs the library's set-up a single time, even when several threads arrive together. The argument
// 0 leaves libfido2's debug output off.
void fido_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { fido_init(0); });
}

// Closes the device before freeing it. unique_ptr doesn't call its deleter for a null pointer, so
// neither call sees one.
struct DevCloser {
  void operator()(fido_dev_t* d) const noexcept {
    fido_dev_close(d);
    fido_dev_free(&d);
  }
};
using Dev = std::unique_ptr<fido_dev_t, DevCloser>;
// libfido2's free functions take the address of a pointer and set it to null. Here that is only
// the deleter's own copy.
struct CredFree {
  void operator()(fido_cred_t* c) const noexcept { fido_cred_free(&c); }
};
struct AssertFree {
  void operator()(fido_assert_t* a) const noexcept { fido_assert_free(&a); }
};
struct InfoFree {
  void operator()(fido_cbor_info_t* i) const noexcept { fido_cbor_info_free(&i); }
};

// What the key's getInfo says about the two features we depend on.
struct KeyFeatures {
  // The CTAP extension that WebAuthn's PRF is built on; without it the key can't give a slot
  // secret.
  bool hmac_secret = false;
  // True only if the key can verify the user by itself, for example by fingerprint, and this has
  // been set up.
  bool built_in_uv = false;
};

// Asks the key for its getInfo data and reduces it to the two flags. A feature that the key
// doesn't list stays false.
PlatformResult<KeyFeatures> key_features(fido_dev_t* dev) {
  std::unique_ptr<fido_cbor_info_t, InfoFree> info(fido_cbor_info_new());
  if (!info) return platform_fail(PlatformKeyError::webauthn("fido_cbor_info_new", 0));
  if (const int r = fido_dev_get_cbor_info(dev, info.get()); r != FIDO_OK) {
    return platform_fail(
        PlatformKeyError::webauthn("fido_dev_get_cbor_info", static_cast<std::uint32_t>(r)));
  }
  KeyFeatures f;
  // The arrays belong to info and are valid only as long as it lives, so they are read here and
  // not returned.
  char** ext = fido_cbor_info_extensions_ptr(info.get());
  for (std::size_t i = 0; i < fido_cbor_info_extensions_len(info.get()); ++i) {
    if (std::string_view(ext[i]) == "hmac-secret") f.hmac_secret = true;
  }
  char** names = fido_cbor_info_options_name_ptr(info.get());
  const bool* values = fido_cbor_info_options_value_ptr(info.get());
  for (std::size_t i = 0; i < fido_cbor_info_options_len(info.get()); ++i) {
    // The value matters as well as the name: a key that lists "uv" as false supports verification
    // but has not been set up for it.
    if (std::string_view(names[i]) == "uv" && values[i]) f.built_in_uv = true;
  }
  return f;
}

// Bounds each ID before it goes to the device. An empty list passes, which suits an exclude list;
// get_assertion refuses an empty allow list itself.
PlatformResult<void> check_credential_list(std::span<const CredentialId> ids) {
  for (const auto& id : ids) {
    if (id.empty() || id.size() > kMaxCredentialId) {
      return platform_fail(PlatformKeyError::authenticator_malformed("credential ID"));
    }
  }
  if (ids.size() > 0xFFFFFFFFu)
    return platform_fail(PlatformKeyError::authenticator_malformed("length"));
  return {};
}

// libfido2's answer to one device call. A user who cancels, refuses or lets the time pass gets
// Cancelled; a transport that fails only after the whole time-out has passed timed out too.
template <std::size_t N>
PlatformKeyError call_error(const char (&call)[N], int r,
                            std::chrono::steady_clock::duration waited, int timeout_ms) {
  switch (r) {
    case FIDO_ERR_KEEPALIVE_CANCEL:
    case FIDO_ERR_OPERATION_DENIED:
    case FIDO_ERR_ACTION_TIMEOUT:
      return PlatformKeyError::of(PlatformKeyError::Kind::Cancelled);
    case FIDO_ERR_NO_CREDENTIALS:
      return PlatformKeyError::of(PlatformKeyError::Kind::UnknownCredential);
    case FIDO_ERR_UNSUPPORTED_EXTENSION:
    case FIDO_ERR_UNSUPPORTED_OPTION:
      return PlatformKeyError::of(PlatformKeyError::Kind::Unsupported);
    // These codes say only that the transport failed, so the time decides. With a time-out of
    // 30000 ms, a failure after 30010 ms counts as Cancelled, while one after 200 ms, such as a
    // key being pulled out, keeps its libfido2 code.
    case FIDO_ERR_RX:
    case FIDO_ERR_TX:
      if (waited >= std::chrono::milliseconds(timeout_ms))
        return PlatformKeyError::of(PlatformKeyError::Kind::Cancelled);
      break;
    default:
      break;
  }
  return PlatformKeyError::webauthn(call, static_cast<std::uint32_t>(r));
}

// Admits only lower-case letters, digits, hyphens and dots, up to the 253 characters of a DNS
// name. client_data_json pastes the ID into JSON without escaping, so a quote or backslash must
// not get through.
bool valid_rp_id(std::string_view rp_id) noexcept {
  return !rp_id.empty() && rp_id.size() <= 253 &&
         std::all_of(rp_id.begin(), rp_id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
         });
}

class HidSecurityKeys final : public SecurityKeyDevices {
 public:
  // Returns the first FIDO2 key that can be opened, or null if there is none. The caller owns the
  // device; open_key and security_key_plugged_in put it straight into a Dev.
  fido_dev* open_device() override {
    constexpr std::size_t kMaxDevices = 64;
    fido_dev_info_t* list = fido_dev_info_new(kMaxDevices);
    if (list == nullptr) return nullptr;
    std::size_t found = 0;
    fido_dev_t* chosen = nullptr;
    // A failed listing ends the same way as an empty one, with null.
    if (fido_dev_info_manifest(list, kMaxDevices, &found) == FIDO_OK) {
      for (std::size_t i = 0; i < found && chosen == nullptr; ++i) {
        const char* path = fido_dev_info_path(fido_dev_info_ptr(list, i));
        fido_dev_t* dev = fido_dev_new();
        if (dev == nullptr) continue;
        // The device must be open before it can be asked whether it speaks FIDO2. Keys that know
        // only the older U2F protocol are passed over.
        if (path != nullptr && fido_dev_open(dev, path) == FIDO_OK && fido_dev_is_fido2(dev)) {
          chosen = dev;
        } else {
          fido_dev_close(dev);
          fido_dev_free(&dev);
        }
      }
    }
    // Freed only after the loop, since the paths point into this list. The chosen device doesn't
    // depend on it.
    fido_dev_info_free(&list, kMaxDevices);
    return chosen;
  }
};

// Initialises libfido2 before the first device is touched, and turns a null device into an error
// that names the missing key.
PlatformResult<Dev> open_key(SecurityKeyDevices& devices) {
  fido_init_once();
  Dev dev(devices.open_device());
  if (!dev) return platform_fail(PlatformKeyError::unavailable("security key not found"));
  return dev;
}

// The checks both calls make before the user is asked, in their order: the client data's length,
// the key itself, PRF support, the credential list.
struct OpenedKey {
  Dev dev;
  KeyFeatures features;
};

// Hands the open device to the caller together with its features, so the call that follows uses
// the same key that was examined. On an error the device is closed when dev goes out of scope.
PlatformResult<OpenedKey> open_for_call(SecurityKeyDevices& devices, std::size_t client_data_len,
                                        bool prf, std::span<const CredentialId> credentials) {
  if (client_data_len > 0xFFFFFFFFu)
    return platform_fail(PlatformKeyError::authenticator_malformed("length"));
  auto dev = open_key(devices);
  if (!dev) return platform_fail(dev.error());
  auto features = key_features(dev->get());
  if (!features) return platform_fail(features.error());
  if (prf && !features->hmac_secret) return platform_fail(PlatformKeyError::Kind::Unsupported);
  if (auto r = check_credential_list(credentials); !r) return platform_fail(r.error());
  return OpenedKey{std::move(*dev), *features};
}

// The PRF salt a browser gives hmac-secret for a PRF input: SHA-256("WebAuthn PRF" || 0x00 ||
// input).
std::array<std::uint8_t, 32> prf_salt(std::span<const std::uint8_t, 32> input) {
  static constexpr std::string_view kPrfLabel = "WebAuthn PRF";
  // The label has 12 bytes, so the zero byte sits at index 12 and the input starts at 13, for 45
  // bytes in all.
  std::array<std::uint8_t, 12 + 1 + 32> joined{};
  std::copy(kPrfLabel.begin(), kPrfLabel.end(), joined.begin());
  joined[12] = 0x00;
  std::copy(input.begin(), input.end(), joined.begin() + 13);
  const auto salt = crypto::sha256(joined);
  // The joined buffer holds a copy of the PRF input, which is cleared before returning.
  crypto::wipe(joined);
  return salt;
}

}  // namespace

std::unique_ptr<SecurityKeyDevices> hid_security_keys() {
  return std::make_unique<HidSecurityKeys>();
}

// Opens a key and closes it again on return, without asking the user for anything. Only a FIDO2
// key that can be opened counts as plugged in.
bool security_key_plugged_in(SecurityKeyDevices& devices) {
  Dev dev(devices.open_device());
  return dev != nullptr;
}

// Opens no device, so a missing key shows up only when a credential or an assertion is asked for.
std::optional<WebAuthnAuthenticator> open_webauthn() {
  return WebAuthnAuthenticator(hid_security_keys());
}

// Creates an ES256 credential on the first usable key. The ID and public key handed back are taken
// from the parsed authenticator data, not from libfido2's separate fields.
PlatformResult<NewCredential> WebAuthnAuthenticator::make_credential(
    const MakeCredentialRequest& request) {
  if (request.user_handle.empty() || request.user_handle.size() > kMaxUserHandle) {
    return platform_fail(PlatformKeyError::authenticator_malformed("user handle"));
  }
  auto opened =
      open_for_call(*devices_, request.client_data_json.size(), request.prf, request.exclude);
  if (!opened) return platform_fail(opened.error());
  Dev& dev = opened->dev;
  const KeyFeatures& features = opened->features;

  // libfido2 reaches roaming keys only, so the request's cross-platform flag holds as it is.
  std::unique_ptr<fido_cred_t, CredFree> cred(fido_cred_new());
  if (!cred) return platform_fail(PlatformKeyError::webauthn("fido_cred_new", 0));
  // The key never sees the client data itself, only this hash.
  const auto hash = crypto::sha256(request.client_data_json);
  // The request holds string views, which need not end in a zero byte; these copies supply the
  // terminated strings that the C calls expect.
  const std::string rp_id(request.rp_id);
  const std::string rp_name(request.rp_name);
  const std::string user_name(request.user_name);
  // From here each setter runs only while r is FIDO_OK, so the first failure skips the rest and
  // its code is what gets reported.
  int r = fido_cred_set_type(cred.get(), COSE_ES256);
  if (r == FIDO_OK) r = fido_cred_set_clientdata_hash(cred.get(), hash.data(), hash.size());
  if (r == FIDO_OK) r = fido_cred_set_rp(cred.get(), rp_id.c_str(), rp_name.c_str());
  if (r == FIDO_OK) {
    r = fido_cred_set_user(cred.get(), request.user_handle.data(), request.user_handle.size(),
                           user_name.c_str(), user_name.c_str(), nullptr);
  }
  // No discoverable credential is asked for. The credential is then found by its ID, which is why
  // the ID is kept in the slot and sent in the allow list.
  if (r == FIDO_OK) r = fido_cred_set_rk(cred.get(), FIDO_OPT_OMIT);
  // Preferred user verification: asked of a key that verifies by itself; there is no PIN entry.
  if (r == FIDO_OK)
    r = fido_cred_set_uv(cred.get(), features.built_in_uv ? FIDO_OPT_TRUE : FIDO_OPT_OMIT);
  // A key that already holds one of these credentials refuses to make another, which stops the
  // same key from being enrolled twice.
  for (const auto& id : request.exclude) {
    if (r == FIDO_OK) r = fido_cred_exclude(cred.get(), id.data(), id.size());
  }
  if (r == FIDO_OK && request.prf) r = fido_cred_set_extensions(cred.get(), FIDO_EXT_HMAC_SECRET);
  if (r != FIDO_OK)
    return platform_fail(
        PlatformKeyError::webauthn("fido_cred_set", static_cast<std::uint32_t>(r)));

  (void)fido_dev_set_timeout(dev.get(), timeout_ms);
  // Taken right before the blocking call, so call_error compares only the time spent waiting on
  // the key with the time-out.
  const auto started = std::chrono::steady_clock::now();
  // The null argument is the PIN, which is not supplied.
  r = fido_dev_make_cred(dev.get(), cred.get(), nullptr);
  if (r != FIDO_OK) {
    return platform_fail(call_error("fido_dev_make_cred", r,
                                    std::chrono::steady_clock::now() - started, timeout_ms));
  }

  // The lengths are bounded before anything is copied. A null pointer leaves the vector empty, and
  // parse_authenticator_data then refuses empty data as too short.
  const std::size_t data_len = fido_cred_authdata_raw_len(cred.get());
  const std::size_t id_len = fido_cred_id_len(cred.get());
  if (data_len > kMaxAuthenticatorData || id_len > kMaxCredentialId)
    return platform_fail(malformed_response());
  NewCredential out;
  const unsigned char* data = fido_cred_authdata_raw_ptr(cred.get());
  const unsigned char* id = fido_cred_id_ptr(cred.get());
  if (data != nullptr) out.authenticator_data.assign(data, data + data_len);
  CredentialId answer_id;
  if (id != nullptr) answer_id.assign(id, id + id_len);
  // The raw pointers above die with cred, so the bytes had to be copied first. The device is
  // released as soon as it is no longer needed.
  cred.reset();
  dev.reset();

  auto parsed = parse_authenticator_data(out.authenticator_data);
  if (!parsed) return platform_fail(parsed.error());
  if (!parsed->attested)
    return platform_fail(PlatformKeyError::authenticator_malformed("attested credential"));
  // An ID reported by libfido2 must agree with the one in the authenticator data. If it reports
  // none, the one in the data stands alone.
  if (!answer_id.empty() && answer_id != parsed->attested->credential_id) {
    return platform_fail(PlatformKeyError::authenticator_malformed("credential ID"));
  }
  out.credential_id = parsed->attested->credential_id;
  out.public_key = parsed->attested->public_key;
  const CborValue* hmac =
      parsed->extensions ? parsed->extensions->find(std::string_view("hmac-secret")) : nullptr;
  // True only if PRF was asked for and the key answered hmac-secret with CBOR true. A false value
  // is not an error here; enroll_security_key_slot turns it into Unsupported.
  out.prf_enabled = request.prf && hmac != nullptr && *hmac == CborValue{CborBool{true}};
  return out;
}

// Asks a key to sign for one of the allowed credentials and, if wanted, to compute the PRF output.
// The signature is not checked here; that is left to verify_assertion_signature.
PlatformResult<Assertion> WebAuthnAuthenticator::get_assertion(const GetAssertionRequest& request) {
  if (request.allow.empty()) return platform_fail(PlatformKeyError::Kind::UnknownCredential);
  auto opened = open_for_call(*devices_, request.client_data_json.size(),
                              request.prf_input.has_value(), request.allow);
  if (!opened) return platform_fail(opened.error());
  Dev& dev = opened->dev;
  const KeyFeatures& features = opened->features;
  bool ask_uv = false;
  // Required fails before the user is asked if the key can't verify by itself, as there is no PIN
  // to fall back on. Preferred asks only a key that can, and Discouraged leaves ask_uv false.
  switch (request.user_verification) {
    case UserVerification::Required:
      if (!features.built_in_uv) return platform_fail(PlatformKeyError::Kind::Unsupported);
      ask_uv = true;
      break;
    case UserVerification::Preferred:
      ask_uv = features.built_in_uv;
      break;
    case UserVerification::Discouraged:
      break;
  }

  std::unique_ptr<fido_assert_t, AssertFree> query(fido_assert_new());
  if (!query) return platform_fail(PlatformKeyError::webauthn("fido_assert_new", 0));
  const auto hash = crypto::sha256(request.client_data_json);
  const std::string rp_id(request.rp_id);
  int r = fido_assert_set_rp(query.get(), rp_id.c_str());
  if (r == FIDO_OK) r = fido_assert_set_clientdata_hash(query.get(), hash.data(), hash.size());
  for (const auto& id : request.allow) {
    if (r == FIDO_OK) r = fido_assert_allow_cred(query.get(), id.data(), id.size());
  }
  if (r == FIDO_OK) r = fido_assert_set_uv(query.get(), ask_uv ? FIDO_OPT_TRUE : FIDO_OPT_OMIT);
  if (r == FIDO_OK && request.prf_input) {
    // For an unlock file the seed is hashed twice on its way to the key: first in
    // security_key_prf_salt, then here.
    auto salt = prf_salt(*request.prf_input);
    r = fido_assert_set_extensions(query.get(), FIDO_EXT_HMAC_SECRET);
    if (r == FIDO_OK) r = fido_assert_set_hmac_salt(query.get(), salt.data(), salt.size());
    // Cleared before r is looked at, so the error path doesn't leave the salt behind either.
    crypto::wipe(salt);
  }
  if (r != FIDO_OK)
    return platform_fail(
        PlatformKeyError::webauthn("fido_assert_set", static_cast<std::uint32_t>(r)));

  (void)fido_dev_set_timeout(dev.get(), timeout_ms);
  const auto started = std::chrono::steady_clock::now();
  r = fido_dev_get_assert(dev.get(), query.get(), nullptr);
  if (r != FIDO_OK) {
    return platform_fail(call_error("fido_dev_get_assert", r,
                                    std::chrono::steady_clock::now() - started, timeout_ms));
  }
  // Only the first statement is read below, so there must be at least one.
  if (fido_assert_count(query.get()) < 1) return platform_fail(malformed_response());

  Assertion out;
  if (request.prf_input) {
    const std::size_t len = fido_assert_hmac_secret_len(query.get(), 0);
    const unsigned char* prf = fido_assert_hmac_secret_ptr(query.get(), 0);
    // A length of 0 with a null pointer means that the key gave no output; prf_output stays empty
    // and the callers report Unsupported. Anything between that and a full output of the expected
    // size is malformed.
    if (len != 0 || prf != nullptr) {
      if (len != kPrfOutputSize || prf == nullptr) {
        return platform_fail(PlatformKeyError::authenticator_malformed("PRF output"));
      }
      out.prf_output.emplace(std::span<const std::uint8_t, kPrfOutputSize>(prf, kPrfOutputSize));
    }
  }
  const std::size_t id_len = fido_assert_id_len(query.get(), 0);
  // The wrapped length includes the CBOR header, which takes at most 3 bytes for contents up to
  // 65535 bytes. For example, 200 bytes of data arrive as 0x58 0xC8 and the data, 202 bytes in
  // all.
  const std::size_t wrapped_len = fido_assert_authdata_len(query.get(), 0);
  const std::size_t sig_len = fido_assert_sig_len(query.get(), 0);
  // The authenticator data comes wrapped in its CBOR byte-string header.
  if (id_len > kMaxCredentialId || wrapped_len > kMaxAuthenticatorData + 3 ||
      sig_len > kMaxAssertionSignature) {
    return platform_fail(malformed_response());
  }
  const unsigned char* id = fido_assert_id_ptr(query.get(), 0);
  const unsigned char* wrapped = fido_assert_authdata_ptr(query.get(), 0);
  const unsigned char* sig = fido_assert_sig_ptr(query.get(), 0);
  if (id != nullptr) out.credential_id.assign(id, id + id_len);
  if (sig != nullptr) out.signature.assign(sig, sig + sig_len);
  std::vector<std::uint8_t> authdata_cbor;
  if (wrapped != nullptr) authdata_cbor.assign(wrapped, wrapped + wrapped_len);
  // Ends the life of id, wrapped and sig, whose contents were copied above, and then releases the
  // device.
  query.reset();
  dev.reset();

  // The decoder returns the value and the number of bytes it used. That number must equal the
  // input size, so bytes after the byte string are refused.
  auto unwrapped = cbor_decode(authdata_cbor);
  const auto* bytes = unwrapped ? std::get_if<CborBytes>(&unwrapped->first.v) : nullptr;
  if (bytes == nullptr || unwrapped->second != authdata_cbor.size() ||
      bytes->bytes.size() > kMaxAuthenticatorData) {
    return platform_fail(malformed_response());
  }
  out.authenticator_data = bytes->bytes;

  // CTAP lets a key leave out the credential ID when the allow list has a single entry, so the ID
  // is filled in from the request.
  if (out.credential_id.empty() && request.allow.size() == 1)
    out.credential_id = request.allow.front();
  // The answer must come from a credential that was asked for. An ID left out with two or more
  // entries also fails here, because check_credential_list let no empty ID into the list.
  if (std::find(request.allow.begin(), request.allow.end(), out.credential_id) ==
      request.allow.end()) {
    return platform_fail(PlatformKeyError::authenticator_malformed("credential ID"));
  }
  return out;
}

// Goes through the interface, so enrolment and unlocking work with whichever authenticator the
// caller passes in.
PlatformResult<NewCredential> webauthn_make_credential(SecurityKeyAuthenticator& authenticator,
                                                       const MakeCredentialRequest& request) {
  return authenticator.make_credential(request);
}

PlatformResult<Assertion> webauthn_get_assertion(SecurityKeyAuthenticator& authenticator,
                                                 const GetAssertionRequest& request) {
  return authenticator.get_assertion(request);
}

// Builds the JSON by hand with a fixed order of members. Nothing needs escaping, since base64url
// has no special characters and valid_rp_id has limited the ID. Keep the returned string
// unchanged: its exact bytes are hashed for the key and again when the signature is checked.
PlatformResult<std::string> client_data_json(bool is_get,
                                             std::span<const std::uint8_t, 32> challenge,
                                             std::string_view rp_id) {
  if (!valid_rp_id(rp_id))
    return platform_fail(PlatformKeyError::authenticator_malformed("relying party ID"));
  std::string out = R"({"type":")";
  out += is_get ? "webauthn.get" : "webauthn.create";
  out += R"(","challenge":")";
  proto::base64url_encode_into(out, challenge);
  out += R"(","origin":"https://)";
  out += rp_id;
  out += R"(","crossOrigin":false})";
  return out;
}

// Reads the fixed 37-byte head, made up of a 32-byte hash, a flags byte and a 4-byte counter, and
// then the optional parts that the flags announce. The variable at marks how far the data has been
// read.
PlatformResult<AuthenticatorData> parse_authenticator_data(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxAuthenticatorData) {
    return platform_fail(PlatformKeyError::authenticator_malformed("authenticator data too long"));
  }
  if (bytes.size() < 37)
    return platform_fail(PlatformKeyError::authenticator_malformed("authenticator data"));
  AuthenticatorData out;
  std::copy_n(bytes.begin(), 32, out.rp_id_hash.begin());
  out.flags = bytes[32];
  // The counter is big-endian: bytes 00 00 01 02 give 258.
  out.sign_count = (std::uint32_t{bytes[33]} << 24) | (std::uint32_t{bytes[34]} << 16) |
                   (std::uint32_t{bytes[35]} << 8) | std::uint32_t{bytes[36]};
  std::size_t at = 37;
  if ((out.flags & kFlagAttested) != 0) {
    // The AAGUID takes 16 bytes and the ID length 2, so the ID starts at 37 + 16 + 2 = 55.
    if (bytes.size() < 55)
      return platform_fail(PlatformKeyError::authenticator_malformed("attested credential"));
    AttestedCredential cred;
    std::copy_n(bytes.begin() + 37, 16, cred.aaguid.begin());
    // Big-endian as well: bytes 01 00 mean an ID of 256 bytes.
    const std::size_t len = (std::size_t{bytes[53]} << 8) | bytes[54];
    if (len < 1 || len > kMaxCredentialId) {
      return platform_fail(PlatformKeyError::authenticator_malformed("credential ID length"));
    }
    // The check above guarantees at least 55 bytes, so the subtraction can't wrap. With 100 bytes
    // in total, 45 are left and a length of 46 is refused.
    if (bytes.size() - 55 < len)
      return platform_fail(PlatformKeyError::authenticator_malformed("attested credential"));
    cred.credential_id.assign(bytes.begin() + 55,
                              bytes.begin() + 55 + static_cast<std::ptrdiff_t>(len));
    at = 55 + len;
    // The key carries no length of its own, so the decoder's byte count tells where it ends and
    // where extensions may begin.
    auto key = cbor_decode(bytes.subspan(at));
    if (!key) return platform_fail(key.error());
    auto point = read_cose_key(key->first);
    if (!point) return platform_fail(point.error());
    cred.public_key = *point;
    at += key->second;
    out.attested = std::move(cred);
  }
  // Starts at byte 37 if there was no attested credential, and otherwise right after its key.
  if ((out.flags & kFlagExtensions) != 0) {
    auto ext = cbor_decode(bytes.subspan(at));
    if (!ext) return platform_fail(ext.error());
    const auto* map = std::get_if<CborMap>(&ext->first.v);
    // Extensions are looked up by name, so a map with a key that isn't text is refused as a whole.
    if (map == nullptr || !std::all_of(map->pairs.begin(), map->pairs.end(), [](const auto& p) {
          return std::holds_alternative<CborText>(p.key.v);
        })) {
      return platform_fail(PlatformKeyError::authenticator_malformed("extensions"));
    }
    at += ext->second;
    out.extensions = std::move(ext->first);
  }
  // The parts must account for every byte. This also refuses data that follows the head while
  // neither flag is set.
  if (at != bytes.size())
    return platform_fail(PlatformKeyError::authenticator_malformed("trailing authenticator data"));
  return out;
}

// Turns a COSE key map into an uncompressed P-256 point. Exactly five entries are accepted, and
// the five labels looked up below are all different, so there is no room for an unknown one.
PlatformResult<crypto::P256Point> read_cose_key(const CborValue& value) {
  const auto bad = [] {
    return platform_fail(PlatformKeyError::authenticator_malformed("COSE key"));
  };
  const auto* map = std::get_if<CborMap>(&value.v);
  if (map == nullptr || map->pairs.size() != 5) return bad();
  const auto is = [&](std::int64_t key, const CborValue& want) {
    const CborValue* v = value.find(key);
    return v != nullptr && *v == want;
  };
  // CBOR stores a negative number as -1 - n, so CborNegative{6} is -7, the COSE number for ES256.
  // The other two values are key type EC2 and curve P-256.
  if (!is(1, CborValue{CborUnsigned{2}}) || !is(3, CborValue{CborNegative{6}}) ||
      !is(-1, CborValue{CborUnsigned{1}})) {
    return bad();
  }
  const CborValue* x = value.find(-2);
  const CborValue* y = value.find(-3);
  const auto* xb = x != nullptr ? std::get_if<CborBytes>(&x->v) : nullptr;
  const auto* yb = y != nullptr ? std::get_if<CborBytes>(&y->v) : nullptr;
  if (xb == nullptr || yb == nullptr || xb->bytes.size() != 32 || yb->bytes.size() != 32)
    return bad();
  // The layout is 0x04, then X at 1 to 32 and Y at 33 to 64.
  crypto::P256Point point{};
  point[0] = 0x04;
  std::copy(xb->bytes.begin(), xb->bytes.end(), point.begin() + 1);
  std::copy(yb->bytes.begin(), yb->bytes.end(), point.begin() + 33);
  // Two 32-byte values don't have to form a point on the curve, so the pair is checked before it
  // is handed on as a public key.
  if (!crypto::p256_check_point(point))
    return platform_fail(PlatformKeyError::authenticator_malformed("COSE key point"));
  return point;
}

// Parses the authenticator data again and holds the credential's separate ID and key against it,
// since another authenticator may have filled them differently. User presence is required, but
// user verification is not.
PlatformResult<void> verify_new_credential(std::string_view rp_id,
                                           const NewCredential& credential) {
  auto data = parse_authenticator_data(credential.authenticator_data);
  if (!data) return platform_fail(data.error());
  const auto rp_hash =
      crypto::sha256({reinterpret_cast<const std::uint8_t*>(rp_id.data()), rp_id.size()});
  if (!data->attested || rp_hash != data->rp_id_hash || (data->flags & kFlagUserPresent) == 0 ||
      data->attested->credential_id != credential.credential_id ||
      data->attested->public_key != credential.public_key) {
    return platform_fail(rejected());
  }
  return {};
}

// Confirms that the assertion was made for this relying party, with the user present, over the
// given client data, by the holder of public_key. It doesn't compare the credential ID, so the
// caller must pick the key that belongs to the answer.
PlatformResult<AssertionCheck> verify_assertion_signature(
    std::span<const std::uint8_t> public_key, std::string_view rp_id,
    std::span<const std::uint8_t> client_data_json, const Assertion& assertion) {
  auto data = parse_authenticator_data(assertion.authenticator_data);
  if (!data) return platform_fail(data.error());
  const auto rp_hash =
      crypto::sha256({reinterpret_cast<const std::uint8_t*>(rp_id.data()), rp_id.size()});
  // Attested credential data belongs to the creation of a credential, so an assertion that carries
  // it is refused.
  if (rp_hash != data->rp_id_hash || data->attested || (data->flags & kFlagUserPresent) == 0) {
    return platform_fail(rejected());
  }
  // The size and the DER form are settled first, so a badly encoded signature is reported as
  // malformed, and one that is well formed but wrong as rejected.
  if (assertion.signature.size() > kMaxAssertionSignature ||
      !crypto::p256_is_strict_der_signature(assertion.signature)) {
    return platform_fail(PlatformKeyError::authenticator_malformed("signature"));
  }
  // WebAuthn signs the authenticator data followed by the SHA-256 of the client data. The verify
  // call hashes this joined message itself, so it is passed unhashed.
  std::vector<std::uint8_t> message;
  message.reserve(assertion.authenticator_data.size() + 32);
  message.assign(assertion.authenticator_data.begin(), assertion.authenticator_data.end());
  const auto client_hash = crypto::sha256(client_data_json);
  message.insert(message.end(), client_hash.begin(), client_hash.end());
  // One point parse: the verification's own refusal of the key is the "public key" error.
  if (auto v = crypto::p256_ecdsa_verify_sha256(public_key, message, assertion.signature); !v) {
    if (v.error() == crypto::CryptoError::InvalidPublicKey) {
      return platform_fail(PlatformKeyError::authenticator_malformed("public key"));
    }
    return platform_fail(rejected());
  }
  // The counter and the verification flag are passed on without judgement;
  // unlock_with_security_key is the one that insists on verification when it asked for it.
  return AssertionCheck{data->sign_count, (data->flags & kFlagUserVerified) != 0};
}

}  // namespace vantrel::platform
