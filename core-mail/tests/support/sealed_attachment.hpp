/*
 * Builds test attachments deterministically from a size and one key byte: the plaintext is cut
 * into chunks, each is sealed in order under keys derived from the attachment key, and the
 * descriptor collects the digests.
 */
#pragma once
// A real attachment for tests: a plaintext, its sealed 1 MiB chunks and its descriptor.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/crypto/sealing/attachment_stream.hpp"
#include "vantrel/proto/mail/message_content.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::mail::testing {

inline constexpr std::uint64_t kSealedChunkLen = 1048576;

// A real attachment: its plaintext, sealed chunks and descriptor.
struct SealedAttachment {
  proto::Bytes plain;
  std::vector<proto::Bytes> chunks;
  proto::AttachmentRef ref;
};

inline SealedAttachment seal_attachment(std::uint64_t size, std::uint8_t key_byte) {
  SealedAttachment a;
  a.plain.resize(size);
  // The pattern repeats every 256 bytes, which divides the chunk length, so all full chunks hold
  // equal plaintext.
  for (std::uint64_t i = 0; i < size; ++i) a.plain[i] = static_cast<std::uint8_t>(i * 7 + key_byte);
  a.ref.size = size;
  a.ref.attachment_key.fill(key_byte);
  auto stream = crypto::attachment_stream_keys(a.ref.attachment_key);
  if (!stream) store::testing::fail_current_test("stream keys");
  std::vector<proto::Digest32> digests;
  // Rounds up: 1048577 bytes give two chunks, the second of one byte; size 0 gives none, so
  // nothing is sealed.
  const std::uint64_t n = (size + kSealedChunkLen - 1) / kSealedChunkLen;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t len = std::min(kSealedChunkLen, size - i * kSealedChunkLen);
    // The index and the last-chunk flag go into the sealing, so a reader must open with the same
    // pair.
    auto sealed = crypto::attachment_stream_seal_chunk(
        *stream, static_cast<std::uint32_t>(i), i + 1 == n,
        proto::ByteView(a.plain.data() + i * kSealedChunkLen, len));
    if (!sealed) store::testing::fail_current_test("seal chunk");
    // Taken over the sealed bytes, in chunk order, whereas `plaintext_digest` covers the whole
    // plaintext.
    digests.push_back(crypto::blake3_hash(*sealed));
    a.chunks.emplace_back(sealed->begin(), sealed->end());
  }
  a.ref.chunks = *proto::BoundedList<proto::Digest32, proto::kAttachmentMaxChunks>::from(digests);
  a.ref.plaintext_digest = crypto::blake3_hash(a.plain);
  return a;
}

}  // namespace vantrel::mail::testing
