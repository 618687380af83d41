#include "vantrel/crypto/sealing/attachment_stream.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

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

// A chunk is sealed and opened in pieces of this size: each piece is hashed, encrypted and
// authenticated while it is in the first-level cache, instead of one pass over the whole chunk
// for each of them.
constexpr std::size_t kPieceSize = 16384;

// Seals `plain` into `sealed` (its length + 16). Each piece of plaintext goes into `whole` just
// before it is sealed, and each piece of ciphertext, then the tag, into `sealed_hash` when one is
// given.
CryptoResult<void> seal_chunk_hashed(AeadPieces& aead, const AttachmentStream& s,
                                     std::uint32_t index, bool last, ByteView plain,
                                     std::span<std::uint8_t> sealed, Blake3Hasher& whole,
                                     Blake3Hasher* sealed_hash) noexcept {
  if (index == kStreamLastIndex && !last) return std::unexpected(CryptoError::Encryption);
  ChunkNonce nonce;
  const ScopedWipe wipe_nonce(nonce);
  chunk_nonce(s, index, last, nonce);
  if (auto r = aead.begin(AeadPieces::Mode::Seal, s.key.view(), nonce, ByteView{}); !r) return r;
  const std::size_t len = plain.size();
  for (std::size_t off = 0; off < len; off += kPieceSize) {
    const std::size_t n = std::min(kPieceSize, len - off);
    const ByteView in = plain.subspan(off, n);
    const auto out = sealed.subspan(off, n);
    whole.update(in);
    if (auto r = aead.update(in, out); !r) return r;
    if (sealed_hash != nullptr) sealed_hash->update(out);
  }
  const auto tag = sealed.subspan(len).first<kStreamTagSize>();
  if (auto r = aead.finish_seal(tag); !r) return r;
  if (sealed_hash != nullptr) sealed_hash->update(tag);
  return {};
}

// Opens in place the sealed chunk in `buf`: its plaintext is then the first `buf.size() - 16`
// bytes, each piece of which has gone into `whole`. On failure the plaintext is wiped.
CryptoResult<void> open_chunk_hashed(AeadPieces& aead, const AttachmentStream& s,
                                     std::uint32_t index, bool last, std::span<std::uint8_t> buf,
                                     Blake3Hasher& whole) noexcept {
  if ((index == kStreamLastIndex && !last) || buf.size() < kStreamTagSize) {
    return std::unexpected(CryptoError::Decryption);
  }
  ChunkNonce nonce;
  const ScopedWipe wipe_nonce(nonce);
  chunk_nonce(s, index, last, nonce);
  const std::size_t len = buf.size() - kStreamTagSize;
  const auto plain = buf.first(len);
  bool ok = aead.begin(AeadPieces::Mode::Open, s.key.view(), nonce, ByteView{}).has_value();
  for (std::size_t off = 0; off < len && ok; off += kPieceSize) {
    const auto piece = plain.subspan(off, std::min(kPieceSize, len - off));
    ok = aead.update(piece, piece).has_value();
    if (ok) whole.update(piece);
  }
  ok = ok && aead.finish_open(buf.subspan(len).first<kStreamTagSize>()).has_value();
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
  // Two plaintext chunks (the current one and the read-ahead) and one sealed chunk, each made on
  // first use and wiping itself when released.
  SecretBytes cur, next, sealed;
  Blake3Hasher whole, sealed_hash;
  AeadPieces aead;
  StreamSummary out;

  auto cur_len = read_chunk(source, cur, kStreamChunkSize);
  if (!cur_len) return std::unexpected(cur_len.error());
  std::uint64_t total = 0;
  if (!add_within(total, *cur_len, limits.max_size)) {
    return std::unexpected(StreamError::of(StreamError::Kind::AttachmentTooLarge));
  }

  for (std::uint64_t i = 0;; ++i) {
    std::size_t next_len = 0;
    if (*cur_len == kStreamChunkSize) {
      auto got = read_chunk(source, next, kStreamChunkSize);
      if (!got) return std::unexpected(got.error());
      next_len = *got;
      if (!add_within(total, next_len, limits.max_size)) {
        return std::unexpected(StreamError::of(StreamError::Kind::AttachmentTooLarge));
      }
    } else if (*cur_len == 0) {
      break;
    }
    if (i >= max_chunks)
      return std::unexpected(StreamError::of(StreamError::Kind::AttachmentTooLarge));
    const bool last = next_len == 0;
    const ByteView plain(cur.data(), *cur_len);
    if (sealed.size() < *cur_len + kStreamTagSize) sealed.resize(*cur_len + kStreamTagSize);
    const std::span<std::uint8_t> ct(sealed.data(), *cur_len + kStreamTagSize);
    sealed_hash.reset();
    if (auto r = seal_chunk_hashed(aead, stream, static_cast<std::uint32_t>(i), last, plain, ct,
                                   whole, limits.chunk_digests ? &sealed_hash : nullptr);
        !r) {
      return std::unexpected(StreamError::of_crypto(r.error()));
    }
    SealedChunk chunk{static_cast<std::uint32_t>(i), last, ct, nullptr};
    Digest32 digest{};
    if (limits.chunk_digests) {
      digest = sealed_hash.finalize();
      chunk.digest = &digest;
    }
    if (auto r = sink.put(chunk); !r) return std::unexpected(StreamError::of_sink(r.error()));
    if (limits.chunk_digests) out.chunk_digests.push_back(digest);
    ++out.chunks;
    std::swap(cur, next);
    *cur_len = next_len;
    if (last) break;
  }
  out.size = total;
  out.digest = whole.finalize();
  return out;
}

StreamResult<StreamSummary> open_stream(const AttachmentStream& stream, ByteSource& sealed,
                                        ByteSink& sink, const StreamLimits& limits) {
  // The current sealed chunk and the read-ahead; a chunk is opened where it was read, so no
  // plaintext buffer of its own is needed.
  SecretBytes cur, next;
  Blake3Hasher whole;
  AeadPieces aead;
  StreamSummary out;

  auto cur_len = read_chunk(sealed, cur, kStreamSealedChunkSize);
  if (!cur_len) return std::unexpected(cur_len.error());
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; *cur_len != 0; ++i) {
    std::size_t next_len = 0;
    if (*cur_len == kStreamSealedChunkSize) {
      auto got = read_chunk(sealed, next, kStreamSealedChunkSize);
      if (!got) return std::unexpected(got.error());
      next_len = *got;
    }
    if (i > kStreamLastIndex)
      return std::unexpected(StreamError::of(StreamError::Kind::AttachmentTooLarge));
    const bool last = next_len == 0;
    if (*cur_len < kStreamTagSize)
      return std::unexpected(StreamError::of_crypto(CryptoError::Decryption));
    const std::size_t plain_len = *cur_len - kStreamTagSize;
    if (!add_within(total, plain_len, limits.max_size)) {
      return std::unexpected(StreamError::of(StreamError::Kind::AttachmentTooLarge));
    }
    if (auto r = open_chunk_hashed(aead, stream, static_cast<std::uint32_t>(i), last,
                                   std::span<std::uint8_t>(cur.data(), *cur_len), whole);
        !r) {
      return std::unexpected(StreamError::of_crypto(r.error()));
    }
    if (auto r = sink.write(ByteView(cur.data(), plain_len)); !r) {
      return std::unexpected(StreamError::of_sink(r.error()));
    }
    ++out.chunks;
    std::swap(cur, next);
    *cur_len = next_len;
  }
  out.size = total;
  out.digest = whole.finalize();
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
