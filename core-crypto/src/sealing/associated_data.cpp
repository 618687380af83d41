/*
 * Builds the associated data that ties a sealed content record to its content id and sending
 * device, opens such records with it, and gives each content error a fixed text.
 */
#include "vantrel/crypto/sealing/associated_data.hpp"

#include <algorithm>

namespace vantrel::crypto {

// The label's 18 bytes and two 16-byte ids fill the array exactly: label at 0, content id at 18,
// sender device at 34, end at 50. The copies in content_ad check no bounds and rely on this.
static_assert(kContentAdLabel.size() == 18 && kContentAdLabel.size() + 32 == kContentAdSize);
static_assert(kUnlockSlotAdLabel.size() == 22);

ContentAd content_ad(const Id16& content_id, const Id16& sender_device) noexcept {
  ContentAd ad{};
  auto it = std::copy(kContentAdLabel.begin(), kContentAdLabel.end(), ad.begin());
  it = std::copy(content_id.begin(), content_id.end(), it);
  std::copy(sender_device.begin(), sender_device.end(), it);
  return ad;
}

std::string_view content_error_message(ContentError e) noexcept {
  switch (e) {
    case ContentError::TooManyRecipients:
      return "too many recipients";
    case ContentError::BadAttachments:
      return "attachments out of bounds";
    case ContentError::Encoding:
      return "message content could not be encoded";
    case ContentError::Undecodable:
      return "malformed message content";
    case ContentError::DecryptFailed:
      return "content decryption failed";
    case ContentError::Mismatch:
      return "message id or content digest mismatch";
    case ContentError::WrongSender:
      return "content sender does not match the sending device";
    case ContentError::BadSignature:
      return "message signature does not verify";
    case ContentError::CryptoFailed:
      return "cryptographic operation failed";
  }
  // Reached only by a value outside the listed cases.
  return "content error";
}

std::expected<SecretBytes, ContentError> open_content_bytes(const SealedContentView& record) {
  // Rebuilt from the record's own ids, so changing either id after sealing makes the open fail.
  const ContentAd ad = content_ad(record.content_id, record.sender_device);
  auto plain = aead_open(record.content_key, record.nonce, ad, record.ciphertext);
  if (!plain) return std::unexpected(ContentError::DecryptFailed);
  return std::move(*plain);
}

}  // namespace vantrel::crypto
