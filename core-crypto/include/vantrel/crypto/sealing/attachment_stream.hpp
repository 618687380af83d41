#pragma once
// Chunked authenticated encryption of large payloads (attachments, the store backup): the
// STREAM construction over XChaCha20-Poly1305. A payload is cut into chunks of exactly 1 MiB of
// plaintext, the last holding the remaining 1 to 1,048,576 bytes (an empty payload has no chunk
// at all); chunk i is sealed under the stream key with the nonce
//
//   nonce_prefix (19 bytes) || i as u32 big-endian || 0x01 for the last chunk, else 0x00
//
// and empty associated data, so a chunk moved to another index, a truncated stream and a chunk
// wrongly flagged last all fail to open. The prefix is HKDF-SHA256 of the stream key (empty
// salt, info "vantrel/v1/attachment-stream").
//
// Three layers:
//   - the stream keys and the per-chunk seal and open operations;
//   - seal_stream / open_stream: a whole payload from a ByteSource to a ChunkSink or ByteSink,
//     one chunk at a time, reading ahead by one chunk only so that the last flag lands on the
//     final chunk (at most two plaintext chunks and one sealed chunk in memory, fewer when the
//     source lends its bytes or the sink gives its own place; every buffer is overwritten with
//     zeros when released, on every path). From a stream's second chunk on, its BLAKE3 hashing
//     runs beside the cipher on threads of its own (the whole plaintext on one, the chunk
//     digests, when asked for, on another), joined before the call returns;
//   - seal_attachment_file: an attachment under a fresh key, against the attachment budget of
//     its batch, giving its manifest.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::crypto {

inline constexpr std::size_t kStreamChunkSize = 1048576;
inline constexpr std::size_t kStreamTagSize = 16;
inline constexpr std::size_t kStreamSealedChunkSize = kStreamChunkSize + kStreamTagSize;
inline constexpr std::size_t kStreamNoncePrefixSize = 19;
inline constexpr std::uint32_t kStreamLastIndex = 0xFFFFFFFF;

// The keys of one stream. Secret: both parts are wiped when it is dropped.
struct AttachmentStream {
  Key32 key;  // the attachment key itself
  SecretArray<kStreamNoncePrefixSize> nonce_prefix;
};

// Never fails in practice (HKDF's output limit is far above 19 bytes); KdfOutputTooLong else.
CryptoResult<AttachmentStream> attachment_stream_keys(
    std::span<const std::uint8_t, 32> key) noexcept;

// Chunk index 0xFFFFFFFF is allowed only as the last chunk (else Encryption). The sealed chunk
// is the plaintext length + 16 bytes.
CryptoResult<std::vector<std::uint8_t>> attachment_stream_seal_chunk(const AttachmentStream& s,
                                                                     std::uint32_t index, bool last,
                                                                     ByteView plaintext);
// The same into `out`, which must be exactly plaintext length + 16 bytes (else InvalidLength).
CryptoResult<void> attachment_stream_seal_chunk_into(const AttachmentStream& s, std::uint32_t index,
                                                     bool last, ByteView plaintext,
                                                     std::span<std::uint8_t> out) noexcept;

// Decryption for index 0xFFFFFFFF without the last flag, a sealed chunk under 16 bytes, and any
// tag mismatch (wrong index, last flag or key, any byte changed). No partial plaintext is given.
CryptoResult<SecretBytes> attachment_stream_open_chunk(const AttachmentStream& s,
                                                       std::uint32_t index, bool last,
                                                       ByteView sealed);
// The same into `out`, exactly sealed length - 16 bytes (else InvalidLength); zeros on failure.
CryptoResult<void> attachment_stream_open_chunk_into(const AttachmentStream& s, std::uint32_t index,
                                                     bool last, ByteView sealed,
                                                     std::span<std::uint8_t> out) noexcept;

// ---------------------------------------------------------------------------------------------
// Streams.

// Why a stream operation stopped. `Source` and `Sink` carry the code the source or sink gave
// (its holder keeps any richer error of its own); `Crypto` carries the CryptoError.
struct StreamError {
  enum class Kind : std::uint8_t {
    TooManyAttachments = 0,  // the attachment budget already holds 100 attachments
    AttachmentTooLarge = 1,  // over the size limit, the chunk limit or the chunk index range
    FieldTooLong = 2,        // a file name over 255 bytes or a media type over 127 bytes
    Crypto = 3,
    Source = 4,  // reading the input failed
    Sink = 5,    // writing the output failed
  };
  Kind kind = Kind::Crypto;
  CryptoError crypto = CryptoError::Encryption;  // Crypto
  int code = 0;                                  // Source, Sink

  static StreamError of(Kind k) noexcept { return StreamError{k, CryptoError::Encryption, 0}; }
  static StreamError of_crypto(CryptoError e) noexcept { return StreamError{Kind::Crypto, e, 0}; }
  static StreamError of_source(int c) noexcept {
    return StreamError{Kind::Source, CryptoError::Encryption, c};
  }
  static StreamError of_sink(int c) noexcept {
    return StreamError{Kind::Sink, CryptoError::Encryption, c};
  }
  friend bool operator==(const StreamError&, const StreamError&) = default;
};

template <class T>
using StreamResult = std::expected<T, StreamError>;

// A readable byte source. `read` fills up to out.size() bytes and gives how many; 0 is the end.
// A read interrupted before it transferred anything answers Interrupted and is retried; any
// other failure answers Failed with the source's own code.
class ByteSource {
 public:
  struct ReadFailure {
    bool interrupted = false;
    int code = 0;
  };
  virtual ~ByteSource() = default;
  virtual std::expected<std::size_t, ReadFailure> read(std::span<std::uint8_t> out) = 0;
  // The number of bytes left, when the source knows it (a regular file, a buffer): a payload
  // over its limit is then refused before anything is read.
  virtual std::optional<std::uint64_t> known_size() const noexcept { return std::nullopt; }
  // A source whose bytes already sit in memory lends them instead of copying them out: the next
  // min(max, bytes left) bytes, which then count as read. The view stays valid and unchanged as
  // long as the source lives. Sources that do not hold their bytes give nullopt and are read.
  virtual std::optional<ByteView> lend(std::size_t /*max*/) noexcept { return std::nullopt; }
  // Overwrites whatever plaintext the source holds itself (an in-memory file); called when the
  // sealing of an attachment ends, on every path. Sources that hold nothing do nothing.
  virtual void wipe() noexcept {}
};

// One sealed chunk handed to a ChunkSink. `digest` is the BLAKE3 hash of `sealed` when the
// stream was asked for chunk digests, else null.
struct SealedChunk {
  std::uint32_t index = 0;
  bool last = false;
  ByteView sealed;
  const Digest32* digest = nullptr;
};

// Receives sealed chunks in order (a mail-store writer, a backup file writer). A failure's code
// ends the stream as StreamError Sink; the sink keeps the details.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual std::expected<void, int> put(const SealedChunk& chunk) = 0;
  // A sink that keeps the sealed bytes in memory of its own can give the place where the next
  // chunk's `size` sealed bytes go: the stream seals straight into it, and `put` then receives a
  // view of exactly that place. A place of any other size (the default, empty) is not used.
  virtual std::span<std::uint8_t> place(std::size_t /*size*/) { return {}; }
};

// Receives bytes in order: the plaintext of an opened stream, or the sealed bytes of a stream
// written back to back (SealedByteWriter).
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual std::expected<void, int> write(ByteView bytes) = 0;
  // As ChunkSink::place, for the next `size` bytes: open_stream decrypts a chunk straight into
  // it and calls `write` with a view of exactly that place once the chunk's tag has been checked.
  // Should the tag not match, the place is overwritten with zeros and no write follows.
  virtual std::span<std::uint8_t> place(std::size_t /*size*/) { return {}; }
};

// Writes each sealed chunk's bytes to a ByteSink, back to back: the byte form that open_stream
// reads again (a backup file body).
class SealedByteWriter final : public ChunkSink {
 public:
  explicit SealedByteWriter(ByteSink& out) noexcept : out_(out) {}
  std::expected<void, int> put(const SealedChunk& chunk) override {
    return out_.write(chunk.sealed);
  }

 private:
  ByteSink& out_;
};

// Reads from borrowed memory; `wipe` overwrites that memory when `wipe_on_end` is set (an
// attachment handed over as bytes that must not outlive its sealing).
class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(ByteView bytes) noexcept : bytes_(bytes) {}
  SpanSource(std::span<std::uint8_t> bytes, bool wipe_on_end) noexcept
      : bytes_(bytes), owned_(wipe_on_end ? bytes : std::span<std::uint8_t>{}) {}
  std::expected<std::size_t, ReadFailure> read(std::span<std::uint8_t> out) override;
  std::optional<std::uint64_t> known_size() const noexcept override { return bytes_.size() - pos_; }
  std::optional<ByteView> lend(std::size_t max) noexcept override;
  void wipe() noexcept override;

 private:
  ByteView bytes_;
  std::span<std::uint8_t> owned_;  // what wipe() overwrites
  std::size_t pos_ = 0;
};

// Reads an open POSIX file descriptor (not owned); EINTR is an interrupted read, any other
// failure carries errno.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) noexcept : fd_(fd) {}
  std::expected<std::size_t, ReadFailure> read(std::span<std::uint8_t> out) override;
  // For a regular file: its size less the current offset.
  std::optional<std::uint64_t> known_size() const noexcept override;

 private:
  int fd_;
};

struct StreamLimits {
  std::uint64_t max_size = UINT64_MAX;    // plaintext bytes
  std::uint64_t max_chunks = UINT64_MAX;  // also bounded by the u32 chunk index
  // Hash every sealed chunk: when sealing, each SealedChunk::digest; when sealing or opening,
  // StreamSummary::chunk_digests.
  bool chunk_digests = false;
};

struct StreamSummary {
  std::uint64_t size = 0;  // plaintext bytes
  std::uint64_t chunks = 0;
  Digest32 digest{};                    // BLAKE3 of the whole plaintext
  std::vector<Digest32> chunk_digests;  // when asked for: BLAKE3 of each sealed chunk, in order
};

// Seals everything `source` gives, in 1 MiB chunks, into `sink`. Over `limits.max_size` bytes,
// over `limits.max_chunks` chunks or past chunk index 0xFFFFFFFF: AttachmentTooLarge, before any
// reading when the source knows its size, else as soon as the read-ahead passes the limit
// (nothing of the chunk that passes it is written).
StreamResult<StreamSummary> seal_stream(const AttachmentStream& stream, ByteSource& source,
                                        ChunkSink& sink, const StreamLimits& limits = {});

// Opens a stream of sealed chunks written back to back (SealedByteWriter) and writes the
// plaintext to `sink`, chunk by chunk. A stream cut short, reordered or altered fails with
// Crypto Decryption; nothing after the failing chunk reaches the sink. An empty input is the
// empty payload. `limits.max_size` bounds the plaintext (AttachmentTooLarge); with
// `limits.chunk_digests` the summary holds the BLAKE3 of each sealed chunk as it was read.
StreamResult<StreamSummary> open_stream(const AttachmentStream& stream, ByteSource& sealed,
                                        ByteSink& sink, const StreamLimits& limits = {});

// ---------------------------------------------------------------------------------------------
// Attachments.

inline constexpr std::uint64_t kAttachmentBudgetBytes = 4294967296;  // 4 GiB per batch
inline constexpr std::uint64_t kAttachmentBudgetCount = 100;
inline constexpr std::uint64_t kAttachmentMaxBytes = 2147483648;  // 2 GiB per file
inline constexpr std::uint64_t kAttachmentMaxChunks = 2048;
inline constexpr std::size_t kAttachmentNameMax = 255;
inline constexpr std::size_t kAttachmentMimeMax = 127;

// The attachments already accepted in one batch (one outgoing message, one upload).
struct AttachmentBudget {
  std::uint64_t bytes_accepted = 0;
  std::uint64_t attachments_accepted = 0;
  friend bool operator==(const AttachmentBudget&, const AttachmentBudget&) = default;
};

// More than 99 attachments accepted.
bool budget_is_full(const AttachmentBudget& b) noexcept;
// min(4 GiB minus the bytes accepted (0 when more were accepted), 2 GiB).
std::uint64_t budget_file_limit(const AttachmentBudget& b) noexcept;
// Counts one attachment of `size` bytes: TooManyAttachments or AttachmentTooLarge otherwise,
// and the budget stays as it was.
StreamResult<void> budget_commit(AttachmentBudget& b, std::uint64_t size) noexcept;

struct AttachmentManifest {
  std::string name;       // at most 255 bytes
  std::string mime_type;  // at most 127 bytes
  std::uint64_t size = 0;
  Key32 key;                            // the attachment key (secret)
  Digest32 digest{};                    // BLAKE3 of the whole plaintext
  std::vector<Digest32> chunk_digests;  // BLAKE3 of each sealed chunk; the count is the chunk count
};

// Seals one attachment under a fresh random key into `sink` (the mail store's chunk writer for
// this attachment). In order: a full budget is TooManyAttachments and a name or media type over
// its bound FieldTooLong, both before anything is read; then the file is sealed against
// min(budget_file_limit, 2 GiB) and 2,048 chunks; last the budget counts it. `source.wipe()` is
// called on every path, and the key is wiped unless it is returned in the manifest.
StreamResult<AttachmentManifest> seal_attachment_file(ChunkSink& sink, ByteSource& source,
                                                      std::string_view name,
                                                      std::string_view mime_type,
                                                      AttachmentBudget& budget);

}  // namespace vantrel::crypto
