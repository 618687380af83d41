#pragma once
// Archives read from memory and ZIP files written to memory, on libarchive (the only caller of
// it). A ZIP is read through its central directory and a 7z through its header, each member with
// its declared size, encryption flag and name, and a member's content read up to a cap plus one
// byte, so that a caller sees when it was cut.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vantrel::scan::attachments {

enum class ArchiveError : std::uint8_t {
  Unreadable,  // not an archive of this kind, or damaged
  NoMember,    // no member at that index
  Encrypted,   // the member's data is encrypted; from `open`, the archive's header is
  // From `SevenZipArchive::open`: the header declares more than it holds, or unpacks to more
  // than `max_seven_zip_header_bytes`; refused before the reader sees it.
  TooLarge,
};

// The most an encoded (packed) 7z header may unpack to. A header takes some 80 bytes per member
// (name, sizes, CRC, times, attributes), so this is about 200,000 members, far more than a scan
// walks; the reader's memory for the header grows with it.
inline constexpr std::uint64_t max_seven_zip_header_bytes = std::uint64_t{16} << 20;

struct ArchiveMember {
  std::string name;  // UTF-8 when the stored name is, else read as code page 437
  std::uint64_t declared_size = 0;
  bool encrypted = false;
  std::string raw_name;  // the stored bytes
  friend bool operator==(const ArchiveMember&, const ArchiveMember&) = default;
};

enum class ArchiveFormat : std::uint8_t { Zip, SevenZip };

// The listing of one archive; the members are read with a `MemberReader`.
class MemberArchive {
 public:
  const std::vector<ArchiveMember>& members() const noexcept { return members_; }
  // True when the listing stopped at `max_members`.
  bool truncated() const noexcept { return truncated_; }
  ArchiveFormat format() const noexcept { return format_; }

  // The member's content, at most `cap` + 1 bytes.
  std::expected<std::vector<std::uint8_t>, ArchiveError> read(std::size_t index,
                                                              std::size_t cap) const;

 protected:
  static std::expected<void, ArchiveError> list(MemberArchive& into,
                                                std::span<const std::uint8_t> bytes,
                                                ArchiveFormat format, std::size_t max_members);

 private:
  friend class MemberReader;
  std::span<const std::uint8_t> bytes_;
  std::vector<ArchiveMember> members_;
  bool truncated_ = false;
  ArchiveFormat format_ = ArchiveFormat::Zip;
};

class ZipArchive : public MemberArchive {
 public:
  // Lists at most `max_members` members; the bytes must outlive the archive.
  static std::expected<ZipArchive, ArchiveError> open(std::span<const std::uint8_t> bytes,
                                                      std::size_t max_members);
};

// The bytes start with the 7z signature. Sizes are the unpacked sizes the header gives. A header
// encrypted with a password opens as `Encrypted`, damage as `Unreadable`, a header that declares
// more than it holds or than the bound above as `TooLarge`.
class SevenZipArchive : public MemberArchive {
 public:
  // Lists at most `max_members` members; the bytes must outlive the archive.
  static std::expected<SevenZipArchive, ArchiveError> open(std::span<const std::uint8_t> bytes,
                                                           std::size_t max_members);
};

// Reads members of one archive in increasing index order in a single pass (reading each by
// index from the start would cost a pass per member). After a failed read the next one starts
// over from the first member.
class MemberReader {
 public:
  explicit MemberReader(const MemberArchive& archive);
  ~MemberReader();
  MemberReader(const MemberReader&) = delete;
  MemberReader& operator=(const MemberReader&) = delete;

  // The member's content, at most `cap` + 1 bytes.
  std::expected<std::vector<std::uint8_t>, ArchiveError> read(std::size_t index, std::size_t cap);

 private:
  struct State;
  const MemberArchive& archive_;
  std::unique_ptr<State> state_;
};
using ZipMemberReader = MemberReader;
using SevenZipMemberReader = MemberReader;

struct ZipWriteError {
  std::string message;  // libarchive's
};

// A ZIP written to memory, or straight to an open file: members deflated, in the order added,
// under the names as given (bytes kept as they are), each stamped 1980-01-01 00:00 whatever the
// time zone. A member is added whole (`add`) or piece by piece (`begin`, `write`, `end`); a
// member written in pieces carries its sizes after its data, so nothing of it is held back.
class ZipWriter {
 public:
  ZipWriter();
  // Writes to `fd` (left open) as the archive is made; `finish` then answers no bytes.
  explicit ZipWriter(int fd);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  std::expected<void, ZipWriteError> add(std::string_view name,
                                         std::span<const std::uint8_t> content);
  std::expected<void, ZipWriteError> begin(std::string_view name);
  std::expected<void, ZipWriteError> write(std::span<const std::uint8_t> piece);
  std::expected<void, ZipWriteError> end();
  // The archive (in memory; empty when written to a file); the writer takes no members after it.
  std::expected<std::vector<std::uint8_t>, ZipWriteError> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A stored name as text: itself when it is well-formed UTF-8, else each byte through code
// page 437.
std::string archive_name_text(std::string_view raw);

}  // namespace vantrel::scan::attachments
