/*
 * Judges an attachment twice, by its bytes and by the extension in its name, and turns the two
 * verdicts into a class, a mismatch flag and a risk level. The bytes meet a few signatures checked
 * here first, then sniff_file_type; a ZIP is also opened and its member names searched, since its
 * first bytes can't tell a macro document from a plain one. classify_attachment_mime joins both
 * sides. Nothing is kept between calls, but the numeric value of a class indexes a table and a bit
 * set, so the order of the enum matters.
 */
#include "vantrel/scan/attachments/classify.hpp"

#include "ascii_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstring>
#include <utility>

#include "vantrel/scan/attachments/archive.hpp"
#include "vantrel/scan/attachments/file_sniffer.hpp"
#include "vantrel/scan/html/tokenizer.hpp"

namespace vantrel::scan::attachments {
namespace {

using C = AttachmentClass;

// Indexed by the numeric value of AttachmentClass with no range check, so the order here must
// follow the enum. A missing entry would still compile and give an empty code.
constexpr std::array<std::string_view, 13> kClassCodes = {
    "executable",    "script",      "shortcut", "disk_image", "macro_office",
    "compound_file", "app_package", "archive",  "office",     "pdf",
    "image",         "media",       "other"};

constexpr std::size_t kZipMembersLooked = 10'000;
constexpr std::size_t kContentTypesRead = 1'048'576;

bool starts(std::span<const std::uint8_t> b, std::size_t offset, std::string_view magic) {
  return b.size() >= offset + magic.size() &&
         std::memcmp(b.data() + offset, magic.data(), magic.size()) == 0;
}

// `s` must not be empty, as U8_NEXT reads a byte before it checks anything. `len` is set to the
// size of the first character whether or not it is white space: a no-break space (C2 A0) gives 2.
// Malformed UTF-8 makes `cp` negative and counts as no white space, which ends the caller's
// trimming.
bool is_ws_at_front(std::string_view s, std::size_t& len) {
  std::int32_t i = 0;
  UChar32 cp = 0;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()),
          cp);
  len = static_cast<std::size_t>(i);
  return cp >= 0 && u_isUWhiteSpace(cp);
}
bool is_ws_at_back(std::string_view s, std::size_t& len) {
  auto i = static_cast<std::int32_t>(s.size());
  UChar32 cp = 0;
  U8_PREV(reinterpret_cast<const std::uint8_t*>(s.data()), 0, i, cp);
  len = s.size() - static_cast<std::size_t>(i);
  return cp >= 0 && u_isUWhiteSpace(cp);
}

// Turns the sniffer's broad kind into a class. The kind alone is too coarse: the sniffer files
// Windows programs and PDFs under Archive, so the MIME type is tested before the kind is believed.
ZipMarkers content_of_sniffed(const Sniffed& s, std::span<const std::uint8_t> bytes) {
  switch (s.kind) {
    case SniffKind::Application:
      if (s.mime == "application/vnd.android.package-archive" ||
          s.mime == "application/java-archive") {
        return {C::AppPackage, s.mime};
      }
      return {C::Executable, s.mime};
    case SniffKind::Archive:
      if (s.mime == "application/vnd.microsoft.portable-executable" ||
          s.mime == "application/x-msdownload") {
        return {C::Executable, s.mime};
      }
      // The sniffer saw just the first member's name; the full member list may still show an
      // Office package or an app package.
      if (s.mime == "application/zip") return office_zip_markers(bytes);
      if (s.mime == "application/pdf") return {C::Pdf, s.mime};
      return {C::Archive, s.mime};
    case SniffKind::Document:
      if (s.mime == "application/vnd.ms-powerpoint" || s.mime == "application/vnd.ms-excel" ||
          s.mime == "application/msword") {
        return {C::CompoundFile, s.mime};
      }
      // An Office package is opened again here because macros show in its other members or its
      // content types. An OpenDocument file without a [Content_Types].xml comes back as Archive,
      // which the name check accepts for "odt".
      return office_zip_markers(bytes);
    case SniffKind::Image:
      return {C::Image, s.mime};
    case SniffKind::Audio:
    case SniffKind::Video:
      return {C::Media, s.mime};
    case SniffKind::Book:
    case SniffKind::Font:
    case SniffKind::Text:
      break;
  }
  return {C::Other, s.mime};
}

// The class from the bytes, and the MIME type found (empty: none).
ZipMarkers content_class(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (starts(b, 0, "#!")) return {C::Script, "text/x-script"};
  // The explicit length 8 is needed because the signature holds NUL bytes. Without it the view
  // would end at the first NUL and match any file that starts with "L".
  if (starts(b, 0, std::string_view("\x4C\x00\x00\x00\x01\x14\x02\x00", 8))) {
    return {C::Shortcut, "application/x-ms-shortcut"};
  }
  if (starts(b, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) {
    return {C::CompoundFile, "application/x-ole-storage"};
  }
  if (starts(b, 0, "conectix") || starts(b, 0, "vhdxfile")) {
    return {C::DiskImage, "application/x-vhd"};
  }
  // 32,774 is the offset 32,769 plus the five bytes of "CD001".
  if (n >= 32'774 && starts(b, 32'769, "CD001"))
    return {C::DiskImage, "application/x-iso9660-image"};
  // This mark sits in a trailer, so it is looked for 512 bytes before the end: at offset 88 in a
  // file of 600 bytes. The size test keeps `n - 512` from wrapping around on shorter files.
  if (n >= 512 && starts(b, n - 512, "koly"))
    return {C::DiskImage, "application/x-apple-diskimage"};
  const auto sniffed = sniff_file_type(b);
  if (!sniffed) return {C::Other, {}};
  return content_of_sniffed(*sniffed, b);
}

// Bit number n of the set stands for the class whose enum value is n.
bool bit(BlockedSet set, C c) { return (set >> static_cast<unsigned>(c)) & 1U; }

}  // namespace

std::string_view attachment_class_code(AttachmentClass c) noexcept {
  return kClassCodes[static_cast<std::size_t>(c)];
}

std::string_view risk_level_code(RiskLevel l) noexcept {
  static constexpr std::string_view kCodes[] = {"normal", "warn", "blocked"};
  return kCodes[static_cast<std::size_t>(l)];
}

// Takes what follows the last dot, trims Unicode white space on both sides and lowers it, so
// "invoice.pdf.EXE " gives "exe". A name with no dot, or with nothing after it, gives an empty
// string. Paths work too: "_rels/.rels" gives "rels", which the Office rewriting depends on.
std::string file_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = name.substr(dot + 1);
  std::size_t len = 0;
  while (!ext.empty() && is_ws_at_front(ext, len)) ext.remove_prefix(len);
  while (!ext.empty() && is_ws_at_back(ext, len)) ext.remove_suffix(len);
  return ascii_lower(ext);
}

// Expects the lowered form that file_extension returns, as the comparison is exact. An unknown or
// empty extension gives no class, which classify_attachment_mime treats differently from Other.
std::optional<AttachmentClass> attachment_extension_class(std::string_view e) {
  struct Row {
    C type_class;
    std::initializer_list<std::string_view> extensions;
  };
  static const Row kTable[] = {
      {C::Executable,
       {"exe", "dll", "com", "msi", "elf", "app", "bin", "cpl", "sys", "so", "msix", "appx",
        "dylib"}},
      {C::Script,
       {"js", "jse", "vbs", "vbe", "wsf", "wsh", "ps1", "psm1", "bat", "cmd", "sh", "bash", "py",
        "pl", "rb", "hta", "scr", "applescript", "command"}},
      {C::Shortcut,
       {"lnk", "url", "scf", "pif", "inf", "reg", "webloc", "desktop", "library-ms",
        "searchconnector-ms"}},
      {C::DiskImage, {"iso", "img", "dmg", "vhd", "vhdx"}},
      {C::MacroOffice,
       {"docm", "dotm", "xlsm", "xltm", "xlam", "pptm", "potm", "ppam", "ppsm", "sldm"}},
      {C::CompoundFile, {"doc", "xls", "ppt", "dot", "xlt", "pot", "msg"}},
      {C::AppPackage, {"jar", "apk", "aab", "xapk"}},
      {C::Archive, {"zip", "rar", "tar", "tgz", "bz2", "zst", "cab", "7z", "gz", "xz"}},
      {C::Office, {"docx", "xlsx", "pptx", "dotx", "xltx", "potx", "odt", "ods", "odp"}},
      {C::Pdf, {"pdf"}},
      {C::Image, {"png", "jpg", "gif", "bmp", "tif", "ico", "svg", "jpeg", "webp", "tiff", "heic"}},
      {C::Media, {"mp3", "mp4", "m4a", "wav", "ogg", "mov", "avi", "mkv", "webm", "flac"}},
      {C::Other, {"txt", "csv", "xml", "log", "ics", "vcf", "eml", "md", "json"}},
  };
  for (const auto& row : kTable) {
    for (std::string_view x : row.extensions) {
      if (x == e) return row.type_class;
    }
  }
  return std::nullopt;
}

std::optional<AttachmentClass> attachment_name_class(std::string_view name) {
  return attachment_extension_class(file_extension(name));
}

ZipMarkers office_zip_markers(std::span<const std::uint8_t> bytes) {
  constexpr ZipMarkers kPlain{C::Archive, "application/zip"};
  auto zip = ZipArchive::open(bytes, kZipMembersLooked);
  // A ZIP that can't be opened or has no members stays a plain archive rather than an error.
  if (!zip || zip->members().empty()) return kPlain;
  const auto& members = zip->members();
  bool content_types = false;
  for (const auto& m : members) content_types |= ascii_lower(m.name) == "[content_types].xml";
  // The order goes from cheap to costly: a member name that ends in "vbaproject.bin" settles the
  // matter without inflating anything, and the content types are read only after that search
  // fails. Since this branch returns on each path, a package with content types is not tested for
  // the app markers below.
  if (content_types) {
    for (const auto& m : members) {
      if (ascii_lower(m.name).ends_with("vbaproject.bin")) {
        return {C::MacroOffice, "application/vnd.ms-office.macroEnabled"};
      }
    }
    constexpr ZipMarkers kOffice{C::Office, "application/vnd.openxmlformats-officedocument"};
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].name != "[Content_Types].xml") continue;
      auto data = zip->read(i, kContentTypesRead - 1);
      // From here on the package is known to be Office, so content types that can't be read or
      // aren't UTF-8 leave it at plain Office.
      if (!data) return kOffice;
      const std::string_view text(reinterpret_cast<const char*>(data->data()),
                                  std::min(data->size(), kContentTypesRead));
      if (!html::is_valid_utf8(text)) return kOffice;
      // The text is lowered first, so the declared "macroEnabled" matches this lower-case needle.
      if (ascii_lower(text).find("macroenabled") != std::string::npos) {
        return {C::MacroOffice, "application/vnd.ms-office.macroEnabled"};
      }
      return kOffice;
    }
    return kOffice;
  }
  for (std::string_view marker : {"meta-inf/manifest.mf", "androidmanifest.xml", "classes.dex"}) {
    for (const auto& m : members) {
      if (ascii_lower(m.name) == marker) return {C::AppPackage, "application/java-archive"};
    }
  }
  return kPlain;
}

// Joins the content class `c` and the name class `x`. The reported class is `c`, except where the
// bytes are unknown and the name says script or shortcut. The level, however, weighs both, so a
// risky or blocked extension counts even when the bytes look harmless.
TypeCheck classify_attachment_mime(std::span<const std::uint8_t> bytes, std::string_view name,
                                   BlockedSet blocked, bool strict) {
  const ZipMarkers content = content_class(bytes);
  const C c = content.type_class;
  const std::optional<C> x = attachment_name_class(name);
  TypeCheck out;
  if (!content.mime.empty()) out.detected_mime = std::string(content.mime);
  C k = c;
  bool mismatch = false;
  // Scripts are often plain text with no signature, so the name is the better witness here, and
  // following it is no mismatch.
  if (c == C::Other && (x == C::Script || x == C::Shortcut)) {
    k = *x;
  } else if (!x || *x == c) {
    k = c;
  } else if (*x == C::Archive || *x == C::Office) {
    // Archive and Office stand in for each other, as an Office file is itself a ZIP. A "docx"
    // found to be MacroOffice is still a mismatch.
    mismatch = c != C::Archive && c != C::Office;
  } else if (c == C::CompoundFile) {
    // An "msi" counts as Executable by name but is a compound file inside, so that pair is
    // accepted. A "pdf" with such bytes is not.
    mismatch = *x != C::Executable;
  } else if (c == C::Other && (*x == C::Image || *x == C::Media)) {
    // Some picture and media formats, "svg" for one, have no signature in the sniffer, so unknown
    // bytes don't contradict these names.
    mismatch = false;
  } else {
    mismatch = true;
  }
  out.type_class = k;
  out.name_mismatch = mismatch;
  const RiskLevel risky_level = strict ? RiskLevel::Blocked : RiskLevel::Warn;
  // The blocked set is tested before all else and against both classes, so it wins over `strict`
  // and over a harmless verdict from either side.
  if (bit(blocked, k) || (x && bit(blocked, *x))) {
    out.level = RiskLevel::Blocked;
  } else if (!x) {
    out.level = is_risky(k) ? risky_level : RiskLevel::Normal;
  } else if (!is_risky(k) && !is_risky(*x)) {
    // `strict` plays no part here: a PNG named "report.pdf" has content Image and name Pdf, and if
    // neither class is risky the result is Warn in both modes.
    out.level = mismatch ? RiskLevel::Warn : RiskLevel::Normal;
  } else {
    out.level = risky_level;
  }
  return out;
}

}  // namespace vantrel::scan::attachments
