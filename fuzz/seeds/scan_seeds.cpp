// Seeds of the attachment and scanner targets, from the fixtures of the core-scan tests: pictures
// written by the formats' own encoders, ZIP packages written by our ZIP writer, the hostile PDF
// written by libqpdf, files that start with each magic number the classifier knows, signed
// rule-pack envelopes (by the fixed rule-pack key and by another one), small ZIP archives of the
// ZIP writer (members, a nested ZIP, none) and one with an encrypted member written here, and 7z
// files whose headers declare more than they hold.
#include <zlib.h>

#include "attachments/seven_zip_fixture.hpp"
#include "corpora.hpp"
#include "disarm/pdf_fixture.hpp"
#include "images/image_writers.hpp"
#include "vantrel/scan/attachments/archive.hpp"
#include "vantrel/testing/rule_pack_signer.hpp"

namespace vantrel::fuzz_seeds {
namespace {

using scan::test_images::GifFrame;

// Members are added in the order given, and an empty list is allowed: the "empty" archive seed is
// made that way. Contents are std::string so that binary data with zero bytes, such as a nested
// ZIP, can pass through too.
Bytes package(const std::vector<std::pair<std::string, std::string>>& members) {
  scan::attachments::ZipWriter w;
  for (const auto& [name, content] : members) value_or_exit(w.add(name, bytes_of(content)), "zip");
  return value_or_exit(w.finish(), "zip");
}

// Declares both a macro project type and a macro-enabled main document, so the package is marked
// as carrying macros by its content types as well as by its parts.
const std::string kTypes =
    "<?xml version=\"1.0\"?><Types "
    "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"bin\" ContentType=\"application/vnd.ms-office.vbaProject\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.ms-word.document.macroEnabled.main+xml\"/></Types>";
// Three relationships: an internal one to the macro project, an external web hyperlink and an
// external OLE object with a file: target. The last has a separate end tag while the others close
// themselves, so a rewriter meets both XML forms. The xlsm seed reuses this text.
const std::string kRels =
    "<?xml version=\"1.0\"?><Relationships "
    "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.microsoft.com/office/2006/relationships/vbaProject\" "
    "Target=\"vbaProject.bin\"/>"
    "<Relationship Id=\"rId2\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" "
    "Target=\"https://example.org/\" TargetMode=\"External\"/>"
    "<Relationship Id=\"rId3\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/oleObject\" "
    "Target=\"file:///x.xls\" TargetMode=\"External\"></Relationship></Relationships>";

// Puts macro, ActiveX, embedded object and external link parts in one package. The external link
// part has a spreadsheet path although the rest is a Word document. The classifier, disarm and
// scanner seeds all build on it.
Bytes docm() {
  return package({{"[Content_Types].xml", kTypes},
                  {"word/document.xml", "<w:document>Hello</w:document>"},
                  {"word/_rels/document.xml.rels", kRels},
                  {"word/vbaProject.bin", "vba"},
                  {"word/activeX/activeX1.xml", "<ax/>"},
                  {"word/embeddings/oleObject1.bin", "ole"},
                  {"xl/externalLinks/externalLink1.xml", "<externalLink/>"}});
}

// Bytes outside the magic are zero. The caller must keep offset + magic.size() within size: the
// ISO seed fits exactly, 32,769 + 5 = 32,774. A magic given as a literal ends at its first zero
// byte, because string_view measures it that way.
Bytes at_offset(std::size_t size, std::size_t offset, std::string_view magic) {
  Bytes b(size, 0);
  std::copy(magic.begin(), magic.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
  return b;
}

// Prefixes four bytes: the name index, `blocked` low byte first, then strict as 0 or 1. For
// example picked(11, 0x0008, false, x) starts 0B 08 00 00.
Bytes picked(std::uint8_t name, std::uint16_t blocked, bool strict, const Bytes& content) {
  Bytes b{name, static_cast<std::uint8_t>(blocked), static_cast<std::uint8_t>(blocked >> 8),
          static_cast<std::uint8_t>(strict)};
  b.insert(b.end(), content.begin(), content.end());
  return b;
}

// Low byte first, as ZIP requires: 0x1234 becomes 34 12. The function of the same name in the
// datagram seeds writes the high byte first, so the two cannot be exchanged.
void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// The low half goes first, so 0x04034b50 comes out as 50 4B 03 04, the "PK" mark of a local
// header.
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// A ZIP of one stored member flagged as encrypted. Written by hand: our ZipWriter writes no
// encrypted members; every other ZIP seed is the ZipWriter's.
Bytes encrypted_zip(const std::string& name, const std::string& data) {
  const auto crc = static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  // Local and central headers share their middle fields, so one lambda writes both. Without the
  // name, a local header is 30 bytes; the central form adds 2 bytes before the shared fields and
  // 14 after them, 46 in all.
  const auto header = [&](Bytes& b, bool in_central) {
    put32(b, in_central ? 0x02014b50 : 0x04034b50);
    if (in_central) put16(b, 20);
    put16(b, 20);
    // Bit 0 of the flags is all that marks the member as encrypted; the data itself is written as
    // given.
    put16(b, 1);  // encrypted
    put16(b, 0);  // stored
    put32(b, 0);  // time and date
    put32(b, crc);
    // Compressed and uncompressed size are equal because the member is stored.
    put32(b, static_cast<std::uint32_t>(data.size()));
    put32(b, static_cast<std::uint32_t>(data.size()));
    put16(b, static_cast<std::uint32_t>(name.size()));
    put16(b, 0);
    if (in_central) {
      put16(b, 0);
      put16(b, 0);
      put16(b, 0);
      put32(b, 0);
      // Zero is right only because the single local header opens the archive.
      put32(b, 0);  // the local header's offset
    }
    b.insert(b.end(), name.begin(), name.end());
  };
  Bytes out, central;
  header(out, false);
  out.insert(out.end(), data.begin(), data.end());
  header(central, true);
  // Must be read after the member's data and before the directory is appended, since the end
  // record has to point to the directory's start. For "secret.txt" with 12 bytes of data it is 30
  // + 10 + 12 = 52; the directory takes 56 bytes and the end record 22, giving 130.
  const auto central_at = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // One entry on this disk and one in total; both counts must match the single central header.
  put16(out, 1);
  put16(out, 1);
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_at);
  put16(out, 0);
  return out;
}

}  // namespace

void scan_seeds(Corpora& c) {
  using namespace scan::test_images;
  const Bytes rgba = gradient(8, 8, 4);
  const Bytes rgb = gradient(16, 16, 3);
  const Bytes grey = gradient(16, 16, 1);
  const std::uint8_t palette_pixels[16] = {0, 1, 2, 3, 3, 2, 1, 0, 0, 1, 2, 3, 3, 2, 1, 0};
  // Four RGB colours, matching the colour count of 4 passed to write_png; the palette pixels use
  // indexes 0 to 3 only.
  const std::uint8_t colours[12] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9};
  std::vector<std::uint16_t> deep(16);
  // The largest sample is 15 * 4000 = 60,000, which still fits 16 bits, so the ramp does not wrap.
  for (std::size_t i = 0; i < deep.size(); ++i) deep[i] = static_cast<std::uint16_t>(i * 4000);
  // Inverting every byte, the fourth channel included, gives the animation a second frame that
  // differs from the first everywhere.
  Bytes second_frame = rgba;
  for (auto& b : second_frame) b = static_cast<std::uint8_t>(255 - b);
  const Bytes png = write_png(8, 8, PNG_FORMAT_RGBA, rgba.data());
  const Bytes jpeg = write_jpeg(16, 16, 3, rgb, true);
  const std::map<std::string, Bytes> pictures = {
      {"png-rgba", png},
      {"png-palette", write_png(4, 4, PNG_FORMAT_RGB_COLORMAP, palette_pixels, colours, 4)},
      {"png-16-bit", write_png(4, 4, PNG_FORMAT_LINEAR_Y, deep.data())},
      {"jpeg-exif", jpeg},
      {"jpeg-grey", write_jpeg(16, 16, 1, grey, false)},
      {"gif-two-frames", write_gif(8, 8, {GifFrame{2, 2, 4, 4, 1}, GifFrame{0, 0, 8, 8, 2}})},
      {"webp-still", write_webp_lossless(8, 8, rgba)},
      {"webp-animated", write_webp_animation(8, 8, rgba, second_frame)},
      {"bmp-top-down", write_bmp(16, 16, rgb, true)},
      {"bmp-bottom-up", write_bmp(16, 16, rgb, false)},
  };
  for (const auto& [name, bytes] : pictures) {
    // An empty result is taken as a writer that failed, so it stops the run under the picture's
    // name instead of adding an empty seed.
    if (bytes.empty()) Corpora::fail("fuzz-reencode-image", name);
    c.add("fuzz-reencode-image", name, bytes);
  }

  // Name indexes of the classify target: 0 none, 2 report.pdf, 4 a.docx, 5 a.docm, 6 x.zip,
  // 7 run.sh, 9 notes.txt, 10 app.apk, 11 disk.iso, 12 link.lnk.
  const std::string k = "fuzz-classify-attachment";
  Bytes pe = at_offset(256, 0, "MZ");
  // Offset 60 of the DOS header holds the position of the PE header, low byte first; the zero
  // bytes after it complete the value 64, where the signature is copied next.
  pe[60] = 64;
  // The count of 6 is explicit because the literal holds zero bytes: four bytes of signature, then
  // the machine type 0x014C.
  std::copy_n("PE\0\0\x4c\x01", 6, pe.begin() + 64);
  // A shortcut starts with its header size, 0x4C or 76, and resize pads the seed with zeros to
  // exactly that length.
  Bytes lnk{0x4C, 0, 0, 0, 0x01, 0x14, 0x02, 0};
  lnk.resize(76);
  Bytes ole{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  ole.resize(512);
  c.add(k, "script", picked(7, 0, false, bytes_of("#!/bin/sh\necho hi\n")));
  c.add(k, "shortcut", picked(12, 0, false, lnk));
  // The content contradicts the name report.pdf here, as it does in the "pe" and "png-as-pdf"
  // seeds.
  c.add(k, "compound-file", picked(2, 0, true, ole));
  c.add(k, "vhd", picked(0, 0, false, at_offset(64, 0, "conectix")));
  c.add(k, "iso", picked(11, 0x0008, false, at_offset(32'774, 32'769, "CD001")));
  // A disk image of this kind has its mark in a 512-byte trailer, so the mark sits at 600 - 512 =
  // 88 and can be found only by counting from the end.
  c.add(k, "koly", picked(0, 0, false, at_offset(600, 600 - 512, "koly")));
  c.add(k, "pe", picked(2, 0x0001, false, pe));
  // The literal is split after \x7f because E is a hex digit and would otherwise be read as part
  // of the escape.
  c.add(k, "elf",
        picked(0, 0, false,
               at_offset(64, 0,
                         "\x7f"
                         "ELF\x02\x01\x01")));
  c.add(k, "pdf", picked(2, 0, false, bytes_of("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n")));
  c.add(k, "png-as-pdf", picked(2, 0, false, png));
  c.add(k, "text", picked(9, 0, false, bytes_of("plain words\n")));
  c.add(k, "zip", picked(6, 0x0080, false, package({{"a.txt", "a"}})));
  c.add(k, "docx",
        picked(4, 0, false,
               package(
                   {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "<w:document/>"}})));
  c.add(k, "docm-as-docx", picked(4, 0, true, docm()));
  // Named x.zip, so only the manifest member hints that this is a JAR.
  c.add(k, "jar",
        picked(6, 0, false, package({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}})));
  c.add(k, "apk",
        picked(10, 0, false,
               package({{"AndroidManifest.xml", "<manifest/>"}, {"classes.dex", "dex\n035"}})));
  c.add(k, "dex-only", picked(0, 0, false, package({{"classes.dex", "dex\n035"}})));
  c.add(k, "odt",
        picked(4, 0, false,
               package({{"mimetype", "application/vnd.oasis.opendocument.text"},
                        {"content.xml", "<office/>"}})));

  const std::string d = "fuzz-disarm-document";
  Bytes damaged = docm();
  // Overwrites 16 bytes in a second copy, leaving the "docm" seed whole. The size test keeps the
  // loop inside the buffer if the package ever gets shorter.
  for (std::size_t i = 60; i < 76 && i < damaged.size(); ++i) damaged[i] = 0xFF;
  c.add(d, "docm", docm());
  c.add(d, "damaged-docm", damaged);
  c.add(d, "xlsm",
        package({{"[Content_Types].xml",
                  "<Types><Override PartName=\"/xl/workbook.xml\" "
                  "ContentType=\"application/vnd.ms-excel.sheet.macroEnabled.main+xml\"/></Types>"},
                 {"xl/workbook.xml", "<workbook/>"},
                 {"xl/_rels/workbook.xml.rels", kRels},
                 {"xl/vbaProject.bin", "vba"}}));
  c.add(d, "hostile-pdf", scan::test_pdf::hostile_pdf());
  c.add(d, "png", png);
  c.add(d, "jpeg", jpeg);
  c.add(d, "text", bytes_of("caf\xC3\xA9 notes\n"));

  const std::string e = "fuzz-rule-pack-envelope";
  const testing::RulePackSigner signer;
  // Same envelope format from a different key, so the "other-key" seed is well formed and differs
  // in who signed it.
  const testing::RulePackSigner other(0x11);
  const std::string rule = "rule seed { strings: $a = \"seed\" condition: $a }";
  c.add(e, "signed", signer.sign(3, rule));
  c.add(e, "signed-empty", signer.sign(0, ""));
  c.add(e, "other-key", other.sign(4, rule));
  Bytes with_extra = signer.sign(
      9, 300, ByteView(reinterpret_cast<const std::uint8_t*>(rule.data()), rule.size()));
  c.add(e, "signed-extra", with_extra);

  const std::string a = "fuzz-archive-members";
  c.add(a, "two-members", package({{"a.txt", "hello"}, {"docs/b.js", "run()"}}));
  c.add(a, "encrypted-member", encrypted_zip("secret.txt", "xxxxxxxxxxxx"));
  // Kept in a variable because the scanner's "walk-nested" seed wraps the same archive again.
  const Bytes inner = package({{"x.txt", "x"}});
  c.add(a, "nested", package({{"inner.zip", std::string(inner.begin(), inner.end())}}));
  c.add(a, "empty", package({}));
  namespace z = scan::test_seven_zip;
  c.add(a, "7z-header-past-end", z::huge_coder_properties());
  // The order of the calls matters: checksums are set last, on bytes whose header has already been
  // changed, because a later change would leave them stale.
  c.add(a, "7z-huge-coder-properties",
        z::with_crcs(z::with_header_to_end(z::huge_coder_properties())));

  // The scanner over a file (0) and a container walk (1); the digest list (2).
  const std::string r = "fuzz-scan-rules";
  // The scanner target takes a single pick byte, not the four-byte prefix that picked() writes for
  // the classifier.
  auto with_byte = [](std::uint8_t pick, const Bytes& bytes) {
    Bytes out{pick};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
  };
  c.add(r, "file-script", with_byte(0, bytes_of("#!/bin/sh\necho hi\n")));
  c.add(r, "file-docm", with_byte(0, docm()));
  c.add(r, "walk-nested",
        with_byte(1, package({{"inner.zip", std::string(inner.begin(), inner.end())}})));
  c.add(r, "walk-encrypted", with_byte(1, encrypted_zip("secret.txt", "xxxxxxxxxxxx")));
  Bytes digests(64);
  for (std::size_t i = 0; i < digests.size(); ++i) digests[i] = static_cast<std::uint8_t>(i);
  c.add(r, "digest-list", with_byte(2, digests));
}

}  // namespace vantrel::fuzz_seeds
