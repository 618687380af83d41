#include "vantrel/crypto/sealing/attachment_stream.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string_view>
#include <utility>

#include "sealing/hash_lane.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/primitives/aead.hpp"
#include "vantrel/crypto/primitives/hkdf.hpp"

namespace vantrel::crypto {

namespace {

constexpr std::string_view kStreamLabel = "vantrel/v1/attachment-stream";

using ChunkNonce = std::array<std::uint8_t, kAeadNonceSize>;

// The nonce of chunk `index`; the caller wipes it.
void chunk_nonce(const AttachmentStream& s, std::uint32_t index, bool last,
                 ChunkNonce& n) noexcept {
  std::copy(s.nonce_prefix.bytes().begin(), s.nonce_prefix.bytes().end(), n.begin());
  n[19] = static_cast<std::uint8_t>(index >> 24);
  n[20] = static_cast<std::uint8_t>(index >> 16);
  n[21] = static_cast<std::uint8_t>(index >> 8);
  n[22] = static_cast<std::uint8_t>(index);
  n[23] = last ? 0x01 : 0x00;
}

// Reads until `buf` is full or the source ends, retrying interrupted reads. The filled length
// is returned; `buf` keeps its capacity.
StreamResult<std::size_t> fill(ByteSource& source, std::span<std::uint8_t> buf) {
  std::size_t n = 0;
  while (n < buf.size()) {
    auto got = source.read(buf.subspan(n));
    if (!got) {
      if (got.error().interrupted) continue;
      return std::unexpected(StreamError::of_source(got.error().code));
    }
    if (*got == 0) break;
    n += std::min(*got, buf.size() - n);
  }
  return n;
}

// Reads the next chunk of up to `chunk` bytes into `buf`. The buffer is made only as large as
// needed: when the source says how much is left, one byte more than that is enough to see it
// end; should the source hold more after all, the buffer grows to the full chunk. A buffer that
// is already a full chunk long is reused. Gives the chunk's length.
StreamResult<std::size_t> read_chunk(ByteSource& source, SecretBytes& buf, std::size_t chunk) {
  if (buf.size() < chunk) {
    std::size_t want = chunk;
    if (const auto left = source.known_size(); left && *left < chunk) {
      want = static_cast<std::size_t>(*left) + 1;
    }
    if (buf.size() < want) buf.resize(want);
  }
  const std::size_t first = std::min(buf.size(), chunk);
  auto n = fill(source, std::span<std::uint8_t>(buf.data(), first));
  if (!n || *n < first || first == chunk) return n;
  const std::size_t have = *n;
  buf.resize(chunk);
  auto more = fill(source, std::span<std::uint8_t>(buf.data() + have, chunk - have));
  if (!more) return std::unexpected(more.error());
  return have + *more;
}

// One chunk of input: lent by the source, or read into `buf`.
struct ChunkInput {
  SecretBytes buf;
  ByteView bytes;
  bool lent = false;
};

StreamResult<void> next_chunk(ByteSource& source, ChunkInput& in, std::size_t chunk) {
  if (const auto view = source.lend(chunk)) {
    in.bytes = *view;
    in.lent = true;
    return {};
  }
  auto n = read_chunk(source, in.buf, chunk);
  if (!n) return std::unexpected(n.error());
  in.bytes = ByteView(in.buf.data(), *n);
  in.lent = false;
  return {};
}

// The sink's own place for `size` bytes when it gives one of that size, else the first `size`
// bytes of `fallback` (grown when needed).
std::span<std::uint8_t> destination(ChunkSink& sink, std::size_t size, SecretBytes& fallback) {
  const auto place = sink.place(size);
  if (place.size() == size && place.data() != nullptr) return place;
  if (fallback.size() < size) fallback.resize(size);
  return std::span<std::uint8_t>(fallback.data(), size);
}

// A chunk is sealed and opened in pieces of this size, small enough for the first-level cache.
// Without a hashing thread each piece is hashed, encrypted and authenticated in one pass over
// that cache.
constexpr std::size_t kPieceSize = 16384;
// With a hashing thread, pieces go to it in hand-overs of this size: large enough that the
// hand-overs cost little, small enough that the chunk digest is ready soon after the tag.
constexpr std::size_t kHandOver = 65536;

// Seals `plain` into `sealed` (its length + 16). The plaintext goes to `whole`, and with `chunk`
// the ciphertext and the tag go to that lane. A lane with a thread takes the plaintext all at
// once; the ciphertext goes in hand-overs as it is written. Without threads each piece is hashed
// on this thread right after it is encrypted, while it is still in the cache.
CryptoResult<void> seal_chunk_hashed(AeadPieces& aead, const AttachmentStream& s,
                                     std::uint32_t index, bool last, ByteView plain,
                                     std::span<std::uint8_t> sealed, HashLane& whole,
                                     HashLane* chunk) noexcept {
  if (index == kStreamLastIndex && !last) return std::unexpected(CryptoError::Encryption);
  ChunkNonce nonce;
  const ScopedWipe wipe_nonce(nonce);
  chunk_nonce(s, index, last, nonce);
  if (auto r = aead.begin(AeadPieces::Mode::Seal, s.key.view(), nonce, ByteView{}); !r) return r;
  const bool whole_aside = whole.running();
  if (whole_aside) whole.update(plain);
  const std::size_t hand_over = chunk != nullptr && chunk->running() ? kHandOver : 0;
  const std::size_t len = plain.size();
  std::size_t handed = 0;
  auto hand = [&](std::size_t to) noexcept {
    if (!whole_aside) whole.update(plain.subspan(handed, to - handed));
    if (chunk != nullptr) chunk->update(sealed.subspan(handed, to - handed));
    handed = to;
  };
  for (std::size_t off = 0; off < len; off += kPieceSize) {
    const std::size_t n = std::min(kPieceSize, len - off);
    if (auto r = aead.update(plain.subspan(off, n), sealed.subspan(off, n)); !r) return r;
    if (off + n - handed >= hand_over) hand(off + n);
  }
  const auto tag = sealed.subspan(len).first<kStreamTagSize>();
  if (auto r = aead.finish_seal(tag); !r) return r;
  hand(len);
  if (chunk != nullptr) chunk->update(tag);
  return {};
}

// Opens `sealed` into `plain` (its length - 16; the same memory when opening in place), the
// plaintext going to `whole` (in hand-overs when it has a thread). Returns once `whole` holds it
// all; on failure the plaintext is wiped.
CryptoResult<void> open_chunk_hashed(AeadPieces& aead, const AttachmentStream& s,
                                     std::uint32_t index, bool last, ByteView sealed,
                                     std::span<std::uint8_t> plain, HashLane& whole) noexcept {
  if ((index == kStreamLastIndex && !last) || sealed.size() < kStreamTagSize) {
    return std::unexpected(CryptoError::Decryption);
  }
  ChunkNonce nonce;
  const ScopedWipe wipe_nonce(nonce);
  chunk_nonce(s, index, last, nonce);
  const std::size_t len = sealed.size() - kStreamTagSize;
  const std::size_t hand_over = whole.running() ? kHandOver : 0;
  std::size_t handed = 0;
  bool ok = aead.begin(AeadPieces::Mode::Open, s.key.view(), nonce, ByteView{}).has_value();
  for (std::size_t off = 0; off < len && ok; off += kPieceSize) {
    const std::size_t n = std::min(kPieceSize, len - off);
    ok = aead.update(sealed.subspan(off, n), plain.subspan(off, n)).has_value();
    if (ok && (off + n - handed >= hand_over || off + n == len)) {
      whole.update(plain.subspan(handed, off + n - handed));
      handed = off + n;
    }
  }
  ok = ok && aead.finish_open(sealed.subspan(len).first<kStreamTagSize>()).has_value();
  whole.wait();
  if (!ok) {
    wipe(plain);
    return std::unexpected(CryptoError::Decryption);
  }
  return {};
}

// Adds `n` to the running total; false when the sum overflows or passes `limit`.
bool add_within(std::uint64_t& total, std::uint64_t n, std::uint64_t limit) noexcept {
  if (n > limit || total > limit - n) return false;
  total += n;
  return true;
}

}  // namespace

CryptoResult<AttachmentStream> attachment_stream_keys(
    std::span<const std::uint8_t, 32> key) noexcept {
  AttachmentStream s;
  s.key = Key32(key);
  const ByteView info(reinterpret_cast<const std::uint8_t*>(kStreamLabel.data()),
                      kStreamLabel.size());
  if (auto r = hkdf_sha256_into(ByteView{}, key, info, s.nonce_prefix.writable()); !r) {
    return std::unexpected(r.error());
  }
  return s;
}

CryptoResult<void> attachment_stream_seal_chunk_into(const AttachmentStream& s, std::uint32_t index,
                                                     bool last, ByteView plaintext,
                                                     std::span<std::uint8_t> out) noexcept {
  if (index == kStreamLastIndex && !last) return std::unexpected(CryptoError::Encryption);
  ChunkNonce nonce;
  const ScopedWipe wipe_nonce(nonce);
  chunk_nonce(s, index, last, nonce);
  return aead_seal_into(s.key.view(), nonce, ByteView{}, plaintext, out);
}

CryptoResult<std::vector<std::uint8_t>> attachment_stream_seal_chunk(const AttachmentStream& s,
                                                                     std::uint32_t index, bool last,
                                                                     ByteView plaintext) {
  std::vector<std::uint8_t> out(plaintext.size() + kStreamTagSize);
  if (auto r = attachment_stream_seal_chunk_into(s, index, last, plaintext, out); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

CryptoResult<void> attachment_stream_open_chunk_into(const AttachmentStream& s, std::uint32_t index,
                                                     bool last, ByteView sealed,
                                                     std::span<std::uint8_t> out) noexcept {
  if ((index == kStreamLastIndex && !last) || sealed.size() < kStreamTagSize) {
    wipe(out);
    return std::unexpected(CryptoError::Decryption);
  }
  ChunkNonce nonce;
  const ScopedWipe wipe_nonce(nonce);
  chunk_nonce(s, index, last, nonce);
  return aead_open_into(s.key.view(), nonce, ByteView{}, sealed, out);
}

CryptoResult<SecretBytes> attachment_stream_open_chunk(const AttachmentStream& s,
                                                       std::uint32_t index, bool last,
                                                       ByteView sealed) {
  if ((index == kStreamLastIndex && !last) || sealed.size() < kStreamTagSize) {
    return std::unexpected(CryptoError::Decryption);
  }
  SecretBytes out(sealed.size() - kStreamTagSize);
  if (auto r = attachment_stream_open_chunk_into(s, index, last, sealed, out); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

std::expected<std::size_t, ByteSource::ReadFailure> SpanSource::read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), bytes_.size() - pos_);
  if (n) std::memcpy(out.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::optional<ByteView> SpanSource::lend(std::size_t max) noexcept {
  const std::size_t n = std::min(max, bytes_.size() - pos_);
  const ByteView view = bytes_.subspan(pos_, n);
  pos_ += n;
  return view;
}

void SpanSource::wipe() noexcept { crypto::wipe(owned_); }

std::expected<std::size_t, ByteSource::ReadFailure> FdSource::read(std::span<std::uint8_t> out) {
  const ssize_t n = ::read(fd_, out.data(), out.size());
  if (n < 0) return std::unexpected(ReadFailure{errno == EINTR, errno});
  return static_cast<std::size_t>(n);
}

std::optional<std::uint64_t> FdSource::known_size() const noexcept {
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0 || at > st.st_size) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size - at);
}

StreamResult<StreamSummary> seal_stream(const AttachmentStream& stream, ByteSource& source,
                                        ChunkSink& sink, const StreamLimits& limits) {
  const std::uint64_t max_chunks =
      std::min<std::uint64_t>(limits.max_chunks, std::uint64_t{kStreamLastIndex} + 1);
  if (const auto known = source.known_size()) {
    const std::uint64_t chunks = *known / kStreamChunkSize + (*known % kStreamChunkSize ? 1 : 0);
    if (*known > limits.max_size || chunks > max_chunks) {
      return std::unexpected(StreamError::of(StreamError::Kind::AttachmentTooLarge));
    }
  }
  // Two plaintext chunks (the current one and the read-ahead; none when the source lends its
  // bytes) and one sealed chunk (none when the sink gives its own place), each made on first use
  // and wiping itself when released.
  ChunkInput cur, next;
  SecretBytes sealed;
  Digest32 digest{};
  StreamSummary out;
  AeadPieces aead;
  // The whole-payload hash and the chunk digests, each on a lane of its own. Declared after
  // everything they read or write, so they are joined before that goes; from the second chunk on
  // each hashes on a thread of its own. The chunk lane is waited for at each chunk's end (the sink
  // takes the digest with the chunk); the whole lane only before a buffer it reads is refilled.
  HashLane whole, chunk_hashes;

  if (auto r = next_chunk(source, cur, kStreamChunkSize); !r) return std::unexpected(r.error());
  std::uint64_t total = 0;
  if (!add_within(total, cur.bytes.size(), limits.max_size)) {
    return std::unexpected(StreamError::of(StreamError::Kind::AttachmentTooLarge));
  }

  for (std::uint64_t i = 0;; ++i) {
    const std::size_t len = cur.bytes.size();
    std::size_t next_len = 0;
    if (len == kStreamChunkSize) {
      if (!next.lent) whole.wait();  // the read-ahead buffer held the previous chunk
      if (auto r = next_chunk(source, next, kStreamChunkSize); !r) {
        return std::unexpected(r.error());
      }
      next_len = next.bytes.size();
      if (!add_within(total, next_len, limits.max_size)) {
        return std::unexpected(StreamError::of(StreamError::Kind::AttachmentTooLarge));
      }
    } else if (len == 0) {
      break;
    }
    if (i >= max_chunks)
      return std::unexpected(StreamError::of(StreamError::Kind::AttachmentTooLarge));
    if (i == 1) {
      whole.start();
      if (limits.chunk_digests) chunk_hashes.start();
    }
    const bool last = next_len == 0;
    const auto ct = destination(sink, len + kStreamTagSize, sealed);
    if (auto r = seal_chunk_hashed(aead, stream, static_cast<std::uint32_t>(i), last, cur.bytes, ct,
                                   whole, limits.chunk_digests ? &chunk_hashes : nullptr);
        !r) {
      return std::unexpected(StreamError::of_crypto(r.error()));
    }
    SealedChunk chunk{static_cast<std::uint32_t>(i), last, ct, nullptr};
    if (limits.chunk_digests) {
      chunk_hashes.finish(digest);
      chunk_hashes.wait();
      chunk.digest = &digest;
    }
    if (auto r = sink.put(chunk); !r) return std::unexpected(StreamError::of_sink(r.error()));
    if (limits.chunk_digests) out.chunk_digests.push_back(digest);
    ++out.chunks;
    std::swap(cur, next);
    if (last) break;
  }
  whole.wait();
  out.size = total;
  out.digest = whole.digest();
  return out;
}

StreamResult<StreamSummary> open_stream(const AttachmentStream& stream, ByteSource& sealed,
                                        ByteSink& sink, const StreamLimits& limits) {
  // The current sealed chunk and the read-ahead (none when the source lends its bytes). A chunk
  // read into a buffer of ours is opened where it was read, unless its sealed bytes are being
  // hashed; else it is opened into the sink's own place or into `plain`.
  ChunkInput cur, next;
  SecretBytes plain;
  // Each chunk's digest, written by the sealed lane where it stays (a deque keeps its place).
  std::deque<Digest32> digests;
  StreamSummary out;
  AeadPieces aead;
  // The whole-payload hash, which follows the cipher, and the chunk digests, which read each
  // sealed chunk as it arrives: two lanes, each from the second chunk on a thread of its own,
  // joined before the buffers go. The sealed lane is waited for only before a buffer it reads is
  // refilled (never while the source lends its bytes) and at the end.
  HashLane whole, sealed_hash;

  if (auto r = next_chunk(sealed, cur, kStreamSealedChunkSize); !r) {
    return std::unexpected(r.error());
  }
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; !cur.bytes.empty(); ++i) {
    const std::size_t len = cur.bytes.size();
    std::size_t next_len = 0;
    if (len == kStreamSealedChunkSize) {
      if (!next.lent) sealed_hash.wait();  // the read-ahead buffer held the previous chunk
      if (auto r = next_chunk(sealed, next, kStreamSealedChunkSize); !r) {
        return std::unexpected(r.error());
      }
      next_len = next.bytes.size();
    } else {
      next.bytes = {};
    }
    if (i > kStreamLastIndex)
      return std::unexpected(StreamError::of(StreamError::Kind::AttachmentTooLarge));
    const bool last = next_len == 0;
    if (len < kStreamTagSize)
      return std::unexpected(StreamError::of_crypto(CryptoError::Decryption));
    const std::size_t plain_len = len - kStreamTagSize;
    if (!add_within(total, plain_len, limits.max_size)) {
      return std::unexpected(StreamError::of(StreamError::Kind::AttachmentTooLarge));
    }
    if (i == 1) {
      whole.start();
      if (limits.chunk_digests) sealed_hash.start();
    }
    if (limits.chunk_digests) {
      sealed_hash.update(cur.bytes);
      sealed_hash.finish(digests.emplace_back());
    }
    std::span<std::uint8_t> dest = sink.place(plain_len);
    if (dest.size() != plain_len || dest.data() == nullptr) {
      if (!cur.lent && !limits.chunk_digests) {
        dest = std::span<std::uint8_t>(cur.buf.data(), plain_len);
      } else {
        if (plain.size() < plain_len) plain.resize(plain_len);
        dest = std::span<std::uint8_t>(plain.data(), plain_len);
      }
    }
    auto opened = open_chunk_hashed(aead, stream, static_cast<std::uint32_t>(i), last, cur.bytes,
                                    dest, whole);
    if (!opened) return std::unexpected(StreamError::of_crypto(opened.error()));
    if (auto r = sink.write(dest); !r) return std::unexpected(StreamError::of_sink(r.error()));
    ++out.chunks;
    std::swap(cur, next);
  }
  sealed_hash.wait();
  out.chunk_digests.assign(digests.begin(), digests.end());
  whole.wait();
  out.size = total;
  out.digest = whole.digest();
  return out;
}

// ---------------------------------------------------------------------------------------------

bool budget_is_full(const AttachmentBudget& b) noexcept {
  return b.attachments_accepted > kAttachmentBudgetCount - 1;
}

std::uint64_t budget_file_limit(const AttachmentBudget& b) noexcept {
  const std::uint64_t room =
      b.bytes_accepted > kAttachmentBudgetBytes ? 0 : kAttachmentBudgetBytes - b.bytes_accepted;
  return std::min(room, kAttachmentMaxBytes);
}

StreamResult<void> budget_commit(AttachmentBudget& b, std::uint64_t size) noexcept {
  if (budget_is_full(b))
    return std::unexpected(StreamError::of(StreamError::Kind::TooManyAttachments));
  if (size > budget_file_limit(b)) {
    return std::unexpected(StreamError::of(StreamError::Kind::AttachmentTooLarge));
  }
  b.bytes_accepted += size;
  b.attachments_accepted += 1;
  return {};
}

StreamResult<AttachmentManifest> seal_attachment_file(ChunkSink& sink, ByteSource& source,
                                                      std::string_view name,
                                                      std::string_view mime_type,
                                                      AttachmentBudget& budget) {
  struct WipeSource {
    ByteSource& s;
    ~WipeSource() { s.wipe(); }
  } wipe_source{source};

  if (budget_is_full(budget)) {
    return std::unexpected(StreamError::of(StreamError::Kind::TooManyAttachments));
  }
  const std::uint64_t limit = budget_file_limit(budget);
  if (name.size() > kAttachmentNameMax || mime_type.size() > kAttachmentMimeMax) {
    return std::unexpected(StreamError::of(StreamError::Kind::FieldTooLong));
  }
  auto key = random_key32();
  if (!key) return std::unexpected(StreamError::of_crypto(key.error()));
  auto stream = attachment_stream_keys(key->view());
  if (!stream) return std::unexpected(StreamError::of_crypto(stream.error()));

  auto sealed = seal_stream(*stream, source, sink,
                            StreamLimits{limit, kAttachmentMaxChunks, /*chunk_digests=*/true});
  if (!sealed) return std::unexpected(sealed.error());
  if (auto c = budget_commit(budget, sealed->size); !c) return std::unexpected(c.error());

  AttachmentManifest m;
  m.name = std::string(name);
  m.mime_type = std::string(mime_type);
  m.size = sealed->size;
  m.key = std::move(*key);
  m.digest = sealed->digest;
  m.chunk_digests = std::move(sealed->chunk_digests);
  return m;
}

}  // namespace vantrel::crypto
