#pragma once
// The unlock-file form of master.key: a 5-byte header (0xFF, "VUK", version 1), then one record
// in the compact encoding with no format version of its own. It holds the master key (inner
// kind 2) or its chip-form wrap (inner kind 1), sealed under a random seal key, and 1 to 16
// unlock slots, each carrying that seal key sealed for one way of unlocking. The whole file is
// 5 to 65,536 bytes; its lists and fields are bounded only by that size.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vantrel/platform/master_key_wrap.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::platform {

inline constexpr std::array<std::uint8_t, 4> kUnlockFileMagic = {0xFF, 'V', 'U', 'K'};
inline constexpr std::uint8_t kUnlockFileVersion = 1;
inline constexpr std::size_t kUnlockFileMaxSize = 65536;
inline constexpr std::size_t kMaxUnlockSlots = 16;
inline constexpr std::size_t kMaxSlotNameBytes = 64;
inline constexpr std::uint8_t kInnerChipWrap = 1;
inline constexpr std::uint8_t kInnerMasterKey = 2;
inline constexpr std::string_view kUnlockSealLabel = "vantrel/v1/unlock-seal";

using SlotId = std::array<std::uint8_t, 8>;

struct PasswordSlot {
  bool flag = false;
  std::array<std::uint8_t, 16> salt{};
  VANTREL_FIELDS(flag, salt)
  friend bool operator==(const PasswordSlot&, const PasswordSlot&) = default;
};

struct PlatformSlot {
  std::string key_name;
  std::array<std::uint8_t, 32> challenge{};
  VANTREL_FIELDS(key_name, challenge)
  friend bool operator==(const PlatformSlot&, const PlatformSlot&) = default;
};

struct SecurityKeySlot {
  proto::Bytes credential_id;
  proto::Bytes public_key;
  bool user_verified = false;
  VANTREL_FIELDS(credential_id, public_key, user_verified)
  friend bool operator==(const SecurityKeySlot&, const SecurityKeySlot&) = default;
};

// Variant index = the slot kind's wire index (0 password, 1 platform, 2 security key).
using UnlockSlotKind = std::variant<PasswordSlot, PlatformSlot, SecurityKeySlot>;

struct UnlockSlot {
  SlotId id{};
  UnlockSlotKind kind;
  std::string name;
  std::uint64_t created = 0;
  std::array<std::uint8_t, 32> slot_public{};
  std::array<std::uint8_t, 32> ephemeral_public{};
  std::array<std::uint8_t, 24> nonce{};
  proto::Bytes sealed_seal_key;
  VANTREL_FIELDS(id, kind, name, created, slot_public, ephemeral_public, nonce, sealed_seal_key)
  friend bool operator==(const UnlockSlot&, const UnlockSlot&) = default;
};

struct UnlockFile {
  std::string key_name;
  std::uint8_t inner_kind = kInnerMasterKey;
  std::array<std::uint8_t, 32> prf_seed{};
  std::array<std::uint8_t, 24> nonce{};
  proto::Bytes sealed_inner;
  std::vector<UnlockSlot> slots;
  VANTREL_FIELDS(key_name, inner_kind, prf_seed, nonce, sealed_inner, slots)
  friend bool operator==(const UnlockFile&, const UnlockFile&) = default;
};

// What the seal protects: a chip-form wrap (inner kind 1) or the master key (inner kind 2).
using UnlockInner = std::variant<MasterKeyWrap, crypto::Key32>;

// At least 4 bytes starting with the magic.
bool is_unlock_file(ByteView bytes) noexcept;
PlatformResult<UnlockFile> decode_unlock_file(ByteView bytes);
// Malformed("keyring") for a file that would not read back.
PlatformResult<std::vector<std::uint8_t>> encode_unlock_file(const UnlockFile& file);
// The checks a reader makes after decoding the body, in order (inner value, then slots); the
// builder of a file runs them too.
PlatformResult<void> check_unlock_file(const UnlockFile& file);

// Label, 0x01, inner kind, PRF seed, key name bytes.
std::vector<std::uint8_t> unlock_seal_aad(const UnlockFile& file);
// WrongSecret when the seal does not open (a wrong key and an altered field look the same).
PlatformResult<UnlockInner> open_unlock_seal(const UnlockFile& file, const crypto::Key32& seal_key);
bool unlock_inner_is_wrapped(const UnlockFile& file) noexcept;

const UnlockSlot* find_slot_by_id(const UnlockFile& file, const SlotId& id) noexcept;
const UnlockSlot* first_password_slot(const UnlockFile& file) noexcept;
const UnlockSlot* first_platform_slot(const UnlockFile& file) noexcept;

}  // namespace vantrel::platform
