#pragma once
// The secure chip: a key storage provider that holds named P-256 key-agreement keys whose secret
// half never leaves it. `SecureChip` creates and opens keys; `ChipKey` is one key.
//
// A key object closes whatever handles it holds when dropped; the stored key stays. Deleting a
// stored key consumes its object (`delete_chip_key`).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/primitives/p256.hpp"
#include "vantrel/platform/platform_key_error.hpp"

namespace vantrel::platform {

using crypto::P256Point;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kMaxKeyNameLength = 64;

class ChipKey {
 public:
  virtual ~ChipKey() = default;
  ChipKey() = default;
  ChipKey(const ChipKey&) = delete;
  ChipKey& operator=(const ChipKey&) = delete;

  // The 65-byte uncompressed public key, taken once when the key was made or opened.
  virtual const P256Point& public_key() const noexcept = 0;
  // The big-endian X coordinate of the shared point with `peer` (65 bytes, uncompressed).
  virtual PlatformResult<crypto::SharedSecret32> agree(ByteView peer) = 0;
  virtual bool is_hardware_backed() const noexcept = 0;
  // What the key's attestation gives; none for every key kind of this library.
  virtual PlatformResult<std::optional<std::vector<std::uint8_t>>> attestation() const = 0;

 private:
  friend PlatformResult<void> delete_chip_key(std::unique_ptr<ChipKey> key);
  // Removes the stored key.
  virtual PlatformResult<void> delete_stored() = 0;
};

// Deletes the stored key and drops the object, whatever the outcome.
PlatformResult<void> delete_chip_key(std::unique_ptr<ChipKey> key);

class SecureChip {
 public:
  virtual ~SecureChip() = default;

  virtual std::string_view name() const noexcept = 0;
  // Whether the chip can be used now.
  virtual bool available() = 0;
  // A new stored key of that name; AlreadyExists when the name is taken (the old key stays).
  virtual PlatformResult<std::unique_ptr<ChipKey>> create_key(std::string_view key_name) = 0;
  // The stored key of that name; NotFound when there is none.
  virtual PlatformResult<std::unique_ptr<ChipKey>> open_key(std::string_view key_name) = 0;
};

// 1 to 64 characters from A-Z, a-z, 0-9, '-' and '_'; else InvalidName.
PlatformResult<void> check_key_name(std::string_view key_name) noexcept;

}  // namespace vantrel::platform
