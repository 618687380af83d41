/*
 * Checks how messages are written out as RFC 822 text, through write_export_rfc822 for exports and
 * write_rfc822 for the archive form. Most expectations are exact text built on one shared sample
 * message, whose headers are spelled out once in kHeaders, so a change to the sample has to be
 * matched there. Multipart boundaries are masked before comparing. The last test hands two written
 * messages to Python's email module and compares what it reads with the values that went in, so
 * the writer is not judged by its own parser.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "vantrel/mail/export/rfc822.hpp"
#include "vantrel/testing/python.hpp"

namespace vantrel::mail {
namespace {

constexpr std::string_view kDomain = "export.invalid";

// Repeats one byte through the whole id, so its hex form is easy to write by hand: id_of(10)
// appears as sixteen times "0a".
proto::Id16 id_of(std::uint8_t b) {
  proto::Id16 id{};
  id.fill(b);
  return id;
}

// Covers the address forms in one message: alice has a name but no email, bob has an empty name
// and is written as a bare address, and carol has an email that is used in place of her handle.
ExportMessage sample_message() {
  ExportMessage m;
  m.from = {"alice", "Alice", std::nullopt};
  m.to = {{"bob", "", std::nullopt}, {"carol", "Carol C", std::string("carol@example.org")}};
  m.cc = {{"dave", "Dave", std::nullopt}};
  m.subject = "Hello";
  m.date = 1700000000;
  return m;
}

// The first holds text with a bare LF and the second holds bytes that are not text (0 and 255).
// Both are expected as base64, which keeps them byte for byte. IndependentReaderAgrees appends a
// third and addresses it as index 2, so the count here matters.
std::vector<ExportAttachment> two_attachments() {
  return {ExportAttachment{"notes.txt", "text/plain", proto::Bytes{'h', 'i', '\n'}},
          ExportAttachment{"blob.bin", "application/octet-stream", proto::Bytes{0, 1, 2, 255}}};
}

// The bytes with every boundary replaced by "B".
std::string masked(const std::string& text) {
  // Sixteen hex digits, an underscore and more hex digits. The Message-ID has 32 hex digits but no
  // underscore, so masking leaves it alone. The pattern is static so that it is compiled once.
  static const std::regex boundary("[0-9a-f]{16}_[0-9a-f]+");
  return std::regex_replace(text, boundary, "B");
}

// What sample_message gives with id_of(10), up to but not including Content-Type, which depends on
// the body. The date follows from 1700000000: 19675 whole days, then 80000 seconds, which is
// 22:13:20.
const std::string kHeaders =
    "Message-ID: <0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a@export.invalid>\r\n"
    "From: Alice <alice@export.invalid>\r\n"
    "Subject: Hello\r\n"
    "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
    "To: bob@export.invalid, Carol C <carol@example.org>\r\n"
    "Cc: Dave <dave@export.invalid>\r\n"
    "MIME-Version: 1.0\r\n";

TEST(EmlExport, GoldenFiles) {
  // With no HTML and no attachments there is no multipart wrapper, and the LF of the text is
  // written as CRLF.
  const auto text_only =
      write_export_rfc822(id_of(10), sample_message(), {"Hi Bob\n", ""}, {}, kDomain);
  ASSERT_TRUE(text_only);
  EXPECT_EQ(*text_only, kHeaders +
                            "Content-Type: text/plain; charset=utf-8\r\n"
                            "Content-Transfer-Encoding: 7bit\r\n"
                            "\r\n"
                            "Hi Bob\r\n");

  // The plain part comes before the HTML because multipart/alternative lists its parts from least
  // to most preferred. The CRLF in front of a boundary line belongs to the boundary, so text that
  // ends in a line break shows an empty line there, while the HTML, which has none, does not.
  const auto alternative =
      write_export_rfc822(id_of(10), sample_message(), {"Hi Bob\n", "<p>Hi Bob</p>"}, {}, kDomain);
  ASSERT_TRUE(alternative);
  EXPECT_EQ(masked(*alternative), kHeaders +
                                      "Content-Type: multipart/alternative; boundary=B\r\n"
                                      "\r\n"
                                      "--B\r\n"
                                      "Content-Type: text/plain; charset=utf-8\r\n"
                                      "Content-Transfer-Encoding: 7bit\r\n"
                                      "\r\n"
                                      "Hi Bob\r\n"
                                      "\r\n"
                                      "--B\r\n"
                                      "Content-Type: text/html; charset=utf-8\r\n"
                                      "Content-Transfer-Encoding: 7bit\r\n"
                                      "\r\n"
                                      "<p>Hi Bob</p>\r\n"
                                      "--B--\r\n");

  // Attachments put the alternative part inside a multipart/mixed. The empty text still gets its
  // own plain part, with an empty body.
  const auto mixed = write_export_rfc822(id_of(10), sample_message(), {"", "<p>x</p>"},
                                         two_attachments(), kDomain);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(masked(*mixed), kHeaders +
                                "Content-Type: multipart/mixed; boundary=B\r\n"
                                "\r\n"
                                "--B\r\n"
                                "Content-Type: multipart/alternative; boundary=B\r\n"
                                "\r\n"
                                "--B\r\n"
                                "Content-Type: text/plain; charset=utf-8\r\n"
                                "Content-Transfer-Encoding: 7bit\r\n"
                                "\r\n"
                                "\r\n"
                                "--B\r\n"
                                "Content-Type: text/html; charset=utf-8\r\n"
                                "Content-Transfer-Encoding: 7bit\r\n"
                                "\r\n"
                                "<p>x</p>\r\n"
                                "--B--\r\n"
                                "\r\n"
                                "--B\r\n"
                                "Content-Type: text/plain\r\n"
                                "Content-Disposition: attachment; filename=notes.txt\r\n"
                                "Content-Transfer-Encoding: base64\r\n"
                                "\r\n"
                                "aGkK\r\n"
                                "\r\n"
                                "--B\r\n"
                                "Content-Type: application/octet-stream\r\n"
                                "Content-Disposition: attachment; filename=blob.bin\r\n"
                                "Content-Transfer-Encoding: base64\r\n"
                                "\r\n"
                                "AAEC/w==\r\n"
                                "\r\n"
                                "--B--\r\n");
  // The two multiparts have boundaries of their own.
  std::smatch m;
  // Masking turns both boundaries into "B", so the golden text cannot tell whether they differ. If
  // they were equal, the inner closing line would also end the outer multipart.
  std::regex first("boundary=([0-9a-f_]+)");
  ASSERT_TRUE(std::regex_search(*mixed, m, first));
  const std::string outer = m[1];
  // Copied into a string of its own because the next search overwrites m while reading this text.
  const std::string rest = m.suffix();
  ASSERT_TRUE(std::regex_search(rest, m, first));
  EXPECT_NE(outer, std::string(m[1]));
}

TEST(EmlExport, HeaderValues) {
  ExportMessage m = sample_message();
  // The earliest date that is written: zero means undated and gives no Date header.
  m.date = 1;
  m.subject = "Grüße";
  m.in_reply_to = id_of(1);
  for (std::uint8_t i = 1; i <= 3; ++i) m.references.push_back(id_of(i));
  const auto out = write_export_rfc822(id_of(10), m, {}, {}, kDomain);
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("\r\nDate: Thu, 1 Jan 1970 00:00:01 +0000\r\n"), std::string::npos);
  // The seven UTF-8 bytes of the subject as a base64 encoded word.
  EXPECT_NE(out->find("\r\nSubject: =?UTF-8?B?R3LDvMOfZQ==?=\r\n"), std::string::npos) << *out;
  // The neighbouring headers are part of the searched text, so this also fixes the order. Each
  // further reference goes on a folded line, whose leading space marks it as a continuation.
  EXPECT_NE(out->find("\r\nCc: Dave <dave@export.invalid>\r\n"
                      "In-Reply-To: <01010101010101010101010101010101@export.invalid>\r\n"
                      "References: <01010101010101010101010101010101@export.invalid>\r\n"
                      " <02020202020202020202020202020202@export.invalid>\r\n"
                      " <03030303030303030303030303030303@export.invalid>\r\nMIME-Version"),
            std::string::npos)
      << *out;
  // A negative date refuses the whole message instead of leaving the header out.
  m.date = -1;
  EXPECT_EQ(write_export_rfc822(id_of(10), m, {}, {}, kDomain).error(), ExportError::Invalid);

  // Three cases: no email gives handle and domain, a usable email wins over the handle, and an
  // email with a line break is dropped whole in favour of the handle. In a name, CR and LF each
  // become one space, so "B\r\nX" has two.
  EXPECT_EQ(message_address({"bob", "", std::nullopt}, kDomain),
            (MessageAddress{"", "bob@export.invalid"}));
  EXPECT_EQ(message_address({"bob", "B", std::string("b@example.org")}, kDomain),
            (MessageAddress{"B", "b@example.org"}));
  EXPECT_EQ(message_address({"bob", "B\r\nX", std::string("b@e.org\r\nBcc: x")}, kDomain),
            (MessageAddress{"B  X", "bob@export.invalid"}));
}

// Line breaks are placed in the subject, a name, a handle, an email, a file name and a content
// type. The words after the break may survive inside a value, so the searches look for them only
// at the start of a line.
TEST(EmlExport, PeerTextCannotAddHeaders) {
  ExportMessage m = sample_message();
  m.subject = "Hi\r\nBcc: x@example.org";
  m.from.name = "Eve\nX-Injected: 1";
  m.to[0].handle = "bob\r\nBcc: y";
  m.to[1].email = std::string("carol@example.org\r\nBcc: z");
  const auto out =
      write_export_rfc822(id_of(10), m, {}, {{"a\r\nb", "text/plain\r\nBcc: w", {}}}, kDomain);
  ASSERT_TRUE(out);
  // Ends at the first blank line and so holds the message's own headers only. The attachment's
  // headers come later, which is why the whole output is searched for Bcc as well.
  const std::string head = out->substr(0, out->find("\r\n\r\n"));
  EXPECT_EQ(head.find("\nBcc"), std::string::npos) << head;
  EXPECT_EQ(head.find("\nX-Injected"), std::string::npos) << head;
  EXPECT_EQ(out->find("\nBcc"), std::string::npos) << *out;
  EXPECT_NE(head.find("\r\nSubject: Hi  Bcc: x@example.org\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Carol C <carol@export.invalid>"), std::string::npos) << head;
}

TEST(EmlExport, ArchiveVariant) {
  ArchiveMessage a;
  a.id = id_of(7);
  a.sender_name = "Alice";
  a.sender_local = "alice";
  a.to = {{"bob", "Bob"}};
  a.subject = "S";
  a.text = "t";
  a.date = 86400;
  // Values are cleaned, with CR and LF each turned into a space, but a bad header name is an
  // error, as the loop below shows.
  a.extra_headers = {{"X-Archive-Note", "one\r\ntwo"}, {"X-Second", "2"}};
  const auto out = write_rfc822(a, "org.example");
  ASSERT_TRUE(out);
  // Extra headers come before Message-ID, in the order given. One day after the epoch, 86400, is
  // Friday 2 January 1970.
  EXPECT_TRUE(
      out->starts_with("X-Archive-Note: one  two\r\nX-Second: 2\r\n"
                       "Message-ID: <07070707070707070707070707070707@org.example>\r\n"
                       "From: Alice <alice@org.example>\r\nSubject: S\r\n"
                       "Date: Fri, 2 Jan 1970 00:00:00 +0000\r\nTo: Bob <bob@org.example>\r\n"))
      << *out;
  for (const char* bad : {"X_Note", "", "X Note", "Ü"}) {
    a.extra_headers = {{bad, "v"}};
    EXPECT_EQ(write_rfc822(a, "org.example").error(), ExportError::Invalid) << bad;
  }
  // The last bad name would by itself give Invalid, so it has to go before the date can be tested.
  a.extra_headers.clear();
  a.date = -5;
  EXPECT_EQ(write_rfc822(a, "org.example").error(), ExportError::Invalid);
}

TEST(EmlExport, InvolvementAndSummary) {
  ExportRecord r{sample_message(), false, false};
  EXPECT_TRUE(message_involves_address(r, "alice"));
  // Carol is found by her handle although she has an email address.
  EXPECT_TRUE(message_involves_address(r, "carol"));
  EXPECT_TRUE(message_involves_address(r, "dave"));
  // The match is against the handle "dave" with its case kept, not the display name "Dave".
  EXPECT_FALSE(message_involves_address(r, "Dave"));
  // With this set, even an address that is listed nowhere counts as involved.
  r.implicit_recipient = true;
  EXPECT_TRUE(message_involves_address(r, "zed"));
  const auto summary = message_sender_summary(r, id_of(3));
  ASSERT_TRUE(summary);
  // The id is the one passed in by the caller; the other values come from the sender and date of
  // the message.
  EXPECT_EQ(*summary, (SenderSummary{"alice", "Alice", std::nullopt, 1700000000, id_of(3)}));
  r.summary_withheld = true;
  EXPECT_EQ(message_sender_summary(r, id_of(3)), std::nullopt);
}

TEST(EmlExport, IndependentReaderAgrees) {
  VANTREL_PYTHON_WITH(python, "email");
  // The script prints one labelled line per fact, in a fixed order that the expected text below
  // has to follow. The CRLF check compares the count of LF with that of CRLF, which are equal only
  // if no LF stands alone.
  const std::string script = R"(
import sys, email, email.policy, hashlib
data = open(sys.argv[1], 'rb').read()
for raw in data.split(b'\0MESSAGE\0'):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    defects = list(msg.defects)
    for part in msg.walk():
        defects += list(part.defects)
    print('defects', len(defects), 'crlf', raw.count(b'\n') == raw.count(b'\r\n'))
    print('subject', msg['subject'])
    print('from', msg['from'])
    print('to', msg['to'])
    print('cc', msg['cc'])
    body = msg.get_body(preferencelist=('plain',))
    # Text parts are in canonical form (CRLF line ends), also inside base64.
    print('text', repr(body.get_content().replace('\r\n', '\n') if body else None))
    html = msg.get_body(preferencelist=('html',))
    print('html', repr(html.get_content().replace('\r\n', '\n') if html and html.get_content_type() == 'text/html' else None))
    for att in msg.iter_attachments():
        print('att', att.get_filename(), att.get_content_type(), att.get_payload(decode=True).hex())
)";
  ExportMessage m = sample_message();
  // Long enough to need folding, with non-ASCII text at both ends. The comma and the quotes in the
  // names below force quoting and escaping.
  m.subject = "Grüße, " + std::string(120, 'x') + " — ünïcödé";
  m.from.name = "Ålice Ünïcode, Jr.";
  m.to[1].name = "Doe, \"Carol\"";
  std::vector<ExportAttachment> atts = two_attachments();
  atts.push_back({"Bericht März.pdf", "application/pdf", proto::Bytes(5000, 0x41)});
  // Puts every byte value into the file, since i wraps after 255. The last index written is 299 *
  // 7 = 2093, well inside the 5000 bytes.
  for (std::size_t i = 0; i < 300; ++i) atts[2].data[i * 7] = static_cast<std::uint8_t>(i);
  // Holds lines that mail tools often alter: one beginning with "From ", one of 200 characters,
  // and a lone dot. All must come back unchanged.
  const std::string long_text =
      "Zeile mit Ümlaut\nFrom the start\n" + std::string(200, 'y') + "\n.\n";
  const auto a = write_export_rfc822(id_of(10), m, {long_text, ""}, {}, kDomain);
  const auto b = write_export_rfc822(id_of(11), m, {"plain", "<p>Grüße</p>"}, atts, kDomain);
  ASSERT_TRUE(a && b);
  // The length is needed because the separator starts with a NUL, at which a plain C string would
  // end: seven letters and two NULs make 9.
  const auto result =
      testing::run_python_script(python, script, *a + std::string("\0MESSAGE\0", 9) + *b);
  ASSERT_EQ(result.status, 0) << result.output;
  // Lowercase digits, as Python's bytes.hex() prints them; 255 gives "ff".
  const auto hex = [](const proto::Bytes& d) {
    static constexpr char k[] = "0123456789abcdef";
    std::string s;
    for (auto c : d) s += {k[c >> 4], k[c & 15]};
    return s;
  };
  // Shared by both results, as both messages are written from the same m.
  const std::string head = "subject " + m.subject +
                           "\nfrom \"Ålice Ünïcode, Jr.\" <alice@export.invalid>\n"
                           "to bob@export.invalid, \"Doe, \\\"Carol\\\"\" <carol@example.org>\n"
                           "cc Dave <dave@export.invalid>\n";
  // Written as Python's repr shows it: in single quotes, with each line break as a backslash and
  // an n.
  std::string text_a = "'Zeile mit Ümlaut\\nFrom the start\\n" + std::string(200, 'y') + "\\n.\\n'";
  EXPECT_EQ(result.output, "defects 0 crlf True\n" + head + "text " + text_a + "\nhtml None\n" +
                               "defects 0 crlf True\n" + head +
                               "text 'plain'\nhtml '<p>Grüße</p>'\n" + "att notes.txt text/plain " +
                               hex(atts[0].data) + "\n" + "att blob.bin application/octet-stream " +
                               hex(atts[1].data) + "\n" + "att Bericht März.pdf application/pdf " +
                               hex(atts[2].data) + "\n");
}

}  // namespace
}  // namespace vantrel::mail
