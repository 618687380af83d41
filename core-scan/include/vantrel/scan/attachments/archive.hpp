#pragma once
// Archives read from memory, on libarchive (the only caller of it): a ZIP read through its
// central directory, each member with its declared size, encryption flag and name, and a member's
// content read up to a cap plus one byte, so that a caller sees when it was cut.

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
  Encrypted,   // the member's data is encrypted
};

struct ArchiveMember {
  std::string name;  // UTF-8 when the stored name is, else read as code page 437
  std::uint64_t declared_size = 0;
  bool encrypted = false;
  friend bool operator==(const ArchiveMember&, const ArchiveMember&) = default;
};

class ZipArchive {
 public:
  // Lists at most `max_members` members; the bytes must outlive the archive.
  static std::expected<ZipArchive, ArchiveError> open(std::span<const std::uint8_t> bytes,
                                                      std::size_t max_members);

  const std::vector<ArchiveMember>& members() const noexcept { return members_; }
  // True when the listing stopped at `max_members`.
  bool truncated() const noexcept { return truncated_; }

  // The member's content, at most `cap` + 1 bytes.
  std::expected<std::vector<std::uint8_t>, ArchiveError> read(std::size_t index,
                                                              std::size_t cap) const;

 private:
  friend class ZipMemberReader;
  std::span<const std::uint8_t> bytes_;
  std::vector<ArchiveMember> members_;
  bool truncated_ = false;
};

// Reads members of one archive in increasing index order in a single pass (reading each by
// index from the start would cost a pass per member). After a failed read the next one starts
// over from the first member.
class ZipMemberReader {
 public:
  explicit ZipMemberReader(const ZipArchive& zip);
  ~ZipMemberReader();
  ZipMemberReader(const ZipMemberReader&) = delete;
  ZipMemberReader& operator=(const ZipMemberReader&) = delete;

  // The member's content, at most `cap` + 1 bytes.
  std::expected<std::vector<std::uint8_t>, ArchiveError> read(std::size_t index, std::size_t cap);

 private:
  struct State;
  const ZipArchive& zip_;
  std::unique_ptr<State> state_;
};

// A stored name as text: itself when it is well-formed UTF-8, else each byte through code
// page 437.
std::string archive_name_text(std::string_view raw);

}  // namespace vantrel::scan::attachments
