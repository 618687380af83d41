/*
 * Seals index files in chunks, reads them back by range through a cache of decrypted chunks, and
 * encodes the small records that describe files. On disk a file is one header byte, which selects
 * the chunk size, followed by the sealed chunks; each is tied by its associated data to its file,
 * its index and whether it is the last. ChunkWriter takes appended bytes, keeps the first chunk
 * and the current one in memory so that overwrite can still change them, and needs finish to
 * complete the file. open_chunk_reader checks the size against the expected length, and
 * read_index_range then decrypts just the chunks a range touches. Readers may share a ChunkCache
 * between threads, since its mutex guards the list and map.
 */
#include "index/index_chunks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/primitives/aead.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::search {

namespace {

// The label starts at byte 0, the file id at 23, the index at 39, and the last-chunk flag is byte
// 47.
constexpr std::size_t kChunkAdSize = 48;

// Sealing and opening must build exactly the same bytes, so a change here makes existing files
// unreadable. A chunk copied to another file or position fails to open. So does a chunk that
// became the last by truncation, because it was sealed with flag 0 and would be opened with flag
// 1.
std::array<std::uint8_t, kChunkAdSize> chunk_associated_data(const store::ItemId& file,
                                                             std::uint64_t index, bool last) {
  std::array<std::uint8_t, kChunkAdSize> ad{};
  std::memcpy(ad.data(), kIndexChunkLabel.data(), kIndexChunkLabel.size());
  std::memcpy(ad.data() + 23, file.bytes.data(), file.bytes.size());
  for (int i = 0; i < 8; ++i) ad[39 + i] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
  ad[47] = last ? 1 : 0;
  return ad;
}

// Big-endian, so 258 is stored as six zero bytes, then 1 and 2.
void put_u64_be(proto::Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (56 - 8 * i)));
}

// The caller must have checked that eight bytes can be read at p.
std::uint64_t get_u64_be(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

bool name_length_ok(std::size_t n) { return n >= 1 && n <= kMaxIndexFileName; }

std::string_view as_text(proto::ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Writes all of `bytes` at `offset`.
IndexResult<void> pwrite_all(int fd, proto::ByteView bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from what was done; an
    // interrupted call is retried.
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SearchError::last_io_error("write index file"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Reads exactly `out.size()` bytes at `offset`; a short file is an Io error.
IndexResult<void> pread_exact(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SearchError::last_io_error("read index file"));
    }
    // Zero means the end of the file came before the span was filled; without this check the loop
    // would not end.
    if (n == 0) {
      return std::unexpected(SearchError::io_error(std::make_error_code(std::errc::io_error),
                                                   "read index file: unexpected end"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

SearchError index_writer_failure(std::string_view text) {
  return SearchError::io_error(std::make_error_code(std::errc::io_error), std::string(text));
}

// Layout: a zero byte, the state, the length in eight bytes, the name's size in one byte, then the
// name. The six-character name "_0.cfs" gives 17 bytes. State 0 must go with length 0, or
// decode_file_record refuses the record.
IndexResult<proto::Bytes> encode_file_record(std::string_view name, std::uint64_t length,
                                             IndexFileState state) {
  if (!name_length_ok(name.size())) return std::unexpected(SearchError::malformed("file name"));
  if (length > kMaxIndexFileLength) {
    return std::unexpected(SearchError::malformed("file length"));
  }
  proto::Bytes out;
  out.reserve(11 + name.size());
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(state));
  put_u64_be(out, length);
  out.push_back(static_cast<std::uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

IndexResult<IndexFileRecord> decode_file_record(proto::ByteView r) {
  const auto bad = [] { return std::unexpected(SearchError::malformed("file record")); };
  // The size tests come first so that the state byte and the eight length bytes exist before they
  // are read.
  if (r.size() < 2 || r[0] != 0 || r[1] > 1 || r.size() < 10) return bad();
  const std::uint64_t length = get_u64_be(r.data() + 2);
  if (length > kMaxIndexFileLength) return bad();
  if (r[1] == 0 && length != 0) return bad();
  // The name must fill the rest exactly, so both a cut record and trailing bytes are refused.
  if (r.size() < 11 || r[10] != r.size() - 11) return bad();
  const proto::ByteView name = r.subspan(11);
  if (!proto::is_valid_utf8(name)) return bad();
  if (!name_length_ok(name.size())) return std::unexpected(SearchError::malformed("file name"));
  return IndexFileRecord{std::string(as_text(name)), length, static_cast<IndexFileState>(r[1])};
}

// The content has no length field: it runs to the end of the record. The name's size goes into a
// single byte, so callers must keep names within the limit that decoding accepts.
crypto::SecretBytes encode_atomic_record(std::string_view name, proto::ByteView content) {
  crypto::SecretBytes out;
  out.reserve(2 + name.size() + content.size());
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

IndexResult<IndexAtomicRecord> decode_atomic_record(proto::ByteView r) {
  // The name's size is compared with what follows the two leading bytes, which keeps both subspans
  // below in range. Empty content is accepted.
  if (r.size() < 2 || r[0] != 0 || r[1] > r.size() - 2) {
    return std::unexpected(SearchError::malformed("atomic record"));
  }
  const proto::ByteView name = r.subspan(2, r[1]);
  if (!proto::is_valid_utf8(name)) return std::unexpected(SearchError::malformed("atomic record"));
  if (!name_length_ok(name.size())) return std::unexpected(SearchError::malformed("file name"));
  const proto::ByteView content = r.subspan(2 + name.size());
  return IndexAtomicRecord{std::string(as_text(name)),
                           crypto::SecretBytes(content.begin(), content.end())};
}

// The id is the leading bytes of the name's hash, so the same name gives the same row each time
// and a record can be found without a search.
store::RowId atomic_row_id(std::string_view name) {
  const crypto::Digest32 h = crypto::blake3_hash(proto::as_bytes(name));
  store::RowId id{};
  std::copy_n(h.begin(), id.size(), id.begin());
  return id;
}

// The result is the 24-byte nonce followed by the sealed text. A new random nonce is drawn on each
// call, so sealing the same chunk twice gives different bytes. An empty plaintext is allowed, as
// an empty file has one empty chunk.
IndexResult<proto::Bytes> seal_index_chunk(const crypto::Key32& key, const store::ItemId& file,
                                           std::uint64_t index, bool last,
                                           proto::ByteView plaintext) {
  if (plaintext.size() > kIndexChunkSize) {
    return std::unexpected(SearchError::malformed("chunk length"));
  }
  auto nonce = crypto::random_nonce24();
  if (!nonce) return std::unexpected(SearchError::crypto_error(nonce.error()));
  const auto ad = chunk_associated_data(file, index, last);
  proto::Bytes out(plaintext.size() + kSealedChunkOverhead);
  std::copy(nonce->begin(), nonce->end(), out.begin());
  if (auto s = crypto::aead_seal_into(key.view(), *nonce, ad, plaintext,
                                      std::span<std::uint8_t>(out).subspan(24));
      !s) {
    return std::unexpected(SearchError::crypto_error(s.error()));
  }
  return out;
}

// --- the cache ---------------------------------------------------------------------------------

IndexChunk ChunkCache::get(const store::ItemId& file, std::uint64_t index) {
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(Key{file, index});
  if (it == entries_.end()) return nullptr;
  // Moves the entry to the front as the most recently used. Splicing keeps list iterators valid,
  // so the one held in entries_ needs no update.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void ChunkCache::put(const store::ItemId& file, std::uint64_t index, IndexChunk chunk) {
  if (capacity_ == 0) return;
  const std::lock_guard lock(mutex_);
  const Key key{file, index};
  // Two threads can miss the same chunk, both decrypt it and both put it, because read_index_range
  // holds no lock between its lookup and its put. The second one replaces the first and used_ is
  // corrected by the difference.
  if (const auto it = entries_.find(key); it != entries_.end()) {
    used_ -= it->second->second ? it->second->second->size() : 0;
    used_ += chunk ? chunk->size() : 0;
    it->second->second = std::move(chunk);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  const std::size_t size = chunk ? chunk->size() : 0;
  // Drops the least recently used chunks until the new one fits. With a budget of 100, 90 used and
  // a new chunk of 30, dropping 15 leaves 75, still too much; dropping 10 more leaves 65, and the
  // new total is 95. A chunk larger than the whole budget empties the list and is still stored.
  while (!order_.empty() && used_ + size > budget_) {
    used_ -= order_.back().second ? order_.back().second->size() : 0;
    // The map entry goes first because its key is read from the list node that the next line
    // destroys.
    entries_.erase(order_.back().first);
    order_.pop_back();
  }
  used_ += size;
  order_.emplace_front(key, std::move(chunk));
  entries_.emplace(key, order_.begin());
}

// Walks the whole list, since entries are keyed by file and index together, and gives the bytes of
// each removed chunk back to used_.
void ChunkCache::purge(const store::ItemId& file) {
  const std::lock_guard lock(mutex_);
  for (auto it = order_.begin(); it != order_.end();) {
    if (it->first.file == file) {
      used_ -= it->second ? it->second->size() : 0;
      entries_.erase(it->first);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
}

// Counts chunks, not bytes.
std::size_t ChunkCache::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

// Unlike get, leaves the order of use unchanged.
bool ChunkCache::contains(const store::ItemId& file, std::uint64_t index) const {
  const std::lock_guard lock(mutex_);
  return entries_.contains(Key{file, index});
}

// --- reading ------------------------------------------------------------------------------------

void IndexFd::reset() noexcept {
  // Setting the descriptor to -1 afterwards makes a repeated reset do nothing, so a number the
  // system has since reused is not closed.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Shows the id and length only; the key stays out of the text.
std::string debug_string(const ChunkReader& reader) {
  return "ChunkReader { file: " + store::debug_string(reader.file()) +
         ", len: " + std::to_string(reader.length()) + " }";
}

IndexResult<ChunkReader> open_chunk_reader(IndexFd fd, IndexFileKey key, const store::ItemId& file,
                                           std::uint64_t length) {
  if (length > kMaxIndexFileLength) return std::unexpected(SearchError::malformed("file length"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(SearchError::last_io_error("stat index file"));
  }
  if (st.st_size < 1) return std::unexpected(SearchError::malformed("index file size"));
  std::array<std::uint8_t, 1> header{};
  if (auto r = pread_exact(fd.get(), header, 0); !r) return std::unexpected(r.error());
  // The header byte selects the chunk size; a result of 0 marks a header that is not known.
  const std::uint64_t chunk = index_chunk_size(header[0]);
  if (chunk == 0) return std::unexpected(SearchError::malformed("index file header"));
  // The size must match exactly, so a cut or extended file is refused before any chunk is
  // decrypted.
  if (static_cast<std::uint64_t>(st.st_size) != sealed_index_file_size(length, chunk)) {
    return std::unexpected(SearchError::malformed("index file size"));
  }
  ChunkReader reader;
  reader.fd_ = std::move(fd);
  reader.key_ = std::move(key);
  reader.file_ = file;
  reader.length_ = length;
  reader.chunks_ = index_chunk_count(length, chunk);
  reader.chunk_ = chunk;
  return reader;
}

// Copies the bytes from start up to, but not including, end into out, which must have exactly that
// size. If a later chunk fails, out may already hold the earlier part, so callers must not use it
// after an error.
IndexResult<void> read_index_range(const ChunkReader& reader, ChunkCache& cache,
                                   std::uint64_t start, std::uint64_t end,
                                   std::span<std::uint8_t> out) {
  if (start > end || end > reader.length_ || out.size() != end - start) {
    return std::unexpected(SearchError::malformed("read range"));
  }
  if (start == end) return {};
  const std::uint64_t size = reader.chunk_;
  // The number of chunks the range touches. With chunks of 100, the range 250 to 420 gives 5 - 2 =
  // 3, namely chunks 2, 3 and 4.
  const std::uint64_t span = (end + size - 1) / size - start / size;
  // The chunks this read decrypted go into the cache only once the whole read has succeeded.
  std::array<std::pair<std::uint64_t, IndexChunk>, 2> fills;
  std::size_t filled = 0;
  std::uint64_t pos = start;
  while (pos < end) {
    const std::uint64_t i = pos / size;
    const std::uint64_t h = i * size;
    IndexChunk chunk = cache.get(reader.file_, i);
    if (!chunk) {
      if (i >= reader.chunks_) return std::unexpected(SearchError::malformed("chunk index"));
      // The last chunk may be shorter: with length 250 and chunks of 100, chunk 2 starts at 200
      // and holds 50 bytes.
      const std::uint64_t p = std::min(reader.length_ - h, size);
      crypto::SecretBytes sealed(p + kSealedChunkOverhead);
      // Chunks before this one are full, so its place follows from the index alone; the 1 skips
      // the header byte.
      if (auto r = pread_exact(reader.fd_.get(), sealed, 1 + i * (size + kSealedChunkOverhead));
          !r) {
        return std::unexpected(r.error());
      }
      const auto ad = chunk_associated_data(reader.file_, i, i + 1 == reader.chunks_);
      const std::span<const std::uint8_t, 24> nonce(sealed.data(), 24);
      auto plain =
          crypto::aead_open(reader.key_->view(), nonce, ad, proto::ByteView(sealed).subspan(24));
      // A wrong key, changed bytes or a chunk from another position all end here, as does a
      // plaintext of unexpected length.
      if (!plain || plain->size() != p) {
        return std::unexpected(SearchError::tampered("index chunk"));
      }
      chunk = std::make_shared<const crypto::SecretBytes>(std::move(*plain));
      // Reads over more than two chunks use the cache but do not fill it, so a long scan does not
      // push out chunks that short reads reuse.
      if (span <= 2 && filled < fills.size()) fills[filled++] = {i, chunk};
    }
    const std::uint64_t from = pos - h;
    const std::uint64_t to = std::min(h + size, end) - h;
    // Keeps the copy within the chunk, whose length for a cached entry was not checked in this
    // call.
    if (to < from || to > chunk->size()) {
      return std::unexpected(SearchError::malformed("read range"));
    }
    std::memcpy(out.data() + (pos - start), chunk->data() + from, to - from);
    pos = h + to;
  }
  for (std::size_t k = 0; k < filled; ++k) {
    cache.put(reader.file_, fills[k].first, std::move(fills[k].second));
  }
  return {};
}

IndexResult<proto::Bytes> open_index_chunk(const ChunkReader& reader, ChunkCache& cache,
                                           std::uint64_t start, std::uint64_t end) {
  if (start > end || end > reader.length()) {
    return std::unexpected(SearchError::malformed("read range"));
  }
  proto::Bytes out(end - start);
  if (auto r = read_index_range(reader, cache, start, end, out); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

// --- writing ------------------------------------------------------------------------------------

ChunkWriter::ChunkWriter(IndexFd fd, IndexFileKey key, const store::ItemId& file,
                         std::uint64_t chunk)
    : fd_(std::move(fd)), key_(std::move(key)), file_(file), chunk_(chunk) {
  buffer_.reserve(chunk_);
}

// A full buffer is sealed only when more bytes arrive, because only then is it known not to be the
// last chunk. With chunks of 100, appending 250 bytes moves the first 100 to head_, writes the
// second 100 as chunk 1 and leaves 50 in buffer_.
IndexResult<void> ChunkWriter::append(proto::ByteView bytes) {
  // Comparing against the limit minus the new size avoids an overflow in the sum.
  if (bytes.size() > kMaxIndexFileLength || accepted_ > kMaxIndexFileLength - bytes.size()) {
    return std::unexpected(index_writer_failure("index file too large"));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (buffer_.size() == chunk_) {
      if (auto s = seal_and_append_chunk(false); !s) return s;
    }
    const std::size_t take = std::min<std::size_t>(bytes.size() - done, chunk_ - buffer_.size());
    buffer_.insert(buffer_.end(), bytes.begin() + done, bytes.begin() + done + take);
    done += take;
  }
  accepted_ += bytes.size();
  return {};
}

// Changes bytes already appended and cannot extend the file. With chunks of 100 and 250 bytes
// accepted, offsets 200 to 249 lie in buffer_ and 0 to 99 in head_. A range that touches chunk 1,
// or crosses from one chunk into the next, is refused.
IndexResult<void> ChunkWriter::overwrite(std::uint64_t offset, proto::ByteView bytes) {
  const std::uint64_t end = offset + bytes.size();
  // The first test catches a sum that wrapped around.
  if (end < offset || end > accepted_) {
    return std::unexpected(index_writer_failure("seek into a sealed chunk"));
  }
  const std::uint64_t buffer_start = next_index_ * chunk_;
  if (offset >= buffer_start) {
    std::memcpy(buffer_.data() + (offset - buffer_start), bytes.data(), bytes.size());
    return {};
  }
  if (!head_.empty() && end <= chunk_) {
    std::memcpy(head_.data() + offset, bytes.data(), bytes.size());
    return {};
  }
  return std::unexpected(index_writer_failure("seek into a sealed chunk"));
}

// Writes at the chunk's own offset, so chunks may be written in any order and chunk 0 can come
// last.
IndexResult<void> ChunkWriter::write_sealed(std::uint64_t index, bool last,
                                            proto::ByteView plaintext) {
  if (!fd_) return std::unexpected(index_writer_failure("writer closed"));
  auto sealed = seal_index_chunk(*key_, file_, index, last, plaintext);
  if (!sealed) return std::unexpected(sealed.error());
  return pwrite_all(fd_.get(), *sealed, 1 + index * (chunk_ + kSealedChunkOverhead));
}

IndexResult<void> ChunkWriter::seal_and_append_chunk(bool last) {
  if (!fd_) return std::unexpected(index_writer_failure("writer closed"));
  if (next_index_ == 0 && !last) {
    // The first chunk waits for finish (above).
    head_.swap(buffer_);
    buffer_.reserve(chunk_);
  } else if (auto w = write_sealed(next_index_, last, buffer_); !w) {
    return w;
  }
  // Wiped first because clear alone would leave the plaintext in the buffer's memory.
  crypto::wipe(buffer_.data(), buffer_.size());
  buffer_.clear();
  if (next_index_ != UINT64_MAX) ++next_index_;
  return {};
}

// Seals what is buffered as the last chunk, even if empty, then writes the held first chunk. A
// file that fits in one chunk never filled head_, so its only chunk is written once, flagged as
// last. The descriptor is closed at the end, and a second finish fails with "writer closed".
IndexResult<void> ChunkWriter::finish() {
  if (auto s = seal_and_append_chunk(true); !s) return s;
  if (!head_.empty()) {
    if (auto w = write_sealed(0, false, head_); !w) return w;
  }
  fd_.reset();
  return {};
}

}  // namespace vantrel::search
