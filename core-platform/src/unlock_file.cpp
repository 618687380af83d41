/*
 * Reads, writes, validates and opens the unlock file, which holds one sealed inner secret and a
 * list of slots. Bytes pass a magic and version check, are decoded, and then meet the same
 * structural rules that encoding applies. Opening the seal is a separate step that takes the seal
 * key from the caller and returns either a wrapped master key or a bare 32-byte key. The lookups
 * return pointers into the file's own slots, valid only while it lives and its slot list is
 * unchanged.
 */
#include "vantrel/platform/unlock_file.hpp"

#include <algorithm>

#include "vantrel/crypto/primitives/aead.hpp"

namespace vantrel::platform {

namespace {

constexpr std::size_t kHeaderSize = kUnlockFileMagic.size() + 1;
constexpr std::size_t kSealedWrapSize = kChipWrapSize + crypto::kAeadTagSize;
// Exact sealed lengths: the tag adds to the plaintext size, so a 32-byte key is stored as 32 bytes
// plus the tag.
constexpr std::size_t kSealedKeySize = 32 + crypto::kAeadTagSize;
constexpr std::size_t kMaxCredentialIdSize = 1023;

PlatformKeyError keyring() { return PlatformKeyError::malformed("keyring"); }
PlatformKeyError bad_slot() { return PlatformKeyError::malformed("unlock slot"); }

PlatformResult<void> check_slot(const UnlockSlot& slot) {
  if (const auto* platform = std::get_if<PlatformSlot>(&slot.kind)) {
    if (!check_key_name(platform->key_name)) return platform_fail(bad_slot());
  }
  if (const auto* security = std::get_if<SecurityKeySlot>(&slot.kind)) {
    if (security->credential_id.empty() || security->credential_id.size() > kMaxCredentialIdSize ||
        security->public_key.size() != crypto::kP256PointSize) {
      return platform_fail(bad_slot());
    }
    if (!crypto::p256_check_point(security->public_key)) {
      return platform_fail(PlatformKeyError::malformed("P-256 public key"));
    }
  }
  // Checked for every kind of slot; a kind matching neither branch above gets only these tests.
  if (slot.name.size() > kMaxSlotNameBytes || slot.sealed_seal_key.size() != kSealedKeySize) {
    return platform_fail(bad_slot());
  }
  return {};
}

template <class Kind>
const UnlockSlot* first_of(const UnlockFile& file) noexcept {
  for (const UnlockSlot& s : file.slots) {
    if (std::holds_alternative<Kind>(s.kind)) return &s;
  }
  return nullptr;
}

}  // namespace

bool is_unlock_file(ByteView bytes) noexcept {
  return bytes.size() >= kUnlockFileMagic.size() &&
         std::equal(kUnlockFileMagic.begin(), kUnlockFileMagic.end(), bytes.begin());
}

PlatformResult<void> check_unlock_file(const UnlockFile& file) {
  // The inner kind decides whether a key name belongs: a chip wrap needs a valid one, a bare
  // master key must leave it empty.
  if (file.inner_kind == kInnerChipWrap) {
    if (file.sealed_inner.size() != kSealedWrapSize) return platform_fail(keyring());
    if (!check_key_name(file.key_name)) return platform_fail(PlatformKeyError::Kind::InvalidName);
  } else if (file.inner_kind == kInnerMasterKey) {
    if (file.sealed_inner.size() != kSealedKeySize || !file.key_name.empty())
      return platform_fail(keyring());
  } else {
    return platform_fail(keyring());
  }

  if (file.slots.empty() || file.slots.size() > kMaxUnlockSlots) {
    return platform_fail(PlatformKeyError::malformed("unlock slot count"));
  }
  for (std::size_t i = 0; i < file.slots.size(); ++i) {
    const UnlockSlot& slot = file.slots[i];
    if (auto r = check_slot(slot); !r) return r;
    const auto* credential = std::get_if<SecurityKeySlot>(&slot.kind);
    // Comparing just with later slots covers each pair once: three slots give 0-1, 0-2 and 1-2.
    for (std::size_t j = i + 1; j < file.slots.size(); ++j) {
      if (file.slots[j].id == slot.id)
        return platform_fail(PlatformKeyError::malformed("unlock slot ID"));
    }
    for (std::size_t j = i + 1; credential != nullptr && j < file.slots.size(); ++j) {
      const auto* later = std::get_if<SecurityKeySlot>(&file.slots[j].kind);
      if (later != nullptr && later->credential_id == credential->credential_id) {
        return platform_fail(PlatformKeyError::malformed("unlock credential"));
      }
    }
  }
  const auto count = [&file](std::size_t index) {
    return std::count_if(file.slots.begin(), file.slots.end(),
                         [index](const UnlockSlot& s) { return s.kind.index() == index; });
  };
  // These are positions in the variant, so reordering the alternatives of kind would move the
  // at-most-one rule to other slot kinds.
  if (count(0) > 1 || count(1) > 1)
    return platform_fail(PlatformKeyError::malformed("unlock slot kinds"));
  return {};
}

PlatformResult<UnlockFile> decode_unlock_file(ByteView bytes) {
  // The length is tested before the version byte, which sits right after the magic and is read by
  // index.
  if (bytes.size() < kHeaderSize || bytes.size() > kUnlockFileMaxSize || !is_unlock_file(bytes) ||
      bytes[kUnlockFileMagic.size()] != kUnlockFileVersion) {
    return platform_fail(keyring());
  }
  // The plain reader: the body is taken as read, with no canonical re-encoding check.
  proto::Reader r(bytes.subspan(kHeaderSize));
  UnlockFile file;
  if (!proto::decode_value(r, file) || !r.at_end()) return platform_fail(keyring());
  if (auto c = check_unlock_file(file); !c) return platform_fail(c.error());
  return file;
}

PlatformResult<std::vector<std::uint8_t>> encode_unlock_file(const UnlockFile& file) {
  // Any rule broken here is reported as a malformed keyring, whereas decoding passes on the
  // specific error.
  if (!check_unlock_file(file)) return platform_fail(keyring());
  proto::Bytes out(kUnlockFileMagic.begin(), kUnlockFileMagic.end());
  out.push_back(kUnlockFileVersion);
  if (!proto::encode_into(out, file) || out.size() > kUnlockFileMaxSize)
    return platform_fail(keyring());
  return out;
}

// Binds the label, inner kind, seed and key name to the seal, so changing one of them makes
// opening fail. Slots are not included, so they can be added or removed without sealing the inner
// secret again.
std::vector<std::uint8_t> unlock_seal_aad(const UnlockFile& file) {
  std::vector<std::uint8_t> ad(kUnlockSealLabel.begin(), kUnlockSealLabel.end());
  ad.push_back(0x01);
  ad.push_back(file.inner_kind);
  ad.insert(ad.end(), file.prf_seed.begin(), file.prf_seed.end());
  ad.insert(ad.end(), file.key_name.begin(), file.key_name.end());
  return ad;
}

PlatformResult<UnlockInner> open_unlock_seal(const UnlockFile& file,
                                             const crypto::Key32& seal_key) {
  const auto ad = unlock_seal_aad(file);
  auto plain = crypto::aead_open(seal_key.view(), file.nonce, ad, file.sealed_inner);
  // Authentication failure cannot tell a wrong key from altered data, so both come back as
  // WrongSecret.
  if (!plain) return platform_fail(PlatformKeyError::Kind::WrongSecret);
  if (file.inner_kind == kInnerChipWrap) {
    auto wrap = decode_master_key_wrap(*plain);
    if (!wrap) return platform_fail(wrap.error());
    return UnlockInner{*wrap};
  }
  // The fixed 32-byte span below reads that many bytes whatever the buffer holds, so the length
  // must be settled first.
  if (plain->size() != 32) return platform_fail(PlatformKeyError::malformed("key length"));
  return UnlockInner{crypto::Key32(std::span<const std::uint8_t, 32>(plain->data(), 32))};
}

bool unlock_inner_is_wrapped(const UnlockFile& file) noexcept {
  return file.inner_kind == kInnerChipWrap;
}

const UnlockSlot* find_slot_by_id(const UnlockFile& file, const SlotId& id) noexcept {
  for (const UnlockSlot& s : file.slots) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

const UnlockSlot* first_password_slot(const UnlockFile& file) noexcept {
  return first_of<PasswordSlot>(file);
}
const UnlockSlot* first_platform_slot(const UnlockFile& file) noexcept {
  return first_of<PlatformSlot>(file);
}

}  // namespace vantrel::platform
