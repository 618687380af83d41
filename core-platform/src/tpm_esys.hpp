#pragma once
// The TPM plumbing shared by the chip keys and the platform authenticator: one ESAPI context per
// operation, transient handles flushed on every path, the owner hierarchy's storage primary, and
// the key files that keep a key's public and sealed private parts ("VTK1", TPM2B_PUBLIC,
// TPM2B_PRIVATE) in a 0700 folder.

#include <tss2/tss2_esys.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/platform/platform_key_error.hpp"
#include "vantrel/store/files.hpp"

namespace vantrel::platform::tpm {

// A TPM that is absent, unreachable or not ready, whichever call found it so.
bool tpm_not_ready(TSS2_RC rc) noexcept;

template <std::size_t N>
PlatformKeyError tss_error(const char (&call)[N], TSS2_RC rc) {
  if (tpm_not_ready(rc)) return PlatformKeyError::unavailable(kTpmNotReady);
  return PlatformKeyError::platform_call(call, rc);
}

// One ESAPI context over its own TCTI, finalised when dropped.
class Esys {
 public:
  Esys() = default;
  Esys(const Esys&) = delete;
  Esys& operator=(const Esys&) = delete;
  ~Esys();
  // Any failure to load or reach the TCTI, or to set up the context, means no usable TPM.
  PlatformResult<void> open(const std::string& conf);
  ESYS_CONTEXT* get() const noexcept { return ctx_; }

 private:
  TSS2_TCTI_CONTEXT* tcti_ = nullptr;
  ESYS_CONTEXT* ctx_ = nullptr;
};

// A transient object, flushed when dropped.
class Transient {
 public:
  explicit Transient(ESYS_CONTEXT* ctx) noexcept : ctx_(ctx) {}
  Transient(const Transient&) = delete;
  Transient& operator=(const Transient&) = delete;
  ~Transient() {
    if (handle != ESYS_TR_NONE) (void)Esys_FlushContext(ctx_, handle);
  }
  ESYS_TR handle = ESYS_TR_NONE;

 private:
  ESYS_CONTEXT* ctx_;
};

template <class T>
struct EsysFreeDeleter {
  void operator()(T* p) const noexcept { Esys_Free(p); }
};
template <class T>
using EsysPtr = std::unique_ptr<T, EsysFreeDeleter<T>>;

TPM2B_PUBLIC ecc_template(bool storage_primary);
PlatformResult<void> create_primary(ESYS_CONTEXT* ctx, Transient& primary);
// A coordinate of at most 32 bytes, left-padded.
bool put_coordinate(const TPM2B_ECC_PARAMETER& c, std::uint8_t* out) noexcept;
PlatformKeyError file_error(const store::StoreError& e);

struct KeyBlobs {
  TPM2B_PUBLIC pub{};
  TPM2B_PRIVATE priv{};
};

PlatformResult<std::vector<std::uint8_t>> encode_key_file(const TPM2B_PUBLIC& pub,
                                                          const TPM2B_PRIVATE& priv);
PlatformResult<KeyBlobs> decode_key_file(std::span<const std::uint8_t> bytes);
PlatformResult<void> load_key(ESYS_CONTEXT* ctx, const Transient& primary, const KeyBlobs& blobs,
                              Transient& key);
// A new key under the primary from `in_public`.
PlatformResult<KeyBlobs> create_key_blobs(ESYS_CONTEXT* ctx, const Transient& primary,
                                          const TPM2B_PUBLIC& in_public);
std::filesystem::path key_file(const std::filesystem::path& dir, std::string_view key_name);
// The key folder, made 0700 when missing.
PlatformResult<void> ensure_key_dir(const std::filesystem::path& dir);
// Written whole beside its final name, then moved there without ever replacing a key.
PlatformResult<void> store_key_file(const std::filesystem::path& dir,
                                    const std::filesystem::path& file, const KeyBlobs& blobs);
// The blobs of the file; NotFound when there is none.
PlatformResult<KeyBlobs> read_key_file(const std::filesystem::path& file);

}  // namespace vantrel::platform::tpm
