// The conversation printed as PDF: the line list, the page cut, the text bytes, and the file read
// back by poppler and checked by Debian's qpdf.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actions/pdf_readers.hpp"
#include "vantrel/api/actions/export.hpp"
#include "vantrel/ipc/json/describe.hpp"

namespace vantrel::api {

namespace {

const PdfLabels kLabels{"From", "To", "Cc", "Date", "Subject", "Attachment"};

std::vector<std::string> wrapped(std::string_view text) {
  std::vector<std::string> lines;
  wrap_pdf_lines(text, lines);
  return lines;
}

TEST(ConversationPdf, LinesAreCutAt95CodePoints) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // 95 characters of two bytes each, 190 bytes in all. A cut that counted bytes would fall inside
  // the 48th character.
  const std::string e95 = [] {
    std::string s;
    for (int i = 0; i < 95; ++i) s += "é";
    return s;
  }();
  // A line feed ends a line and doesn't open another, so "two\n" adds no empty line at the end,
  // while "\n" alone gives one empty line and empty text gives none. The carriage return goes only
  // when a line feed follows it. 200 characters split into 95, 95 and 10.
  const Case cases[] = {
      {"", {}},
      {"one\r\ntwo\n", {"one", "two"}},
      {"one\n\ntwo", {"one", "", "two"}},
      {"\n", {""}},
      {"lone\rcr", {"lone\rcr"}},
      {std::string(95, 'a'), {std::string(95, 'a')}},
      {std::string(200, 'b'), {std::string(95, 'b'), std::string(95, 'b'), std::string(10, 'b')}},
      {e95 + "x", {e95, "x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(wrapped(c.text), c.lines) << c.text;
}

TEST(ConversationPdf, TextBytesAndDates) {
  // The result has one byte per character: those up to U+00FF keep their number, so é becomes E9,
  // while € and U+0100 have no byte and turn into a question mark. Control characters, U+0085
  // among them, vanish without a replacement.
  EXPECT_EQ(pdf_text_bytes("caf\u00e9 \u20ac\t\u0085x\x01 \u00a0\u00ff\u0100"),
            "caf\xE9 ?x \xA0\xFF?");
  EXPECT_EQ(pdf_text_bytes("bad \xff byte"), "bad ? byte");
  // Long runs are copied in blocks: a control, a character of two bytes, a delete and the escaped
  // characters just before, inside and just after a block of 16 and of 8 bytes.
  const std::string run16(16, 'r');
  // The tab sits at index 16, just past the first block. The bracket comes out bare, because
  // escaping belongs to pdf_page_contents.
  EXPECT_EQ(pdf_text_bytes(run16 + "\t" + run16 + "\u00e9" + std::string(23, 's') + "\x7f("),
            run16 + run16 + "\xE9" + std::string(23, 's') + "(");
  EXPECT_EQ(pdf_text_bytes(std::string(17, 't') + "\x01uu"), std::string(17, 't') + "uu");
  EXPECT_EQ(pdf_page_contents({std::string(17, 't') + ")uu"}),
            std::vector<std::string>{"BT\n/F1 9 Tf\n11 TL\n50 750 Td\n(" + std::string(17, 't') +
                                     "\\)uu) Tj\nT*\nET"});
  // With 15 letters in front, the opening bracket is the last byte of the first block of 16; the
  // closing bracket and the backslash follow at 24 and 25.
  EXPECT_EQ(
      pdf_page_contents({std::string(15, 'p') + "(" + std::string(8, 'q') + ")\\" + run16}),
      std::vector<std::string>{"BT\n/F1 9 Tf\n11 TL\n50 750 Td\n(" + std::string(15, 'p') + "\\(" +
                               std::string(8, 'q') + "\\)\\\\" + run16 + ") Tj\nT*\nET"});
  EXPECT_EQ(pdf_date_text(0), "1970-01-01 00:00 UTC");
  // The last second of the first day, 23:59:59, shows as 23:59: seconds are dropped, not rounded.
  EXPECT_EQ(pdf_date_text(86'399), "1970-01-01 23:59 UTC");
  // A leap day in a century year, which exists because 2000 is divisible by 400.
  EXPECT_EQ(pdf_date_text(951'782'400), "2000-02-29 00:00 UTC");
  EXPECT_EQ(pdf_date_text(1'696'324'500), "2023-10-03 09:15 UTC");
}

TEST(ConversationPdf, HeaderLinesOfAMessage) {
  PrintMessage m;
  m.from = "Ann (a.1)";
  m.date = 0;
  m.attachments = {"a.txt", "b.txt"};
  m.body = "hello";
  PdfLabels long_date = kLabels;
  long_date.date = std::string(90, 'D');
  // Empty To and Cc produce no line, but an empty subject keeps its caption. The date line is 112
  // characters long, 90 for the caption, 2 for the separator and 20 for the date, and still stays
  // whole.
  const auto lines = pdf_display_lines({m}, long_date);
  const std::vector<std::string> expected = {
      "From: Ann (a.1)",
      std::string(90, 'D') + ": 1970-01-01 00:00 UTC",  // never wrapped
      "Subject: ",
      "Attachment: a.txt",
      "Attachment: b.txt",
      "",
      "hello",
      "",
      std::string(95, '-'),
  };
  EXPECT_EQ(lines, expected);
}

TEST(ConversationPdf, PagesOf64LinesAndTheEmptyConversation) {
  EXPECT_EQ(pdf_page_contents({}), std::vector<std::string>{"BT\n/F1 9 Tf\n11 TL\n50 750 Td\nET"});
  EXPECT_EQ(pdf_page_contents({"a(b)\\c"}),
            std::vector<std::string>{"BT\n/F1 9 Tf\n11 TL\n50 750 Td\n(a\\(b\\)\\\\c) Tj\nT*\nET"});
  // 64 lines fill a page exactly, and the 65th opens the next one.
  EXPECT_EQ(pdf_page_contents(std::vector<std::string>(64, "x")).size(), 1u);
  EXPECT_EQ(pdf_page_contents(std::vector<std::string>(65, "x")).size(), 2u);
  // An empty conversation is one empty page.
  auto empty = pdf_write_conversation({}, kLabels);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->starts_with("%PDF-1.7\n%\xBB\xAD\xC0\xDE\n"));
  EXPECT_TRUE(empty->ends_with("%%EOF"));
  auto texts = pdf_page_texts(*empty);
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->size(), 1u);
  // Stands last because the macro leaves the test when qpdf is missing, so a check placed after it
  // would not run.
  VANTREL_QPDF_CHECK(*empty);
}

TEST(ConversationPdf, AFileOfTwoPagesReadsBack) {
  PrintMessage m;
  m.from = "Ann (a.1)";
  m.to = "Bo (b.2), c.3";
  m.subject = "Caf\u00e9 prices \u20ac";
  m.date = 1'696'324'500;
  for (int i = 0; i < 70; ++i) m.body += "line " + std::to_string(i) + "\n";
  auto file = pdf_write_conversation({m}, kLabels);
  ASSERT_TRUE(file);
  // Objects 1 to 7 (two pages), the catalog 8, the cross-reference stream 9.
  EXPECT_NE(file->find("/Count 2"), std::string::npos);
  EXPECT_NE(file->find("9 0 obj\n"), std::string::npos);
  // The widths in bytes of the three fields of a cross-reference entry: type, offset, and
  // generation or index.
  EXPECT_NE(file->find("/W [ 1 4 2 ]"), std::string::npos) << file->substr(file->size() - 200);
  // Finding the text in the raw file also shows that the page contents are stored uncompressed.
  EXPECT_NE(file->find("(Subject: Caf\xE9 prices ?) Tj"), std::string::npos);
  auto texts = pdf_page_texts(*file);
  ASSERT_TRUE(texts);
  ASSERT_EQ(texts->size(), 2u);
  EXPECT_NE((*texts)[0].find("From: Ann (a.1)"), std::string::npos) << (*texts)[0];
  EXPECT_NE((*texts)[0].find("To: Bo (b.2), c.3"), std::string::npos);
  EXPECT_NE((*texts)[0].find("Date: 2023-10-03 09:15 UTC"), std::string::npos);
  EXPECT_NE((*texts)[0].find("Subject: Caf\u00e9 prices ?"), std::string::npos);
  EXPECT_NE((*texts)[1].find("line 69"), std::string::npos) << (*texts)[1];
  VANTREL_QPDF_CHECK(*file);
}

TEST(ConversationPdf, CaptionsAreBoundedAndReadStrictly) {
  PdfLabels at = kLabels;
  at.attachment = std::string(64, 'a');
  EXPECT_TRUE(pdf_options_within_bounds(at));
  at.cc = std::string(65, 'c');
  EXPECT_FALSE(pdf_options_within_bounds(at));
  PdfLabels wide = kLabels;
  // Together with the "From" already in it, the caption has 26 characters but 70 bytes, so the
  // bound of 64 is counted in bytes.
  for (int i = 0; i < 22; ++i) wide.from += "\u20ac";  // 66 bytes in 22 characters
  EXPECT_FALSE(pdf_options_within_bounds(wide));
  auto read = ipc::from_json_text<ipc::PrintLabels>(
      R"({"from":"Von","to":"An","cc":"Kopie","date":"Datum","subject":"Betreff","attachment":"Anhang"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->cc, "Kopie");
  // All six captions are present, so the extra "bcc" key alone makes the reader refuse the object.
  EXPECT_FALSE(ipc::from_json_text<ipc::PrintLabels>(
      R"({"from":"a","to":"b","cc":"c","date":"d","subject":"e","attachment":"f","bcc":"g"})"));
}

}  // namespace
}  // namespace vantrel::api
