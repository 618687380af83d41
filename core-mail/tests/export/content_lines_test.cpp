#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "vantrel/mail/export/content_lines.hpp"

namespace vantrel::mail {
namespace {

TEST(ContentLines, SizeLimitIsExact) {
  // "X:" then filler lines; exactly 524,288 bytes reads, one more is TooLarge.
  std::string text;
  const std::string line = "NOTE:" + std::string(89, 'a') + "\r\n";  // 96 bytes
  while (text.size() + line.size() <= kContentTextMaxBytes) text += line;
  text += "N:" + std::string(kContentTextMaxBytes - text.size() - 4, 'b') + "\r\n";
  ASSERT_EQ(text.size(), kContentTextMaxBytes);
  auto ok = read_content_lines(text);
  ASSERT_TRUE(ok) << static_cast<int>(ok.error());
  EXPECT_EQ(ok->size(), kContentTextMaxBytes / 96 + 1);
  text += "x";
  EXPECT_EQ(read_content_lines(text).error(), ContentError::TooLarge);
}

TEST(ContentLines, LogicalLineLimit) {
  std::string text;
  for (std::size_t i = 0; i < kContentLinesMax; ++i) text += "A:1\n";
  EXPECT_TRUE(read_content_lines(text));
  EXPECT_EQ(read_content_lines(text + "A:1\n").error(), ContentError::TooLarge);
  // Continuations do not count as lines.
  EXPECT_TRUE(read_content_lines(text + " more\n"));
}

TEST(ContentLines, ParsesTheLineForms) {
  auto dt = parse_content_line("DTSTART;TZID=Europe/Berlin:20240115T090000");
  ASSERT_TRUE(dt);
  EXPECT_EQ(dt->name, "DTSTART");
  ASSERT_EQ(dt->params.size(), 1u);
  EXPECT_EQ(dt->params[0], (ContentParam{"TZID", {"Europe/Berlin"}}));
  EXPECT_EQ(dt->value, "20240115T090000");

  auto email = parse_content_line("item1.email;type=internet:x");
  ASSERT_TRUE(email);
  EXPECT_EQ(email->name, "EMAIL");
  EXPECT_EQ(email->params, (std::vector<ContentParam>{{"TYPE", {"internet"}}}));
  EXPECT_EQ(email->value, "x");

  auto tel = parse_content_line("TEL;home;type=cell,voice:123");
  ASSERT_TRUE(tel);
  EXPECT_EQ(tel->params,
            (std::vector<ContentParam>{{"TYPE", {"HOME"}}, {"TYPE", {"cell", "voice"}}}));
  EXPECT_EQ(tel->value, "123");
  EXPECT_EQ(first_param_value(*tel, "TYPE"), "HOME");
  EXPECT_EQ(first_param_value(*tel, "CN"), std::nullopt);

  auto att =
      parse_content_line("ATTENDEE;CN=\"Doe, John\";ROLE=REQ-PARTICIPANT:mailto:john@example.org");
  ASSERT_TRUE(att);
  EXPECT_EQ(att->params[0], (ContentParam{"CN", {"Doe, John"}}));
  EXPECT_EQ(att->params[1], (ContentParam{"ROLE", {"REQ-PARTICIPANT"}}));
  EXPECT_EQ(att->value, "mailto:john@example.org");

  auto colons = parse_content_line("X-A;P=\"a:b;c\",:v:w");
  ASSERT_TRUE(colons);
  EXPECT_EQ(colons->params[0].values, (std::vector<std::string>{"a:b;c", ""}));
  EXPECT_EQ(colons->value, "v:w");
}

// Names and bare values longer than a string's inline buffer are copied exactly: no byte of what
// follows them, none past the text's end (the last line of a text held in a buffer of its own
// size, which AddressSanitizer watches).
TEST(ContentLines, LongNamesAndBareValuesAreCopiedExactly) {
  auto busy = parse_content_line("x-microsoft-cdo-busystatus;a-long-bare-type-value:BUSY");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->name, "X-MICROSOFT-CDO-BUSYSTATUS");
  EXPECT_EQ(busy->params, (std::vector<ContentParam>{{"TYPE", {"A-LONG-BARE-TYPE-VALUE"}}}));
  EXPECT_EQ(busy->value, "BUSY");

  const std::string text = "BEGIN:VEVENT\r\nNOT-A-NAME\rAT-ALL:x";
  const auto held = std::make_unique<char[]>(text.size());
  std::memcpy(held.get(), text.data(), text.size());
  auto lines = read_content_lines(std::string_view(held.get(), text.size()));
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error(), ContentError::Malformed);
}

TEST(ContentLines, RefusesMalformedLines) {
  const std::string many_params = [] {
    std::string s = "X";
    for (int i = 0; i < 33; ++i) s += ";P=1";
    return s + ":v";
  }();
  const std::string many_values = [] {
    std::string s = "X;P=1";
    for (int i = 0; i < 32; ++i) s += ",1";
    return s + ":v";
  }();
  for (const std::string& bad :
       {std::string("NOCOLON"), std::string(":v"), std::string("BAD_NAME:v"),
        std::string(65, 'A') + ":v", std::string("X;P=1"), std::string("X;P=\"open:v"),
        std::string("X;P=\"q\"x:v"), std::string("X;=1:v"), many_params, many_values}) {
    EXPECT_FALSE(parse_content_line(bad)) << bad;
  }
  std::string ok32 = "X";
  for (int i = 0; i < 32; ++i) ok32 += ";P=1";
  EXPECT_TRUE(parse_content_line(ok32 + ":v"));
}

TEST(ContentLines, UnfoldsAllFoldForms) {
  const auto crlf = read_content_lines("SUMMARY:Hello\r\n  World\r\nUID:1\r\n");
  const auto lf = read_content_lines("SUMMARY:Hello\n  World\nUID:1\n");
  const auto tab = read_content_lines("SUMMARY:Hello\n\t World\n\nUID:1");
  ASSERT_TRUE(crlf && lf && tab);
  EXPECT_EQ(*crlf, *lf);
  EXPECT_EQ(*crlf, *tab);
  EXPECT_EQ((*crlf)[0].value, "Hello World");
  // A continuation before any line: ignored when blank, Malformed otherwise.
  EXPECT_TRUE(read_content_lines(" \t \nUID:1\n"));
  EXPECT_EQ(read_content_lines(" x\nUID:1\n").error(), ContentError::Malformed);
  EXPECT_EQ(read_content_lines("UID:1\nbroken\n").error(), ContentError::Malformed);
}

TEST(ContentLines, EscapesAndUnescapes) {
  EXPECT_EQ(unescape_text("a\\Nb"), "a\nb");
  EXPECT_EQ(unescape_text("x\\"), "x");
  EXPECT_EQ(unescape_text("a\\,b\\;c\\\\d\\:e"), "a,b;c\\d:e");
  EXPECT_EQ(unescape_text("a\x01\tb\xC2\x85"), "a\tb");
  EXPECT_EQ(escape_text("a\\b;c,d\r\ne:\x02\t"), "a\\\\b\\;c\\,d\\ne:\t");
  EXPECT_EQ(unescape_text(escape_text("Grüße; a,b\\c\nd")), "Grüße; a,b\\c\nd");
  EXPECT_EQ(quote_param_value("Doe, John"), "\"Doe, John\"");
  EXPECT_EQ(quote_param_value("Say \"hi\""), "Say hi");
  EXPECT_EQ(quote_param_value("\"\x01\t\x7F"), "");
  EXPECT_EQ(ical_param_text("a\"b\tc"), "abc");
}

TEST(ContentLines, FoldsAtSeventyFiveOctets) {
  std::string out;
  write_content_line(out, "X", {}, std::string(73, 'a'));  // 75 octets
  EXPECT_EQ(out, "X:" + std::string(73, 'a') + "\r\n");
  out.clear();
  write_content_line(out, "X", {}, std::string(74, 'a'));  // 76 octets
  EXPECT_EQ(out, "X:" + std::string(73, 'a') + "\r\n a\r\n");
  out.clear();
  // 73 octets, then a 3-byte character that would end at 76: it moves whole.
  write_content_line(out, "X", {}, std::string(71, 'a') + "\xE2\x82\xAC");
  EXPECT_EQ(out, "X:" + std::string(71, 'a') + "\r\n \xE2\x82\xAC\r\n");
  out.clear();
  write_content_line(out, "ATTENDEE", {{"CN", quote_param_value("Doe, J")}, {"RSVP", "TRUE"}},
                     "mailto:j@x");
  EXPECT_EQ(out, "ATTENDEE;CN=\"Doe, J\";RSVP=TRUE:mailto:j@x\r\n");
  // Malformed bytes at the fold: a lone continuation byte is one octet, a cut sequence moves
  // whole; a character of four octets is never split.
  const struct {
    const char* what;
    std::string value;
    std::string expected;
  } folds[] = {
      {"lone continuation bytes", std::string(71, 'a') + "\x80\x80\x80",
       "X:" + std::string(71, 'a') + "\x80\x80\r\n \x80\r\n"},
      {"a cut sequence", std::string(72, 'a') + "\xE2\x82" + "b",
       "X:" + std::string(72, 'a') + "\r\n \xE2\x82" + "b\r\n"},
      {"four octets", std::string(70, 'a') + "\xF0\x9F\x98\x80",
       "X:" + std::string(70, 'a') + "\r\n \xF0\x9F\x98\x80\r\n"},
  };
  for (const auto& f : folds) {
    out.clear();
    write_content_line(out, "X", {}, f.value);
    EXPECT_EQ(out, f.expected) << f.what;
  }
  // What is written reads back unfolded: lines of a few folds and of many (more than the
  // writer keeps without allocating), with characters of two to four octets.
  for (const std::string& long_value :
       {std::string(300, 'z') + "\xE2\x82\xAC" + std::string(100, 'y'), [] {
          std::string v;
          for (int i = 0; v.size() < 3000; ++i)
            v += i % 3 == 0 ? "\xC3\xA9" : i % 3 == 1 ? "\xE2\x82\xAC x" : "\xF0\x9F\x98\x80yz";
          return v;
        }()}) {
    out.clear();
    write_content_line(out, "NOTE", {}, long_value);
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t end = out.find("\r\n", at);
      ASSERT_NE(end, std::string::npos);
      EXPECT_LE(end - at, 75u);
      // Each physical line begins on a character's first octet.
      if (at > 0) {
        EXPECT_NE(static_cast<std::uint8_t>(out[at + 1]) >> 6, 2u) << at;
      }
      at = end + 2;
    }
    auto back = read_content_lines(out);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)[0].value, long_value);
  }
}

}  // namespace
}  // namespace vantrel::mail
