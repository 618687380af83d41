#pragma once
// Documents rewritten without their active content, and the safe previews of attachments built
// on them: OOXML packages lose macros, ActiveX controls, embedded objects and external links;
// PDF files lose actions, embedded files and rich media; pictures are re-encoded; text is cut and
// checked. Nothing is written to disk.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vantrel/scan/attachments/classify.hpp"

namespace vantrel::scan::disarm {

enum class DisarmKind : std::uint8_t {
  Macros = 0,
  Activex = 1,
  EmbeddedObjects = 2,
  ExternalLinks = 3,
  Actions = 4,
  RichContent = 5,
};
// "macros", "activex", "embedded_objects", "external_links", "actions", "rich_content".
std::string_view disarm_kind_code(DisarmKind k) noexcept;

struct DisarmCount {
  DisarmKind kind = DisarmKind::Macros;
  std::uint64_t count = 0;
  friend bool operator==(const DisarmCount&, const DisarmCount&) = default;
};
// Only kinds whose count is above 0, in the rewrite's order.
using DisarmReport = std::vector<DisarmCount>;

// The interface's form of a report item: the count saturates at 32 bits.
struct DisarmReportItem {
  std::string_view kind;
  std::uint32_t count = 0;
  friend bool operator==(const DisarmReportItem&, const DisarmReportItem&) = default;
};
std::vector<DisarmReportItem> disarm_report_items(const DisarmReport& report);

enum class DisarmError : std::uint8_t {
  Unsupported = 0,
  Malformed = 1,
  TooLarge = 2,
  Encrypted = 3,
};

struct DisarmedDocument {
  std::vector<std::uint8_t> bytes;
  std::string name;
  DisarmReport report;
};

enum class RefusalReason : std::uint8_t {
  Risky = 0,
  Unsupported = 1,
  Malformed = 2,
  TooLarge = 3,
  Encrypted = 4,
};
// "risky", "unsupported", "malformed", "too_large", "encrypted".
std::string_view refusal_reason_code(RefusalReason r) noexcept;

inline constexpr std::size_t max_disarm_input = 268'435'456;
inline constexpr std::size_t max_office_members = 10'000;
inline constexpr std::uint64_t max_office_decompressed = 1'073'741'824;
inline constexpr std::size_t max_preview_text = 65'536;
inline constexpr std::size_t preview_pages = 5;
inline constexpr std::size_t pdf_text_extraction_limit = 8'388'608;

struct PreviewImage {
  std::vector<std::uint8_t> bytes;
  std::string mime;
};
struct PreviewText {
  std::string text;  // at most 65,536 bytes of UTF-8
  bool truncated = false;
};
struct PreviewPdf {
  std::string text;  // pages 1 to 5, at most 65,536 bytes of UTF-8
  DisarmReport report;
  std::uint64_t page_count = 0;
  bool truncated = false;
};
struct PreviewOffice {
  DisarmReport report;
};
struct PreviewRefused {
  RefusalReason reason = RefusalReason::Unsupported;
};
using SafePreview =
    std::variant<PreviewImage, PreviewText, PreviewPdf, PreviewOffice, PreviewRefused>;

// The preview of an attachment, never the file as received. Runs on the blocking pool, after the
// caller has checked the attachment's stored scan verdict.
SafePreview disarm_attachment(std::span<const std::uint8_t> bytes, std::string_view name,
                              attachments::BlockedSet blocked, bool strict);

// The document rewritten without its active content: OOXML packages, PDF files and pictures.
std::expected<DisarmedDocument, DisarmError> disarm_document(std::span<const std::uint8_t> bytes,
                                                             std::string_view name);

// What an OOXML part is removed as, or none to keep it.
std::optional<DisarmKind> office_part_category(std::string_view part_path);
// The name with the macro-free extension of a macro-enabled Office one; any other unchanged.
std::string plain_office_name(std::string_view name);

// The value of the attribute `attribute` of the tag text, or none.
std::optional<std::string_view> xml_attribute(std::string_view tag, std::string_view attribute);

struct XmlPiece {
  bool is_tag = false;    // from "<" to the next ">"
  std::string_view text;  // a slice of the input
  friend bool operator==(const XmlPiece&, const XmlPiece&) = default;
};
// The text cut into runs of character data and tags; a "<" without a later ">" leaves the rest as
// text.
std::vector<XmlPiece> split_xml_tags(std::string_view text);

}  // namespace vantrel::scan::disarm
