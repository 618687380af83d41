#include "vantrel/scan/attachments/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <clocale>
#include <cstdint>
#include <memory>
#include <mutex>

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
  std::unique_ptr<::archive, Closer> writer;
  std::vector<std::uint8_t> out;
  bool failed = false;
  bool finished = false;

  ZipWriteError error() const {
    const char* text = writer ? archive_error_string(writer.get()) : nullptr;
    return ZipWriteError{text != nullptr ? text : "zip writer"};
  }

  static la_ssize_t write(struct archive*, void* self, const void* data, std::size_t n) {
    auto& st = *static_cast<State*>(self);
    try {
      const auto* p = static_cast<const std::uint8_t*>(data);
      st.out.insert(st.out.end(), p, p + n);
    } catch (...) {
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }
};

ZipWriter::ZipWriter() : state_(std::make_unique<State>()) {
  ensure_utf8_locale();
  State& st = *state_;
  st.writer.reset(archive_write_new());
  // Whole blocks are not padded: the archive ends where its central directory does.
  st.failed =
      !st.writer || archive_write_set_format_zip(st.writer.get()) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(st.writer.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(st.writer.get(), 1) != ARCHIVE_OK ||
      archive_write_open(st.writer.get(), &st, nullptr, &State::write, nullptr) != ARCHIVE_OK;
}

ZipWriter::~ZipWriter() = default;

std::expected<void, ZipWriteError> ZipWriter::add(std::string_view name,
                                                  std::span<const std::uint8_t> content) {
  State& st = *state_;
  if (st.failed || st.finished) return std::unexpected(st.error());
  struct EntryCloser {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
  };
  std::unique_ptr<archive_entry, EntryCloser> entry(archive_entry_new());
  if (!entry) return std::unexpected(ZipWriteError{"zip writer"});
  const std::string path(name);
  archive_entry_copy_pathname(entry.get(), path.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
  // No time stamp is set: the DOS time of an unset one is the earliest, 1980-01-01 00:00, in
  // every time zone, and no extended time field is written.
  if (archive_write_header(st.writer.get(), entry.get()) < ARCHIVE_WARN) {
    st.failed = true;
    return std::unexpected(st.error());
  }
  std::size_t done = 0;
  while (done < content.size()) {
    const la_ssize_t n =
        archive_write_data(st.writer.get(), content.data() + done, content.size() - done);
    if (n <= 0) {
      st.failed = true;
      return std::unexpected(st.error());
    }
    done += static_cast<std::size_t>(n);
  }
  if (archive_write_finish_entry(st.writer.get()) < ARCHIVE_WARN) {
    st.failed = true;
    return std::unexpected(st.error());
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, ZipWriteError> ZipWriter::finish() {
  State& st = *state_;
  if (st.failed || st.finished) return std::unexpected(st.error());
  st.finished = true;
  if (archive_write_close(st.writer.get()) != ARCHIVE_OK) return std::unexpected(st.error());
  return std::move(st.out);
}

}  // namespace vantrel::scan::attachments
