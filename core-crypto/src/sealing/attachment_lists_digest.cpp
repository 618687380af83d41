#include "vantrel/crypto/sealing/attachment_lists_digest.hpp"

namespace vantrel::crypto {

namespace {

// A codec sink that feeds a BLAKE3 hasher.
class HashSink {
 public:
  [[maybe_unused]] static constexpr bool is_check = false;
  explicit HashSink(Blake3Hasher& h) noexcept : h_(h) {}
  bool put(proto::ByteView b) noexcept {
    h_.update(b);
    return true;
  }
  bool put_byte(std::uint8_t b) noexcept {
    h_.update(proto::ByteView(&b, 1));
    return true;
  }

 private:
  Blake3Hasher& h_;
};

}  // namespace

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
