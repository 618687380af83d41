// Attachment classification: the content rules at their length edges, ZIP packages by their
// members, the name's extension and how the two combine into a class and a level.

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "vantrel/scan/attachments/archive.hpp"
#include "vantrel/scan/attachments/classify.hpp"
#include "vantrel/scan/attachments/file_sniffer.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::scan::attachments {
namespace {

using Bytes = std::vector<std::uint8_t>;
using C = AttachmentClass;
using L = RiskLevel;

using ::vantrel::testing::text_bytes;

// Appends the low byte first, since ZIP fields are little-endian; the casts drop whatever does not
// fit. put16(b, 0x0102) adds 02 and then 01.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// The low half goes first, so 0x04034b50 lands as 50 4B 03 04, the "PK" signature that opens a
// local header.
void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v));
  put16(b, static_cast<std::uint16_t>(v >> 16));
}

// A ZIP of stored members, with its central directory.
Bytes zip(const std::vector<std::pair<std::string, std::string>>& members) {
  // Two buffers grow side by side: the local headers with their data in out, and the directory
  // entries in central. The directory follows all members in the file, so it can be appended only
  // after the loop.
  Bytes out;
  Bytes central;
  for (const auto& [name, data] : members) {
    // The members are stored, so this CRC-32 covers the same bytes that go into the file, and both
    // headers repeat the value.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // Taken before this member's header is written, so that its directory entry points at the
    // header's signature. With "a.txt" holding "hello" as the first member, the second starts at
    // 30 + 5 + 5 = 40.
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    // Flags of 0 leave bit 11 clear, so no name is declared to be UTF-8; the ZipMembers test
    // depends on that. The method in the next field is 0 too, which means stored.
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    // A DOS date of month 1 shifted left by 5, plus day 1: 1980-01-01, the earliest the format can
    // express.
    put16(out, 0x21);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, static_cast<std::uint32_t>(data.size()));
    put16(out, static_cast<std::uint16_t>(name.size()));
    put16(out, 0);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), data.begin(), data.end());
    put32(central, 0x02014b50);
    // A directory entry holds two versions, the one that made the member and the one needed to
    // extract it; the local header has only the second.
    put16(central, 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(data.size()));
    put32(central, static_cast<std::uint32_t>(data.size()));
    put16(central, static_cast<std::uint16_t>(name.size()));
    // Extra field, comment, disk number and internal attributes are all 0, yet each must be
    // written: the name is found by its distance from the start of the record.
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central.insert(central.end(), name.begin(), name.end());
  }
  // Must be read before central is appended, as the end record has to give where the directory
  // starts.
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  // The end record: two disk numbers, the member count for this disk and in total, the directory's
  // size and offset, and an empty comment. Readers look for it first, at the file's tail.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(members.size()));
  put16(out, static_cast<std::uint16_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

// Needs offset + magic.size() to be at most size, because the copy has no bounds check. All other
// bytes are zero, so only the magic's position can decide the class.
Bytes at_offset(std::size_t size, std::size_t offset, std::string_view magic) {
  Bytes b(size, 0);
  std::copy(magic.begin(), magic.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
  return b;
}

TEST(AttachmentClassification, Table) {
  const Bytes png = text_bytes("\x89PNG\r\n\x1A\n....");
  const Bytes ole = text_bytes("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 rest");
  const Bytes docm = zip({{"[Content_Types].xml", "<Types/>"}, {"word/vbaProject.bin", "x"}});
  // There is no VBA member here: the macroEnabled content type alone has to make this package
  // MacroOffice, while docm above gets there by its vbaProject.bin alone.
  const Bytes macro_types = zip({{"[Content_Types].xml",
                                  "<Types><Override ContentType=\"application/"
                                  "vnd.ms-word.document.macroEnabled.main+xml\"/></Types>"},
                                 {"word/document.xml", "<w/>"}});
  const Bytes docx = zip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "<w/>"}});
  const Bytes jar = zip({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}, {"A.class", "x"}});
  // The Android manifest is what sets this apart from dex_only below, which also lands in
  // AppPackage but with the Java archive type.
  const Bytes apk = zip({{"AndroidManifest.xml", "x"}, {"classes.dex", "dex\n"}});
  const Bytes dex_only = zip({{"classes.dex", "dex\n035"}});
  const Bytes odt =
      zip({{"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", "<office/>"}});
  const Bytes plain_zip = zip({{"a.txt", "hello"}});
  // The 40 bytes kept are the 30-byte local header and 10 of the 19 bytes of the first name. The
  // signature survives but the directory is gone, so the members cannot be listed and the result
  // falls back to a plain ZIP.
  Bytes truncated_docx = docx;
  truncated_docx.resize(40);
  // The length of 8 is given because the literal contains NUL bytes; without it the string would
  // end after the first byte.
  const Bytes lnk = text_bytes(std::string("\x4C\x00\x00\x00\x01\x14\x02\x00", 8) + "rest");
  struct Case {
    const char* what;
    Bytes data;
    std::string name;
    BlockedSet blocked;
    bool strict;
    TypeCheck want;
  };
  // Pairs that differ only in strict show Warn turning into Blocked, while a bit in the blocked
  // set gives Blocked without strict. The offset cases sit on the edges: 32,769 + 5 is exactly
  // 32,774, and moving the magic one byte forward, to 32,768 or to 2000 - 513, is enough to lose
  // the match.
  const Case cases[] = {
      {"empty, no extension", {}, "notes", 0, false, {std::nullopt, C::Other, L::Normal, false}},
      {"empty .JS with a space", {}, "a.JS ", 0, false, {std::nullopt, C::Script, L::Warn, false}},
      {"empty .JS strict", {}, "a.JS ", 0, true, {std::nullopt, C::Script, L::Blocked, false}},
      {"shell script as txt",
       text_bytes("#!/bin/sh\necho"),
       "report.txt",
       0,
       false,
       {"text/x-script", C::Script, L::Warn, true}},
      {"shell script as txt, strict",
       text_bytes("#!/bin/sh"),
       "report.txt",
       0,
       true,
       {"text/x-script", C::Script, L::Blocked, true}},
      {"text as png",
       text_bytes("hello"),
       "photo.png",
       0,
       false,
       {std::nullopt, C::Other, L::Normal, false}},
      {"png as pdf", png, "invoice.pdf", 0, false, {"image/png", C::Image, L::Warn, true}},
      {"installer database",
       ole,
       "setup.msi",
       0,
       false,
       {"application/x-ole-storage", C::CompoundFile, L::Warn, false}},
      {"compound as doc",
       ole,
       "setup.doc",
       0,
       false,
       {"application/x-ole-storage", C::CompoundFile, L::Warn, false}},
      {"compound as pdf",
       ole,
       "x.pdf",
       0,
       false,
       {"application/x-ole-storage", C::CompoundFile, L::Warn, true}},
      {"vba project as docx",
       docm,
       "report.docx",
       0,
       false,
       {"application/vnd.ms-office.macroEnabled", C::MacroOffice, L::Warn, true}},
      {"vba project as docx, strict",
       docm,
       "report.docx",
       0,
       true,
       {"application/vnd.ms-office.macroEnabled", C::MacroOffice, L::Blocked, true}},
      {"macro-enabled content types",
       macro_types,
       "r.docm",
       0,
       false,
       {"application/vnd.ms-office.macroEnabled", C::MacroOffice, L::Warn, false}},
      {"docx",
       docx,
       "r.docx",
       0,
       false,
       {"application/vnd.openxmlformats-officedocument", C::Office, L::Normal, false}},
      {"truncated docx",
       truncated_docx,
       "r.docx",
       0,
       false,
       {"application/zip", C::Archive, L::Normal, false}},
      {"jar",
       jar,
       "tool.jar",
       0,
       false,
       {"application/java-archive", C::AppPackage, L::Warn, false}},
      {"apk",
       apk,
       "app.apk",
       0,
       false,
       {"application/vnd.android.package-archive", C::AppPackage, L::Warn, false}},
      {"lone classes.dex",
       dex_only,
       "x.zip",
       0,
       false,
       {"application/java-archive", C::AppPackage, L::Warn, true}},
      // A document that is no Office Open XML package ends as a plain ZIP.
      {"odt", odt, "letter.odt", 0, false, {"application/zip", C::Archive, L::Normal, false}},
      {"plain zip",
       plain_zip,
       "a.zip",
       0,
       false,
       {"application/zip", C::Archive, L::Normal, false}},
      {"bit 7 blocks zip names",
       text_bytes("hello"),
       "a.zip",
       1u << 7,
       false,
       {std::nullopt, C::Other, L::Blocked, true}},
      {"bit 0 blocks exe names",
       text_bytes("hello"),
       "x.exe",
       1u << 0,
       false,
       {std::nullopt, C::Other, L::Blocked, true}},
      {"bit 0 blocks an ELF",
       text_bytes("\x7F"
                  "ELF\x02"),
       "tool",
       1u << 0,
       false,
       {"application/x-executable", C::Executable, L::Blocked, false}},
      {"PE",
       text_bytes("MZ\x90\x00"),
       "setup",
       0,
       false,
       {"application/vnd.microsoft.portable-executable", C::Executable, L::Warn, false}},
      {"pdf",
       text_bytes("%PDF-1.7\n"),
       "a.pdf",
       0,
       false,
       {"application/pdf", C::Pdf, L::Normal, false}},
      {"lnk", lnk, "x", 0, false, {"application/x-ms-shortcut", C::Shortcut, L::Warn, false}},
      {"vhd",
       text_bytes("conectix...."),
       "d.vhd",
       0,
       false,
       {"application/x-vhd", C::DiskImage, L::Warn, false}},
      {"vhdx",
       text_bytes("vhdxfile...."),
       "d",
       0,
       false,
       {"application/x-vhd", C::DiskImage, L::Warn, false}},
      {"iso at 32,774 bytes",
       at_offset(32'774, 32'769, "CD001"),
       "i.iso",
       0,
       false,
       {"application/x-iso9660-image", C::DiskImage, L::Warn, false}},
      {"iso one byte short",
       at_offset(32'773, 32'768, "CD001"),
       "x",
       0,
       false,
       {std::nullopt, C::Other, L::Normal, false}},
      {"koly at n - 512",
       at_offset(2000, 2000 - 512, "koly"),
       "d.dmg",
       0,
       false,
       {"application/x-apple-diskimage", C::DiskImage, L::Warn, false}},
      {"koly elsewhere",
       at_offset(2000, 2000 - 513, "koly"),
       "x",
       0,
       false,
       {std::nullopt, C::Other, L::Normal, false}},
      {"shortcut name for plain text",
       text_bytes("x"),
       "a.url",
       0,
       false,
       {std::nullopt, C::Shortcut, L::Warn, false}},
      {"media named as image",
       text_bytes("ID3\x03"),
       "a.png",
       0,
       false,
       {"audio/mpeg", C::Media, L::Warn, true}},
  };
  // Comparing the whole TypeCheck makes a right class with a wrong level fail. The check does not
  // stop the loop, so one run lists all failing cases by their label.
  for (const auto& c : cases) {
    EXPECT_EQ(classify_attachment_mime(c.data, c.name, c.blocked, c.strict), c.want) << c.what;
  }
}

TEST(AttachmentClassification, NamesAndMarkers) {
  // Only the part after the last dot counts, in lower case.
  EXPECT_EQ(file_extension("Report.Final.PDF"), "pdf");
  EXPECT_EQ(file_extension("a.JS\xE2\x80\x83"), "js");  // an em space
  EXPECT_EQ(file_extension("noext"), "");
  // A dot with nothing after it gives the same empty result as a name with no dot.
  EXPECT_EQ(file_extension("trailing."), "");
  EXPECT_EQ(attachment_extension_class("library-ms"), C::Shortcut);
  EXPECT_EQ(attachment_extension_class("PDF"), std::nullopt);  // already lower case
  EXPECT_EQ(attachment_name_class("x.heic"), C::Image);
  EXPECT_EQ(attachment_name_class("x.unknown"), std::nullopt);
  EXPECT_EQ(attachment_class_code(C::CompoundFile), "compound_file");
  EXPECT_EQ(risk_level_code(L::Blocked), "blocked");
  // Bytes that cannot be opened as a ZIP still yield the plain archive markers, not an error, so a
  // caller needs no separate failure path.
  EXPECT_EQ(office_zip_markers(text_bytes("not a zip")),
            (ZipMarkers{C::Archive, "application/zip"}));
  // Marker names are compared without regard to case.
  EXPECT_EQ(office_zip_markers(zip({{"Meta-Inf/Manifest.MF", "x"}})).type_class, C::AppPackage);
  EXPECT_EQ(
      office_zip_markers(zip({{"[CONTENT_TYPES].XML", "x"}, {"a/VBAProject.bin", "y"}})).type_class,
      C::MacroOffice);
}

TEST(AttachmentArchive, ZipMembers) {
  const Bytes z =
      zip({{"a.txt", "hello"}, {"d\x82j\x85.txt", "cp437"}, {"\xC3\xA9t\xC3\xA9", "u"}});
  auto archive = ZipArchive::open(z, 10);
  ASSERT_TRUE(archive);
  ASSERT_EQ(archive->members().size(), 3u);
  // The name appears twice because the raw bytes are kept next to the decoded name; for plain
  // ASCII the two are equal.
  EXPECT_EQ(archive->members()[0], (ArchiveMember{"a.txt", 5, false, "a.txt"}));
  EXPECT_EQ(archive->members()[1].name, "d\xC3\xA9j\xC3\xA0.txt");  // "déjà" through CP437
  EXPECT_EQ(archive->members()[1].raw_name, "d\x82j\x85.txt");
  // These bytes are valid UTF-8 and stay as they are although the flag is clear, whereas 82 and 85
  // in the member before are not and go through CP437.
  EXPECT_EQ(archive->members()[2].name, "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(archive->read(0, 100), text_bytes("hello"));
  // The extra byte lets a caller tell a member that just fits the cap from a larger one.
  EXPECT_EQ(archive->read(0, 2), text_bytes("hel"));  // the cap plus one byte
  // The archive has members 0 to 2, so 3 is the first index out of range.
  EXPECT_EQ(archive->read(3, 2), std::unexpected(ArchiveError::NoMember));
  // Hitting the member cap is not a failure: the first two members are listed and the flag tells
  // that more exist.
  auto two = ZipArchive::open(z, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->members().size(), 2u);
  EXPECT_TRUE(two->truncated());
  // A local header's signature alone does not make an archive that opens.
  EXPECT_EQ(ZipArchive::open(text_bytes("PK\x03\x04 broken"), 10).error(),
            ArchiveError::Unreadable);
}

}  // namespace
}  // namespace vantrel::scan::attachments
