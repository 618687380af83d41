#include "vantrel/platform/tpm_chip.hpp"

#include <sys/stat.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/store/files.hpp"

namespace vantrel::platform {

namespace {

constexpr std::array<std::uint8_t, 4> kKeyFileMagic = {'V', 'T', 'K', '1'};
constexpr std::uint64_t kMaxKeyFileSize = 4096;
constexpr std::string_view kKeyFilePrefix = "vantrel-";

// A TPM that is absent, unreachable or not ready, whichever call found it so.
bool tpm_not_ready(TSS2_RC rc) noexcept {
  const TSS2_RC layer = rc & TSS2_RC_LAYER_MASK;
  if (layer == TSS2_TPM_RC_LAYER || layer == TSS2_RESMGR_TPM_RC_LAYER) {
    const TSS2_RC code = rc & ~TSS2_RC_LAYER_MASK;
    return code == TPM2_RC_INITIALIZE || code == TPM2_RC_FAILURE || code == TPM2_RC_RETRY ||
           code == TPM2_RC_YIELDED || code == TPM2_RC_TESTING || code == TPM2_RC_LOCKOUT;
  }
  const TSS2_RC base = rc & 0xFFFF;
  return base == TSS2_BASE_RC_IO_ERROR || base == TSS2_BASE_RC_NO_CONNECTION;
}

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
  ~Esys() {
    if (ctx_ != nullptr) Esys_Finalize(&ctx_);
    if (tcti_ != nullptr) Tss2_TctiLdr_Finalize(&tcti_);
  }

  // Any failure to load or reach the TCTI, or to set up the context, means no usable TPM.
  PlatformResult<void> open(const std::string& conf) {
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

TPM2B_PUBLIC ecc_template(bool storage_primary) {
  TPM2B_PUBLIC t{};
  TPMT_PUBLIC& area = t.publicArea;
  area.type = TPM2_ALG_ECC;
  area.nameAlg = TPM2_ALG_SHA256;
  area.objectAttributes = TPMA_OBJECT_DECRYPT | TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                          TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA;
  TPMS_ECC_PARMS& ecc = area.parameters.eccDetail;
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
  const TSS2_RC rc = Esys_CreatePrimary(ctx, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                        &sensitive, &in_public, &outside, &pcrs, &primary.handle, nullptr,
                                        nullptr, nullptr, nullptr);
  if (rc != TSS2_RC_SUCCESS) {
    primary.handle = ESYS_TR_NONE;
    return platform_fail(tss_error("Esys_CreatePrimary", rc));
  }
  return {};
}

// A coordinate of at most 32 bytes, left-padded.
bool put_coordinate(const TPM2B_ECC_PARAMETER& c, std::uint8_t* out) noexcept {
  if (c.size > 32) return false;
  std::memset(out, 0, 32 - c.size);
  std::memcpy(out + (32 - c.size), c.buffer, c.size);
  return true;
}

PlatformResult<P256Point> point_of(const TPM2B_PUBLIC& pub) {
  const TPMT_PUBLIC& area = pub.publicArea;
  P256Point point{};
  point[0] = 0x04;
  if (area.type != TPM2_ALG_ECC || area.parameters.eccDetail.curveID != TPM2_ECC_NIST_P256 ||
      !put_coordinate(area.unique.ecc.x, point.data() + 1) ||
      !put_coordinate(area.unique.ecc.y, point.data() + 33) || !crypto::p256_check_point(point)) {
    return platform_fail(PlatformKeyError::malformed("P-256 public key"));
  }
  return point;
}

PlatformKeyError file_error(const store::StoreError& e) {
  if (e.kind == store::StoreError::Kind::TooLarge) return PlatformKeyError::malformed("chip key file");
  if (e.kind == store::StoreError::Kind::AlreadyExists) return PlatformKeyError::of(PlatformKeyError::Kind::AlreadyExists);
  if (e.kind == store::StoreError::Kind::Io && e.code == ENOENT) return PlatformKeyError::of(PlatformKeyError::Kind::NotFound);
  if (e.kind == store::StoreError::Kind::Crypto) return PlatformKeyError::crypto_error(e.crypto);
  return PlatformKeyError::platform_call("chip key file", static_cast<std::uint32_t>(e.code));
}

// The key file: "VTK1", then the marshalled TPM2B_PUBLIC and TPM2B_PRIVATE.
PlatformResult<std::vector<std::uint8_t>> encode_key_file(const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv) {
  std::vector<std::uint8_t> out(kKeyFileMagic.size() + sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE));
  std::copy(kKeyFileMagic.begin(), kKeyFileMagic.end(), out.begin());
  std::size_t offset = kKeyFileMagic.size();
  TSS2_RC rc = Tss2_MU_TPM2B_PUBLIC_Marshal(&pub, out.data(), out.size(), &offset);
  if (rc == TSS2_RC_SUCCESS) rc = Tss2_MU_TPM2B_PRIVATE_Marshal(&priv, out.data(), out.size(), &offset);
  if (rc != TSS2_RC_SUCCESS) return platform_fail(PlatformKeyError::platform_call("Tss2_MU_Marshal", rc));
  out.resize(offset);
  return out;
}

struct KeyBlobs {
  TPM2B_PUBLIC pub{};
  TPM2B_PRIVATE priv{};
};

PlatformResult<KeyBlobs> decode_key_file(std::span<const std::uint8_t> bytes) {
  KeyBlobs blobs;
  if (bytes.size() < kKeyFileMagic.size() || !std::equal(kKeyFileMagic.begin(), kKeyFileMagic.end(), bytes.begin())) {
    return platform_fail(PlatformKeyError::malformed("chip key file"));
  }
  std::size_t offset = kKeyFileMagic.size();
  if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(bytes.data(), bytes.size(), &offset, &blobs.pub) != TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_PRIVATE_Unmarshal(bytes.data(), bytes.size(), &offset, &blobs.priv) != TSS2_RC_SUCCESS ||
      offset != bytes.size()) {
    return platform_fail(PlatformKeyError::malformed("chip key file"));
  }
  return blobs;
}

PlatformResult<void> load_key(ESYS_CONTEXT* ctx, const Transient& primary, const KeyBlobs& blobs, Transient& key) {
  const TSS2_RC rc = Esys_Load(ctx, primary.handle, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &blobs.priv,
                               &blobs.pub, &key.handle);
  if (rc != TSS2_RC_SUCCESS) {
    key.handle = ESYS_TR_NONE;
    return platform_fail(tss_error("Esys_Load", rc));
  }
  return {};
}

class TpmChipKey final : public ChipKey {
 public:
  TpmChipKey(std::string tcti, std::filesystem::path file, const KeyBlobs& blobs, const P256Point& point)
      : tcti_(std::move(tcti)), file_(std::move(file)), blobs_(blobs), point_(point) {}

  const P256Point& public_key() const noexcept override { return point_; }
  bool is_hardware_backed() const noexcept override { return true; }
  PlatformResult<std::optional<std::vector<std::uint8_t>>> attestation() const override { return std::nullopt; }

  PlatformResult<crypto::SharedSecret32> agree(ByteView peer) override {
    if (!crypto::p256_check_point(peer)) return platform_fail(PlatformKeyError::malformed("P-256 public key"));
    TPM2B_ECC_POINT in{};
    in.point.x.size = 32;
    in.point.y.size = 32;
    std::memcpy(in.point.x.buffer, peer.data() + 1, 32);
    std::memcpy(in.point.y.buffer, peer.data() + 33, 32);
    Esys esys;
    if (auto r = esys.open(tcti_); !r) return platform_fail(r.error());
    Transient primary(esys.get());
    if (auto r = create_primary(esys.get(), primary); !r) return platform_fail(r.error());
    Transient key(esys.get());
    if (auto r = load_key(esys.get(), primary, blobs_, key); !r) return platform_fail(r.error());
    TPM2B_ECC_POINT* raw = nullptr;
    const TSS2_RC rc = Esys_ECDH_ZGen(esys.get(), key.handle, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &in, &raw);
    if (rc != TSS2_RC_SUCCESS) return platform_fail(tss_error("Esys_ECDH_ZGen", rc));
    EsysPtr<TPM2B_ECC_POINT> out(raw);
    crypto::ScopedWipe wipe_out(*out);
    // The TPM gives X big-endian already, possibly without its leading zero bytes.
    crypto::SharedSecret32 z;
    if (!put_coordinate(out->point.x, z.data())) return platform_fail(PlatformKeyError::malformed("TPM shared secret"));
    return z;
  }

 private:
  PlatformResult<void> delete_stored() override {
    if (::unlink(file_.c_str()) != 0) {
      if (errno == ENOENT) return platform_fail(PlatformKeyError::Kind::NotFound);
      return platform_fail(PlatformKeyError::platform_call("unlink", static_cast<std::uint32_t>(errno)));
    }
    store::flush_path_to_disk(file_.parent_path());
    return {};
  }

  std::string tcti_;
  std::filesystem::path file_;
  KeyBlobs blobs_;
  P256Point point_;
};

std::filesystem::path key_file(const std::filesystem::path& dir, std::string_view key_name) {
  return dir / (std::string(kKeyFilePrefix) + std::string(key_name));
}

// The key folder, made 0700 when missing.
PlatformResult<void> ensure_key_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return platform_fail(PlatformKeyError::platform_call("mkdir", static_cast<std::uint32_t>(errno)));
  }
  return {};
}

}  // namespace

bool TpmChip::available() {
  Esys esys;
  if (!esys.open(tcti_)) return false;
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* raw = nullptr;
  if (Esys_GetCapability(esys.get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_COMMANDS, TPM2_CC_ECDH_ZGen,
                         1, &more, &raw) != TSS2_RC_SUCCESS) {
    return false;
  }
  EsysPtr<TPMS_CAPABILITY_DATA> commands(raw);
  const TPML_CCA& cca = commands->data.command;
  if (cca.count < 1 || (cca.commandAttributes[0] & TPMA_CC_COMMANDINDEX_MASK) != TPM2_CC_ECDH_ZGen) return false;
  raw = nullptr;
  if (Esys_GetCapability(esys.get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_ECC_CURVES,
                         TPM2_ECC_NIST_P256, 1, &more, &raw) != TSS2_RC_SUCCESS) {
    return false;
  }
  EsysPtr<TPMS_CAPABILITY_DATA> curves(raw);
  const TPML_ECC_CURVE& list = curves->data.eccCurves;
  if (list.count < 1 || list.eccCurves[0] != TPM2_ECC_NIST_P256) return false;
  Transient primary(esys.get());
  return create_primary(esys.get(), primary).has_value();
}

PlatformResult<std::unique_ptr<ChipKey>> TpmChip::create_key(std::string_view key_name) {
  if (auto r = check_key_name(key_name); !r) return platform_fail(r.error());
  const std::filesystem::path file = key_file(key_dir_, key_name);
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) return platform_fail(PlatformKeyError::Kind::AlreadyExists);

  Esys esys;
  if (auto r = esys.open(tcti_); !r) return platform_fail(r.error());
  Transient primary(esys.get());
  if (auto r = create_primary(esys.get(), primary); !r) return platform_fail(r.error());
  const TPM2B_SENSITIVE_CREATE sensitive{};
  const TPM2B_PUBLIC in_public = ecc_template(false);
  const TPM2B_DATA outside{};
  const TPML_PCR_SELECTION pcrs{};
  TPM2B_PRIVATE* raw_priv = nullptr;
  TPM2B_PUBLIC* raw_pub = nullptr;
  const TSS2_RC rc = Esys_Create(esys.get(), primary.handle, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                                 &in_public, &outside, &pcrs, &raw_priv, &raw_pub, nullptr, nullptr, nullptr);
  EsysPtr<TPM2B_PRIVATE> out_priv(raw_priv);
  EsysPtr<TPM2B_PUBLIC> out_pub(raw_pub);
  if (rc != TSS2_RC_SUCCESS) return platform_fail(tss_error("Esys_Create", rc));
  KeyBlobs blobs{*out_pub, *out_priv};
  auto point = point_of(blobs.pub);
  if (!point) return platform_fail(point.error());
  auto bytes = encode_key_file(blobs.pub, blobs.priv);
  if (!bytes) return platform_fail(bytes.error());

  // Written whole beside its final name, then moved there without ever replacing a key.
  if (auto r = ensure_key_dir(key_dir_); !r) return platform_fail(r.error());
  std::array<std::uint8_t, 8> suffix{};
  if (auto r = crypto::random_fill(suffix); !r) return platform_fail(PlatformKeyError::crypto_error(r.error()));
  std::string temp_name = "." + file.filename().string() + ".";
  for (const std::uint8_t b : suffix) {
    static constexpr char kHex[] = "0123456789abcdef";
    temp_name.push_back(kHex[b >> 4]);
    temp_name.push_back(kHex[b & 0x0F]);
  }
  const std::filesystem::path temp = key_dir_ / (temp_name + ".tmp");
  if (auto w = store::write_new_file(temp, *bytes); !w) return platform_fail(file_error(w.error()));
  if (auto c = store::commit_file(temp, file, false); !c) return platform_fail(file_error(c.error()));
  return std::make_unique<TpmChipKey>(tcti_, file, blobs, *point);
}

PlatformResult<std::unique_ptr<ChipKey>> TpmChip::open_key(std::string_view key_name) {
  if (auto r = check_key_name(key_name); !r) return platform_fail(r.error());
  const std::filesystem::path file = key_file(key_dir_, key_name);
  auto bytes = store::read_whole_file(file, kMaxKeyFileSize);
  if (!bytes) return platform_fail(file_error(bytes.error()));
  auto blobs = decode_key_file(*bytes);
  if (!blobs) return platform_fail(blobs.error());
  auto point = point_of(blobs->pub);
  if (!point) return platform_fail(point.error());
  // The blob must load under this TPM's primary; one that does not is reported, never removed.
  Esys esys;
  if (auto r = esys.open(tcti_); !r) return platform_fail(r.error());
  Transient primary(esys.get());
  if (auto r = create_primary(esys.get(), primary); !r) return platform_fail(r.error());
  Transient key(esys.get());
  if (auto r = load_key(esys.get(), primary, *blobs, key); !r) return platform_fail(r.error());
  return std::make_unique<TpmChipKey>(tcti_, file, *blobs, *point);
}

std::optional<TpmChip> open_secure_chip_at(std::string tcti, std::filesystem::path key_dir) {
  TpmChip chip(std::move(tcti), std::move(key_dir));
  if (!chip.available()) return std::nullopt;
  return chip;
}

std::optional<TpmChip> open_secure_chip() {
  std::filesystem::path data;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    data = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return open_secure_chip_at(kDefaultTpmTcti, data / "vantrel" / "chip-keys");
}

}  // namespace vantrel::platform
