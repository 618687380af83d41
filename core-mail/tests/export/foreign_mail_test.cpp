// Mail files as other programs write them: the shapes found in real mail that the import and
// the EML writer once got wrong, each checked against Python's email and mailbox modules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/mail/export/mail_import.hpp"
#include "vantrel/mail/export/mbox.hpp"
#include "vantrel/mail/export/rfc822.hpp"
#include "vantrel/testing/python.hpp"

namespace vantrel::mail::foreign_files {
namespace {

proto::ByteView view_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string without_cr(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c != '\r') out.push_back(c);
  }
  return out;
}

// One message file and what its import must give.
struct ForeignCase {
  const char* what;
  std::string file;
  std::string text;  // line ends compared as LF
  std::size_t attachments = 0;
  std::optional<ImportedAddress> from;
  std::string subject;
};

const std::vector<ForeignCase>& foreign_cases() {
  static const std::vector<ForeignCase> cases = {
      {"content type without subtype",
       "From: a@example.org\r\nSubject: t1\r\nContent-Type: text; charset=us-ascii\r\n\r\n"
       "plain words\r\n",
       "plain words\n", 0, ImportedAddress{"", "a@example.org"}, "t1"},
      {"content type without type",
       "From: a@example.org\r\nSubject: t2\r\nContent-Type: ; charset=us-ascii\r\n\r\nmore words\r\n",
       "more words\n", 0, ImportedAddress{"", "a@example.org"}, "t2"},
      {"multipart whose boundary never occurs",
       "From: a@example.org\r\nSubject: t3\r\nMIME-Version: 1.0\r\n"
       "Content-Type: multipart/mixed; boundary=\"never\"\r\n\r\nthe whole body\r\nsecond line\r\n",
       "the whole body\nsecond line\n", 0, ImportedAddress{"", "a@example.org"}, "t3"},
      {"no blank line before the body",
       "From: a@example.org\r\nSubject: t4\r\nthe body line\r\nanother\r\n",
       "the body line\nanother\n", 0, ImportedAddress{"", "a@example.org"}, "t4"},
      {"no blank line, a paragraph break in the body",
       "Subject: t5\nfirst paragraph\n\nsecond paragraph\n",
       "first paragraph\n\nsecond paragraph\n", 0, std::nullopt, "t5"},
      {"a null address keeps its name", "From: Ann Example <>\r\nSubject: t6\r\n\r\nbody\r\n",
       "body\n", 0, ImportedAddress{"Ann Example", std::nullopt}, "t6"},
      {"a quoted name with a null address", "From: \"Doe, Ann\" <>\r\nSubject: t7\r\n\r\nbody\r\n",
       "body\n", 0, ImportedAddress{"Doe, Ann", std::nullopt}, "t7"},
      {"a null address without a name", "From: <>\r\nSubject: t8\r\n\r\nbody\r\n", "body\n", 0,
       std::nullopt, "t8"},
  };
  return cases;
}

TEST(ForeignMailFiles, MessagesReadAsTheyWereMeant) {
  for (const ForeignCase& c : foreign_cases()) {
    SCOPED_TRACE(c.what);
    const auto m = parse_imported_message(view_of(c.file));
    ASSERT_TRUE(m);
    EXPECT_EQ(without_cr(m->content.text), c.text);
    EXPECT_EQ(m->content.attachments.size(), c.attachments);
    EXPECT_EQ(m->item.has_attachments, c.attachments > 0);
    EXPECT_EQ(m->content.from, c.from);
    EXPECT_EQ(m->content.subject, c.subject);
  }
  // A first line "From : ..." is a header field (a space before the colon), not an mbox
  // separator, so a body right after it is found.
  const auto spaced = parse_imported_message(view_of("From : a@example.org\nwords\n"));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->content.text, "words\n");
  EXPECT_EQ(spaced->content.from, (ImportedAddress{"", "a@example.org"}));
  // The name of a null address is decoded as any display name is.
  const auto encoded =
      parse_imported_message(view_of("From: =?UTF-8?B?R3LDvMOfZQ==?= <>\r\n\r\nx\r\n"));
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->content.from, (ImportedAddress{"Grüße", std::nullopt}));
}

// What the parser already read well stays as it was: a stray line inside a header block that
// goes on is passed over, and a part marked as an attachment keeps the type alone.
TEST(ForeignMailFiles, ShapesThatStayAsTheyWere) {
  const auto stray =
      parse_imported_message(view_of("Subject: s\r\nNoColonHere\r\nX-After: y\r\n\r\nbody\r\n"));
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray->content.text, "body\r\n");
  EXPECT_EQ(stray->content.subject, "s");

  const auto typed = parse_imported_message(
      view_of("Subject: a\r\nContent-Type: text\r\nContent-Disposition: attachment\r\n\r\nx\r\n"));
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->content.text, "");
  ASSERT_EQ(typed->content.attachments.size(), 1u);
  EXPECT_EQ(typed->content.attachments[0].content_type, "text");

  // The id of a message without Message-ID still comes from its bytes as given, also when a
  // blank line had to be put in to read it.
  const std::string no_blank = "Subject: t4\r\nthe body line\r\n";
  const auto a = parse_imported_message(view_of(no_blank));
  const auto b = parse_imported_message(view_of("Subject: t4\r\n\r\nthe body line\r\n"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->item.id, b->item.id);

  // No header field at all: nothing to read.
  EXPECT_EQ(parse_imported_message(view_of("just words\r\nno headers\r\n")).error(),
            ImportError::Unparsable);
}

TEST(ForeignMailFiles, PythonReadsTheSameText) {
  VANTREL_PYTHON_WITH(python, "email");
  // The text of the first plain part (an invalid Content-Type counts as text/plain); a
  // multipart that could not be split has its body as a string; the From as parseaddr reads it.
  const std::string script = R"(
import sys, email, email.utils
data = open(sys.argv[1], 'rb').read()
for raw in data.split(b'\0MESSAGE\0'):
    msg = email.message_from_bytes(raw)
    text = None
    for part in msg.walk():
        if part.is_multipart():
            continue
        if part.get_content_type() == 'text/plain' or (part.get_content_maintype() == 'multipart'):
            payload = part.get_payload(decode=True)
            text = payload.decode('utf-8', 'replace') if payload is not None else part.get_payload()
            break
    name, addr = email.utils.parseaddr(msg.get('from', ''))
    print(repr(text.replace('\r\n', '\n')), repr(name), repr(addr), msg['subject'])
)";
  std::string input;
  for (const ForeignCase& c : foreign_cases()) {
    if (!input.empty()) input += std::string("\0MESSAGE\0", 9);
    input += c.file;
  }
  const auto result = testing::run_python_script(python, script, input);
  ASSERT_EQ(result.status, 0) << result.output;
  const auto lines = result.lines();
  ASSERT_EQ(lines.size(), foreign_cases().size()) << result.output;
  const auto py_repr = [](const std::string& s) {
    std::string out = "'";
    for (const char ch : s) {
      if (ch == '\n') {
        out += "\\n";
      } else if (ch == '\'') {
        out += "\\'";
      } else {
        out.push_back(ch);
      }
    }
    return out + "'";
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const ForeignCase& c = foreign_cases()[i];
    SCOPED_TRACE(c.what);
    const auto m = parse_imported_message(view_of(c.file));
    ASSERT_TRUE(m);
    const ImportedAddress from = m->content.from.value_or(ImportedAddress{});
    EXPECT_EQ(lines[i], py_repr(without_cr(m->content.text)) + " " +
                            py_repr(from.name.value_or("")) + " " +
                            py_repr(from.address.value_or("")) + " " + m->content.subject);
  }
}

// Four small entries, the second without a header block, and the foreign shapes after them.
std::string mixed_mbox() {
  std::string mbox =
      "From a@example.org Mon Jan  1 00:00:00 2024\nSubject: one\n\nbody one\n\n"
      "From b@example.org Mon Jan  1 00:00:00 2024\njust words, no header block\n\n"
      "From c@example.org Mon Jan  1 00:00:00 2024\nSubject: three\n\nbody three\n\n"
      "From d@example.org Mon Jan  1 00:00:00 2024\nSubject: four\n\nbody four\n\n";
  for (const ForeignCase& c : foreign_cases()) {
    mbox += "From x@example.org Mon Jan  1 00:00:00 2024\n" + without_cr(c.file) + "\n";
  }
  return mbox;
}

TEST(ForeignMailFiles, MboxGoesOnAfterAnUnreadableEntry) {
  const std::string mbox = mixed_mbox();
  const auto split = split_mbox(view_of(mbox));
  ASSERT_TRUE(split);
  EXPECT_EQ(split->skipped, 1u);
  ASSERT_EQ(split->messages.size(), 3 + foreign_cases().size());
  // Each entry without the separator's blank line.
  EXPECT_EQ(split->messages[0], "Subject: one\n\nbody one\n");
  EXPECT_EQ(split->messages[1], "Subject: three\n\nbody three\n");
  EXPECT_EQ(split->messages[2], "Subject: four\n\nbody four\n");
  // The import of the whole file: every readable message, read as its own file reads.
  for (std::size_t i = 0; i < foreign_cases().size(); ++i) {
    const ForeignCase& c = foreign_cases()[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(split->messages[3 + i], without_cr(c.file));
    const auto m = parse_imported_message(view_of(split->messages[3 + i]));
    ASSERT_TRUE(m);
    EXPECT_EQ(without_cr(m->content.text), c.text);
    EXPECT_EQ(m->content.from, c.from);
    EXPECT_EQ(m->content.subject, c.subject);
  }

  // Unreadable entries anywhere: first, last, empty, one after the other.
  struct Case {
    const char* what;
    std::string mbox;
    std::size_t messages;
    std::size_t skipped;
  };
  const std::string good = "From x\nSubject: g\n\nbody\n\n";
  const std::string bad = "From x\nno header\n\n";
  for (const Case& c :
       {Case{"first", bad + good + good, 2, 1}, Case{"last", good + good + bad, 2, 1},
        Case{"empty", good + "From x\nFrom y\nSubject: h\n\nb\n", 2, 1},
        Case{"two in a row", good + bad + bad + good, 2, 2},
        Case{"text before the first From line", "preamble\n" + good, 1, 0}}) {
    SCOPED_TRACE(c.what);
    const auto s = split_mbox(view_of(c.mbox));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->messages.size(), c.messages);
    EXPECT_EQ(s->skipped, c.skipped);
  }
}

TEST(ForeignMailFiles, PythonFindsTheSameEntries) {
  VANTREL_PYTHON_WITH(python, "mailbox");
  const std::string script = R"(
import sys, mailbox
box = mailbox.mbox(sys.argv[1], create=False)
for key in box.keys():
    sys.stdout.write(box.get_bytes(key).decode('utf-8').replace('\n', '\\n') + '\n')
)";
  const std::string mbox = mixed_mbox();
  const auto result = testing::run_python_script(python, script, mbox);
  ASSERT_EQ(result.status, 0) << result.output;
  const auto lines = result.lines();
  ASSERT_EQ(lines.size(), 4 + foreign_cases().size()) << result.output;
  const auto split = split_mbox(view_of(mbox));
  ASSERT_TRUE(split);
  // The entries Python finds, less the one without a header block, are ours byte for byte.
  std::vector<std::string> readable;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == 1) {
      EXPECT_EQ(lines[i], "just words, no header block\\n");
      continue;
    }
    readable.push_back(lines[i]);
  }
  ASSERT_EQ(readable.size(), split->messages.size());
  for (std::size_t i = 0; i < readable.size(); ++i) {
    std::string ours;
    for (const char ch : split->messages[i]) {
      if (ch == '\n') {
        ours += "\\n";
      } else {
        ours.push_back(ch);
      }
    }
    EXPECT_EQ(readable[i], ours) << i;
  }
}

ExportMessage forwarding_message() {
  ExportMessage m;
  m.from = {"alice", "Alice", std::nullopt};
  m.to = {{"bob", "Bob", std::nullopt}};
  m.subject = "Fwd: report";
  m.date = 1700000000;
  return m;
}

struct InnerCase {
  const char* content_type;
  std::string data;
  const char* encoding;  // the Content-Transfer-Encoding written
  std::string lf;        // the inner message read back, its line ends as LF
};

const std::vector<InnerCase>& inner_cases() {
  static const std::vector<InnerCase> cases = {
      {"message/rfc822", "From: c@example.org\nSubject: inner one\n\nline one\nline two\n", "7bit",
       "From: c@example.org\nSubject: inner one\n\nline one\nline two\n"},
      {"message/rfc822",
       "From: c@example.org\rSubject: inner two\r\nContent-Type: text/plain; charset=utf-8\n\n"
       "Gr\xC3\xBC\xC3\x9F"
       "e\r",
       "8bit",
       "From: c@example.org\nSubject: inner two\nContent-Type: text/plain; charset=utf-8\n\n"
       "Gr\xC3\xBC\xC3\x9F"
       "e\n"},
      {"message/rfc822", "Subject: inner three\n\n" + std::string(1200, 'w') + "\n", "binary",
       "Subject: inner three\n\n" + std::string(1200, 'w') + "\n"},
      {"message/delivery-status",
       "Reporting-MTA: dns; mx.example.org\n\nFinal-Recipient: rfc822; x@y\n", "7bit",
       "Reporting-MTA: dns; mx.example.org\n\nFinal-Recipient: rfc822; x@y\n"},
      {"message/external-body; access-type=local-file; name=\"/tmp/x\"",
       "Content-Type: text/plain\n\n", "7bit", "Content-Type: text/plain\n\n"},
  };
  return cases;
}

std::vector<ExportAttachment> inner_attachments() {
  std::vector<ExportAttachment> out;
  for (const InnerCase& c : inner_cases()) {
    out.push_back({"forwarded.eml", c.content_type, proto::Bytes(c.data.begin(), c.data.end())});
  }
  // Beside them, an attachment of another type with bare line ends still goes as base64.
  out.push_back({"notes.txt", "text/plain", proto::Bytes{'a', '\n', 'b', '\n'}});
  return out;
}

TEST(ForeignMailFiles, ForwardedMessagesStayReadable) {
  const auto eml = write_export_rfc822(proto::Id16{1}, forwarding_message(), {"see below", ""},
                                       inner_attachments(), "x.invalid");
  ASSERT_TRUE(eml);
  // Every part's encoding, in order: the text, the five message parts, the notes.
  std::vector<std::string> encodings;
  for (std::size_t at = eml->find("Content-Transfer-Encoding: "); at != std::string::npos;
       at = eml->find("Content-Transfer-Encoding: ", at + 1)) {
    const std::size_t start = at + std::string_view("Content-Transfer-Encoding: ").size();
    encodings.push_back(eml->substr(start, eml->find("\r\n", start) - start));
  }
  std::vector<std::string> expected = {"7bit"};
  for (const InnerCase& c : inner_cases()) expected.push_back(c.encoding);
  expected.push_back("base64");
  EXPECT_EQ(encodings, expected) << *eml;
  // The whole file has CRLF line ends only.
  for (std::size_t i = 0; i < eml->size(); ++i) {
    if ((*eml)[i] == '\n') {
      ASSERT_TRUE(i > 0 && (*eml)[i - 1] == '\r') << i;
    }
    if ((*eml)[i] == '\r') {
      ASSERT_TRUE(i + 1 < eml->size() && (*eml)[i + 1] == '\n') << i;
    }
  }
  // Read back: each message part holds the inner message with CRLF lines.
  const auto back = parse_imported_message(view_of(*eml));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->content.attachments.size(), inner_cases().size() + 1);
  for (std::size_t i = 0; i < inner_cases().size(); ++i) {
    SCOPED_TRACE(i);
    const auto& a = back->content.attachments[i];
    const std::string data(a.data.begin(), a.data.end());
    EXPECT_EQ(without_cr(data), inner_cases()[i].lf);
  }
}

TEST(ForeignMailFiles, PythonSeesTheForwardedMessages) {
  VANTREL_PYTHON_WITH(python, "email");
  const std::string script = R"(
import sys, email, email.policy
msg = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)
for part in msg.walk():
    if part.get_content_maintype() != 'message':
        continue
    payload = part.get_payload()
    if part.get_content_type() == 'message/rfc822':
        inner = payload[0]
        body = inner.get_body(preferencelist=('plain',))
        print('rfc822', inner['subject'], repr(body.get_content().replace('\r\n', '\n')[:12]))
    else:
        print(part.get_content_type(), len(payload), repr(payload[0].keys()))
    print('defects', len(part.defects))
)";
  const auto eml = write_export_rfc822(proto::Id16{1}, forwarding_message(), {"see below", ""},
                                       inner_attachments(), "x.invalid");
  ASSERT_TRUE(eml);
  const auto result = testing::run_python_script(python, script, *eml);
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output,
            "rfc822 inner one 'line one\\nlin'\ndefects 0\n"
            "rfc822 inner two 'Grüße\\n'\ndefects 0\n"
            "rfc822 inner three 'wwwwwwwwwwww'\ndefects 0\n"
            "message/delivery-status 2 ['Reporting-MTA']\ndefects 0\n"
            "message/external-body 1 ['Content-Type']\ndefects 0\n")
      << *eml;
}

TEST(ForeignMailFiles, AMessageWithoutDateIsNotDatedTheEpoch) {
  const auto imported =
      parse_imported_message(view_of("From: a@example.org\r\nSubject: undated\r\n\r\nx\r\n"));
  ASSERT_TRUE(imported);
  ASSERT_EQ(imported->item.date, 0u);
  ExportMessage m = forwarding_message();
  m.date = static_cast<std::int64_t>(imported->item.date);
  const auto eml = write_export_rfc822(proto::Id16{2}, m, {"x", ""}, {}, "x.invalid");
  ASSERT_TRUE(eml);
  EXPECT_EQ(eml->find("Date:"), std::string::npos) << *eml;
  EXPECT_EQ(eml->find("1970"), std::string::npos) << *eml;
  EXPECT_NE(eml->find("\r\nSubject: Fwd: report\r\nTo: Bob <bob@x.invalid>\r\n"), std::string::npos)
      << *eml;
  // Read again, it has no date either, and one second after the epoch is a date.
  const auto again = parse_imported_message(view_of(*eml));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->item.date, 0u);
  m.date = 1;
  const auto dated = write_export_rfc822(proto::Id16{2}, m, {"x", ""}, {}, "x.invalid");
  ASSERT_TRUE(dated);
  EXPECT_NE(dated->find("\r\nDate: Thu, 1 Jan 1970 00:00:01 +0000\r\n"), std::string::npos);

  ArchiveMessage archived;
  archived.sender_local = "alice";
  archived.subject = "undated";
  const auto archive = write_rfc822(archived, "org.example");
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->find("Date:"), std::string::npos) << *archive;
}

}  // namespace
}  // namespace vantrel::mail::foreign_files
