#pragma once
// Attachment classification: a type class from the content (fixed magic numbers, the file-type
// sniffer, a look inside ZIP packages) and one from the name's extension, combined into one class,
// a flag for names that disagree with the content, and a risk level.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantrel::scan::attachments {

enum class AttachmentClass : std::uint8_t {
  Executable = 0,
  Script = 1,
  Shortcut = 2,
  DiskImage = 3,
  MacroOffice = 4,
  CompoundFile = 5,
  AppPackage = 6,
  Archive = 7,
  Office = 8,
  Pdf = 9,
  Image = 10,
  Media = 11,
  Other = 12,
};

// "executable", "script", ... "other": the codes the interface receives.
std::string_view attachment_class_code(AttachmentClass c) noexcept;
// Classes 0 to 6.
constexpr bool is_risky(AttachmentClass c) noexcept { return static_cast<std::uint8_t>(c) <= 6; }

enum class RiskLevel : std::uint8_t { Normal = 0, Warn = 1, Blocked = 2 };
std::string_view risk_level_code(RiskLevel l) noexcept;

// Bit n set when class n is blocked.
using BlockedSet = std::uint16_t;

struct TypeCheck {
  std::optional<std::string> detected_mime;
  AttachmentClass type_class = AttachmentClass::Other;
  RiskLevel level = RiskLevel::Normal;
  bool name_mismatch = false;
  friend bool operator==(const TypeCheck&, const TypeCheck&) = default;
};

// The part after the last ".", Unicode white space trimmed, ASCII letters lowered; empty
// without a ".".
std::string file_extension(std::string_view name);
// The extension table; none for an extension it does not list.
std::optional<AttachmentClass> attachment_extension_class(std::string_view extension);
std::optional<AttachmentClass> attachment_name_class(std::string_view name);

struct ZipMarkers {
  AttachmentClass type_class = AttachmentClass::Archive;
  std::string_view mime;
  friend bool operator==(const ZipMarkers&, const ZipMarkers&) = default;
};
// What a ZIP package is by its member names (the first 10,000).
ZipMarkers office_zip_markers(std::span<const std::uint8_t> bytes);

TypeCheck classify_attachment_mime(std::span<const std::uint8_t> bytes, std::string_view name,
                                   BlockedSet blocked, bool strict);

}  // namespace vantrel::scan::attachments
