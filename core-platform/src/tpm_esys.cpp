/*
 * Wraps the ESAPI calls and the key file format that chip keys are built on. A context is opened
 * first, the primary is made in it, and keys are then created or loaded under that primary; the
 * public and private blobs pass between the TPM and disk through the encode and decode pair. TPM
 * failures that mean the chip is unusable for now become one unavailable error, while others keep
 * the call name and code. Handles and contexts are released by destructors, so early returns need
 * no cleanup.
 */
#include "tpm_esys.hpp"

#include <sys/stat.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "vantrel/crypto/base/random.hpp"

namespace vantrel::platform::tpm {

namespace {

constexpr std::array<std::uint8_t, 4> kKeyFileMagic = {'V', 'T', 'K', '1'};
constexpr std::uint64_t kMaxKeyFileSize = 4096;
constexpr std::string_view kKeyFilePrefix = "vantrel-";

}  // namespace

bool tpm_not_ready(TSS2_RC rc) noexcept {
  const TSS2_RC layer = rc & TSS2_RC_LAYER_MASK;
  if (layer == TSS2_TPM_RC_LAYER || layer == TSS2_RESMGR_TPM_RC_LAYER) {
    // Codes from the TPM itself are compared whole after removing the layer bits, since its
    // numbers mean something different from those of the software layers.
    const TSS2_RC code = rc & ~TSS2_RC_LAYER_MASK;
    return code == TPM2_RC_INITIALIZE || code == TPM2_RC_FAILURE || code == TPM2_RC_RETRY ||
           code == TPM2_RC_YIELDED || code == TPM2_RC_TESTING || code == TPM2_RC_LOCKOUT;
  }
  // For software layers the low 16 bits hold the cause, whichever layer raised it: 0x000A000A from
  // the TCTI becomes 0x000A, an I/O error.
  const TSS2_RC base = rc & 0xFFFF;
  return base == TSS2_BASE_RC_IO_ERROR || base == TSS2_BASE_RC_NO_CONNECTION;
}

Esys::~Esys() {
  // The context uses the TCTI underneath, so it must be finalised first.
  if (ctx_ != nullptr) Esys_Finalize(&ctx_);
  if (tcti_ != nullptr) Tss2_TctiLdr_Finalize(&tcti_);
}

PlatformResult<void> Esys::open(const std::string& conf) {
  if (Tss2_TctiLdr_Initialize(conf.c_str(), &tcti_) != TSS2_RC_SUCCESS) {
    tcti_ = nullptr;
    return platform_fail(PlatformKeyError::unavailable(kTpmNotReady));
  }
  if (Esys_Initialize(&ctx_, tcti_, nullptr) != TSS2_RC_SUCCESS) {
    ctx_ = nullptr;
    return platform_fail(PlatformKeyError::unavailable(kTpmNotReady));
  }
  return {};
}

TPM2B_PUBLIC ecc_template(bool storage_primary) {
  // The primary is derived from the hierarchy's seed and this template, so changing a field of the
  // storage form yields another primary, and key files made under the old one stop loading.
  TPM2B_PUBLIC t{};
  TPMT_PUBLIC& area = t.publicArea;
  area.type = TPM2_ALG_ECC;
  area.nameAlg = TPM2_ALG_SHA256;
  // The TPM generates the private part itself and does not let it move to another TPM or parent.
  // NODA keeps failed authorisations out of the lockout counter.
  area.objectAttributes = TPMA_OBJECT_DECRYPT | TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                          TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                          TPMA_OBJECT_NODA;
  TPMS_ECC_PARMS& ecc = area.parameters.eccDetail;
  // A restricted decryption key is what the TPM takes as a parent, and it needs a symmetric cipher
  // to protect its children; the ordinary key must have none.
  if (storage_primary) {
    area.objectAttributes |= TPMA_OBJECT_RESTRICTED;
    ecc.symmetric.algorithm = TPM2_ALG_AES;
    ecc.symmetric.keyBits.aes = 128;
    ecc.symmetric.mode.aes = TPM2_ALG_CFB;
  } else {
    ecc.symmetric.algorithm = TPM2_ALG_NULL;
  }
  ecc.scheme.scheme = TPM2_ALG_NULL;
  ecc.curveID = TPM2_ECC_NIST_P256;
  ecc.kdf.scheme = TPM2_ALG_NULL;
  return t;
}

// The owner hierarchy's storage primary. With no resource manager the same call re-creates the
// same key, so blobs made under it load again later.
PlatformResult<void> create_primary(ESYS_CONTEXT* ctx, Transient& primary) {
  const TPM2B_SENSITIVE_CREATE sensitive{};
  const TPM2B_PUBLIC in_public = ecc_template(true);
  const TPM2B_DATA outside{};
  const TPML_PCR_SELECTION pcrs{};
  const TSS2_RC rc = Esys_CreatePrimary(ctx, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                        ESYS_TR_NONE, &sensitive, &in_public, &outside, &pcrs,
                                        &primary.handle, nullptr, nullptr, nullptr, nullptr);
  if (rc != TSS2_RC_SUCCESS) {
    // Reset so that the Transient destructor does not flush a handle that was never made.
    primary.handle = ESYS_TR_NONE;
    return platform_fail(tss_error("Esys_CreatePrimary", rc));
  }
  return {};
}

bool put_coordinate(const TPM2B_ECC_PARAMETER& c, std::uint8_t* out) noexcept {
  if (c.size > 32) return false;
  // A TPM may drop leading zeros: a 30-byte value gets two zero bytes in front and lands at offset
  // 2, keeping it big-endian over 32 bytes.
  std::memset(out, 0, 32 - c.size);
  std::memcpy(out + (32 - c.size), c.buffer, c.size);
  return true;
}

PlatformKeyError file_error(const store::StoreError& e) {
  if (e.kind == store::StoreError::Kind::TooLarge)
    return PlatformKeyError::malformed("chip key file");
  if (e.kind == store::StoreError::Kind::AlreadyExists)
    return PlatformKeyError::of(PlatformKeyError::Kind::AlreadyExists);
  if (e.kind == store::StoreError::Kind::Io && e.code == ENOENT)
    return PlatformKeyError::of(PlatformKeyError::Kind::NotFound);
  if (e.kind == store::StoreError::Kind::Crypto) return PlatformKeyError::crypto_error(e.crypto);
  return PlatformKeyError::platform_call("chip key file", static_cast<std::uint32_t>(e.code));
}

// The key file: "VTK1", then the marshalled TPM2B_PUBLIC and TPM2B_PRIVATE.
PlatformResult<std::vector<std::uint8_t>> encode_key_file(const TPM2B_PUBLIC& pub,
                                                          const TPM2B_PRIVATE& priv) {
  // Allocated at the full struct sizes, an upper bound for the marshalled form, then cut to the
  // offset the two calls advanced.
  std::vector<std::uint8_t> out(kKeyFileMagic.size() + sizeof(TPM2B_PUBLIC) +
                                sizeof(TPM2B_PRIVATE));
  std::copy(kKeyFileMagic.begin(), kKeyFileMagic.end(), out.begin());
  std::size_t offset = kKeyFileMagic.size();
  TSS2_RC rc = Tss2_MU_TPM2B_PUBLIC_Marshal(&pub, out.data(), out.size(), &offset);
  if (rc == TSS2_RC_SUCCESS)
    rc = Tss2_MU_TPM2B_PRIVATE_Marshal(&priv, out.data(), out.size(), &offset);
  if (rc != TSS2_RC_SUCCESS)
    return platform_fail(PlatformKeyError::platform_call("Tss2_MU_Marshal", rc));
  out.resize(offset);
  return out;
}

PlatformResult<KeyBlobs> decode_key_file(std::span<const std::uint8_t> bytes) {
  KeyBlobs blobs;
  if (bytes.size() < kKeyFileMagic.size() ||
      !std::equal(kKeyFileMagic.begin(), kKeyFileMagic.end(), bytes.begin())) {
    return platform_fail(PlatformKeyError::malformed("chip key file"));
  }
  std::size_t offset = kKeyFileMagic.size();
  // Both calls advance offset, so the parts are read in the order written, and the file must end
  // exactly there: one extra byte is malformed.
  if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(bytes.data(), bytes.size(), &offset, &blobs.pub) !=
          TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_PRIVATE_Unmarshal(bytes.data(), bytes.size(), &offset, &blobs.priv) !=
          TSS2_RC_SUCCESS ||
      offset != bytes.size()) {
    return platform_fail(PlatformKeyError::malformed("chip key file"));
  }
  return blobs;
}

PlatformResult<void> load_key(ESYS_CONTEXT* ctx, const Transient& primary, const KeyBlobs& blobs,
                              Transient& key) {
  const TSS2_RC rc = Esys_Load(ctx, primary.handle, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                               &blobs.priv, &blobs.pub, &key.handle);
  if (rc != TSS2_RC_SUCCESS) {
    key.handle = ESYS_TR_NONE;
    return platform_fail(tss_error("Esys_Load", rc));
  }
  return {};
}

std::filesystem::path key_file(const std::filesystem::path& dir, std::string_view key_name) {
  return dir / (std::string(kKeyFilePrefix) + std::string(key_name));
}

PlatformResult<void> ensure_key_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // The error is dropped because mkdir then fails and reports it. Only the last level is made by
  // mkdir, which gives it mode 0700 from the start.
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return platform_fail(
        PlatformKeyError::platform_call("mkdir", static_cast<std::uint32_t>(errno)));
  }
  return {};
}

PlatformResult<KeyBlobs> create_key_blobs(ESYS_CONTEXT* ctx, const Transient& primary,
                                          const TPM2B_PUBLIC& in_public) {
  const TPM2B_SENSITIVE_CREATE sensitive{};
  const TPM2B_DATA outside{};
  const TPML_PCR_SELECTION pcrs{};
  TPM2B_PRIVATE* raw_priv = nullptr;
  TPM2B_PUBLIC* raw_pub = nullptr;
  const TSS2_RC rc =
      Esys_Create(ctx, primary.handle, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                  &in_public, &outside, &pcrs, &raw_priv, &raw_pub, nullptr, nullptr, nullptr);
  // Ownership is taken before rc is tested, so no path leaks; a null pointer is simply not freed.
  EsysPtr<TPM2B_PRIVATE> out_priv(raw_priv);
  EsysPtr<TPM2B_PUBLIC> out_pub(raw_pub);
  if (rc != TSS2_RC_SUCCESS) return platform_fail(tss_error("Esys_Create", rc));
  return KeyBlobs{*out_pub, *out_priv};
}

PlatformResult<void> store_key_file(const std::filesystem::path& dir,
                                    const std::filesystem::path& file, const KeyBlobs& blobs) {
  // Encoding comes first, so a failure there leaves the disk untouched.
  auto bytes = encode_key_file(blobs.pub, blobs.priv);
  if (!bytes) return platform_fail(bytes.error());
  if (auto r = ensure_key_dir(dir); !r) return platform_fail(r.error());
  std::array<std::uint8_t, 8> suffix{};
  if (auto r = crypto::random_fill(suffix); !r)
    return platform_fail(PlatformKeyError::crypto_error(r.error()));
  // Built by appending: GCC 12 at -O3 reports a false overlap for "." + string.
  std::string temp_name(1, '.');
  temp_name += file.filename().string();
  temp_name.push_back('.');
  for (const std::uint8_t b : suffix) {
    static constexpr char kHex[] = "0123456789abcdef";
    temp_name.push_back(kHex[b >> 4]);
    temp_name.push_back(kHex[b & 0x0F]);
  }
  // For a file vantrel-a the temporary is .vantrel-a. plus 16 hex digits and .tmp. It sits in the
  // key folder so the final move stays on one filesystem.
  const std::filesystem::path temp = dir / (temp_name + ".tmp");
  if (auto w = store::write_new_file(temp, *bytes); !w) return platform_fail(file_error(w.error()));
  if (auto c = store::commit_file(temp, file, false); !c)
    return platform_fail(file_error(c.error()));
  return {};
}

PlatformResult<KeyBlobs> read_key_file(const std::filesystem::path& file) {
  auto bytes = store::read_whole_file(file, kMaxKeyFileSize);
  if (!bytes) return platform_fail(file_error(bytes.error()));
  return decode_key_file(*bytes);
}

}  // namespace vantrel::platform::tpm
