#pragma once
// What a file is by its first bytes: a MIME type and a kind, from a signature table of our own
// (pictures, media, fonts, archives, programs, documents by their first ZIP member names).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vantrel::scan::attachments {

enum class SniffKind : std::uint8_t {
  Application,
  Archive,
  Audio,
  Book,
  Document,
  Font,
  Image,
  Text,
  Video,
};

struct Sniffed {
  std::string_view mime;
  SniffKind kind = SniffKind::Application;
  friend bool operator==(const Sniffed&, const Sniffed&) = default;
};

// None when no signature matches.
std::optional<Sniffed> sniff_file_type(std::span<const std::uint8_t> bytes);

}  // namespace vantrel::scan::attachments
