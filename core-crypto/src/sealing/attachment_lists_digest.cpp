#include "vantrel/crypto/sealing/attachment_lists_digest.hpp"

#include "sealing/hash_sink.hpp"

namespace vantrel::crypto {

Digest32 attachment_lists_digest(std::span<const proto::OutboxAttachment> attachments) noexcept {
  Blake3Hasher h;
  HashSink sink(h);
  // Writing digests and varints into a hasher has no failure path.
  (void)proto::write_attachment_lists(sink, attachments);
  return h.finalize();
}

Digest32 attachment_lists_digest(std::span<const proto::AttachmentRef> attachments) noexcept {
  Blake3Hasher h;
  HashSink sink(h);
  (void)proto::write_chunk_lists(
      sink, attachments, [](const proto::AttachmentRef& a) -> const auto& { return a.chunks; });
  return h.finalize();
}

Digest32 envelope_digest(const proto::OutboxEnvelope& envelope) noexcept {
  Blake3Hasher h;
  HashSink sink(h);
  // The envelope's bounds are part of its field types: writing it into a hasher cannot fail.
  (void)proto::encode_value(sink, envelope);
  return h.finalize();
}

}  // namespace vantrel::crypto
