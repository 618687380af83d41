// Disarming and previews: OOXML packages made with python3's zipfile and PDF files made with
// libqpdf, rewritten and then read back by python3 (zipfile, xml.etree, pypdf) and `qpdf
// --check`; the bounds of both rewrites; the preview of each kind of attachment.

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disarm/pdf_fixture.hpp"
#include "images/image_writers.hpp"
#include "vantrel/scan/attachments/archive.hpp"
#include "vantrel/scan/disarm/disarm.hpp"
#include "vantrel/testing/alloc_probe.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/python.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::scan::disarm {
namespace {

using Bytes = std::vector<std::uint8_t>;
using K = DisarmKind;
using test_pdf::hostile_pdf;
namespace fs = std::filesystem;

using ::vantrel::testing::text_bytes;
// Goes by the iterators, so NUL bytes inside the data are kept; packages and PDF files are handed
// to the Python scripts this way.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Turns two digits at a time into one byte, so "504B" becomes 50 4B. The input must be hex digits
// only, since std::stoi throws when a pair does not start with one.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  out.reserve(hex.size() / 2);
  // The test on i + 1 keeps substr from taking half a pair: an odd last digit is left out.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// ---------------------------------------------------------------------------------------------
// The helpers

TEST(Disarm, PartCategoriesNamesAndTags) {
  // The spellings in mixed and upper case show that paths are matched without regard to case, and
  // the folders under word, ppt and xl that the application's own folder does not matter.
  const std::pair<std::string_view, std::optional<K>> categories[] = {
      {"word/vbaProject.bin", K::Macros},
      {"xl/VBADATA.xml", K::Macros},
      {"word/attachedToolbars.bin", K::Macros},
      {"word/activeX/activeX1.xml", K::Activex},
      {"ppt/embeddings/oleObject1.bin", K::EmbeddedObjects},
      {"xl/externalLinks/externalLink1.xml", K::ExternalLinks},
      {"activeX/x.xml", std::nullopt},  // the folder must follow a "/"
      {"word/document.xml", std::nullopt},
  };
  for (const auto& [path, kind] : categories) EXPECT_EQ(office_part_category(path), kind) << path;

  // Only the last extension is replaced, and by its plain counterpart in lower case; names without
  // a known macro extension come back unchanged, "x.sldm" among them.
  const std::pair<std::string_view, std::string_view> names[] = {
      {"Budget.XLSM", "Budget.xlsx"}, {"a.b.docm", "a.b.docx"}, {"t.ppam", "t.pptx"},
      {"s.ppsm", "s.ppsx"},           {"x.sldm", "x.sldm"},     {"noext", "noext"},
      {"doc.docx", "doc.docx"},
  };
  for (const auto& [from, to] : names) EXPECT_EQ(plain_office_name(from), to) << from;

  // Built from traps for a plain text search: a value that ends in the wanted name, a longer name
  // that begins with it, both quote styles, spaces around the equals sign and a space outside
  // ASCII.
  const std::string_view tag =
      "<Relationship Id='r1' Type=\"a/Target\" TargetMode = \"External\"\xE2\x80\x83Target=\"x/y\"/>";
  EXPECT_EQ(xml_attribute(tag, "Id"), "r1");
  EXPECT_EQ(xml_attribute(tag, "Target"),
            "x/y");  // after an em space, not inside Type or TargetMode
  EXPECT_EQ(xml_attribute(tag, "TargetMode"), "External");
  // "Mode" is only the tail of TargetMode; a match must begin where an attribute name begins.
  EXPECT_EQ(xml_attribute(tag, "Mode"), std::nullopt);
  // A value whose quote is not closed counts as absent, as does an attribute with no value at all.
  EXPECT_EQ(xml_attribute("<a b=\"open>", "b"), std::nullopt);
  EXPECT_EQ(xml_attribute("<a b>", "b"), std::nullopt);

  // The flag tells tags from text. Joining the pieces gives the input back, which lets a rewrite
  // drop single tags and leave the rest byte for byte.
  EXPECT_EQ(split_xml_tags("a<b>c<d/>"),
            (std::vector<XmlPiece>{{false, "a"}, {true, "<b>"}, {false, "c"}, {true, "<d/>"}}));
  // A "<" with no ">" after it starts no tag: it stays in the same text piece as the "tail" before
  // it, so nothing is lost.
  EXPECT_EQ(split_xml_tags("<x>tail<open"),
            (std::vector<XmlPiece>{{true, "<x>"}, {false, "tail<open"}}));
  EXPECT_TRUE(split_xml_tags("").empty());

  // Report counts are 32 bits wide: 5,000,000,000 is held at the maximum of 4,294,967,295 where a
  // plain cast would wrap to 705,032,704.
  EXPECT_EQ(disarm_report_items({{K::Macros, 2}, {K::Actions, 5'000'000'000}}),
            (std::vector<DisarmReportItem>{{"macros", 2}, {"actions", 4'294'967'295}}));
  EXPECT_EQ(refusal_reason_code(RefusalReason::TooLarge), "too_large");
}

// ---------------------------------------------------------------------------------------------
// OOXML

// Builds the packages with python3's zipfile and prints each as one hex line: a .docm, an .xlsm,
// a .docx whose document member's deflate data is damaged, and one with a code page 437 name.
constexpr std::string_view kMakePackages = R"PY(import io, struct, sys, zipfile
class RawName(zipfile.ZipInfo):
    __slots__ = ("raw",)
    def _encodeFilenameFlags(self):
        return self.raw, self.flag_bits
def package(members, cp437=None):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)
        if cp437 is not None:
            info = RawName(cp437.decode("cp437"))
            info.raw = cp437
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, "kept")
    return buf.getvalue()
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
docm = [
    ("[Content_Types].xml",
     '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
     '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
     '<Default Extension="bin" ContentType="application/vnd.ms-office.vbaProject"/>'
     '<Default Extension="xml" ContentType="application/xml"/>'
     '<Override PartName="/word/document.xml" ContentType="application/vnd.ms-word.document.macroEnabled.main+xml"/>'
     '<Override PartName="/word/vbaData.xml" ContentType="application/vnd.ms-word.vbaData+xml"/>'
     '<Override PartName="/word/activeX/activeX1.xml" ContentType="application/vnd.ms-office.activeX+xml"/>'
     '<Override PartName="/word/embeddings/oleObject1.bin" ContentType="application/vnd.openxmlformats-officedocument.oleObject"/>'
     '</Types>'),
    ("_rels/.rels",
     '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
     '<Relationship Id="rId1" Type="' + R + 'officeDocument" Target="word/document.xml"/></Relationships>'),
    ("word/", ""),
    ("word/document.xml", '<?xml version="1.0"?><w:document xmlns:w="urn:w"><w:body>Hello</w:body></w:document>'),
    ("word/_rels/document.xml.rels",
     '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
     '<Relationship Id="rId1" Type="http://schemas.microsoft.com/office/2006/relationships/vbaProject" Target="vbaProject.bin"></Relationship>'
     '<Relationship Id="rId2" Type="' + R + 'hyperlink" Target="https://example.org/" TargetMode="External"/>'
     '<Relationship Id="rId3" Type="' + R + 'attachedTemplate" Target="file:///x/evil.dotm" TargetMode="External"/>'
     '<Relationship Id="rId4" Type="' + R + 'control" Target="activeX/activeX1.xml"/>'
     '<Relationship Id="rId5" Type="' + R + 'oleObject" Target="embeddings/oleObject1.bin"/>'
     '<Relationship Id="rId6" Type="' + R + 'styles" Target="styles.xml"/>'
     '</Relationships>'),
    ("word/styles.xml", '<?xml version="1.0"?><styles/>'),
    ("word/vbaProject.bin", b"\xd0\xcf\x11\xe0 vba"),
    ("word/vbaData.xml", '<?xml version="1.0"?><vbaData/>'),
    ("word/activeX/activeX1.xml", '<?xml version="1.0"?><ax/>'),
    ("word/activeX/activeX1.bin", b"ax"),
    ("word/embeddings/oleObject1.bin", b"ole"),
]
xlsm = [
    ("[Content_Types].xml",
     '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
     '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
     '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.ms-excel.sheet.macroEnabled.main+xml"/>'
     '<Override PartName="/xl/externalLinks/externalLink1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.externalLink+xml"/>'
     '</Types>'),
    ("xl/workbook.xml", '<?xml version="1.0"?><workbook/>'),
    ("xl/_rels/workbook.xml.rels",
     '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
     '<Relationship Id="rId1" Type="' + R + 'worksheet" Target="worksheets/sheet1.xml"/>'
     '<Relationship Id="rId2" Type="' + R + 'externalLink" Target="externalLinks/externalLink1.xml"/>'
     '<Relationship Id="rId3" Type="http://schemas.microsoft.com/office/2006/relationships/vbaProject" Target="vbaProject.bin"/>'
     '</Relationships>'),
    ("xl/worksheets/sheet1.xml", '<?xml version="1.0"?><worksheet/>'),
    ("xl/worksheets/_rels/sheet1.xml.rels",
     '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
     '<Relationship Id="rId1" Type="' + R + 'hyperlink" Target="https://example.org/sheet" TargetMode="External"/>'
     '<Relationship Id="rId2" Type="' + R + 'oleObject" Target="file:///x/y.xls" TargetMode="external"/>'
     '</Relationships>'),
    ("xl/externalLinks/externalLink1.xml", '<?xml version="1.0"?><externalLink/>'),
    ("xl/externalLinks/_rels/externalLink1.xml.rels",
     '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
     '<Relationship Id="rId1" Type="' + R + 'externalLinkPath" Target="file:///x/book.xlsx" TargetMode="External"/>'
     '</Relationships>'),
    ("xl/vbaProject.bin", b"vba"),
]
docx = [docm[0], docm[1], ("word/document.xml", "<w:document>" + "x" * 5000 + "</w:document>")]
plain = package(docx)
damaged = bytearray(plain)
with zipfile.ZipFile(io.BytesIO(plain)) as z:
    info = z.getinfo("word/document.xml")
n, m = struct.unpack("<HH", plain[info.header_offset + 26:info.header_offset + 30])
start = info.header_offset + 30 + n + m
damaged[start:start + 16] = b"\xff" * 16
for p in (package(docm), package(xlsm), bytes(damaged), package(docx, cp437=b"word/m\x82dia.txt")):
    print(p.hex())
)PY";

// Reads a package back: testzip, each member's name, method and date, and whether each XML or
// relationship part parses; then the text of the parts named on the command line.
constexpr std::string_view kReadPackage = R"PY(import sys, zipfile, xml.etree.ElementTree as ET
with zipfile.ZipFile(sys.argv[1]) as z:
    print("testzip", z.testzip())
    for i in z.infolist():
        ok = ""
        if i.filename.endswith((".xml", ".rels")):
            ET.fromstring(z.read(i))
            ok = " xml"
        print(i.filename, i.compress_type, "%04d-%02d-%02d %02d:%02d" % i.date_time[:5] + ok)
)PY";

// The members are in the order in which the script prints its packages, because make_packages
// fills them by position.
struct Packages {
  Bytes docm, xlsm, damaged, cp437;
};

// Made once per run.
const std::optional<Packages>& make_packages(const std::string& python) {
  // A function-local static, so the script runs on the first call only. Later calls get the same
  // result whatever python they pass, and a failed run is remembered as nullopt, which each test
  // must check before use.
  static const std::optional<Packages> packages = [&]() -> std::optional<Packages> {
    auto r = testing::run_python_script(python, kMakePackages, "");
    const auto lines = r.lines();
    // One line per package is expected; a script that stopped early or printed more is treated as
    // a failure, before lines is indexed.
    if (r.status != 0 || lines.size() != 4) return std::nullopt;
    return Packages{from_hex(lines[0]), from_hex(lines[1]), from_hex(lines[2]), from_hex(lines[3])};
  }();
  return packages;
}

// Failures come back as marker strings instead of errors, so a comparison that fails prints what
// went wrong with the member.
std::string member_text(const Bytes& zip_bytes, std::string_view name) {
  auto zip = attachments::ZipArchive::open(zip_bytes, 100);
  if (!zip) return "<no zip>";
  for (std::size_t i = 0; i < zip->members().size(); ++i) {
    if (zip->members()[i].name == name) {
      // Read with a cap of 1 MiB, far above the few hundred bytes of the parts compared here, so
      // no text is cut.
      auto data = zip->read(i, 1 << 20);
      return data ? text(*data) : "<unreadable>";
    }
  }
  return "<missing>";
}

TEST(DisarmOffice, MacroDocumentAndWorkbook) {
  VANTREL_PYTHON_WITH(python, "zipfile");
  const auto& packages = make_packages(python);
  ASSERT_TRUE(packages);

  auto docx = disarm_document(packages->docm, "Report.docm");
  ASSERT_TRUE(docx) << static_cast<int>(docx.error());
  EXPECT_EQ(docx->name, "Report.docx");
  // Macros are vbaProject.bin and vbaData.xml, ActiveX the .xml and .bin of activeX1, the embedded
  // object is oleObject1.bin, and the external link is the attached template's relationship. The
  // relationships that pointed to removed parts go too, but they are not counted.
  EXPECT_EQ(docx->report,
            (DisarmReport{
                {K::Macros, 2}, {K::Activex, 2}, {K::EmbeddedObjects, 1}, {K::ExternalLinks, 1}}));
  // The entries of removed parts are gone, and so is the default for "bin", whose type was the VBA
  // project's. The document's macro-enabled type became the plain one; the whole string is
  // compared, so any other change to the part would show.
  EXPECT_EQ(member_text(docx->bytes, "[Content_Types].xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
            "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
            "<Default Extension=\"rels\" "
            "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
            "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
            "<Override PartName=\"/word/document.xml\" "
            "ContentType=\"application/"
            "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>");
  const std::string R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  // The external hyperlink stays although its target mode is External, unlike the template. rId1
  // was written as a start tag and an end tag in the source: both have to go, or the stray end tag
  // would break the XML.
  EXPECT_EQ(member_text(docx->bytes, "word/_rels/document.xml.rels"),
            "<?xml version=\"1.0\"?><Relationships "
            "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
            "<Relationship Id=\"rId2\" Type=\"" +
                R + "hyperlink\" Target=\"https://example.org/\" TargetMode=\"External\"/>" +
                "<Relationship Id=\"rId6\" Type=\"" + R +
                "styles\" Target=\"styles.xml\"/></Relationships>");
  // The package itself is classed as a plain Office document now.
  EXPECT_EQ(attachments::classify_attachment_mime(docx->bytes, docx->name, 0, false).type_class,
            attachments::AttachmentClass::Office);

  // python3 reads it back: every member deflated, in order, at 1980-01-01 00:00, XML well-formed.
  auto read = testing::run_python_script(python, kReadPackage, text(docx->bytes));
  ASSERT_EQ(read.status, 0) << read.output;
  // Five members remain of eleven: five active parts are dropped, and the "word/" folder entry is
  // not carried over either. The 8 is the deflate method.
  EXPECT_EQ(read.lines(), (std::vector<std::string>{
                              "testzip None",
                              "[Content_Types].xml 8 1980-01-01 00:00 xml",
                              "_rels/.rels 8 1980-01-01 00:00 xml",
                              "word/document.xml 8 1980-01-01 00:00 xml",
                              "word/_rels/document.xml.rels 8 1980-01-01 00:00 xml",
                              "word/styles.xml 8 1980-01-01 00:00 xml",
                          }));

  auto xlsx = disarm_document(packages->xlsm, "Budget.xlsm");
  ASSERT_TRUE(xlsx) << static_cast<int>(xlsx.error());
  EXPECT_EQ(xlsx->name, "Budget.xlsx");
  // The external-link part and its relationships, and the external OLE link of the sheet.
  EXPECT_EQ(xlsx->report, (DisarmReport{{K::Macros, 1}, {K::ExternalLinks, 3}}));
  // The sheet's two relationships are both external, but only the OLE link goes. Its mode is
  // spelled "external" in lower case, so the comparison has to ignore case.
  const std::string sheet_rels = member_text(xlsx->bytes, "xl/worksheets/_rels/sheet1.xml.rels");
  EXPECT_NE(sheet_rels.find("https://example.org/sheet"), std::string::npos);
  EXPECT_EQ(sheet_rels.find("y.xls"), std::string::npos);
  // Relationships to the removed external-link part and the VBA project must be dropped with them,
  // since a relationship with no part behind it would leave the package inconsistent.
  const std::string book_rels = member_text(xlsx->bytes, "xl/_rels/workbook.xml.rels");
  EXPECT_NE(book_rels.find("worksheets/sheet1.xml"), std::string::npos);
  EXPECT_EQ(book_rels.find("externalLink"), std::string::npos);
  EXPECT_EQ(book_rels.find("vbaProject"), std::string::npos);
  // The workbook's content type replaced, the external-link part's entry dropped.
  EXPECT_EQ(member_text(xlsx->bytes, "[Content_Types].xml"),
            "<?xml version=\"1.0\"?><Types "
            "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
            "<Default Extension=\"rels\" "
            "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
            "<Override PartName=\"/xl/workbook.xml\" "
            "ContentType=\"application/"
            "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/></Types>");
  read = testing::run_python_script(python, kReadPackage, text(xlsx->bytes));
  ASSERT_EQ(read.status, 0) << read.output;
  EXPECT_EQ(read.lines().size(), 6u) << read.output;  // testzip and five members
}

TEST(DisarmOffice, DamageEncryptionAndNames) {
  VANTREL_PYTHON_WITH(python, "zipfile");
  const auto& packages = make_packages(python);
  ASSERT_TRUE(packages);

  // A name in code page 437 is kept, decoded, and written as UTF-8.
  auto kept = disarm_document(packages->cp437, "x.docx");
  ASSERT_TRUE(kept);
  auto zip = attachments::ZipArchive::open(kept->bytes, 100);
  ASSERT_TRUE(zip);
  // The odd name was added last by the script, and the output keeps the order. The literal is
  // split because the "d" would otherwise be read as part of the hex escape.
  ASSERT_EQ(zip->members().back().name,
            "word/m\xC3\xA9"
            "dia.txt");
  // Nothing in this package is active, so the rewrite succeeds with an empty report instead of
  // refusing.
  EXPECT_TRUE(kept->report.empty());

  // A damaged ZIP that still lists as an Office package, and one with an encrypted member.
  const auto refused = [](const Bytes& b) {
    // Gives nullopt when the preview was not refused, so an unexpected success fails the
    // comparison. The reason is copied out because preview ends with the lambda.
    auto preview = disarm_attachment(b, "x.docx", 0, false);
    auto* r = std::get_if<PreviewRefused>(&preview);
    return r != nullptr ? std::optional(r->reason) : std::nullopt;
  };
  // Only the first 16 bytes of one member's deflate data were overwritten. The directory is
  // intact, so the damage comes to light when that member is inflated.
  EXPECT_EQ(refused(packages->damaged), RefusalReason::Malformed);
  Bytes encrypted = packages->cp437;
  // Flips the flag in place, without changing any length, so that all offsets in the package still
  // hold. The flag field lies 6 bytes into a local header and 8 into a directory entry, which has
  // one more version field before it.
  for (std::size_t i = 0; i + 4 <= encrypted.size(); ++i) {
    // The general-purpose flag's bit 0 in every local and central header.
    if (encrypted[i] == 'P' && encrypted[i + 1] == 'K' && encrypted[i + 2] == 3 &&
        encrypted[i + 3] == 4)
      encrypted[i + 6] |= 1;
    if (encrypted[i] == 'P' && encrypted[i + 1] == 'K' && encrypted[i + 2] == 1 &&
        encrypted[i + 3] == 2)
      encrypted[i + 8] |= 1;
  }
  // Names are not encrypted, so the package is still classed as Office. That makes sure the
  // refusal below comes from the rewrite and not from the class.
  EXPECT_EQ(attachments::classify_attachment_mime(encrypted, "x.docx", 0, false).type_class,
            attachments::AttachmentClass::Office);
  EXPECT_EQ(refused(encrypted), RefusalReason::Malformed);
  EXPECT_EQ(disarm_document(text_bytes("PK\x03\x04 not really"), "x.docx").error(),
            DisarmError::Unsupported);  // classed archive: nothing to disarm
}

TEST(DisarmOffice, TooManyMembers) {
  // With [Content_Types].xml this makes 10,001 members. The added ones are empty, so neither their
  // size nor the decompression budget can be what refuses the package.
  attachments::ZipWriter w;
  ASSERT_TRUE(w.add("[Content_Types].xml", text_bytes("<Types/>")));
  for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(w.add("p/" + std::to_string(i), {}));
  auto zip = w.finish();
  ASSERT_TRUE(zip);
  EXPECT_EQ(disarm_document(*zip, "big.docx").error(), DisarmError::TooLarge);
}

// ---------------------------------------------------------------------------------------------
// The decompression budget, on packages of zeros made from one deflated block repeated.

using test_images::put16le;
using test_images::put32le;

// Raw deflate of `n` zero bytes, ending with a sync flush when not `last`: such pieces join.
Bytes deflate_zeros(std::size_t n, bool last) {
  z_stream z{};
  // Negative window bits ask for raw deflate with no zlib header or checksum, the form in which
  // ZIP members are stored.
  deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  const Bytes zeros(n);
  // The bound covers a finished stream; the 16 bytes on top leave room for the marker of a sync
  // flush. One deflate call is then enough.
  Bytes out(deflateBound(&z, static_cast<uLong>(n)) + 16);
  z.next_in = const_cast<Bytef*>(zeros.data());
  z.avail_in = static_cast<uInt>(n);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // A sync flush ends on a byte boundary and does not mark its block as final, so another piece
  // can follow directly. Each piece comes from a fresh stream and cannot refer back to bytes
  // before its own start.
  deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  // Cut to what was written (erase, not resize: the buffer only shrinks here).
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(out.size() - z.avail_out), out.end());
  deflateEnd(&z);
  return out;
}

// A ZIP whose members hold, for each {mebibytes, extra}, that many MiB of zeros and `extra` zero
// bytes more (deflated, their sizes in the headers), after an empty [Content_Types].xml.
Bytes zeros_package(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& members) {
  // Compressed once and then repeated, so a member of 1 GiB costs about a thousand copies of a
  // small block and not the deflating of 1 GiB.
  const Bytes block = deflate_zeros(1 << 20, false);
  const Bytes mib(1 << 20);
  // The CRC of one MiB of zeros is likewise computed once and combined below.
  const auto mib_crc =
      static_cast<std::uint32_t>(crc32(0, mib.data(), static_cast<uInt>(mib.size())));
  Bytes out, central;
  std::uint16_t count = 0;
  const auto add = [&](const std::string& name, const Bytes& data, std::uint32_t crc,
                       std::uint64_t size) {
    // Must be taken before the loop: its first pass appends to out, while the directory entry
    // written in the second needs the header's start.
    const auto offset = static_cast<std::uint32_t>(out.size());
    // Both records share most of their fields in the same order, so one loop writes them; the
    // parts under !local exist only in the directory entry.
    for (Bytes* b : {&out, &central}) {
      const bool local = b == &out;
      put32le(*b, local ? 0x04034b50 : 0x02014b50);
      if (!local) put16le(*b, 20);
      put16le(*b, 20);
      put16le(*b, 0);
      // Method 8 is deflate; the sizes that follow differ, first the compressed and then the
      // original one.
      put16le(*b, 8);
      put16le(*b, 0);
      put16le(*b, 0x21);
      put32le(*b, crc);
      put32le(*b, static_cast<std::uint32_t>(data.size()));
      // The largest member here, 1 GiB + 1 byte, still fits the 32-bit field, so no ZIP64 record
      // is needed.
      put32le(*b, static_cast<std::uint32_t>(size));
      put16le(*b, static_cast<std::uint16_t>(name.size()));
      put16le(*b, 0);
      if (!local) {
        for (int k = 0; k < 3; ++k) put16le(*b, 0);  // comment, disk, internal attributes
        put32le(*b, 0);
        put32le(*b, offset);
      }
      b->insert(b->end(), name.begin(), name.end());
      // The data follows the local header only; the directory entry ends with the name.
      if (local) b->insert(b->end(), data.begin(), data.end());
    }
    ++count;
  };
  // Even an empty member needs a final deflate block, which the finished stream of 0 bytes
  // supplies; its CRC is 0.
  add("[Content_Types].xml", deflate_zeros(0, true), 0, 0);  // an empty member is enough
  int n = 0;
  for (const auto& [mebibytes, extra] : members) {
    Bytes data;
    std::uint32_t crc = 0;
    for (std::uint32_t i = 0; i < mebibytes; ++i) {
      data.insert(data.end(), block.begin(), block.end());
      // Joins the CRC of the data so far with that of one more MiB, without reading the zeros
      // again. On the first pass crc is 0, the CRC of no bytes, so the result is mib_crc.
      crc = static_cast<std::uint32_t>(crc32_combine(crc, mib_crc, 1 << 20));
    }
    // Added even when extra is 0: it holds the final block, without which the repeated pieces
    // would form an unfinished stream.
    const Bytes tail = deflate_zeros(extra, true);
    data.insert(data.end(), tail.begin(), tail.end());
    const Bytes extra_zeros(extra);
    crc = static_cast<std::uint32_t>(
        crc32_combine(crc, crc32(0, extra_zeros.data(), extra), static_cast<long>(extra)));
    // Multiplied in 64 bits: 1024 * 2^20 + 1 = 1,073,741,825. The running number keeps the names
    // distinct.
    add("word/part" + std::to_string(n++) + ".bin", data, crc,
        std::uint64_t{mebibytes} * (1 << 20) + extra);
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  put32le(out, 0x06054b50);
  put16le(out, 0);
  put16le(out, 0);
  put16le(out, count);
  put16le(out, count);
  put32le(out, static_cast<std::uint32_t>(central.size()));
  put32le(out, central_offset);
  put16le(out, 0);
  return out;
}

// The peak resident size since the last reset, in bytes.
std::size_t peak_rss_reset() {
  // Writing 5 to clear_refs makes Linux set the peak back to the current resident size. The stream
  // is a temporary and closes at the end of the statement, so the reset has happened on return;
  // the returned 0 carries no information.
  std::ofstream("/proc/self/clear_refs") << "5";
  return 0;
}
std::size_t peak_rss() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The kernel gives the value in kB after some blanks, which stoull skips, and it stops at the
    // unit: "VmHWM: 2048 kB" gives 2048 * 1024 = 2,097,152 bytes. If the line is absent the result
    // is 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST(DisarmOfficeSlow, DecompressionBudget) {
  // One member of 1 GiB + 1 byte: refused by its stated size before anything is inflated.
  const Bytes one = zeros_package({{1024, 1}});
  // Building the package has raised the peak itself, so it is reset first; otherwise growth during
  // the call could hide below the old peak.
  peak_rss_reset();
  const std::size_t before = peak_rss();
  EXPECT_EQ(disarm_document(one, "big.docx").error(), DisarmError::TooLarge);
  // Inflating the member into memory would add 1 GiB, well past the 64 MiB allowed here.
  EXPECT_LT(peak_rss(), before + (64u << 20));

  // 1,025 members of 1 MiB and one of a byte: the budget runs out in the last member, and memory
  // holds one member at a time.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> many(1024, {1, 0});
  // The 1,024 members before this one add up to exactly 1 GiB, so the single byte of the last is
  // what exceeds the budget. No member is too large by its own stated size, which means the total
  // has to be kept across members.
  many.push_back({0, 1});
  const Bytes spread = zeros_package(many);
  peak_rss_reset();
  const std::size_t before_spread = peak_rss();
  EXPECT_EQ(disarm_document(spread, "big.docx").error(), DisarmError::TooLarge);
  // The bound is looser than above because members are really inflated and rewritten here, yet it
  // is far below the 1 GiB they hold together.
  EXPECT_LT(peak_rss(), before_spread + (128u << 20));
}

// ---------------------------------------------------------------------------------------------
// PDF

// The objects of a PDF read back by python3-pypdf: its page count, every removed key or action
// it still finds, and the URI links.
constexpr std::string_view kReadPdf = R"PY(import sys
from pypdf import PdfReader
from pypdf.generic import ArrayObject, DictionaryObject, IndirectObject
KEYS = {"/JS", "/JavaScript", "/AA", "/OpenAction", "/EmbeddedFiles", "/EmbeddedFile", "/RichMedia", "/XFA"}
ACTIONS = {"/GoToR", "/GoToE", "/Sound", "/Movie", "/Launch", "/Rendition", "/JavaScript", "/ImportData", "/SubmitForm", "/RichMediaExecute"}
r = PdfReader(sys.argv[1], strict=True)
seen, found, uris, depth = set(), [], [], [0]
def walk(o, d):
    depth[0] = max(depth[0], d)
    if isinstance(o, IndirectObject):
        if (o.idnum, o.generation) in seen: return
        seen.add((o.idnum, o.generation))
        o, d = o.get_object(), 0
    if isinstance(o, DictionaryObject):
        found.extend(k for k in o.keys() if k in KEYS)
        if o.get("/S") in ACTIONS: found.append(o.get("/S"))
        if o.get("/Type") == "/EmbeddedFile": found.append("embedded stream")
        if o.get("/Subtype") == "/FileAttachment" and "/FS" in o: found.append("/FS")
        if o.get("/S") == "/URI": uris.append(str(o.get("/URI")))
        for v in o.values(): walk(v, d + 1)
    elif isinstance(o, ArrayObject):
        for v in o: walk(v, d + 1)
walk(r.trailer, 0)
print(len(r.pages))
print(sorted(set(found)))
print(uris)
print(depth[0])
)PY";

// `qpdf --check` on the bytes: its exit status.
int qpdf_check(const Bytes& pdf) {
  // The process ID in the name keeps test processes that run at the same time from overwriting
  // each other's file.
  const fs::path path =
      fs::temp_directory_path() / ("vantrel-disarm-" + std::to_string(::getpid()) + ".pdf");
  // The stream is a temporary, so the file is flushed and closed before qpdf is started on it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(pdf.data()), static_cast<std::streamsize>(pdf.size()));
  const std::string cmd = "qpdf --check '" + path.string() + "' >/dev/null 2>&1";
  // 0 means that qpdf found neither errors nor warnings, as it has an exit status of its own for
  // each; callers compare with 0 only.
  const int status = std::system(cmd.c_str());
  fs::remove(path);
  return status;
}

// Has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, which must be the
// test itself. A missing tool fails in CI, so the tests cannot drop out there unnoticed, and skips
// elsewhere.
#define REQUIRE_QPDF()                                                    \
  if (std::system("command -v qpdf >/dev/null 2>&1") != 0) {              \
    if (::vantrel::testing::in_ci()) FAIL() << "qpdf is missing";         \
    GTEST_SKIP() << "qpdf is missing (scripts/install-deps installs it)"; \
  }

TEST(DisarmPdf, ActiveContentRemovedAndChecked) {
  REQUIRE_QPDF();
  VANTREL_PYTHON_WITH(python, "pypdf");
  const Bytes pdf = hostile_pdf();
  // The source must pass the check first, so that a failing check of the result points at the
  // rewrite.
  ASSERT_EQ(qpdf_check(pdf), 0);

  const auto start = std::chrono::steady_clock::now();
  auto doc = disarm_document(pdf, "in.pdf");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // no blow-up
  ASSERT_TRUE(doc) << static_cast<int>(doc.error());
  EXPECT_EQ(doc->name, "in.pdf");
  // Actions: OpenAction and its JavaScript, the Names JavaScript tree and its action, the page's
  // AA and its Launch. Embedded: Names EmbeddedFiles, FS and their two EmbeddedFile streams.
  EXPECT_EQ(doc->report,
            (DisarmReport{{K::Actions, 6}, {K::EmbeddedObjects, 4}, {K::RichContent, 2}}));
  EXPECT_EQ(qpdf_check(doc->bytes), 0);
  // A second run must give the same bytes, so the output may not depend on the time or on random
  // values.
  EXPECT_EQ(disarm_document(pdf, "in.pdf")->bytes, doc->bytes);  // a deterministic ID

  auto read = testing::run_python_script(python, kReadPdf, text(doc->bytes));
  ASSERT_EQ(read.status, 0) << read.output;
  const auto lines = read.lines();
  // The script prints four lines: page count, forbidden keys and actions found, URI links, and the
  // deepest nesting.
  ASSERT_EQ(lines.size(), 4u) << read.output;
  EXPECT_EQ(lines[0], "7");
  // The script walks all that can be reached from the trailer, so an empty list means that no such
  // key is left in a reachable object.
  EXPECT_EQ(lines[1], "[]");
  // Plain URI actions are kept: only the actions that run or load something are removed.
  EXPECT_EQ(lines[2], "['https://example.org/kept']");
  // The source's 100 nested arrays end at the walk's depth: the page is reached at most a few
  // levels down, its arrays below 65 levels are null.
  EXPECT_GT(std::stoi(lines[3]), 60);
  // The script counts depth anew from 0 at each indirect object, so the figure is the nesting
  // inside one object and not the length of the path from the trailer. The range leaves room for
  // the levels around the arrays.
  EXPECT_LT(std::stoi(lines[3]), 80);

  // The walk on its own: a dictionary nested past 64 levels becomes null at 65.
  const test_pdf::WalkedArrays deep = test_pdf::walk_nested_arrays(70);
  EXPECT_FALSE(deep.top_nulled);
  EXPECT_EQ(deep.levels, 65);  // depths 0 to 64; the array at 65 became null
}

TEST(DisarmPdf, PreviewEncryptionAndSize) {
  REQUIRE_QPDF();
  const Bytes pdf = hostile_pdf();
  auto preview = disarm_attachment(pdf, "in.pdf", 0, false);
  auto* p = std::get_if<PreviewPdf>(&preview);
  ASSERT_NE(p, nullptr);
  // All seven pages are counted although the text stops after the fifth, which is also why
  // truncated is set.
  EXPECT_EQ(p->page_count, 7u);
  EXPECT_TRUE(p->truncated);
  for (int i = 1; i <= 5; ++i)
    EXPECT_NE(p->text.find("Page " + std::to_string(i) + " words"), std::string::npos) << p->text;
  EXPECT_EQ(p->text.find("Page 6"), std::string::npos);
  // One entry for each kind removed, the same three as in the document test: actions, embedded
  // objects and rich content.
  EXPECT_EQ(p->report.size(), 3u);

  // Encrypted by qpdf, with a user password and without one.
  const fs::path dir =
      fs::temp_directory_path() / ("vantrel-disarm-enc-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "in.pdf", std::ios::binary)
      .write(reinterpret_cast<const char*>(pdf.data()), static_cast<std::streamsize>(pdf.size()));
  // With an empty user password any reader can open the file without asking, but it is encrypted
  // all the same and has to be refused like the other.
  for (const std::string user : {"secret", ""}) {
    const std::string cmd = "qpdf --encrypt '" + user + "' owner 256 -- '" +
                            (dir / "in.pdf").string() + "' '" + (dir / "out.pdf").string() +
                            "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(dir / "out.pdf", std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    const Bytes encrypted((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(disarm_document(encrypted, "e.pdf").error(), DisarmError::Encrypted) << user;
    auto refused = disarm_attachment(encrypted, "e.pdf", 0, false);
    ASSERT_TRUE(std::holds_alternative<PreviewRefused>(refused));
    EXPECT_EQ(std::get<PreviewRefused>(refused).reason, RefusalReason::Encrypted);
  }
  fs::remove_all(dir);

  // Over 256 MiB: refused before anything is parsed.
  Bytes huge(max_disarm_input + 1, ' ');
  // Nine bytes, without the literal's NUL, are enough to have the content taken for a PDF; the
  // rest stays blank. The size is one byte over the limit.
  std::memcpy(huge.data(), "%PDF-1.7\n", 9);
  // Created after huge, so that the buffer's own 256 MiB are not counted; staying below 1 MiB then
  // shows that the input was not copied either.
  testing::AllocProbe probe;
  EXPECT_EQ(disarm_document(huge, "h.pdf").error(), DisarmError::TooLarge);
  EXPECT_LT(probe.bytes(), 1u << 20);
  EXPECT_EQ(disarm_document(text_bytes("%PDF-1.7\ngarbage"), "g.pdf").error(),
            DisarmError::Malformed);
}

// An inner page-tree node reached twice makes the document malformed before anything reads its
// pages; the same depth without sharing disarms and previews as usual.
TEST(DisarmPdf, SharedPageTreeNodesAreMalformed) {
  REQUIRE_QPDF();
  // The control case: the same tree without sharing has to pass, so the refusal further down
  // cannot be due to depth.
  const Bytes deep = test_pdf::page_tree_pdf(false);
  auto doc = disarm_document(deep, "deep.pdf");
  ASSERT_TRUE(doc) << static_cast<int>(doc.error());
  auto preview = disarm_attachment(deep, "deep.pdf", 0, false);
  auto* p = std::get_if<PreviewPdf>(&preview);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->page_count, 1u);
  EXPECT_NE(p->text.find("Leaf words"), std::string::npos) << p->text;

  const Bytes shared = test_pdf::page_tree_pdf(true);
  // The time limit spans both calls. A walk that entered shared nodes again would double its work
  // at each level where that happens, so slow handling would show here even if the error were
  // right.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(disarm_document(shared, "shared.pdf").error(), DisarmError::Malformed);
  auto refused = disarm_attachment(shared, "shared.pdf", 0, false);
  ASSERT_TRUE(std::holds_alternative<PreviewRefused>(refused));
  EXPECT_EQ(std::get<PreviewRefused>(refused).reason, RefusalReason::Malformed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// ---------------------------------------------------------------------------------------------
// Previews of the other kinds

Bytes small_png() {
  // Four RGBA pixels of four bytes each, in two rows, with alpha values from fully clear to
  // opaque.
  const std::uint8_t px[16] = {1, 2, 3, 255, 4, 5, 6, 0, 7, 8, 9, 128, 10, 11, 12, 255};
  return test_images::write_png(2, 2, PNG_FORMAT_RGBA, px);
}

TEST(DisarmPreview, TextImagesAndRefusals) {
  // Returns a copy of the text preview, as p ends with the lambda; any other kind of result gives
  // nullopt and fails the assertion that follows.
  const auto preview_text = [](const Bytes& b) -> std::optional<PreviewText> {
    auto p = disarm_attachment(b, "notes.txt", 0, false);
    if (auto* t = std::get_if<PreviewText>(&p)) return *t;
    return std::nullopt;
  };
  // Takes the blocked set and strict as well, because both can turn a previewable file into a
  // refused one.
  const auto reason = [](const Bytes& b, std::string_view name, attachments::BlockedSet blocked,
                         bool strict) -> std::optional<RefusalReason> {
    auto p = disarm_attachment(b, name, blocked, strict);
    if (auto* r = std::get_if<PreviewRefused>(&p)) return r->reason;
    return std::nullopt;
  };

  // 70,000 bytes with a two-byte character across the cut at 65,536: it is dropped.
  std::string long_text(65'535, 'a');
  // The character takes bytes 65,535 and 65,536, so a cut after 65,536 bytes would keep its first
  // half and leave invalid UTF-8.
  long_text += "\xC3\xA9";
  long_text.resize(70'000, 'b');
  auto cut = preview_text(text_bytes(long_text));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->text, std::string(65'535, 'a'));
  EXPECT_TRUE(cut->truncated);
  // A text of exactly the limit is complete, so truncated must stay false.
  auto exact = preview_text(text_bytes(std::string(65'536, 'c')));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->text.size(), 65'536u);
  EXPECT_FALSE(exact->truncated);
  // An empty file is a valid text with nothing in it, not a refusal.
  auto empty = preview_text({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
  EXPECT_FALSE(empty->truncated);
  // A NUL marks the data as something other than text. The length of 3 keeps it in the string.
  EXPECT_EQ(reason(text_bytes(std::string("a\0b", 3)), "n.txt", 0, false),
            RefusalReason::Unsupported);
  // E9 opens a three-byte UTF-8 sequence and nothing follows it, so the bytes are not valid UTF-8
  // and are not shown as text.
  EXPECT_EQ(reason(text_bytes("caf\xE9"), "n.txt", 0, false), RefusalReason::Unsupported);

  // A picture is re-encoded; a disarmed picture gets the new format's extension.
  const Bytes png = small_png();
  auto image = disarm_attachment(png, "p.png", 0, false);
  ASSERT_TRUE(std::holds_alternative<PreviewImage>(image));
  EXPECT_EQ(std::get<PreviewImage>(image).mime, "image/png");
  auto renamed = disarm_document(png, "photo.final.gif");
  ASSERT_TRUE(renamed);
  // Only the last extension gives way to that of the format written; a name without one, as below,
  // gets it appended.
  EXPECT_EQ(renamed->name, "photo.final.png");
  EXPECT_EQ(disarm_document(png, "noext")->name, "noext.png");
  // The signature is enough to class the bytes as an image, so the failure comes from decoding
  // them.
  EXPECT_EQ(reason(text_bytes("\x89PNG\r\n\x1a\n broken"), "p.png", 0, false),
            RefusalReason::Malformed);

  // An archive has no preview; a script, or anything not normal, is risky; an Office package is
  // refused only when its class is blocked.
  attachments::ZipWriter zw;
  ASSERT_TRUE(zw.add("a.txt", text_bytes("a")));
  const Bytes zip = *zw.finish();
  // Unsupported, not Risky: the class and level are harmless, there is just nothing to show for an
  // archive.
  EXPECT_EQ(reason(zip, "a.zip", 0, false), RefusalReason::Unsupported);
  EXPECT_EQ(reason(text_bytes("#!/bin/sh\necho hi\n"), "run.sh", 0, false), RefusalReason::Risky);
  EXPECT_EQ(reason(png, "p.pdf", 0, false), RefusalReason::Risky);  // a mismatch warns
  attachments::ZipWriter ow;
  ASSERT_TRUE(ow.add("[Content_Types].xml", text_bytes("<Types/>")));
  ASSERT_TRUE(ow.add("word/vbaProject.bin", text_bytes("vba")));
  const Bytes docm = *ow.finish();
  // The level is the same Warn that makes the script and the misnamed picture risky. Office files
  // are let through at Warn because the preview is made from the disarmed package.
  auto office = disarm_attachment(docm, "m.docm", 0, false);  // macro_office warns: disarmed
  ASSERT_TRUE(std::holds_alternative<PreviewOffice>(office));
  EXPECT_EQ(std::get<PreviewOffice>(office).report, (DisarmReport{{K::Macros, 1}}));
  EXPECT_EQ(reason(docm, "m.docm", 0, true), RefusalReason::Risky);  // strict: blocked
  // Bit 4 of the blocked set covers this class, so the file is refused although strict is off.
  EXPECT_EQ(reason(docm, "m.docm", 1u << 4, false), RefusalReason::Risky);
}

}  // namespace
}  // namespace vantrel::scan::disarm
