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

ArchivePtr open_zip(std::span<const std::uint8_t> bytes) {
  ensure_utf8_locale();
  ArchivePtr a(archive_read_new());
  if (!a) return nullptr;
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return nullptr;
  return a;
}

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

std::expected<ZipArchive, ArchiveError> ZipArchive::open(std::span<const std::uint8_t> bytes,
                                                         std::size_t max_members) {
  ArchivePtr a = open_zip(bytes);
  if (!a) return std::unexpected(ArchiveError::Unreadable);
  ZipArchive zip;
  zip.bytes_ = bytes;
  archive_entry* entry = nullptr;
  while (true) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (!ok(r)) return std::unexpected(ArchiveError::Unreadable);
    if (zip.members_.size() == max_members) {
      zip.truncated_ = true;
      break;
    }
    const char* name = archive_entry_pathname(entry);
    ArchiveMember m;
    m.name = archive_name_text(name != nullptr ? name : "");
    m.declared_size = archive_entry_size_is_set(entry)
                          ? static_cast<std::uint64_t>(archive_entry_size(entry))
                          : 0;
    m.encrypted = archive_entry_is_data_encrypted(entry) != 0;
    zip.members_.push_back(std::move(m));
  }
  return zip;
}

std::expected<std::vector<std::uint8_t>, ArchiveError> ZipArchive::read(std::size_t index,
                                                                        std::size_t cap) const {
  ZipMemberReader reader(*this);
  return reader.read(index, cap);
}

struct ZipMemberReader::State {
  ArchivePtr archive;
  std::size_t headers_read = 0;  // headers consumed from `archive`
};

ZipMemberReader::ZipMemberReader(const ZipArchive& zip)
    : zip_(zip), state_(std::make_unique<State>()) {}

ZipMemberReader::~ZipMemberReader() = default;

std::expected<std::vector<std::uint8_t>, ArchiveError> ZipMemberReader::read(std::size_t index,
                                                                             std::size_t cap) {
  if (index >= zip_.members_.size()) return std::unexpected(ArchiveError::NoMember);
  if (zip_.members_[index].encrypted) return std::unexpected(ArchiveError::Encrypted);
  State& st = *state_;
  if (!st.archive || index < st.headers_read) {
    st.archive = open_zip(zip_.bytes_);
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
  std::uint8_t chunk[65536];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof chunk, limit - out.size());
    const la_ssize_t n = archive_read_data(st.archive.get(), chunk, want);
    if (n < 0) {
      if (n == ARCHIVE_WARN) continue;
      st.archive.reset();
      return std::unexpected(ArchiveError::Unreadable);
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

}  // namespace vantrel::scan::attachments
