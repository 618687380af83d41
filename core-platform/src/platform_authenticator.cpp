/*
 * Creates, uses and deletes signing keys that are stored as TPM key files, with a consent prompt
 * before creating and before signing. Both operations first start a helper thread that tries to
 * raise the prompt, then ask for consent, and only after that open the TPM and load or create the
 * key under its primary key. The consent object is shared by the whole process and is picked up
 * when open_windows_hello builds an authenticator, so it must be set before that call.
 */
#include "vantrel/platform/platform_authenticator.hpp"

#include <pthread.h>
#include <tss2/tss2_esys.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "tpm_esys.hpp"
#include "vantrel/crypto/primitives/sha2.hpp"
#include "vantrel/platform/tpm_chip.hpp"

namespace vantrel::platform {

namespace {

std::mutex& consent_mutex() {
  static std::mutex m;
  return m;
}
// Touch the returned slot only while holding consent_mutex; the reference itself gives no
// protection.
std::shared_ptr<HelloConsent>& consent_slot() {
  static std::shared_ptr<HelloConsent> c;
  return c;
}

TPM2B_PUBLIC signing_template(bool ec) {
  TPM2B_PUBLIC t{};
  TPMT_PUBLIC& area = t.publicArea;
  area.nameAlg = TPM2_ALG_SHA256;
  // The two FIXED flags tie the key to this TPM and parent, and SENSITIVEDATAORIGIN has the TPM
  // generate the private part. USERWITHAUTH permits the password session that sign uses, and NODA
  // keeps the key out of the TPM's dictionary lockout.
  area.objectAttributes = TPMA_OBJECT_SIGN_ENCRYPT | TPMA_OBJECT_FIXEDTPM |
                          TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                          TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA;
  if (ec) {
    area.type = TPM2_ALG_ECC;
    area.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
    area.parameters.eccDetail.scheme.scheme = TPM2_ALG_ECDSA;
    area.parameters.eccDetail.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    area.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
    area.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  } else {
    area.type = TPM2_ALG_RSA;
    area.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_NULL;
    area.parameters.rsaDetail.scheme.scheme = TPM2_ALG_RSASSA;
    area.parameters.rsaDetail.scheme.details.rsassa.hashAlg = TPM2_ALG_SHA256;
    area.parameters.rsaDetail.keyBits = 2048;
    // Zero selects the TPM's default public exponent, 65537.
    area.parameters.rsaDetail.exponent = 0;
  }
  return t;
}

// A missing consent object is an error and never counts as agreement. The create flag changes only
// the call name that is reported.
PlatformResult<void> ask_consent(HelloConsent* consent, std::string_view key_name, bool create) {
  if (consent == nullptr)
    return platform_fail(PlatformKeyError::unavailable("Windows Hello is not set up"));
  const auto status = static_cast<std::uint32_t>(consent->ask(key_name));
  if (create) return map_key_credential_status(status, "KeyCredentialManager::RequestCreateAsync");
  return map_key_credential_status(status, "KeyCredential::RequestSignAsync");
}

std::optional<std::filesystem::path> data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty or relative value is ignored and HOME is tried instead; if that is not absolute
  // either, there is no data directory.
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

}  // namespace

void set_hello_consent(std::shared_ptr<HelloConsent> consent) {
  const std::lock_guard lock(consent_mutex());
  consent_slot() = std::move(consent);
}

std::shared_ptr<HelloConsent> hello_consent() {
  const std::lock_guard lock(consent_mutex());
  // Returns a copy, so the object stays alive for the caller even if another thread replaces the
  // slot.
  return consent_slot();
}

// Sleeps 100 ms after each failed try, so 30 tries give up after about three seconds plus the time
// spent in raise().
void raise_hello_prompt(HelloWindowFinder& finder) {
  for (int attempt = 0; attempt < 30; ++attempt) {
    if (finder.raise()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void start_hello_prompt_thread(std::shared_ptr<HelloWindowFinder> finder) {
  if (!finder) return;
  try {
    // The thread holds its own reference to the finder, so it may outlive the authenticator that
    // started it.
    std::thread t([finder = std::move(finder)] {
      (void)pthread_setname_np(pthread_self(), "hello-prompt");
      raise_hello_prompt(*finder);
    });
    t.detach();
  } catch (const std::system_error&) {
    // A prompt that is not raised still works; the user finds it.
  }
}

void WindowsHelloAuthenticator::start_prompt_thread() { start_hello_prompt_thread(window_finder_); }

bool WindowsHelloAuthenticator::supported() {
  if (!consent_) return false;
  // Consent was tested first, so the TPM is not probed when nobody could be asked.
  TpmChip chip(tcti_, key_dir_);
  return chip.available();
}

PlatformResult<void> WindowsHelloAuthenticator::create_key(std::string_view key_name) {
  if (auto r = check_key_name(key_name); !r) return platform_fail(r.error());
  const std::filesystem::path file = tpm::key_file(key_dir_, key_name);
  std::error_code ec;
  // Links are not followed, so a dangling one counts as an existing key. A lookup that fails for
  // another reason also differs from not_found and stops creation.
  if (std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::not_found) {
    return platform_fail(PlatformKeyError::Kind::AlreadyExists);
  }
  start_prompt_thread();
  if (auto r = ask_consent(consent_.get(), key_name, true); !r) return r;

  tpm::Esys esys;
  if (auto r = esys.open(tcti_); !r) return platform_fail(r.error());
  // Declared after esys so that it is destroyed first, while the context it refers to still
  // exists.
  tpm::Transient primary(esys.get());
  if (auto r = tpm::create_primary(esys.get(), primary); !r) return platform_fail(r.error());
  auto blobs = tpm::create_key_blobs(esys.get(), primary, signing_template(make_ec_keys));
  if (!blobs) return platform_fail(blobs.error());
  // Only an RSA key signs deterministically; any other is dropped before it is ever stored.
  if (blobs->pub.publicArea.type != TPM2_ALG_RSA) {
    crypto::ScopedWipe wipe_private(blobs->priv);
    return platform_fail(PlatformKeyError::unavailable(kHelloNotRsa));
  }
  return tpm::store_key_file(key_dir_, file, *blobs);
}

PlatformResult<crypto::SecretBytes> WindowsHelloAuthenticator::sign(std::string_view key_name,
                                                                    ByteView message) {
  if (auto r = check_key_name(key_name); !r) return platform_fail(r.error());
  // Reading the key before prompting means that an unreadable one fails without bothering the
  // user.
  auto blobs = tpm::read_key_file(tpm::key_file(key_dir_, key_name));
  if (!blobs) return platform_fail(blobs.error());
  start_prompt_thread();
  if (auto r = ask_consent(consent_.get(), key_name, false); !r) return platform_fail(r.error());

  tpm::Esys esys;
  if (auto r = esys.open(tcti_); !r) return platform_fail(r.error());
  tpm::Transient primary(esys.get());
  if (auto r = tpm::create_primary(esys.get(), primary); !r) return platform_fail(r.error());
  tpm::Transient key(esys.get());
  if (auto r = tpm::load_key(esys.get(), primary, *blobs, key); !r) return platform_fail(r.error());

  TPM2B_DIGEST digest{};
  const auto hash = crypto::sha256(message);
  digest.size = static_cast<UINT16>(hash.size());
  std::memcpy(digest.buffer, hash.data(), hash.size());
  TPMT_SIG_SCHEME scheme{};
  scheme.scheme = TPM2_ALG_NULL;  // the key's own scheme
  // The template does not mark keys as restricted, so the TPM accepts a digest computed outside it
  // with this null ticket.
  TPMT_TK_HASHCHECK ticket{};
  ticket.tag = TPM2_ST_HASHCHECK;
  ticket.hierarchy = TPM2_RH_NULL;
  TPMT_SIGNATURE* raw = nullptr;
  const TSS2_RC rc = Esys_Sign(esys.get(), key.handle, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                               &digest, &scheme, &ticket, &raw);
  if (rc != TSS2_RC_SUCCESS) return platform_fail(tpm::tss_error("Esys_Sign", rc));
  // Takes ownership at once, so every later return frees the buffer. The wipe declared next runs
  // before that release.
  tpm::EsysPtr<TPMT_SIGNATURE> signature(raw);
  crypto::ScopedWipe wipe_signature(*signature);
  crypto::SecretBytes out;
  if (signature->sigAlg == TPM2_ALG_RSASSA) {
    const auto& sig = signature->signature.rsassa.sig;
    out.assign(sig.buffer, sig.buffer + sig.size);
  } else if (signature->sigAlg == TPM2_ALG_ECDSA) {
    const auto& ecdsa = signature->signature.ecdsa;
    out.assign(ecdsa.signatureR.buffer, ecdsa.signatureR.buffer + ecdsa.signatureR.size);
    out.insert(out.end(), ecdsa.signatureS.buffer, ecdsa.signatureS.buffer + ecdsa.signatureS.size);
  }
  // Only ever lengthens: a 256-byte signature with pad_signature_to at 300 gains 44 zero bytes,
  // while a value of 256 or less changes nothing.
  if (pad_signature_to > out.size()) out.resize(pad_signature_to, 0);
  if (out.empty() || out.size() > kMaxHelloSignature) {
    return platform_fail(PlatformKeyError::malformed("Windows Hello signature"));
  }
  return out;
}

PlatformResult<void> WindowsHelloAuthenticator::delete_key(std::string_view key_name) {
  if (auto r = check_key_name(key_name); !r) return platform_fail(r.error());
  const std::filesystem::path file = tpm::key_file(key_dir_, key_name);
  if (::unlink(file.c_str()) != 0) {
    // A key that is already gone counts as deleted, so the call can be repeated.
    if (errno == ENOENT) return {};
    return platform_fail(PlatformKeyError::platform_call("KeyCredentialManager::DeleteAsync",
                                                         static_cast<std::uint32_t>(errno)));
  }
  // Removing a name changes the directory, so the parent is what gets flushed.
  store::flush_path_to_disk(file.parent_path());
  return {};
}

std::optional<WindowsHelloAuthenticator> open_windows_hello() {
  const auto data = data_home();
  if (!data) return std::nullopt;
  WindowsHelloAuthenticator hello(kDefaultTpmTcti, *data / "vantrel" / "hello-keys",
                                  hello_consent());
  if (!hello.supported()) return std::nullopt;
  return hello;
}

// Builds a whole authenticator and drops it, so each call probes the TPM again once a data
// directory and consent exist.
bool hello_supported() { return open_windows_hello().has_value(); }

}  // namespace vantrel::platform
