/*
 * Names the MIME type and broad kind of a file from marks at fixed offsets. Formats that need more
 * than one fixed string are tried first: a ZIP by the name of its first member, RIFF by its form
 * type, BMP by its zero bytes and ISO media by its brand. The rest come from a table in which the
 * first matching row wins. The MIME text returned is a view of a string literal, so it stays valid
 * after the input is gone. No match gives an empty result, not an error.
 */
#include "vantrel/scan/attachments/file_sniffer.hpp"

#include <cstring>
#include <string_view>

namespace vantrel::scan::attachments {
namespace {

using Bytes = std::span<const std::uint8_t>;

// The size test comes first, so a file too short for the mark is a plain "no" and memcmp stays
// within the input.
bool at(Bytes b, std::size_t offset, std::string_view magic) {
  return b.size() >= offset + magic.size() &&
         std::memcmp(b.data() + offset, magic.data(), magic.size()) == 0;
}

// Does no bounds check: the caller must know that `o + 1` lies inside `b`. The bytes are joined
// low byte first, so 08 00 gives 8.
std::uint16_t le16(Bytes b, std::size_t o) {
  return static_cast<std::uint16_t>(b[o] | (b[o + 1] << 8));
}

// The name of a ZIP's first member, from its local header at the start of the file.
std::string_view first_zip_member(Bytes b) {
  // The fixed part of a local header takes 30 bytes, and the two at offset 26 hold the length of
  // the name that follows. A header or name that runs past the end gives an empty view: with 40
  // bytes and a stated length of 20, 50 are needed. The view points into `b`.
  if (b.size() < 30) return {};
  const std::size_t len = le16(b, 26);
  if (b.size() < 30 + len) return {};
  return {reinterpret_cast<const char*>(b.data() + 30), len};
}

// What a ZIP is by its first member: an OpenDocument or EPUB "mimetype" and its text, an Office
// Open XML package, a Java archive or an Android package; else a plain ZIP.
Sniffed zip_type(Bytes b) {
  const std::string_view first = first_zip_member(b);
  if (first == "mimetype") {
    // Reading offset 28 needs no check here: a first name of "mimetype" means that at least 38
    // bytes exist.
    const std::size_t extra = le16(b, 28);
    // The member's data follows the name and the extra field. With no extra field that is 30 + 8 +
    // 0 = 38. An extra length that points past the end just makes the comparisons below fail.
    const std::size_t data = 30 + first.size() + extra;
    // Compares the raw bytes of the member, so the type is recognised when "mimetype" is stored
    // without compression.
    if (at(b, data, "application/epub+zip")) return {"application/epub+zip", SniffKind::Book};
    constexpr std::string_view kOdf = "application/vnd.oasis.opendocument.";
    if (at(b, data, kOdf)) {
      // These are prefix comparisons, so a "text-template" type is reported as "text". Other
      // OpenDocument types, such as graphics, match none of the three and end as a plain ZIP.
      for (std::string_view mime : {"application/vnd.oasis.opendocument.text",
                                    "application/vnd.oasis.opendocument.spreadsheet",
                                    "application/vnd.oasis.opendocument.presentation"}) {
        if (at(b, data, mime)) return {mime, SniffKind::Document};
      }
    }
  }
  // Names are compared with their case, and just the first member counts. A package that starts
  // with some other member is reported as plain ZIP, and office_zip_markers finds its nature from
  // the full list.
  if (first == "[Content_Types].xml" || first.starts_with("word/") || first.starts_with("xl/") ||
      first.starts_with("ppt/") || first == "_rels/.rels" || first.starts_with("docProps/")) {
    return {"application/vnd.openxmlformats-officedocument", SniffKind::Document};
  }
  if (first == "META-INF/MANIFEST.MF" || first == "META-INF/") {
    return {"application/java-archive", SniffKind::Application};
  }
  if (first == "AndroidManifest.xml") {
    return {"application/vnd.android.package-archive", SniffKind::Application};
  }
  return {"application/zip", SniffKind::Archive};
}

// An ISO base media file: the brand after "ftyp".
std::optional<Sniffed> iso_media(Bytes b) {
  // Four bytes of box size, "ftyp" and a brand of four bytes make the 12 bytes needed before the
  // brand can be read.
  if (!at(b, 4, "ftyp") || b.size() < 12) return std::nullopt;
  const std::string_view brand(reinterpret_cast<const char*>(b.data() + 8), 4);
  if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1") {
    return Sniffed{"image/heif", SniffKind::Image};
  }
  if (brand == "avif") return Sniffed{"image/avif", SniffKind::Image};
  // The brand is four bytes wide, so the trailing spaces belong to it.
  if (brand == "M4A " || brand == "M4B ") return Sniffed{"audio/mp4", SniffKind::Audio};
  if (brand == "qt  ") return Sniffed{"video/quicktime", SniffKind::Video};
  if (brand == "3gp4" || brand == "3gp5" || brand == "3g2a") {
    return Sniffed{"video/3gpp", SniffKind::Video};
  }
  // A brand not listed above is taken for MP4 video, so once "ftyp" is found this function gives a
  // type.
  return Sniffed{"video/mp4", SniffKind::Video};
}

}  // namespace

std::optional<Sniffed> sniff_file_type(Bytes b) {
  struct Signature {
    std::size_t offset;
    std::string_view magic;
    Sniffed type;
  };
  using namespace std::string_view_literals;
  // Rows are tried from top to bottom, so a new row must not hide a later one. The `sv` suffix
  // keeps the NUL bytes inside a mark, which a plain literal would end at. A few marks are split
  // in two literals because a hex escape takes in all hex digits after it: "\x7FELF" would read
  // the "E" as part of the number. PDF and Windows programs carry the kind Archive, and
  // content_of_sniffed depends on testing their MIME types under that kind.
  static constexpr Signature kTable[] = {
      // Pictures.
      {0, "\x89PNG\r\n\x1A\n"sv, {"image/png", SniffKind::Image}},
      {0, "\xFF\xD8\xFF"sv, {"image/jpeg", SniffKind::Image}},
      {0, "GIF87a"sv, {"image/gif", SniffKind::Image}},
      {0, "GIF89a"sv, {"image/gif", SniffKind::Image}},
      {0, "II*\x00"sv, {"image/tiff", SniffKind::Image}},
      {0, "MM\x00*"sv, {"image/tiff", SniffKind::Image}},
      {0, "\x00\x00\x01\x00"sv, {"image/vnd.microsoft.icon", SniffKind::Image}},
      {0, "8BPS"sv, {"image/vnd.adobe.photoshop", SniffKind::Image}},
      {0, "\xFF\x0A"sv, {"image/jxl", SniffKind::Image}},
      // Audio and video.
      {0, "ID3"sv, {"audio/mpeg", SniffKind::Audio}},
      {0, "\xFF\xFB"sv, {"audio/mpeg", SniffKind::Audio}},
      {0, "\xFF\xF3"sv, {"audio/mpeg", SniffKind::Audio}},
      {0, "\xFF\xF2"sv, {"audio/mpeg", SniffKind::Audio}},
      {0, "fLaC"sv, {"audio/x-flac", SniffKind::Audio}},
      {0, "OggS"sv, {"audio/ogg", SniffKind::Audio}},
      {0, "MThd"sv, {"audio/midi", SniffKind::Audio}},
      {0, "#!AMR"sv, {"audio/amr", SniffKind::Audio}},
      {0, "\x1A\x45\xDF\xA3"sv, {"video/x-matroska", SniffKind::Video}},
      {0, "FLV\x01"sv, {"video/x-flv", SniffKind::Video}},
      {0, "\x00\x00\x01\xBA"sv, {"video/mpeg", SniffKind::Video}},
      {0, "\x00\x00\x01\xB3"sv, {"video/mpeg", SniffKind::Video}},
      // Fonts.
      {0, "\x00\x01\x00\x00\x00"sv, {"font/ttf", SniffKind::Font}},
      {0, "OTTO"sv, {"font/otf", SniffKind::Font}},
      {0, "wOFF"sv, {"font/woff", SniffKind::Font}},
      {0, "wOF2"sv, {"font/woff2", SniffKind::Font}},
      // Archives and compressed files.
      {0, "Rar!\x1A\x07"sv, {"application/vnd.rar", SniffKind::Archive}},
      {0, "7z\xBC\xAF\x27\x1C"sv, {"application/x-7z-compressed", SniffKind::Archive}},
      {0, "\x1F\x8B"sv, {"application/gzip", SniffKind::Archive}},
      {0, "BZh"sv, {"application/x-bzip2", SniffKind::Archive}},
      {0,
       "\xFD"
       "7zXZ\x00"sv,
       {"application/x-xz", SniffKind::Archive}},
      {0, "\x28\xB5\x2F\xFD"sv, {"application/zstd", SniffKind::Archive}},
      {0, "MSCF"sv, {"application/vnd.ms-cab-compressed", SniffKind::Archive}},
      {257, "ustar"sv, {"application/x-tar", SniffKind::Archive}},
      {0, "\x04\x22\x4D\x18"sv, {"application/x-lz4", SniffKind::Archive}},
      {0, "%PDF-"sv, {"application/pdf", SniffKind::Archive}},
      {0, "MZ"sv, {"application/vnd.microsoft.portable-executable", SniffKind::Archive}},
      {0, "!<arch>\n"sv, {"application/x-unix-archive", SniffKind::Archive}},
      // Programs.
      {0,
       "\x7F"
       "ELF"sv,
       {"application/x-executable", SniffKind::Application}},
      {0, "\xFE\xED\xFA\xCE"sv, {"application/x-mach-binary", SniffKind::Application}},
      {0, "\xFE\xED\xFA\xCF"sv, {"application/x-mach-binary", SniffKind::Application}},
      {0, "\xCE\xFA\xED\xFE"sv, {"application/x-mach-binary", SniffKind::Application}},
      {0, "\xCF\xFA\xED\xFE"sv, {"application/x-mach-binary", SniffKind::Application}},
      {0, "\xCA\xFE\xBA\xBE"sv, {"application/x-mach-binary", SniffKind::Application}},
      {0, "dex\n"sv, {"application/vnd.android.dex", SniffKind::Application}},
      {0,
       "\x00"
       "asm"sv,
       {"application/wasm", SniffKind::Application}},
      // Books and texts.
      {60, "BOOKMOBI"sv, {"application/x-mobipocket-ebook", SniffKind::Book}},
      {0, "{\\rtf"sv, {"text/rtf", SniffKind::Text}},
      {0, "<?xml"sv, {"text/xml", SniffKind::Text}},
      {0, "BEGIN:VCALENDAR"sv, {"text/calendar", SniffKind::Text}},
      {0, "BEGIN:VCARD"sv, {"text/vcard", SniffKind::Text}},
  };
  // A ZIP that starts with a local file header has a first name to look at, so it goes to zip_type
  // instead of a fixed answer.
  if (at(b, 0, "PK\x03\x04")) return zip_type(b);
  // These two marks start other ZIP records, with no member name at the usual place, so the answer
  // is plain ZIP.
  if (at(b, 0, "PK\x05\x06") || at(b, 0, "PK\x07\x08")) {
    return Sniffed{"application/zip", SniffKind::Archive};
  }
  // The form type sits at offset 8, after the mark and the size. A RIFF file of another form falls
  // through to the checks below.
  if (at(b, 0, "RIFF") && b.size() >= 12) {
    if (at(b, 8, "WEBP")) return Sniffed{"image/webp", SniffKind::Image};
    if (at(b, 8, "WAVE")) return Sniffed{"audio/x-wav", SniffKind::Audio};
    if (at(b, 8, "AVI ")) return Sniffed{"video/x-msvideo", SniffKind::Video};
  }
  // Two letters alone would match ordinary text that begins with "BM", so the four reserved bytes
  // must be zero as well. The size test covers the reads of `b[6]` to `b[9]`.
  if (at(b, 0, "BM") && b.size() >= 14 && b[6] == 0 && b[7] == 0 && b[8] == 0 && b[9] == 0) {
    return Sniffed{"image/bmp", SniffKind::Image};
  }
  if (auto media = iso_media(b)) return media;
  for (const auto& s : kTable) {
    if (at(b, s.offset, s.magic)) return s.type;
  }
  return std::nullopt;
}

}  // namespace vantrel::scan::attachments
