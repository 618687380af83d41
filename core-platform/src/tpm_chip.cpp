/*
 * Keeps P-256 keys bound to a TPM, with the sealed private part in a file rather than in the TPM's
 * persistent storage. Creating a key makes it under the owner primary, checks its public point and
 * writes both blobs to disk; opening one reads them back and proves they load. The key object
 * holds just the blobs, so each agreement opens a context, recreates the primary, loads the key
 * and runs ECDH, in that order. Nothing stays loaded between calls.
 */
#include "vantrel/platform/tpm_chip.hpp"

#include <sys/stat.h>
#include <tss2/tss2_esys.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tpm_esys.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/store/files.hpp"

namespace vantrel::platform {

namespace {

using namespace tpm;

PlatformResult<P256Point> point_of(const TPM2B_PUBLIC& pub) {
  const TPMT_PUBLIC& area = pub.publicArea;
  // Builds the uncompressed form: 0x04, X at bytes 1 to 32, Y at bytes 33 to 64. The type and
  // curve are tested first because parameters and unique are unions whose ECC members hold only
  // for ECC keys.
  P256Point point{};
  point[0] = 0x04;
  if (area.type != TPM2_ALG_ECC || area.parameters.eccDetail.curveID != TPM2_ECC_NIST_P256 ||
      !put_coordinate(area.unique.ecc.x, point.data() + 1) ||
      !put_coordinate(area.unique.ecc.y, point.data() + 33) || !crypto::p256_check_point(point)) {
    return platform_fail(PlatformKeyError::malformed("P-256 public key"));
  }
  return point;
}

class TpmChipKey final : public ChipKey {
 public:
  TpmChipKey(std::string tcti, std::filesystem::path file, const KeyBlobs& blobs,
             const P256Point& point)
      : tcti_(std::move(tcti)), file_(std::move(file)), blobs_(blobs), point_(point) {}

  const P256Point& public_key() const noexcept override { return point_; }
  bool is_hardware_backed() const noexcept override { return true; }
  PlatformResult<std::optional<std::vector<std::uint8_t>>> attestation() const override {
    return std::nullopt;
  }

  PlatformResult<crypto::SharedSecret32> agree(ByteView peer) override {
    // The copies below read peer up to byte 64 without testing its length, so this check must come
    // first.
    if (!crypto::p256_check_point(peer))
      return platform_fail(PlatformKeyError::malformed("P-256 public key"));
    TPM2B_ECC_POINT in{};
    in.point.x.size = 32;
    in.point.y.size = 32;
    std::memcpy(in.point.x.buffer, peer.data() + 1, 32);
    std::memcpy(in.point.y.buffer, peer.data() + 33, 32);
    // Declared before the handles, so destruction runs in reverse: key and primary are flushed
    // while the context still exists.
    Esys esys;
    if (auto r = esys.open(tcti_); !r) return platform_fail(r.error());
    Transient primary(esys.get());
    if (auto r = create_primary(esys.get(), primary); !r) return platform_fail(r.error());
    Transient key(esys.get());
    if (auto r = load_key(esys.get(), primary, blobs_, key); !r) return platform_fail(r.error());
    TPM2B_ECC_POINT* raw = nullptr;
    const TSS2_RC rc = Esys_ECDH_ZGen(esys.get(), key.handle, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                      ESYS_TR_NONE, &in, &raw);
    if (rc != TSS2_RC_SUCCESS) return platform_fail(tss_error("Esys_ECDH_ZGen", rc));
    EsysPtr<TPM2B_ECC_POINT> out(raw);
    // Declared after out, so it goes first at scope exit, before Esys_Free releases the buffer it
    // refers to.
    crypto::ScopedWipe wipe_out(*out);
    // The TPM gives X big-endian already, possibly without its leading zero bytes.
    crypto::SharedSecret32 z;
    if (!put_coordinate(out->point.x, z.data()))
      return platform_fail(PlatformKeyError::malformed("TPM shared secret"));
    return z;
  }

 private:
  PlatformResult<void> delete_stored() override {
    // The private blob lives in this file and not in the TPM, so unlinking it is the deletion; a
    // file already gone is reported as NotFound.
    if (::unlink(file_.c_str()) != 0) {
      if (errno == ENOENT) return platform_fail(PlatformKeyError::Kind::NotFound);
      return platform_fail(
          PlatformKeyError::platform_call("unlink", static_cast<std::uint32_t>(errno)));
    }
    // The folder is flushed because unlink changes its entry, not the file's contents.
    store::flush_path_to_disk(file_.parent_path());
    return {};
  }

  std::string tcti_;
  std::filesystem::path file_;
  KeyBlobs blobs_;
  P256Point point_;
};

}  // namespace

bool TpmChip::available() {
  Esys esys;
  if (!esys.open(tcti_)) return false;
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* raw = nullptr;
  if (Esys_GetCapability(esys.get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_COMMANDS,
                         TPM2_CC_ECDH_ZGen, 1, &more, &raw) != TSS2_RC_SUCCESS) {
    return false;
  }
  EsysPtr<TPMS_CAPABILITY_DATA> commands(raw);
  // The capability query lists entries starting at the requested code or the next one present, so
  // a TPM without ECDH_ZGen can still return an entry; the first must be compared.
  const TPML_CCA& cca = commands->data.command;
  if (cca.count < 1 || (cca.commandAttributes[0] & TPMA_CC_COMMANDINDEX_MASK) != TPM2_CC_ECDH_ZGen)
    return false;
  raw = nullptr;
  if (Esys_GetCapability(esys.get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_ECC_CURVES,
                         TPM2_ECC_NIST_P256, 1, &more, &raw) != TSS2_RC_SUCCESS) {
    return false;
  }
  EsysPtr<TPMS_CAPABILITY_DATA> curves(raw);
  const TPML_ECC_CURVE& list = curves->data.eccCurves;
  if (list.count < 1 || list.eccCurves[0] != TPM2_ECC_NIST_P256) return false;
  Transient primary(esys.get());
  // A trial primary shows that the owner hierarchy accepts the template, which the capability
  // lists cannot tell.
  return create_primary(esys.get(), primary).has_value();
}

PlatformResult<std::unique_ptr<ChipKey>> TpmChip::create_key(std::string_view key_name) {
  if (auto r = check_key_name(key_name); !r) return platform_fail(r.error());
  const std::filesystem::path file = key_file(key_dir_, key_name);
  struct stat st {};
  // lstat also sees a dangling symlink as taken. This early test spares TPM work; the commit
  // without replacement in store_key_file settles a race with another creator.
  if (::lstat(file.c_str(), &st) == 0) return platform_fail(PlatformKeyError::Kind::AlreadyExists);

  Esys esys;
  if (auto r = esys.open(tcti_); !r) return platform_fail(r.error());
  Transient primary(esys.get());
  if (auto r = create_primary(esys.get(), primary); !r) return platform_fail(r.error());
  auto blobs = create_key_blobs(esys.get(), primary, ecc_template(false));
  if (!blobs) return platform_fail(blobs.error());
  auto point = point_of(blobs->pub);
  if (!point) return platform_fail(point.error());
  if (auto r = store_key_file(key_dir_, file, *blobs); !r) return platform_fail(r.error());
  return std::make_unique<TpmChipKey>(tcti_, file, *blobs, *point);
}

PlatformResult<std::unique_ptr<ChipKey>> TpmChip::open_key(std::string_view key_name) {
  if (auto r = check_key_name(key_name); !r) return platform_fail(r.error());
  const std::filesystem::path file = key_file(key_dir_, key_name);
  auto blobs = read_key_file(file);
  if (!blobs) return platform_fail(blobs.error());
  auto point = point_of(blobs->pub);
  if (!point) return platform_fail(point.error());
  // The blob must load under this TPM's primary; one that does not is reported, never removed.
  Esys esys;
  if (auto r = esys.open(tcti_); !r) return platform_fail(r.error());
  Transient primary(esys.get());
  if (auto r = create_primary(esys.get(), primary); !r) return platform_fail(r.error());
  // A trial load whose handle is flushed on return; a file copied from another TPM fails here
  // rather than at the first agreement.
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
  // Relative values are passed over: an XDG_DATA_HOME of "data" falls back to HOME, and a HOME of
  // /h gives /h/.local/share/vantrel/chip-keys.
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
