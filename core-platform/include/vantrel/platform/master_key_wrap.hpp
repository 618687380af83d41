#pragma once
// The account's master key, wrapped. Two forms, each a tag byte and fixed-size fields:
//
//   chip        0x01, ephemeral P-256 public key (65), nonce (24), ciphertext (48): 138 bytes
//   passphrase  0x02, Argon2id salt (16), nonce (24), ciphertext (48): 89 bytes
//
// The ciphertext is XChaCha20-Poly1305 of the 32-byte key under associated data
// "vantrel/v1/local-wrap" and the form's tag. The chip form's key is HKDF-SHA256 of the P-256
// shared secret between a fresh software key and the chip key (salt: both public keys); the
// passphrase form's key is Argon2id of the passphrase. The chip form also seals any 32-byte key
// to any P-256 public key.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/primitives/password_key.hpp"
#include "vantrel/platform/secure_chip.hpp"

namespace vantrel::proto {
struct ChipEnvelope;
}

namespace vantrel::platform {

inline constexpr std::size_t kChipWrapSize = 138;
inline constexpr std::size_t kPassphraseWrapSize = 89;
inline constexpr std::size_t kWrapCiphertextSize = 48;
inline constexpr std::string_view kLocalWrapLabel = "vantrel/v1/local-wrap";

using KdfParams = crypto::PasswordHashParams;
// 256 MiB, 3 passes, one lane.
inline constexpr KdfParams kDefaultKdfParams = crypto::kUnlockSlotParams;

struct ChipWrap {
  P256Point ephemeral_public{};
  crypto::Nonce24 nonce{};
  std::array<std::uint8_t, kWrapCiphertextSize> ciphertext{};
  friend bool operator==(const ChipWrap&, const ChipWrap&) = default;
};

struct PassphraseWrap {
  std::array<std::uint8_t, 16> salt{};
  crypto::Nonce24 nonce{};
  std::array<std::uint8_t, kWrapCiphertextSize> ciphertext{};
  friend bool operator==(const PassphraseWrap&, const PassphraseWrap&) = default;
};

struct MasterKeyWrap {
  std::variant<ChipWrap, PassphraseWrap> form;
  bool is_chip() const noexcept { return form.index() == 0; }
  friend bool operator==(const MasterKeyWrap&, const MasterKeyWrap&) = default;
};

// What opens a wrap: a chip key for the chip form, passphrase bytes for the other.
struct UnwrapSource {
  std::variant<ChipKey*, ByteView> source;
  static UnwrapSource chip(ChipKey& key) noexcept { return {&key}; }
  static UnwrapSource passphrase(ByteView bytes) noexcept { return {bytes}; }
};

struct WrappedMasterKey {
  std::optional<std::vector<std::uint8_t>> attestation;
  crypto::Key32 master_key;
  MasterKeyWrap wrap;
  bool passphrase = false;
};

std::vector<std::uint8_t> encode_master_key_wrap(const MasterKeyWrap& wrap);
// Exactly 138 bytes with tag 1 or 89 with tag 2, else Malformed("wrapped master key"); a chip
// form's point must be uncompressed and on the curve, else Malformed("P-256 public key").
PlatformResult<MasterKeyWrap> decode_master_key_wrap(ByteView bytes);
// The wrapped key that an envelope of sealed organisation content carries.
PlatformResult<MasterKeyWrap> decode_master_key_wrap(const proto::ChipEnvelope& envelope);

PlatformResult<MasterKeyWrap> wrap_master_key_chip(ByteView chip_public,
                                                   const crypto::Key32& master_key);
PlatformResult<MasterKeyWrap> wrap_master_key_passphrase(ByteView passphrase, KdfParams params,
                                                         const crypto::Key32& master_key);

// WrongMethod when the source does not suit the form (before any work), WrongSecret when the
// ciphertext does not open.
PlatformResult<crypto::Key32> unwrap_master_key_with(const MasterKeyWrap& wrap, UnwrapSource source,
                                                     KdfParams params);
PlatformResult<crypto::Key32> unwrap_with_default_kdf(const MasterKeyWrap& wrap,
                                                      UnwrapSource source);

// A new master key, wrapped to a new chip key of that name (when a chip is given) or to the
// passphrase (default cost). An empty passphrase counts as none. A failed wrap leaves no key.
PlatformResult<WrappedMasterKey> wrap_master_key(SecureChip* chip, std::string_view key_name,
                                                 std::optional<ByteView> passphrase);
PlatformResult<crypto::Key32> unwrap_master_key(const MasterKeyWrap& wrap, SecureChip* chip,
                                                std::string_view key_name,
                                                std::optional<ByteView> passphrase);
PlatformResult<void> delete_master_chip_key(SecureChip& chip, std::string_view key_name);

}  // namespace vantrel::platform
