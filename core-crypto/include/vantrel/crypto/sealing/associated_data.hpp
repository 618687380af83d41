#pragma once
// The associated data that binds sealed data to its context: a message content to its content
// id and sending device, an app-unlock slot to its id, kind, name and addition time; and the
// opening of a stored message content.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/base/wipe_record.hpp"
#include "vantrel/crypto/primitives/aead.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::crypto {

inline constexpr std::string_view kContentAdLabel = "vantrel/v1/content";
inline constexpr std::string_view kUnlockSlotAdLabel = "vantrel/v1/unlock-slot";
inline constexpr std::size_t kContentAdSize = 50;

using ContentAd = std::array<std::uint8_t, kContentAdSize>;

// label (18 bytes) || content id (16) || sender DeviceId (16).
ContentAd content_ad(const Id16& content_id, const Id16& sender_device) noexcept;

// What opening a stored content reads from its record.
struct SealedContentView {
  ByteView ciphertext;
  Id16 content_id{};
  Id16 sender_device{};
  Nonce24 nonce{};
  KeyView content_key;
};

// The one-byte failure code of sealing and opening message content; the value is the code.
enum class ContentError : std::uint8_t {
  TooManyRecipients = 0,  // to, cc and bcc together hold more than 100 entries
  BadAttachments = 1,     // more than 100, one above 2 GiB or miscounted, or above 4 GiB in all
  Encoding = 2,           // a record could not be encoded, or the ciphertext exceeds 32 MiB
  Undecodable = 3,        // the key record or the content record does not decode
  DecryptFailed = 4,      // the ratchet or the content decryption failed
  Mismatch = 5,           // the message id or the envelope digest disagree
  WrongSender = 6,        // the envelope's sender device is not the expected one
  BadSignature = 7,       // the message signature does not verify
  CryptoFailed = 8,       // the random source, signing or encryption failed
};

std::string_view content_error_message(ContentError e) noexcept;

// Opens the content under content_ad(content id, sender) into a buffer that wipes itself.
std::expected<SecretBytes, ContentError> open_content_bytes(const SealedContentView& record);

// Opens and decodes the content as a versioned record of type `Content`. The decrypted buffer is
// wiped on every path (success included), and a record refused half-way is wiped before it is
// dropped.
template <class Content>
std::expected<Content, ContentError> open_content(const SealedContentView& record) {
  auto plain = open_content_bytes(record);
  if (!plain) return std::unexpected(plain.error());
  Content content{};
  if (!proto::decode_versioned_into(proto::ByteView(plain->data(), plain->size()), content)) {
    wipe_record(content);  // what was read before the failure is decrypted data too
    return std::unexpected(ContentError::Undecodable);
  }
  return content;
}

// The failure of unlock_slot_ad: the slot could not be encoded; `field` names it.
struct UnlockSlotAdError {
  std::string_view field = "unlock slot";
  friend bool operator==(const UnlockSlotAdError&, const UnlockSlotAdError&) = default;
};

// label (22 bytes) || id as 8 bytes little-endian || the wire encoding of (kind, name, added_at).
// `Kind` is the slot kind (an enumeration with fields) and `Name` the slot's name field (a text
// type of the codec); nothing is produced when either cannot be encoded.
template <class Kind, class Name>
std::expected<proto::Bytes, UnlockSlotAdError> unlock_slot_ad(std::uint64_t id, const Kind& kind,
                                                              const Name& name,
                                                              std::uint64_t added_at) {
  std::array<std::uint8_t, 8> id_le{};
  for (std::size_t i = 0; i < id_le.size(); ++i)
    id_le[i] = static_cast<std::uint8_t>(id >> (8 * i));
  auto out = proto::labelled_encoding(kUnlockSlotAdLabel, id_le, kind, name, added_at);
  if (!out) return std::unexpected(UnlockSlotAdError{});
  return std::move(*out);
}

}  // namespace vantrel::crypto
