/*
 * Checks the mbox text that append_mbox_message builds, first against exact strings and then with
 * Python's mailbox module as a second reader. Calls append to one growing string: a separator line
 * made from the date, the message with its line ends turned into line feeds, and a blank line. The
 * last test renders messages with write_export_rfc822 and builds the expected script output in the
 * same loop, so both sides depend on the same index.
 */
#include <gtest/gtest.h>

#include <string>

#include "vantrel/mail/export/mbox.hpp"
#include "vantrel/mail/export/rfc822.hpp"
#include "vantrel/testing/python.hpp"

namespace vantrel::mail {
namespace {

TEST(MboxExport, SeparatorDates) {
  struct Case {
    std::int64_t date;
    const char* line;
  };
  // The day is padded to two columns with a space, as in "Jan  1". 951782400 is the leap day of a
  // century year that divides by 400, and -1 needs rounding down to the day before the epoch,
  // since plain integer division would give day 0.
  for (const Case& c : {Case{0, "From MAILER-DAEMON Thu Jan  1 00:00:00 1970\n"},
                        Case{1700000000, "From MAILER-DAEMON Tue Nov 14 22:13:20 2023\n"},
                        Case{951782400, "From MAILER-DAEMON Tue Feb 29 00:00:00 2000\n"},
                        Case{-1, "From MAILER-DAEMON Wed Dec 31 23:59:59 1969\n"}}) {
    std::string mbox;
    append_mbox_message(mbox, "A: b\r\n\r\nx\r\n", c.date);
    EXPECT_TRUE(mbox.starts_with(c.line)) << mbox;
  }
}

TEST(MboxExport, QuotesFromLinesAndUsesLineFeeds) {
  std::string mbox;
  append_mbox_message(mbox,
                      "Subject: s\r\n\r\nFrom x\r\n>From x\r\n>>From x\r\nFromage\r\n From y\r\n"
                      "last line without end",
                      0);
  // A line gains one ">" when it is any run of ">" followed by "From ", so ">>From x" becomes
  // ">>>From x". "Fromage" has no space after the word and " From y" starts with a space, so both
  // stay as they are.
  EXPECT_EQ(
      mbox,
      "From MAILER-DAEMON Thu Jan  1 00:00:00 1970\n"
      "Subject: s\n\n>From x\n>>From x\n>>>From x\nFromage\n From y\nlast line without end\n\n");
  std::string two;
  append_mbox_message(two, "A: 1\r\n\r\nbody\r\n", 0);
  append_mbox_message(two, "A: 2\n\nbody\n", 0);
  EXPECT_EQ(two,
            "From MAILER-DAEMON Thu Jan  1 00:00:00 1970\nA: 1\n\nbody\n\n"
            "From MAILER-DAEMON Thu Jan  1 00:00:00 1970\nA: 2\n\nbody\n\n");
  EXPECT_EQ(two.find('\r'), std::string::npos);
}

TEST(MboxExport, IndependentReaderAgrees) {
  VANTREL_PYTHON_WITH(python, "mailbox");
  const std::string script = R"(
import sys, mailbox, email.policy
box = mailbox.mbox(sys.argv[1], create=False)
for msg in box:
    m = mailbox.mboxMessage(msg)
    em = __import__('email').message_from_bytes(msg.as_bytes(), policy=email.policy.default)
    body = em.get_body(preferencelist=('plain',)).get_content().replace('\r\n', '\n')
    print(em['message-id'], em['subject'], repr(body), m.get_from())
)";
  std::string mbox;
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    ExportMessage m;
    m.from = {"sender" + std::to_string(i), "Sender", std::nullopt};
    m.to = {{"rcpt", "", std::nullopt}};
    m.subject = "Message " + std::to_string(i);
    m.date = 1700000000 + i * 3600;
    proto::Id16 id{};
    id[15] = static_cast<std::uint8_t>(i);
    std::string text = "line one\nline two\n";
    if (i % 3 == 0) text += "Grüße " + std::to_string(i) + "\n";
    const auto eml = write_export_rfc822(id, m, {text, i % 2 ? "<b>x</b>" : ""}, {}, "x.invalid");
    ASSERT_TRUE(eml);
    append_mbox_message(mbox, *eml, m.date);
    std::string id_text(30, '0');
    static constexpr char k[] = "0123456789abcdef";
    // Thirty zeros plus two hex digits spell the 16 bytes of the id; i = 99 gives k[6] and k[3],
    // so the text ends in "63".
    id_text += k[i >> 4];
    id_text += k[i & 15];
    // The script prints repr(body), which keeps each message on one output line and shows line
    // feeds as a backslash and an n.
    std::string body_repr = "'line one\\nline two\\n";
    if (i % 3 == 0) body_repr += "Grüße " + std::to_string(i) + "\\n";
    body_repr += "'";
    expected += "<" + id_text + "@x.invalid> Message " + std::to_string(i) + " " + body_repr +
                " MAILER-DAEMON ";
    expected += "\n";
  }
  const auto result = testing::run_python_script(python, script, mbox);
  ASSERT_EQ(result.status, 0) << result.output;
  // get_from() is the separator line after "From ": compare the part before the date.
  std::string got;
  for (const std::string& line : result.lines()) {
    got += line.substr(0, line.find("MAILER-DAEMON") + 14) + "\n";
  }
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace vantrel::mail
