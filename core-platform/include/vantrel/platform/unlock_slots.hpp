#pragma once
// The unlock slots of an unlock file: each holds the file's seal key sealed (X25519 sealed box,
// XChaCha20-Poly1305) to the slot's own public key, which is derived from the slot's secret: a
// password through Argon2id, a platform-authenticator signature over a fixed challenge, or a
// security key's PRF output. Because the slots' public keys are in the file, a holder of the
// current seal key can rewrite the file with a new seal key without knowing any slot's secret.
//
// Every assembling operation returns a new file and a new seal key; the caller writes the file
// and replaces the seal key it holds. A failure returns nothing.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/platform/platform_authenticator.hpp"
#include "vantrel/platform/unlock_file.hpp"
#include "vantrel/platform/webauthn.hpp"

namespace vantrel::platform {

inline constexpr std::string_view kUnlockSlotKeyLabel = "vantrel/v1/unlock-slot-key";
inline constexpr std::string_view kUnlockSlotLabel = "vantrel/v1/unlock-slot";
inline constexpr std::string_view kUnlockPlatformLabel = "vantrel/v1/unlock-platform";
inline constexpr std::string_view kUnlockSecurityKeyLabel = "vantrel/v1/unlock-security-key";
inline constexpr std::string_view kUnlockRpId = "vantrel-unlock";
inline constexpr std::string_view kUnlockRpName = "App unlock";

// A slot to be added; its id is drawn when the file is sealed.
struct NewUnlockSlot {
  std::string name;
  UnlockSlotKind kind;
  std::uint64_t created = 0;
  crypto::Key32 secret;
};

struct SealedUnlockFile {
  UnlockFile file;
  crypto::Key32 seal_key;
};

template <class Kind>
struct EnrolledSlot {
  Kind kind;
  crypto::Key32 secret;
};

struct SecurityKeyUnlock {
  SlotId id{};
  crypto::Key32 secret;
};

using KeepSlot = std::function<bool(const UnlockSlot&)>;

// The kind byte: the kind's variant index plus one.
std::uint8_t unlock_slot_kind_byte(const UnlockSlotKind& kind) noexcept;
// HKDF-SHA256(salt = id, ikm = secret, info = label || kind byte), 32 bytes.
PlatformResult<crypto::Key32> unlock_slot_key(const SlotId& id, std::uint8_t kind_byte,
                                              const crypto::Key32& secret);
// Label, id, kind, name, created; Malformed("unlock slot") when it cannot be encoded.
PlatformResult<std::vector<std::uint8_t>> unlock_slot_aad(const SlotId& id,
                                                          const UnlockSlotKind& kind,
                                                          const std::string& name,
                                                          std::uint64_t created);
PlatformResult<UnlockSlot> make_unlock_slot(const SlotId& id, const UnlockSlotKind& kind,
                                            const std::string& name, std::uint64_t created,
                                            const std::array<std::uint8_t, 32>& slot_public,
                                            const crypto::Key32& seal_key);
// The seal key in the slot of that id; WrongSecret for no such slot, a wrong secret or an altered
// slot.
PlatformResult<crypto::Key32> open_unlock_slot(const UnlockFile& file, const SlotId& id,
                                               const crypto::Key32& secret);

PlatformResult<SealedUnlockFile> seal_unlock_slots(std::string_view key_name,
                                                   const UnlockInner& inner,
                                                   const std::array<std::uint8_t, 32>& prf_seed,
                                                   std::span<const UnlockSlot> kept,
                                                   std::span<const NewUnlockSlot> new_slots);
PlatformResult<SealedUnlockFile> create_unlock_slots(std::string_view key_name,
                                                     const UnlockInner& inner,
                                                     std::span<const NewUnlockSlot> new_slots);
// NotFound (nothing drawn or sealed) when no slot has that id.
PlatformResult<SealedUnlockFile> rename_unlock_slot(const UnlockFile& file,
                                                    const crypto::Key32& seal_key, const SlotId& id,
                                                    std::string new_name);
PlatformResult<SealedUnlockFile> rewrite_unlock_slots(const UnlockFile& file,
                                                      const crypto::Key32& seal_key,
                                                      const KeepSlot& keep,
                                                      std::span<const NewUnlockSlot> new_slots);
PlatformResult<SealedUnlockFile> reseal_unlock_slots(
    const UnlockFile& file, const crypto::Key32& seal_key, std::string_view new_key_name,
    const UnlockInner& new_inner, const KeepSlot& keep, std::span<const NewUnlockSlot> new_slots);

// Password slots.
PlatformResult<PasswordSlot> new_password_slot(bool flag);
PlatformResult<crypto::Key32> unlock_slot_password_key(const UnlockSlotKind& kind,
                                                       std::optional<ByteView> password);

// Platform slots.
PlatformResult<PlatformSlot> new_platform_slot();
PlatformResult<crypto::Key32> platform_slot_key(PlatformAuthenticator& hello,
                                                const UnlockSlotKind& kind);
// A failed enrolment deletes the key it created.
PlatformResult<EnrolledSlot<PlatformSlot>> enroll_platform_slot(PlatformAuthenticator& hello);
PlatformResult<void> remove_platform_slot_key(PlatformAuthenticator& hello,
                                              const UnlockSlotKind& kind);

// Security-key slots.
std::array<std::uint8_t, 32> security_key_prf_salt(const std::array<std::uint8_t, 32>& prf_seed);
PlatformResult<EnrolledSlot<SecurityKeySlot>> enroll_security_key_slot(
    SecurityKeyAuthenticator& authenticator, std::span<const std::uint8_t, 32> user_handle,
    std::string_view user_name, const std::array<std::uint8_t, 32>& prf_salt,
    std::span<const CredentialId> exclude);
// The file's security-key credentials, in file order.
std::vector<CredentialId> security_key_credentials(const UnlockFile& file);
// Required UV is checked: an answer without the UV flag is AuthenticatorRejected.
PlatformResult<SecurityKeyUnlock> unlock_with_security_key(SecurityKeyAuthenticator& authenticator,
                                                           const UnlockFile& file);

}  // namespace vantrel::platform
