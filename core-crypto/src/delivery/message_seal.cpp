/*
 * Turns an outgoing message into one sealed envelope and, for each recipient session, a ratchet
 * message that carries the key to it. The content is signed first, then encrypted under a freshly
 * drawn key and nonce, and the envelope's digest is kept with that key. The key-record functions
 * then pack id, key and digest and encrypt them through a session, so the content is sealed once
 * however many sessions receive its key. The bcc list stays out of the envelope and the signature
 * and travels only in key records.
 */
#include "vantrel/crypto/delivery/message_seal.hpp"

#include <algorithm>
#include <utility>

#include "sealing/hash_sink.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/base/secret_codec.hpp"
#include "vantrel/crypto/primitives/aead.hpp"
#include "vantrel/crypto/sealing/attachment_lists_digest.hpp"

namespace vantrel::crypto {

static_assert(kMessageSigLabel.size() + 32 == kMessageSigBytesLen);

namespace {

// Feeds the fields to the hash from left to right and stops at the first one that fails to encode.
// The hash then holds only a part of them and must be dropped, as message_sig_bytes does.
template <class... Fields>
bool hash_fields(HashSink& sink, const Fields&... fields) {
  return (proto::encode_value(sink, fields).has_value() && ...);
}

// Stops at the largest value instead of wrapping, so a sum that is too large still fails a later
// upper-limit check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The encoding of a record with version 0 in a wiping buffer.
template <class T>
std::expected<SecretBytes, ContentError> encode_secret_versioned(const T& record) {
  // The first pass only counts bytes. With the whole size reserved, one byte more than the count
  // for the version, the second pass can write the plaintext without the buffer growing and
  // moving.
  proto::SizeSink size;
  if (!proto::encode_value(size, record)) return std::unexpected(ContentError::Encoding);
  SecretBytes out;
  out.reserve(1 + size.size());
  out.push_back(0x00);
  SecretBufferSink sink(out);
  if (!proto::encode_value(sink, record)) return std::unexpected(ContentError::Encoding);
  return out;
}

// Steps 6 to 10 of sealing, for a record that carries its signature.
std::expected<SealedContent, ContentError> seal_signed(const proto::MessageContent& record,
                                                       const proto::Id16& message_id,
                                                       const proto::DeviceId& sender_device,
                                                       Key32 content_key, const Nonce24& nonce,
                                                       std::vector<proto::MailParty> bcc) {
  auto plain = encode_secret_versioned(record);
  if (!plain) return std::unexpected(plain.error());
  // open_ratchet_message rebuilds this associated data from the envelope's own fields, so an
  // envelope whose id or sender device was changed no longer opens.
  const ContentAd ad = content_ad(message_id, sender_device);
  auto sealed = aead_seal(content_key.view(), nonce, ad, ByteView(plain->data(), plain->size()));
  // Wiped before the result is looked at, so the plaintext is cleared on the failure path too.
  wipe(std::span<std::uint8_t>(plain->data(), plain->size()));
  if (!sealed) return std::unexpected(ContentError::CryptoFailed);
  if (sealed->size() > kMaxSealedContent) return std::unexpected(ContentError::Encoding);
  auto body = proto::BoundedBytes<proto::kOutboxMaxSealedContent>::copy(*sealed);
  if (!body) return std::unexpected(ContentError::Encoding);
  SealedContent out;
  out.envelope.message_id = message_id;
  out.envelope.sender_device = sender_device;
  out.envelope.content_nonce = nonce;
  out.envelope.sealed_content = std::move(*body);
  // Taken only once all the envelope fields above are set, because the opener computes it over the
  // complete envelope and compares.
  out.envelope_digest = envelope_digest(out.envelope);
  out.bcc = std::move(bcc);
  out.content_key = proto::ContentKey(content_key.bytes());
  return out;
}

struct KeyAndNonce {
  Key32 key;
  Nonce24 nonce{};
};

// Each seal calls this anew, so sealing again under the same message id still uses a different key
// and nonce.
std::expected<KeyAndNonce, ContentError> draw_key_and_nonce() {
  auto key = random_key32();
  if (!key) return std::unexpected(ContentError::CryptoFailed);
  auto nonce = random_nonce24();
  if (!nonce) return std::unexpected(ContentError::CryptoFailed);
  return KeyAndNonce{std::move(*key), *nonce};
}

}  // namespace

// The signed bytes are a fixed label followed by the BLAKE3 digest of the fields. Signer and
// verifier both call this function, so changing the field list or its order makes existing
// signatures fail. The signature field is not hashed, which lets the opener pass the signed
// content as it is.
std::expected<MessageSigBytes, ContentError> message_sig_bytes(const proto::MessageContent& c) {
  Blake3Hasher h;
  HashSink sink(h);
  if (!hash_fields(sink, c.from, c.to, c.cc, c.subject, c.time, c.message_id, c.in_reply_to,
                   c.references, c.options, c.html_body, c.text_body, c.attachments, c.origin)) {
    return std::unexpected(ContentError::Encoding);
  }
  const Digest32 digest = h.finalize();
  MessageSigBytes out{};
  auto it = std::copy(kMessageSigLabel.begin(), kMessageSigLabel.end(), out.begin());
  std::copy(digest.begin(), digest.end(), it);
  return out;
}

// Checks the count, each size, each chunk count and the total. An empty list passes.
std::expected<void, ContentError> check_attachment_bounds(
    std::span<const proto::AttachmentRef> attachments) {
  if (attachments.size() > kMaxMessageAttachments) {
    return std::unexpected(ContentError::BadAttachments);
  }
  std::uint64_t total = 0;
  for (const auto& a : attachments) {
    if (a.size > kMaxAttachmentSize) return std::unexpected(ContentError::BadAttachments);
    // Rounds up: a size of 0 needs 0 chunks, exactly one chunk size needs 1, and one byte more
    // needs 2. The size limit above is checked first, which keeps the addition small.
    const std::uint64_t chunks = (a.size + kContentChunkSize - 1) / kContentChunkSize;
    if (a.chunks.size() != chunks) return std::unexpected(ContentError::BadAttachments);
    total = saturating_add(total, a.size);
  }
  if (total > kMaxAttachmentsTotal) return std::unexpected(ContentError::BadAttachments);
  return {};
}

// Seals a message and also hands back the signed content for the caller to keep. Without a given
// id it draws a random one.
std::expected<SignedSeal, ContentError> seal_and_keep_content(
    OutgoingMessage message, const IdentityKey& identity_key, const proto::DeviceId& sender_device,
    const std::optional<proto::Id16>& message_id) {
  proto::Id16 id{};
  if (message_id) {
    id = *message_id;
  } else {
    auto drawn_id = random_id16();
    if (!drawn_id) return std::unexpected(ContentError::CryptoFailed);
    id = *drawn_id;
  }
  auto drawn = draw_key_and_nonce();
  if (!drawn) return std::unexpected(drawn.error());
  proto::MessageContent& content = message.content;
  const std::size_t recipients =
      content.to.size() + content.cc.size() + message.bcc.size();  // each at most 100: no overflow
  if (recipients > kMaxMessageRecipients) return std::unexpected(ContentError::TooManyRecipients);
  if (auto b = check_attachment_bounds(content.attachments.items()); !b) {
    return std::unexpected(b.error());
  }
  // Must be set before the signed bytes are made, since the id is one of the hashed fields. The
  // signature in turn must be in place before seal_signed encodes the record.
  content.message_id = id;
  auto signed_bytes = message_sig_bytes(content);
  if (!signed_bytes) return std::unexpected(signed_bytes.error());
  auto signature = sign_hybrid(identity_key, *signed_bytes);
  if (!signature) return std::unexpected(ContentError::CryptoFailed);
  content.signature = *signature;
  auto sealed = seal_signed(content, id, sender_device, std::move(drawn->key), drawn->nonce,
                            std::move(message.bcc));
  if (!sealed) return std::unexpected(sealed.error());
  return SignedSeal{std::move(*sealed), std::move(content)};
}

std::expected<SealedContent, ContentError> seal_message_content(
    OutgoingMessage message, const IdentityKey& identity_key, const proto::DeviceId& sender_device,
    const proto::Id16& message_id) {
  auto r = seal_and_keep_content(std::move(message), identity_key, sender_device, message_id);
  if (!r) return std::unexpected(r.error());
  return std::move(r->sealed);
}

std::expected<SealedContent, ContentError> seal_content_with(OutgoingMessage message,
                                                             const IdentityKey& identity_key,
                                                             const proto::DeviceId& sender_device) {
  auto id = random_id16();
  if (!id) return std::unexpected(ContentError::CryptoFailed);
  return seal_message_content(std::move(message), identity_key, sender_device, *id);
}

// Seals a record as it stands, without bounds checks or signing, so it must already carry the
// signature that the opener will verify. The given id goes into the envelope and the associated
// data; the record's own id is not touched. The bcc list of the result is empty.
std::expected<SealedContent, ContentError> seal_content_record(
    const proto::MessageContent& record, const proto::Id16& message_id,
    const proto::DeviceId& sender_device) {
  auto drawn = draw_key_and_nonce();
  if (!drawn) return std::unexpected(drawn.error());
  return seal_signed(record, message_id, sender_device, std::move(drawn->key), drawn->nonce, {});
}

std::expected<proto::RatchetMessage, ContentError> seal_key_record_with(
    const SealedContent& sealed, bool flag, const std::optional<proto::MailPartyList>& bcc,
    RatchetSession& session, std::uint64_t now) {
  proto::KeyRecord record;
  record.message_id = sealed.envelope.message_id;
  record.content_key = sealed.content_key.bytes;
  record.content_digest = sealed.envelope_digest;
  record.kind = flag;
  record.bcc = bcc;
  proto::SizeSink size;
  SecretBytes plain;
  // Done in a lambda so that both a failed and a finished encoding reach the wipe of the key copy
  // below. Unlike the content, this record gets no leading version byte, matching the
  // decode_canonical call on the opening side.
  const bool encoded = [&] {
    if (!proto::encode_value(size, record)) return false;
    plain.reserve(size.size());
    SecretBufferSink sink(plain);
    return proto::encode_value(sink, record).has_value();
  }();
  wipe(record.content_key);
  if (!encoded) return std::unexpected(ContentError::Encoding);
  auto message = ratchet_encrypt(session, ByteView(plain.data(), plain.size()), now);
  if (!message) return std::unexpected(ContentError::CryptoFailed);
  return std::move(*message);
}

std::expected<proto::RatchetMessage, ContentError> seal_key_record(const SealedContent& sealed,
                                                                   proto::RecipientKind kind,
                                                                   RatchetSession& session,
                                                                   std::uint64_t now) {
  // Blind gives a true flag and no list, BlindWithList a false flag and the list, and every other
  // kind a false flag and no list.
  if (kind != proto::RecipientKind::BlindWithList) {
    return seal_key_record_with(sealed, kind == proto::RecipientKind::Blind, std::nullopt, session,
                                now);
  }
  auto list = proto::MailPartyList::from(sealed.bcc);
  if (!list) return std::unexpected(ContentError::TooManyRecipients);
  return seal_key_record_with(sealed, false, std::optional<proto::MailPartyList>(std::move(*list)),
                              session, now);
}

}  // namespace vantrel::crypto
