#include "vantrel/scan/attachments/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vantrel/scan/html/tokenizer.hpp"

namespace vantrel::scan::attachments {
namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// Names with non-ASCII characters need a UTF-8 character type.
void ensure_utf8_locale() {
  static std::once_flag once;
  std::call_once(once, [] { std::setlocale(LC_CTYPE, "C.UTF-8"); });
}

ArchivePtr open_reader(std::span<const std::uint8_t> bytes, ArchiveFormat format) {
  ensure_utf8_locale();
  ArchivePtr a(archive_read_new());
  if (!a) return nullptr;
  if (format == ArchiveFormat::Zip) {
    archive_read_support_format_zip_seekable(a.get());
  } else {
    archive_read_support_format_7zip(a.get());
  }
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return nullptr;
  return a;
}

constexpr std::size_t kChunk = 65536;

// ARCHIVE_WARN is not fatal.
bool ok(int r) { return r == ARCHIVE_OK || r == ARCHIVE_WARN; }

// Code page 437's upper half, as UTF-8.
constexpr const char* kCp437High[128] = {
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",
    "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",
    "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",
    "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",
    "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",
    "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", "\xC2\xA0",
};

// A 7z starts with a 32-byte signature header: the magic, a version, the CRC-32 of the next 20
// bytes, then where the header proper lies (its offset past these 32 bytes, its size) and its
// CRC-32. The header is either plain (first byte 0x01) or encoded (0x17): packed by coders into a
// stream of the archive, described by a streams record in the place of the header. libarchive
// trusts the declared header size and sizes allocations from header fields up to it (a 182-byte
// file asked it for 20 GB of coder properties), so the header must lie within the bytes, and an
// encoded header's record is walked here first, every count and length checked against the bytes
// that remain. libarchive reads a plain header, and an encoded one once unpacked, in pieces
// checked against what remains of it, so the bound on the unpacked size bounds what it asks for.
constexpr std::size_t kSevenZipSignatureHeader = 32;
constexpr std::uint8_t kSevenZipEncodedHeader = 0x17;

std::uint64_t load_le(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  return v;
}

std::uint32_t crc32_of(std::span<const std::uint8_t> b) {
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t done = 0;
  while (done < b.size()) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(b.size() - done, 1u << 30));
    crc = crc32(crc, b.data() + done, n);
    done += n;
  }
  return static_cast<std::uint32_t>(crc);
}

// The record of an encoded header, read strictly: any field that runs past the record, a count
// larger than the bytes left to hold its items, a pack stream outside the packed area or an
// unpacked size past the bound fails the walk.
class SevenZipStreamsWalk {
 public:
  SevenZipStreamsWalk(std::span<const std::uint8_t> record, std::uint64_t packed_area)
      : b_(record), packed_area_(packed_area) {}

  bool streams() {
    std::uint8_t id = 0;
    while (byte(id)) {
      switch (id) {
        case 0x00:
          return true;
        case 0x06:
          if (!pack_info()) return false;
          break;
        case 0x07:
          if (!unpack_info()) return false;
          break;
        case 0x08:
          return substreams();
        default:
          return false;
      }
    }
    return false;
  }

 private:
  std::uint64_t remaining() const { return b_.size() - pos_; }
  bool byte(std::uint8_t& out) {
    if (pos_ >= b_.size()) return false;
    out = b_[pos_++];
    return true;
  }
  bool skip(std::uint64_t n) {
    if (n > remaining()) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  // 7z's numbers: the leading one bits of the first byte give how many little-endian bytes
  // follow; the first byte's remaining bits are the highest.
  bool number(std::uint64_t& out) {
    std::uint8_t first = 0;
    if (!byte(first)) return false;
    std::uint64_t value = 0;
    std::uint8_t mask = 0x80;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) {
        out = value | (static_cast<std::uint64_t>(first & (mask - 1)) << (8 * i));
        return true;
      }
      std::uint8_t next = 0;
      if (!byte(next)) return false;
      value |= static_cast<std::uint64_t>(next) << (8 * i);
      mask = static_cast<std::uint8_t>(mask >> 1);
    }
    out = value;
    return true;
  }
  // A count of items that each take at least one byte of the record.
  bool count(std::uint64_t& out) { return number(out) && out <= remaining(); }

  bool digests(std::uint64_t n) {
    std::uint8_t all = 0;
    if (!byte(all)) return false;
    std::uint64_t defined = n;
    if (all == 0) {
      defined = 0;
      std::uint8_t bits = 0;
      for (std::uint64_t i = 0; i < n; ++i) {
        if (i % 8 == 0 && !byte(bits)) return false;
        if ((bits & (0x80 >> (i % 8))) != 0) ++defined;
      }
    }
    return defined <= remaining() / 4 && skip(defined * 4);
  }

  bool pack_info() {
    std::uint64_t at = 0;
    if (!number(at) || !count(pack_streams_) || at > packed_area_) return false;
    std::uint8_t id = 0;
    while (byte(id)) {
      if (id == 0x00) return true;
      if (id == 0x09) {
        for (std::uint64_t i = 0; i < pack_streams_; ++i) {
          std::uint64_t size = 0;
          if (!number(size) || size > packed_area_ - at) return false;
          at += size;
        }
      } else if (id != 0x0A || !digests(pack_streams_)) {
        return false;
      }
    }
    return false;
  }

  bool folder(std::uint64_t& out_streams) {
    std::uint64_t coders = 0;
    if (!count(coders) || coders == 0) return false;
    std::uint64_t in_total = 0;
    std::uint64_t out_total = 0;
    for (std::uint64_t i = 0; i < coders; ++i) {
      std::uint8_t flags = 0;
      // Bit 7 marks alternative methods, which no writer uses and no reader accepts.
      if (!byte(flags) || (flags & 0x80) != 0 || !skip(flags & 0x0F)) return false;
      std::uint64_t in = 1;
      std::uint64_t out = 1;
      if ((flags & 0x10) != 0 && (!count(in) || !count(out))) return false;
      in_total += in;
      out_total += out;
      if (in_total > b_.size() || out_total > b_.size()) return false;
      std::uint64_t properties = 0;
      if ((flags & 0x20) != 0 && (!number(properties) || !skip(properties))) return false;
    }
    if (out_total == 0 || in_total < out_total - 1) return false;
    const std::uint64_t bind_pairs = out_total - 1;
    for (std::uint64_t i = 0; i < bind_pairs; ++i) {
      std::uint64_t in_index = 0;
      std::uint64_t out_index = 0;
      if (!number(in_index) || !number(out_index)) return false;
    }
    const std::uint64_t packed = in_total - bind_pairs;
    if (packed > 1) {
      for (std::uint64_t i = 0; i < packed; ++i) {
        std::uint64_t index = 0;
        if (!number(index)) return false;
      }
    }
    out_streams = out_total;
    return true;
  }

  bool unpack_info() {
    std::uint8_t id = 0;
    std::uint8_t external = 0;
    if (!byte(id) || id != 0x0B || !count(folders_) || folders_ == 0 || !byte(external) ||
        external != 0) {
      return false;
    }
    std::uint64_t out_streams = 0;
    for (std::uint64_t i = 0; i < folders_; ++i) {
      std::uint64_t outs = 0;
      if (!folder(outs)) return false;
      out_streams += outs;
      if (out_streams > b_.size()) return false;
    }
    if (!byte(id) || id != 0x0C) return false;
    for (std::uint64_t i = 0; i < out_streams; ++i) {
      std::uint64_t size = 0;
      if (!number(size) || size > max_seven_zip_header_bytes) return false;
    }
    while (byte(id)) {
      if (id == 0x00) return true;
      if (id != 0x0A || !digests(folders_)) return false;
    }
    return false;
  }

  // The last part of the record. Per folder a count of streams, then the sizes of all but the
  // last stream of each; the CRCs that follow are left to the reader (how many there are depends
  // on the folders' own CRCs, and their bytes lie within the header).
  bool substreams() {
    std::vector<std::uint64_t> per_folder(static_cast<std::size_t>(folders_), 1);
    std::uint8_t id = 0;
    while (byte(id)) {
      if (id == 0x00 || id == 0x0A) return true;
      if (id == 0x0D) {
        for (auto& n : per_folder) {
          if (!count(n)) return false;
        }
      } else if (id == 0x09) {
        for (const std::uint64_t n : per_folder) {
          for (std::uint64_t i = 1; i < n; ++i) {
            std::uint64_t size = 0;
            if (!number(size) || size > max_seven_zip_header_bytes) return false;
          }
        }
      } else {
        return false;
      }
    }
    return false;
  }

  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
  std::uint64_t packed_area_;
  std::uint64_t pack_streams_ = 0;
  std::uint64_t folders_ = 0;
};

// The 7z's signature header and, for an encoded header, its record, checked before libarchive
// reads either. Damage (a wrong CRC, a header outside the bytes) is `Unreadable`; a header whose
// CRCs hold but whose record declares more than it holds, or an unpacked header past the bound,
// is `TooLarge`.
std::expected<void, ArchiveError> check_seven_zip_header(std::span<const std::uint8_t> bytes) {
  constexpr std::uint8_t magic[] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
  if (bytes.size() < kSevenZipSignatureHeader ||
      !std::equal(std::begin(magic), std::end(magic), bytes.begin()) ||
      crc32_of(bytes.subspan(12, 20)) != load_le(bytes, 8, 4)) {
    return std::unexpected(ArchiveError::Unreadable);
  }
  const std::uint64_t offset = load_le(bytes, 12, 8);
  const std::uint64_t size = load_le(bytes, 20, 8);
  const std::uint64_t after = bytes.size() - kSevenZipSignatureHeader;
  if (size == 0) return {};  // an empty archive
  if (offset > after || size > after - offset) return std::unexpected(ArchiveError::Unreadable);
  const auto header = bytes.subspan(kSevenZipSignatureHeader + static_cast<std::size_t>(offset),
                                    static_cast<std::size_t>(size));
  if (crc32_of(header) != load_le(bytes, 28, 4)) return std::unexpected(ArchiveError::Unreadable);
  if (header[0] != kSevenZipEncodedHeader) return {};
  SevenZipStreamsWalk walk(header.subspan(1), offset);
  if (!walk.streams()) return std::unexpected(ArchiveError::TooLarge);
  return {};
}

}  // namespace

std::string archive_name_text(std::string_view raw) {
  if (html::is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.append(kCp437High[c - 0x80]);
    }
  }
  return out;
}

std::expected<void, ArchiveError> MemberArchive::list(MemberArchive& into,
                                                      std::span<const std::uint8_t> bytes,
                                                      ArchiveFormat format,
                                                      std::size_t max_members) {
  into.bytes_ = bytes;
  into.format_ = format;
  if (format == ArchiveFormat::SevenZip) {
    if (auto checked = check_seven_zip_header(bytes); !checked) return checked;
  }
  ArchivePtr a = open_reader(bytes, format);
  if (!a) return std::unexpected(ArchiveError::Unreadable);
  archive_entry* entry = nullptr;
  while (true) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (!ok(r)) {
      // The 7z reader refuses a header encrypted with a password and marks the archive so.
      const bool encrypted_header = format == ArchiveFormat::SevenZip && into.members_.empty() &&
                                    archive_read_has_encrypted_entries(a.get()) > 0;
      return std::unexpected(encrypted_header ? ArchiveError::Encrypted : ArchiveError::Unreadable);
    }
    if (into.members_.size() == max_members) {
      into.truncated_ = true;
      break;
    }
    const char* name = archive_entry_pathname(entry);
    ArchiveMember m;
    m.raw_name = name != nullptr ? name : "";
    m.name = archive_name_text(m.raw_name);
    m.declared_size = archive_entry_size_is_set(entry)
                          ? static_cast<std::uint64_t>(archive_entry_size(entry))
                          : 0;
    m.encrypted = archive_entry_is_data_encrypted(entry) != 0;
    into.members_.push_back(std::move(m));
  }
  return {};
}

std::expected<ZipArchive, ArchiveError> ZipArchive::open(std::span<const std::uint8_t> bytes,
                                                         std::size_t max_members) {
  ZipArchive zip;
  if (auto r = list(zip, bytes, ArchiveFormat::Zip, max_members); !r)
    return std::unexpected(r.error());
  return zip;
}

std::expected<SevenZipArchive, ArchiveError> SevenZipArchive::open(
    std::span<const std::uint8_t> bytes, std::size_t max_members) {
  SevenZipArchive seven;
  if (auto r = list(seven, bytes, ArchiveFormat::SevenZip, max_members); !r)
    return std::unexpected(r.error());
  return seven;
}

std::expected<std::vector<std::uint8_t>, ArchiveError> MemberArchive::read(std::size_t index,
                                                                           std::size_t cap) const {
  MemberReader reader(*this);
  return reader.read(index, cap);
}

struct MemberReader::State {
  ArchivePtr archive;
  std::size_t headers_read = 0;  // headers consumed from `archive`
};

MemberReader::MemberReader(const MemberArchive& archive)
    : archive_(archive), state_(std::make_unique<State>()) {}

MemberReader::~MemberReader() = default;

std::expected<std::vector<std::uint8_t>, ArchiveError> MemberReader::read(std::size_t index,
                                                                          std::size_t cap) {
  if (index >= archive_.members_.size()) return std::unexpected(ArchiveError::NoMember);
  if (archive_.members_[index].encrypted) return std::unexpected(ArchiveError::Encrypted);
  State& st = *state_;
  if (!st.archive || index < st.headers_read) {
    st.archive = open_reader(archive_.bytes_, archive_.format_);
    st.headers_read = 0;
    if (!st.archive) return std::unexpected(ArchiveError::Unreadable);
  }
  archive_entry* entry = nullptr;
  while (st.headers_read <= index) {
    if (!ok(archive_read_next_header(st.archive.get(), &entry))) {
      st.archive.reset();
      return std::unexpected(ArchiveError::Unreadable);
    }
    ++st.headers_read;
  }
  std::vector<std::uint8_t> out;
  const std::size_t limit = cap == SIZE_MAX ? cap : cap + 1;
  // The stated size is a hint only; growth never passes the limit, so a large member is not
  // copied into a buffer twice its size.
  out.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(archive_.members_[index].declared_size, limit)));
  std::uint8_t chunk[kChunk];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof chunk, limit - out.size());
    const la_ssize_t n = archive_read_data(st.archive.get(), chunk, want);
    if (n < 0) {
      if (n == ARCHIVE_WARN) continue;
      st.archive.reset();
      return std::unexpected(ArchiveError::Unreadable);
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (out.size() + got > out.capacity())
      out.reserve(std::min(limit, std::max(out.capacity() * 2, out.size() + got)));
    out.insert(out.end(), chunk, chunk + got);
  }
  return out;
}

struct ZipWriter::State {
  struct Closer {
    void operator()(::archive* a) const { archive_write_free(a); }
  };
  // Declared before the writer: freeing an unfinished writer closes it, which still writes.
  std::vector<std::uint8_t> out;
  int fd = -1;
  std::unique_ptr<::archive, Closer> writer;
  bool failed = false;
  bool finished = false;
  bool in_entry = false;

  ZipWriteError error() const {
    const char* text = writer ? archive_error_string(writer.get()) : nullptr;
    return ZipWriteError{text != nullptr ? text : "zip writer"};
  }
  std::unexpected<ZipWriteError> fail() {
    failed = true;
    return std::unexpected(error());
  }

  static la_ssize_t write(struct archive*, void* self, const void* data, std::size_t n) {
    auto& st = *static_cast<State*>(self);
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (st.fd >= 0) {
      std::size_t done = 0;
      while (done < n) {
        const ssize_t w = ::write(st.fd, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        done += static_cast<std::size_t>(w);
      }
      return static_cast<la_ssize_t>(n);
    }
    try {
      st.out.insert(st.out.end(), p, p + n);
    } catch (...) {
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }

  void open() {
    ensure_utf8_locale();
    writer.reset(archive_write_new());
    // Whole blocks are not padded: the archive ends where its central directory does.
    failed = !writer || archive_write_set_format_zip(writer.get()) != ARCHIVE_OK ||
             archive_write_zip_set_compression_deflate(writer.get()) != ARCHIVE_OK ||
             archive_write_set_bytes_in_last_block(writer.get(), 1) != ARCHIVE_OK ||
             archive_write_open(writer.get(), this, nullptr, &State::write, nullptr) != ARCHIVE_OK;
  }

  // A member's header; its size when known, else the sizes follow its data.
  std::expected<void, ZipWriteError> header(std::string_view name,
                                            std::optional<std::size_t> size) {
    if (failed || finished || in_entry) return std::unexpected(error());
    struct EntryCloser {
      void operator()(archive_entry* e) const { archive_entry_free(e); }
    };
    std::unique_ptr<archive_entry, EntryCloser> entry(archive_entry_new());
    if (!entry) return std::unexpected(ZipWriteError{"zip writer"});
    const std::string path(name);
    archive_entry_copy_pathname(entry.get(), path.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    if (size) archive_entry_set_size(entry.get(), static_cast<la_int64_t>(*size));
    // No time stamp is set: the DOS time of an unset one is the earliest, 1980-01-01 00:00, in
    // every time zone, and no extended time field is written.
    if (archive_write_header(writer.get(), entry.get()) < ARCHIVE_WARN) return fail();
    in_entry = true;
    return {};
  }
};

ZipWriter::ZipWriter() : state_(std::make_unique<State>()) { state_->open(); }

ZipWriter::ZipWriter(int fd) : state_(std::make_unique<State>()) {
  state_->fd = fd;
  state_->open();
}

ZipWriter::~ZipWriter() = default;

std::expected<void, ZipWriteError> ZipWriter::begin(std::string_view name) {
  return state_->header(name, std::nullopt);
}

std::expected<void, ZipWriteError> ZipWriter::write(std::span<const std::uint8_t> piece) {
  State& st = *state_;
  if (st.failed || !st.in_entry) return std::unexpected(st.error());
  std::size_t done = 0;
  while (done < piece.size()) {
    const la_ssize_t n =
        archive_write_data(st.writer.get(), piece.data() + done, piece.size() - done);
    if (n <= 0) return st.fail();
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, ZipWriteError> ZipWriter::end() {
  State& st = *state_;
  if (st.failed || !st.in_entry) return std::unexpected(st.error());
  st.in_entry = false;
  if (archive_write_finish_entry(st.writer.get()) < ARCHIVE_WARN) return st.fail();
  return {};
}

std::expected<void, ZipWriteError> ZipWriter::add(std::string_view name,
                                                  std::span<const std::uint8_t> content) {
  if (auto made = state_->header(name, content.size()); !made) return made;
  if (auto written = write(content); !written) return written;
  return end();
}

std::expected<std::vector<std::uint8_t>, ZipWriteError> ZipWriter::finish() {
  State& st = *state_;
  if (st.failed || st.finished || st.in_entry) return std::unexpected(st.error());
  st.finished = true;
  if (archive_write_close(st.writer.get()) != ARCHIVE_OK) return std::unexpected(st.error());
  return std::move(st.out);
}

}  // namespace vantrel::scan::attachments
