// Attachment classes on any bytes. The first byte picks a name, the next two are the blocked set
// and the fourth the strict flag; the rest is the file. The result is the same when asked again,
// its codes are known ones, and a blocked class or name is always blocked.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "vantrel/scan/attachments/classify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::scan::attachments;
  static constexpr std::string_view kNames[] = {
      "",         "file",     "report.pdf", "invoice.pdf.exe", "a.docx",  "a.docm",
      "x.zip",    "run.sh",   "photo.jpg",  "notes.txt",       "app.apk", "disk.iso",
      "link.lnk", "song.mp3", "LIB.JAR ",   "mail.msg"};
  if (size < 4) return 0;
  const std::string_view name = kNames[data[0] % std::size(kNames)];
  const auto blocked = static_cast<BlockedSet>(data[1] | data[2] << 8);
  const bool strict = (data[3] & 1) != 0;
  const std::span<const std::uint8_t> bytes(data + 4, size - 4);
  const TypeCheck check = classify_attachment_mime(bytes, name, blocked, strict);
  if (classify_attachment_mime(bytes, name, blocked, strict) != check) std::abort();
  if (attachment_class_code(check.type_class).empty() || risk_level_code(check.level).empty())
    std::abort();
  const bool class_blocked = (blocked >> static_cast<unsigned>(check.type_class) & 1) != 0;
  if (class_blocked && check.level != RiskLevel::Blocked) std::abort();
  if (file_extension(name).empty() && check.name_mismatch) std::abort();
  return 0;
}
