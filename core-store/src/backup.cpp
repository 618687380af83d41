#include "vantrel/store/backup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "store_internal.hpp"
#include "vantrel/crypto/base/secret_codec.hpp"
#include "vantrel/crypto/base/wipe_record.hpp"
#include "vantrel/crypto/sealing/attachment_stream.hpp"
#include "vantrel/store/files.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::proto {

// A secret byte string has the byte-string form; decoding it never leaves a copy outside a
// wiping buffer.
template <>
struct Codec<crypto::SecretBytes> {
  template <class Sink>
  static WireResult encode(Sink& s, const crypto::SecretBytes& v) {
    if (auto r = put_varint(s, v.size()); !r) return r;
    return put_bytes(s, ByteView(v.data(), v.size()));
  }
  static WireResult decode(Reader& r, crypto::SecretBytes& v) {
    auto len = r.varint<std::uint64_t>();
    if (!len) return wire_fail(len.error());
    auto b = r.take(*len);
    if (!b) return wire_fail(b.error());
    v.assign(b->begin(), b->end());
    return {};
  }
};

}  // namespace vantrel::proto

namespace vantrel::store {

namespace {

constexpr std::string_view kMagic = "VTBACKUP";
constexpr std::uint8_t kBackupVersion = 1;
constexpr std::string_view kHeaderLabel = "vantrel/v1/backup-header";
constexpr std::string_view kBackupKeyInfo = "vantrel/v1/backup";
constexpr std::size_t kReadBlock = 64 * 1024;
// The largest frame: a row of the largest payload with the longest table name, and room for
// the record's own fields.
constexpr std::uint64_t kMaxFrame = kMaxPayload + 1024;

// ---------------------------------------------------------------------------------------------
// The record stream: frames of a varint length followed by one versioned record.

struct BackupStart {
  std::uint64_t created_at = 0;
  std::uint32_t schema_version = 0;
  VANTREL_FIELDS(created_at, schema_version)
};
struct BackupItem {
  ItemId item;
  VANTREL_FIELDS(item)
};
struct BackupRow {
  std::string table;
  RowId id{};
  crypto::SecretBytes payload;
  VANTREL_FIELDS(table, id, payload)
};
struct BackupBlob {
  BlobId id{};
  crypto::SecretBytes bytes;
  VANTREL_FIELDS(id, bytes)
};
struct BackupEnd {
  std::uint64_t items = 0;
  std::uint64_t rows = 0;
  std::uint64_t blobs = 0;
  proto::Digest32 digest{};
  VANTREL_FIELDS(items, rows, blobs, digest)
};
using BackupRecord = std::variant<BackupStart, BackupItem, BackupRow, BackupBlob, BackupEnd>;

// Appends the frame of `record` to `out`.
StoreResult<void> append_frame(crypto::SecretBytes& out, const BackupRecord& record) {
  proto::SizeSink size;
  if (!proto::encode_value(size, record)) return std::unexpected(StoreError::malformed("backup"));
  const std::uint64_t body = 1 + size.size();
  std::uint8_t len[10];
  const std::size_t len_size = proto::varint_encode(body, len);
  out.reserve(out.size() + len_size + body);
  out.insert(out.end(), len, len + len_size);
  out.push_back(0x00);
  crypto::SecretBufferSink sink(out);
  if (!proto::encode_value(sink, record)) return std::unexpected(StoreError::malformed("backup"));
  return {};
}

// The label, the magic and the version.
std::array<std::uint8_t, kHeaderLabel.size() + kMagic.size() + 1> header_ad() {
  std::array<std::uint8_t, kHeaderLabel.size() + kMagic.size() + 1> ad{};
  std::copy(kHeaderLabel.begin(), kHeaderLabel.end(), ad.begin());
  std::copy(kMagic.begin(), kMagic.end(), ad.begin() + kHeaderLabel.size());
  ad.back() = kBackupVersion;
  return ad;
}

// The header under a fresh data key, which is handed back.
StoreResult<std::array<std::uint8_t, kBackupHeaderSize>> make_header(crypto::KeyView backup_key,
                                                                     crypto::Key32& data_key) {
  auto key = crypto::random_key32();
  if (!key) return std::unexpected(StoreError::crypto_error(key.error()));
  data_key = std::move(*key);
  auto nonce = crypto::random_nonce24();
  if (!nonce) return std::unexpected(StoreError::crypto_error(nonce.error()));
  std::array<std::uint8_t, kBackupHeaderSize> header{};
  std::copy(kMagic.begin(), kMagic.end(), header.begin());
  header[8] = kBackupVersion;
  std::copy(nonce->begin(), nonce->end(), header.begin() + 9);
  if (auto r = crypto::aead_seal_into(backup_key, *nonce, header_ad(), data_key.view(),
                                      std::span<std::uint8_t>(header).subspan(9 + 24));
      !r) {
    return std::unexpected(StoreError::crypto_error(r.error()));
  }
  return header;
}

// The data key of a header.
StoreResult<crypto::Key32> open_header(crypto::KeyView backup_key, proto::ByteView header) {
  if (header.size() != kBackupHeaderSize ||
      !std::equal(kMagic.begin(), kMagic.end(), header.begin()) || header[8] != kBackupVersion) {
    return std::unexpected(StoreError::malformed("backup header"));
  }
  crypto::Key32 data_key;
  if (auto r = crypto::aead_open_into(backup_key, header.subspan(9).first<24>(), header_ad(),
                                      header.subspan(33), data_key.writable());
      !r) {
    return std::unexpected(StoreError::crypto_error(crypto::CryptoError::Decryption));
  }
  return data_key;
}

StoreResult<crypto::AttachmentStream> stream_of(const crypto::Key32& data_key) {
  auto stream = crypto::attachment_stream_keys(data_key.view());
  if (!stream) return std::unexpected(StoreError::crypto_error(stream.error()));
  return std::move(*stream);
}

// ---------------------------------------------------------------------------------------------
// Writing: the record stream is produced frame by frame as the stream sealer reads it.

// Copies as much of `from` past `pos` as fits in `out` past `n`, moving both on.
void copy_on(const crypto::SecretBytes& from, std::size_t& pos, std::span<std::uint8_t> out,
             std::size_t& n) {
  const std::size_t k = std::min(out.size() - n, from.size() - pos);
  std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(pos), k,
              out.begin() + static_cast<std::ptrdiff_t>(n));
  pos += k;
  n += k;
}

class RecordSource final : public crypto::ByteSource {
 public:
  RecordSource(Store& store, std::uint64_t created_at) : store_(store), created_at_(created_at) {
    for (std::uint16_t b = 0; b < kBucketCount; ++b) {
      for (const auto& [id, key] : detail::item_keys(store).bucket(b)) items_.push_back(id);
    }
  }

  std::expected<std::size_t, ReadFailure> read(std::span<std::uint8_t> out) override {
    std::size_t n = 0;
    while (n < out.size()) {
      if (pos_ == frame_.size()) {
        frame_.clear();
        pos_ = 0;
        if (auto r = next_frame(); !r) {
          error_ = r.error();
          return std::unexpected(ReadFailure{false, 1});
        }
        if (frame_.empty()) break;  // the end record was given
      }
      copy_on(frame_, pos_, out, n);
    }
    return n;
  }

  const std::optional<StoreError>& error() const noexcept { return error_; }
  BackupSummary summary() const {
    return BackupSummary{counts_.items, counts_.rows, counts_.blobs, created_at_, counts_.digest};
  }

 private:
  enum class Stage { Start, Item, Rows, Blobs, End, Done };

  StoreResult<void> emit(const BackupRecord& record, bool hashed = true) {
    if (auto r = append_frame(frame_, record); !r) return r;
    if (hashed) hasher_.update(frame_);
    return {};
  }

  // Fills frame_ with the next frame, or leaves it empty after the end record.
  StoreResult<void> next_frame() {
    for (;;) {
      switch (stage_) {
        case Stage::Start:
          stage_ = Stage::Item;
          return emit(BackupStart{created_at_, kSchemaVersion});
        case Stage::Item: {
          if (next_item_ == items_.size()) {
            stage_ = Stage::End;
            continue;
          }
          const ItemId item = items_[next_item_++];
          if (auto r = list_item(item); !r) return r;
          ++counts_.items;
          stage_ = Stage::Rows;
          return emit(BackupItem{item});
        }
        case Stage::Rows: {
          if (next_row_ == rows_.size()) {
            stage_ = Stage::Blobs;
            continue;
          }
          const auto& [table, id] = rows_[next_row_++];
          auto row = detail::read_row(store_, table, id);
          if (!row) return std::unexpected(row.error());
          if (!*row) continue;
          ++counts_.rows;
          return emit(BackupRow{table, id, std::move((*row)->payload)});
        }
        case Stage::Blobs: {
          if (next_blob_ == blobs_.size()) {
            stage_ = Stage::Item;
            continue;
          }
          const BlobId id = blobs_[next_blob_++];
          auto blob = store_get_blob(store_, id);
          if (!blob) return std::unexpected(blob.error());
          if (!*blob) continue;
          ++counts_.blobs;
          return emit(BackupBlob{id, std::move(**blob)});
        }
        case Stage::End:
          stage_ = Stage::Done;
          counts_.digest = hasher_.finalize();
          return emit(counts_, false);
        case Stage::Done:
          return {};
      }
    }
  }

  // The row keys and blob ids of one item, in the stream's order.
  StoreResult<void> list_item(const ItemId& item) {
    rows_.clear();
    blobs_.clear();
    next_row_ = next_blob_ = 0;
    {
      auto stmt = store_.connection.cached(
          "SELECT tbl, id FROM sealed_row WHERE item = ?1 ORDER BY tbl, id");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto r = stmt->bind_blob(1, item.bytes); !r) return r;
      for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto id = detail::id_column(stmt->column_blob(1), "row");
        if (!id) return std::unexpected(id.error());
        rows_.emplace_back(std::string(stmt->column_text(0)), *id);
      }
    }
    auto blobs = detail::blob_ids(store_, &item);
    if (!blobs) return std::unexpected(blobs.error());
    blobs_ = std::move(*blobs);
    return {};
  }

  Store& store_;
  std::uint64_t created_at_;
  Stage stage_ = Stage::Start;
  std::vector<ItemId> items_;
  std::size_t next_item_ = 0;
  std::vector<std::pair<std::string, RowId>> rows_;
  std::size_t next_row_ = 0;
  std::vector<BlobId> blobs_;
  std::size_t next_blob_ = 0;
  crypto::SecretBytes frame_;
  std::size_t pos_ = 0;
  crypto::Blake3Hasher hasher_;
  BackupEnd counts_;
  std::optional<StoreError> error_;
};

class FdSink final : public crypto::ByteSink {
 public:
  explicit FdSink(int fd) noexcept : fd_(fd) {}
  std::expected<void, int> write(proto::ByteView bytes) override {
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
};

// ---------------------------------------------------------------------------------------------
// The pipe between the two halves of a write or a read: the thread that holds the store (making
// or taking the records) on one side, the stream's cipher and the file on the other, each on a
// core of its own. Plaintext passes in blocks of up to one stream chunk, at most kPipeDepth of
// them in flight; a block taken is handed back for the next one (a fresh 1 MiB allocation costs
// its pages' faults and zeroing every time), and each wipes itself when released.

constexpr std::size_t kPipeDepth = 4;

class BlockPipe {
 public:
  // Producer: false once the consumer gave up (the block is dropped).
  bool push(crypto::SecretBytes block) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return stopped_ || blocks_.size() < kPipeDepth; });
    if (stopped_) return false;
    blocks_.push_back(std::move(block));
    ready_.notify_one();
    return true;
  }
  // Producer: no more blocks; `failed` when the producer stopped on an error.
  void close(bool failed) {
    std::lock_guard lock(mutex_);
    closed_ = true;
    failed_ = failed;
    ready_.notify_all();
  }
  // Consumer: the next block, or none at the end (`failed()` tells why).
  std::optional<crypto::SecretBytes> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return stopped_ || closed_ || !blocks_.empty(); });
    if (stopped_ || blocks_.empty()) return std::nullopt;
    crypto::SecretBytes block = std::move(blocks_.front());
    blocks_.pop_front();
    room_.notify_one();
    return block;
  }
  bool failed() const {
    std::lock_guard lock(mutex_);
    return failed_ || stopped_;
  }
  // Producer: a block handed back by the consumer, or an empty one.
  crypto::SecretBytes spare() {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) return {};
    crypto::SecretBytes block = std::move(spares_.back());
    spares_.pop_back();
    return block;
  }
  // Consumer: a block it is done with, for the producer's next one.
  void give_back(crypto::SecretBytes block) {
    std::lock_guard lock(mutex_);
    if (spares_.size() < kPipeDepth) spares_.push_back(std::move(block));
  }
  // Either side: the other stops at its next step; the blocks in flight are dropped.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    blocks_.clear();
    room_.notify_all();
    ready_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable room_, ready_;
  std::deque<crypto::SecretBytes> blocks_;
  std::vector<crypto::SecretBytes> spares_;
  bool closed_ = false;
  bool failed_ = false;
  bool stopped_ = false;
};

// The consumer's side as a source: the blocks' bytes in order; a producer that failed or a pipe
// stopped is a failed read.
class PipeSource final : public crypto::ByteSource {
 public:
  explicit PipeSource(BlockPipe& pipe) noexcept : pipe_(pipe) {}
  std::expected<std::size_t, ReadFailure> read(std::span<std::uint8_t> out) override {
    std::size_t n = 0;
    while (n < out.size()) {
      if (pos_ == block_.size()) {
        auto next = pipe_.pop();
        if (!next) {
          if (pipe_.failed()) return std::unexpected(ReadFailure{false, 1});
          break;
        }
        pipe_.give_back(std::move(block_));
        block_ = std::move(*next);
        pos_ = 0;
        continue;
      }
      copy_on(block_, pos_, out, n);
    }
    return n;
  }

 private:
  BlockPipe& pipe_;
  crypto::SecretBytes block_;
  std::size_t pos_ = 0;
};

// The producer's side as a sink: each opened chunk is decrypted straight into a block of its
// own, which is then handed over whole.
class PipeSink final : public crypto::ByteSink {
 public:
  explicit PipeSink(BlockPipe& pipe) noexcept : pipe_(pipe) {}
  std::span<std::uint8_t> place(std::size_t size) override {
    next_ = pipe_.spare();
    next_.resize(size);
    return next_;
  }
  std::expected<void, int> write(proto::ByteView bytes) override {
    crypto::SecretBytes block;
    if (bytes.data() == next_.data() && bytes.size() == next_.size()) {
      block = std::move(next_);
    } else {
      block.assign(bytes.begin(), bytes.end());
    }
    next_.clear();
    if (!pipe_.push(std::move(block))) return std::unexpected(1);
    return {};
  }

 private:
  BlockPipe& pipe_;
  crypto::SecretBytes next_;
};

// ---------------------------------------------------------------------------------------------
// Reading: the opened plaintext is cut into frames, checked and handed on one record at a time.

using RecordHandler = std::function<StoreResult<void>(const BackupRecord&, const ItemId*)>;

class RecordReader final : public crypto::ByteSink {
 public:
  explicit RecordReader(RecordHandler handler) : handler_(std::move(handler)) {}

  std::expected<void, int> write(proto::ByteView bytes) override {
    if (error_) return std::unexpected(1);
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    std::size_t at = 0;
    for (;;) {
      proto::Reader r(proto::ByteView(pending_).subspan(at));
      auto len = r.varint<std::uint64_t>();
      if (!len) {
        if (len.error() == proto::WireErrorKind::UnexpectedEnd) break;
        return fail(StoreError::malformed("backup"));
      }
      if (r.position() != proto::varint_size(*len) || *len == 0 || *len > kMaxFrame) {
        return fail(StoreError::malformed("backup"));
      }
      if (r.remaining() < *len) break;
      const proto::ByteView frame = proto::ByteView(pending_).subspan(at, r.position() + *len);
      if (auto h = take_frame(frame, frame.subspan(r.position())); !h) return fail(h.error());
      at += frame.size();
    }
    // Drop what was read; the wiping allocator and an explicit wipe leave no copy of it.
    if (at > 0) {
      const std::size_t rest = pending_.size() - at;
      std::copy(pending_.begin() + static_cast<std::ptrdiff_t>(at), pending_.end(),
                pending_.begin());
      crypto::wipe(pending_.data() + rest, at);
      pending_.resize(rest);
    }
    return {};
  }

  // The summary once the stream has ended cleanly.
  StoreResult<BackupSummary> finish() const {
    if (error_) return std::unexpected(*error_);
    if (stage_ != Stage::Ended || !pending_.empty()) {
      return std::unexpected(StoreError::malformed("backup"));
    }
    return summary_;
  }
  const std::optional<StoreError>& error() const noexcept { return error_; }

 private:
  enum class Stage { ExpectStart, Body, Ended };

  std::unexpected<int> fail(StoreError e) {
    error_ = std::move(e);
    return std::unexpected(1);
  }

  StoreResult<void> take_frame(proto::ByteView frame, proto::ByteView body) {
    BackupRecord record;
    auto decoded = proto::decode_versioned_into(body, record);
    auto result = decoded ? check(record, frame) : std::unexpected(StoreError::malformed("backup"));
    if (result) result = handler_(record, current_ ? &*current_ : nullptr);
    crypto::wipe_record(record);
    return result;
  }

  StoreResult<void> check(const BackupRecord& record, proto::ByteView frame) {
    const auto bad = [] { return std::unexpected(StoreError::malformed("backup")); };
    if (stage_ == Stage::Ended) return bad();
    if (stage_ == Stage::ExpectStart) {
      const auto* start = std::get_if<BackupStart>(&record);
      if (start == nullptr) return bad();
      if (start->schema_version > kSchemaVersion) {
        return std::unexpected(StoreError::schema_too_new(start->schema_version, kSchemaVersion));
      }
      summary_.created_at = start->created_at;
      stage_ = Stage::Body;
      hasher_.update(frame);
      return {};
    }
    if (const auto* end = std::get_if<BackupEnd>(&record)) {
      if (end->items != summary_.items || end->rows != summary_.rows ||
          end->blobs != summary_.blobs || end->digest != hasher_.finalize()) {
        return bad();
      }
      summary_.digest = end->digest;
      stage_ = Stage::Ended;
      return {};
    }
    if (const auto* item = std::get_if<BackupItem>(&record)) {
      if (current_ && !(*current_ < item->item)) return bad();
      current_ = item->item;
      last_row_.reset();
      last_blob_.reset();
      ++summary_.items;
    } else if (const auto* row = std::get_if<BackupRow>(&record)) {
      if (!current_ || last_blob_ || !valid_table_name(row->table) ||
          row->payload.size() > kMaxPayload) {
        return bad();
      }
      auto key = std::make_pair(row->table, row->id);
      if (last_row_ && !(*last_row_ < key)) return bad();
      last_row_ = std::move(key);
      ++summary_.rows;
    } else if (const auto* blob = std::get_if<BackupBlob>(&record)) {
      if (!current_ || blob->bytes.size() > kMaxPayload ||
          (last_blob_ && !(*last_blob_ < blob->id))) {
        return bad();
      }
      last_blob_ = blob->id;
      ++summary_.blobs;
    } else {
      return bad();  // a second start record
    }
    hasher_.update(frame);
    return {};
  }

  RecordHandler handler_;
  Stage stage_ = Stage::ExpectStart;
  std::optional<ItemId> current_;
  std::optional<std::pair<std::string, RowId>> last_row_;
  std::optional<BlobId> last_blob_;
  crypto::SecretBytes pending_;
  crypto::Blake3Hasher hasher_;
  BackupSummary summary_;
  std::optional<StoreError> error_;
};

// A file read in blocks of at most 64 KiB.
class BlockSource final : public crypto::ByteSource {
 public:
  explicit BlockSource(int fd) noexcept : fd_(fd) {}
  std::expected<std::size_t, ReadFailure> read(std::span<std::uint8_t> out) override {
    const ssize_t n = ::read(fd_, out.data(), std::min(out.size(), kReadBlock));
    if (n < 0) return std::unexpected(ReadFailure{errno == EINTR, errno});
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

// Opens the sealed body from `source` into the reader; the stream's failures as store errors.
// The cipher runs on a thread of its own, reading `source`; this thread takes the records (for
// an import, into the store), so both halves run at once.
StoreResult<BackupSummary> read_stream(const crypto::Key32& data_key, crypto::ByteSource& source,
                                       RecordReader& reader) {
  auto stream = stream_of(data_key);
  if (!stream) return std::unexpected(stream.error());
  BlockPipe pipe;
  crypto::StreamResult<crypto::StreamSummary> opened(std::unexpect,
                                                     crypto::StreamError::of_sink(0));
  {
    std::jthread opener([&] {
      PipeSink sink(pipe);
      opened = crypto::open_stream(*stream, source, sink);
      pipe.close(!opened);
    });
    while (auto block = pipe.pop()) {
      if (!reader.write(*block)) {
        pipe.stop();
        break;
      }
      pipe.give_back(std::move(*block));
    }
  }
  if (!opened) {
    using SK = crypto::StreamError::Kind;
    switch (opened.error().kind) {
      case SK::Sink:
        if (reader.error()) return std::unexpected(*reader.error());
        break;
      case SK::Source:
        return std::unexpected(StoreError::io(opened.error().code, "read backup"));
      case SK::Crypto:
        return std::unexpected(StoreError::crypto_error(opened.error().crypto));
      default:
        break;
    }
    return std::unexpected(StoreError::malformed("backup"));
  }
  return reader.finish();
}

// Makes the whole record stream of `source` into `pipe`, in blocks of one stream chunk, until it
// ends, fails (the pipe closed as failed; the source keeps why) or the consumer stops.
void fill_pipe(crypto::ByteSource& source, BlockPipe& pipe) {
  for (;;) {
    crypto::SecretBytes block = pipe.spare();
    block.resize(crypto::kStreamChunkSize);
    auto n = source.read(block);
    if (!n || *n == 0) {
      pipe.close(!n);
      return;
    }
    block.resize(*n);
    if (!pipe.push(std::move(block))) return;
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

StoreResult<BackupSummary> detail::check_backup_records(proto::ByteView plaintext,
                                                        std::size_t piece) {
  RecordReader reader([](const BackupRecord&, const ItemId*) { return StoreResult<void>{}; });
  piece = std::max<std::size_t>(piece, 1);
  for (std::size_t at = 0; at < plaintext.size(); at += piece) {
    if (!reader.write(plaintext.subspan(at, std::min(piece, plaintext.size() - at)))) break;
  }
  return reader.finish();
}

StoreResult<crypto::Key32> backup_key(crypto::KeyView seed) {
  auto key = crypto::hkdf_sha256_32(proto::ByteView{}, seed, proto::as_bytes(kBackupKeyInfo));
  if (!key) return std::unexpected(StoreError::crypto_error(key.error()));
  return std::move(*key);
}

namespace {

// The whole write; `check`, when given, reads the closed temporary file before it is renamed
// over the target, and a failed check removes it.
StoreResult<BackupSummary> write_backup(Store& store, crypto::KeyView backup_key,
                                        std::uint64_t created_at,
                                        const std::filesystem::path& target,
                                        const BackupReader* check) {
  std::filesystem::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  if (!std::filesystem::is_directory(parent, ec)) {
    return std::unexpected(StoreError::io(ENOENT, "no parent folder " + parent.string()));
  }
  std::array<std::uint8_t, 8> suffix{};
  if (auto r = crypto::random_fill(suffix); !r)
    return std::unexpected(StoreError::crypto_error(r.error()));
  std::string name = target.string() + ".";
  for (const std::uint8_t b : suffix) {
    static constexpr char kHex[] = "0123456789abcdef";
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 0x0F]);
  }
  const std::filesystem::path temp(name);

  crypto::Key32 data_key;
  auto header = make_header(backup_key, data_key);
  if (!header) return std::unexpected(header.error());
  auto stream = stream_of(data_key);
  if (!stream) return std::unexpected(stream.error());

  Fd file;
  file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (file.fd < 0) return std::unexpected(StoreError::io(errno, "create " + temp.string()));
  auto fail = [&](StoreError e) -> StoreResult<BackupSummary> {
    ::close(file.fd);
    file.fd = -1;
    remove_file_quietly(temp);
    return std::unexpected(std::move(e));
  };

  FdSink out(file.fd);
  if (auto w = out.write(*header); !w)
    return fail(StoreError::io(w.error(), "write " + temp.string()));

  // One read snapshot for the whole stream. This thread makes the records (the store's reads
  // stay on the thread that holds it); the cipher and the file writes run on a thread of their
  // own.
  if (auto r = execute_statement(store.connection, "BEGIN"); !r) return fail(r.error());
  RecordSource source(store, created_at);
  crypto::StreamResult<crypto::StreamSummary> sealed(std::unexpect,
                                                     crypto::StreamError::of_sink(0));
  {
    BlockPipe pipe;
    std::jthread sealer([&] {
      PipeSource piped(pipe);
      crypto::SealedByteWriter writer(out);
      sealed = crypto::seal_stream(*stream, piped, writer);
      if (!sealed) pipe.stop();
    });
    fill_pipe(source, pipe);
  }
  (void)execute_statement(store.connection, "ROLLBACK");
  if (!sealed) {
    using SK = crypto::StreamError::Kind;
    switch (sealed.error().kind) {
      case SK::Source:
        return fail(source.error() ? *source.error() : StoreError::malformed("backup"));
      case SK::Sink:
        return fail(StoreError::io(sealed.error().code, "write " + temp.string()));
      case SK::Crypto:
        return fail(StoreError::crypto_error(sealed.error().crypto));
      default:
        return fail(StoreError::too_large("backup"));
    }
  }
  if (::fsync(file.fd) != 0) return fail(StoreError::io(errno, "flush " + temp.string()));
  const int closed = ::close(file.fd);
  file.fd = -1;
  if (closed != 0) {
    remove_file_quietly(temp);
    return std::unexpected(StoreError::io(errno, "close " + temp.string()));
  }
  const BackupSummary written = source.summary();
  if (check != nullptr) {
    auto read = (*check)(temp, backup_key);
    if (!read || !(*read == written)) {
      remove_file_quietly(temp);
      if (!read) return std::unexpected(std::move(read.error()));
      return std::unexpected(StoreError::malformed("backup read-back"));
    }
  }
  if (auto c = commit_file(temp, target, true); !c) return std::unexpected(c.error());
  return written;
}

}  // namespace

StoreResult<BackupSummary> backup_to_file(Store& store, crypto::KeyView backup_key,
                                          std::uint64_t created_at,
                                          const std::filesystem::path& target) {
  return write_backup(store, backup_key, created_at, target, nullptr);
}

StoreResult<BackupSummary> backup_to_file_verified(Store& store, crypto::KeyView backup_key,
                                                   std::uint64_t created_at,
                                                   const std::filesystem::path& target,
                                                   const BackupReader& reader) {
  if (!reader) return std::unexpected(StoreError::malformed("backup reader"));
  return write_backup(store, backup_key, created_at, target, &reader);
}

StoreResult<BackupSummary> verify_backup_file(const std::filesystem::path& path,
                                              crypto::KeyView backup_key) {
  Fd file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return std::unexpected(StoreError::io(errno, "open " + path.string()));
  std::array<std::uint8_t, kBackupHeaderSize> header{};
  std::size_t got = 0;
  while (got < header.size()) {
    const ssize_t n = ::read(file.fd, header.data() + got, header.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(StoreError::io(errno, "read " + path.string()));
    if (n == 0) return std::unexpected(StoreError::malformed("backup header"));
    got += static_cast<std::size_t>(n);
  }
  auto data_key = open_header(backup_key, header);
  if (!data_key) return std::unexpected(data_key.error());
  BlockSource source(file.fd);
  RecordReader reader([](const BackupRecord&, const ItemId*) { return StoreResult<void>{}; });
  return read_stream(*data_key, source, reader);
}

StoreResult<BackupSummary> backup_import(Store& store, crypto::KeyView backup_key,
                                         proto::ByteView backup) {
  if (backup.size() < kBackupHeaderSize)
    return std::unexpected(StoreError::malformed("backup header"));
  auto data_key = open_header(backup_key, backup.first(kBackupHeaderSize));
  if (!data_key) return std::unexpected(data_key.error());
  return store_transaction(store, [&](StoreTxn& txn) -> StoreResult<BackupSummary> {
    {
      auto rows = store.connection.cached("SELECT EXISTS (SELECT 1 FROM sealed_row)");
      if (!rows) return std::unexpected(rows.error());
      auto any = rows->step();
      if (!any) return std::unexpected(any.error());
      if (detail::item_keys(store).size() != 0 || (*any && rows->column_int(0) != 0)) {
        return std::unexpected(StoreError::already_exists());
      }
    }
    RecordReader reader([&](const BackupRecord& record, const ItemId* item) -> StoreResult<void> {
      if (const auto* i = std::get_if<BackupItem>(&record))
        return detail::txn_create_item_as(txn, i->item);
      if (const auto* row = std::get_if<BackupRow>(&record)) {
        return txn_insert_row(txn, row->table, row->id, *item, row->payload);
      }
      if (const auto* blob = std::get_if<BackupBlob>(&record)) {
        return detail::txn_put_blob_as(txn, *item, blob->id, blob->bytes);
      }
      return {};
    });
    crypto::SpanSource source(backup.subspan(kBackupHeaderSize));
    return read_stream(*data_key, source, reader);
  });
}

}  // namespace vantrel::store
