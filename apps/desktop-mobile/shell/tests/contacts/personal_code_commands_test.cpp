// The personal code's four commands through the dispatcher over a running session: the view, the
// reset that moves the link, the title rule, the four documents and what a title can put in them,
// and the save through the desktop's dialog (the recording fake) onto a file that a failing
// write leaves as it was.

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../support/running_session.hpp"
#include "invoke_fixture.hpp"
#include "shell/shell_fixture.hpp"
#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/shell/contacts/registration.hpp"
#include "vantrel/shell/host/fake_desktop_services.hpp"
#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/shell/startup/program.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::shell {
namespace {

namespace fs = std::filesystem;

// Builds the whole text of a refused reply, so a test compares code and message in one step. Both
// strings go in without JSON escaping, which holds as long as neither contains a quote or a
// backslash.
std::string refusal(proto::ErrorKind kind) {
  const auto e = ipc::UiError::from_kind(kind);
  return R"(err:{"code":")" + std::string(e.code) + R"(","message":")" + std::string(e.message) +
         "\"}";
}

using vantrel::testing::read_file;

// The PDF's Flate streams inflated and joined: where the page's text operations are.
std::string inflated_streams(const std::string& pdf) {
  std::string out;
  for (std::size_t at = pdf.find("stream\n"); at != std::string::npos;
       at = pdf.find("stream\n", at + 1)) {
    // The marker "stream\n" is 7 characters long, so the data begins right after it. The search
    // can also hit the tail of an "endstream\n"; the PDF text after that is no zlib stream, so
    // inflate fails on it and adds nothing.
    const std::size_t begin = at + 7;
    const std::size_t end = pdf.find("endstream", begin);
    if (end == std::string::npos) break;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) break;
    // The cast is there because zlib's input pointer is not const by default; inflate only reads
    // from it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pdf.data() + begin));
    z.avail_in = static_cast<uInt>(end - begin);
    char buffer[4096];
    int rc = Z_OK;
    // One round yields at most 4096 bytes, so 10,000 bytes come out as 4096, 4096 and 1808. The
    // loop ends at the end of the stream and also on an error, and cut-off input ends it too,
    // because inflate reports a buffer error once it can make no progress.
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - z.avail_out);
    }
    inflateEnd(&z);
  }
  return out;
}

// Runs the commands through the registry as the interface would, with a fake save dialog and a
// folder of its own. The session is not attached in SetUp: a test that needs one calls
// running_->attach() first.
class PersonalCodeCommands : public testing::RunningSessionSuite<PersonalCodeCommands> {
 protected:
  void SetUp() override {
    RunningSessionSuite::SetUp();
    add_personal_code_commands(registry_);
    auto mail = std::make_shared<Mail>(cell_);
    // Mail shares the fake with the fixture, so a test sets the dialog's answer and reads what was
    // offered through dialogs_.
    mail->dialogs = dialogs_;
    auto states = std::make_shared<StateRegistry>();
    states->add(mail);
    states->add(std::make_shared<Slot>(Slot{cell_}));
    // The registry is filled through a non-const pointer, closed, and only then kept in states_ as
    // const, so states have to be added before this line.
    states->close();
    states_ = states;
    // The process id keeps test processes running side by side out of each other's files. Tests in
    // one process share the name, so the folder is emptied before each.
    dir_ = fs::temp_directory_path() / ("personal-code-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    RunningSessionSuite::TearDown();
  }
  std::string call(const std::string& command, const std::string& body = "{}") {
    return testing::invoke_and_wait(registry_, answers_,
                                    testing::json_invocation(answers_, command, body, states_));
  }
  static std::string document_body(const std::string& format, const std::string& title) {
    // The title goes through the JSON writer, so quotes, tabs and line breaks reach the command as
    // part of the title. The format is pasted in raw and has to be a plain word.
    return R"({"format":")" + format + R"(","title":)" + ipc::to_json(title) + "}";
  }
  // The view's reply read back; fails the test when it is not one.
  ipc::PersonalCodeView view(const std::string& reply) {
    EXPECT_EQ(reply.substr(0, 3), "ok:") << reply;
    auto v = ipc::from_json_text<ipc::PersonalCodeView>(reply.substr(3));
    EXPECT_TRUE(v) << reply;
    // EXPECT_TRUE does not stop the test, so a reply that cannot be read gives an empty view here
    // instead of a dereference of nothing.
    return v ? *v : ipc::PersonalCodeView{};
  }
  // The export's content: the text as it came, PNG and PDF decoded from their base64.
  std::string exported(const std::string& format, const std::string& title) {
    const std::string reply = call("personal_code_export", document_body(format, title));
    EXPECT_EQ(reply.substr(0, 3), "ok:") << reply;
    // The content is a JSON string after the "ok:" prefix. If it cannot be read the result is
    // empty, and the caller's own comparison then fails as well.
    auto text = ipc::from_json_text<std::string>(reply.substr(3));
    if (!text) return {};
    if (format != "png" && format != "pdf") return *text;
    auto bytes = proto::base64_decode(*text);
    EXPECT_TRUE(bytes) << "not standard base64";
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

  // The order of these two fields matters: the guard enters the runtime's handle, so the runtime
  // is built first and, as members are destroyed in reverse, outlives the guard.
  rt::Runtime runtime_{rt::workers(2)};
  rt::Handle::EnterGuard entered_{runtime_.handle().enter()};
  testing::Answers answers_;
  CommandRegistry registry_;
  std::shared_ptr<testing::FakeDialogs> dialogs_ = std::make_shared<testing::FakeDialogs>();
  std::shared_ptr<const StateRegistry> states_;
  fs::path dir_;
};

TEST_F(PersonalCodeCommands, WithoutASessionEveryCommandIsNotInitialized) {
  const std::string none = refusal(proto::ErrorKind::NotInitialized);
  EXPECT_EQ(call("personal_code"), none);
  EXPECT_EQ(call("personal_code_reset"), none);
  // An empty title is a valid one, so the refusal comes from the absent session and not from the
  // title rule.
  EXPECT_EQ(call("personal_code_export", document_body("svg", "")), none);
  EXPECT_EQ(call("personal_code_save", document_body("svg", "")), none);
  // The save is refused before a dialog is shown.
  EXPECT_TRUE(dialogs_->saves.empty());
}

TEST_F(PersonalCodeCommands, ResetRaisesTheGenerationAndMovesTheLinkUntilTheLastOne) {
  running_->attach();
  const auto before = view(call("personal_code"));
  EXPECT_EQ(before.generation, 0u);
  EXPECT_EQ(before.url.rfind("vantrel://invite/", 0), 0u) << before.url;

  // The log has to exist before the reset, or the line counted below would be missed.
  testing::InfoLog log;
  const auto after = view(call("personal_code_reset"));
  EXPECT_EQ(after.generation, 1u);
  EXPECT_NE(after.url, before.url);
  EXPECT_NE(after.qr, before.qr);
  // Asking again gives the same view as the reset's reply, so the new generation is kept and not
  // just reported.
  EXPECT_EQ(view(call("personal_code")), after);
  ASSERT_EQ(running_->saves->size(), 1u);
  EXPECT_EQ(running_->saves->back().sections.personal_code.generation, 1u);
  EXPECT_EQ(log.layer->named("personal_code_reset").size(), 1u);

  // The last generation is not raised: nothing is stored and the link stays.
  proto::AppSettings last;
  // One more step from UINT32_MAX would wrap round to 0, the generation the first view in this
  // test had, so the reset is refused instead.
  last.sections.personal_code.generation = UINT32_MAX;
  running_->attach(last);
  const auto top = view(call("personal_code"));
  EXPECT_EQ(call("personal_code_reset"), refusal(proto::ErrorKind::InvalidSettings));
  // The first half stored one save, so an empty list here relies on attach starting a new one.
  EXPECT_TRUE(running_->saves->empty());
  EXPECT_EQ(view(call("personal_code")), top);
  EXPECT_EQ(top.generation, UINT32_MAX);
}

TEST_F(PersonalCodeCommands, TheTitleRuleCountsCharactersAndRefusesControls) {
  running_->attach();
  // 64 of these characters are 128 bytes and pass, and one more character is refused, so the limit
  // counts characters.
  std::string e64;
  for (int i = 0; i < 64; ++i) e64 += "\xC3\xA9";  // "é", two bytes each
  struct Case {
    std::string title;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {e64, true},           {e64 + "\xC3\xA9", false}, {"", true},
      {"two\nlines", false}, {"a\ttab", false},         {"del\x7f", false},
      {"c1\xC2\x85", false}, {"Ada's code", true},
  };
  for (const auto& c : cases) {
    // The title rule is the same for the four formats, so each title is tried with each of them,
    // 32 calls in all.
    for (const std::string format : {"png", "svg", "pdf", "html"}) {
      const std::string reply = call("personal_code_export", document_body(format, c.title));
      if (c.accepted) {
        EXPECT_EQ(reply.substr(0, 3), "ok:") << format << " " << c.title;
      } else {
        EXPECT_EQ(reply, refusal(proto::ErrorKind::InvalidSettings)) << format << " " << c.title;
      }
    }
  }
  // The refusal comes before the dialog: nothing is offered, nothing written.
  EXPECT_EQ(call("personal_code_save", document_body("png", "a\tb")),
            refusal(proto::ErrorKind::InvalidSettings));
  EXPECT_TRUE(dialogs_->saves.empty());
  // A format the glue does not know is its argument error, before the body.
  const std::string unknown = call("personal_code_export", document_body("gif", ""));
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(unknown.rfind("err:", 0), 0u);
  EXPECT_NE(unknown.find("format"), std::string::npos) << unknown;
}

TEST_F(PersonalCodeCommands, EachDocumentHasItsFormAndATitleCannotAddMarkup) {
  running_->attach();
  EXPECT_EQ(exported("png", "Mine").substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(exported("svg", "Mine").rfind("<svg", 0), 0u);
  EXPECT_EQ(exported("pdf", "Mine").rfind("%PDF-", 0), 0u);
  EXPECT_EQ(exported("html", "Mine").rfind("<table", 0), 0u);

  // The raw title must not appear in the document, but its escaped form must, so a writer that
  // merely dropped the title would fail too.
  const std::string hostile = R"(<script>"&)";
  for (const std::string format : {"svg", "html"}) {
    const std::string doc = exported(format, hostile);
    EXPECT_EQ(doc.find("<script"), std::string::npos) << format;
    EXPECT_EQ(doc.find(hostile), std::string::npos) << format;
    EXPECT_NE(doc.find("&lt;script&gt;"), std::string::npos) << format;
    EXPECT_NE(doc.find("&amp;"), std::string::npos) << format;
  }
  // Parentheses delimit a PDF string and a backslash escapes in it, so each of them in the title
  // needs a backslash in front. The streams are inflated first because compressed text would hide
  // the title, and the check that the raw form is absent would then prove nothing.
  const std::string pdf = inflated_streams(exported("pdf", R"(a(b)\)"));
  EXPECT_NE(pdf.find(R"((a\(b\)\\)"), std::string::npos);
  EXPECT_EQ(pdf.find("(a(b)"), std::string::npos);
}

TEST_F(PersonalCodeCommands, SaveWritesTheExportedBytesAndAFailedWriteKeepsTheOldFile) {
  running_->attach();
  const fs::path target = dir_ / "code.png";
  dialogs_->save_answer = target.string();
  {
    // Each save has its own log in its own block, so the count of one covers that save alone.
    testing::InfoLog log;
    EXPECT_EQ(call("personal_code_save", document_body("png", "Mine")), "ok:true");
    const auto saved = log.layer->named("personal_code_saved");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].fields.at(0), (std::pair<std::string, std::string>{"saved", "true"}));
  }
  ASSERT_EQ(dialogs_->saves.size(), 1u);
  EXPECT_EQ(dialogs_->saves[0].first, "vantrel-personal-code.png");
  EXPECT_EQ(dialogs_->saves[0].second.extensions, std::vector<std::string>{"png"});
  // Comparing with a fresh export works because the same title and format give the same bytes each
  // time.
  EXPECT_EQ(read_file(target), exported("png", "Mine"));

  // Cancelled: false, logged so, nothing written.
  dialogs_->save_answer.reset();
  {
    testing::InfoLog log;
    EXPECT_EQ(call("personal_code_save", document_body("svg", "")), "ok:false");
    const auto saved = log.layer->named("personal_code_saved");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].fields.at(0).second, "false");
  }

  // The write cannot be made (its temporary file's place is taken by a folder): the file the
  // user chose to replace keeps its bytes.
  const fs::path kept = dir_ / "kept.svg";
  { std::ofstream(kept) << "the old file"; }
  // This relies on the temporary file being named after the target with ".tmp" added. Under
  // another name the write would succeed and both checks below would fail.
  fs::create_directory(dir_ / "kept.svg.tmp");
  // The cancelled case cleared the answer, and without a new one the reply would be "ok:false"
  // before a write was tried.
  dialogs_->save_answer = kept.string();
  EXPECT_EQ(call("personal_code_save", document_body("svg", "")),
            refusal(proto::ErrorKind::StorageFailed));
  EXPECT_EQ(read_file(kept), "the old file");
}

}  // namespace
}  // namespace vantrel::shell
