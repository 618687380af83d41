// The upload of mail files and the exports through the registry, over a running session: an mbox
// upload lands in the archive once (again it is all duplicates), its quoted "From " lines
// unquoted, and is found by the search; the header and body are checked before anything else;
// the exports answer the file's bytes and log one "mail_exported" each.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "mail/mail_session_suite.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/host/fake_desktop_services.hpp"
#include "vantrel/testing/python.hpp"

namespace vantrel::shell {
namespace {

using ::testing::HasSubstr;
using testing::MailSessionSuite;
namespace fs = std::filesystem;
using ::testing::StartsWith;

// Replies are compared as whole strings, so the order of the keys and the wording count as much as
// the code. The same text answers a bad header, a body that is no message, JSON arguments and too
// many picked files.
const std::string kInvalidImport =
    R"(err:{"code":"invalid_import","message":"That file is not an .eml or .mbox message, or it is too large."})";
const std::string kNotInitialized =
    R"(err:{"code":"not_initialized","message":"No account has been set up on this device yet."})";

// Builds one message with bare "\n" line ends. The first character of `n` is also the last digit
// of the seconds, so "1one" is dated 00:00:01; the whole of `n` goes into the Message-ID, so each
// message of a test needs an `n` of its own.
std::string message(const std::string& n, const std::string& subject, const std::string& body) {
  return "From: Ada <ada@example.org>\nTo: bob@example.org\nSubject: " + subject +
         "\nMessage-ID: <" + n + "@example.org>\nDate: Mon, 1 Jan 2024 00:00:0" + n.substr(0, 1) +
         " +0000\n\n" + body + "\n";
}

// One line carries a single '>' before "From " and one carries two, so a reader that takes off
// exactly one can be told from one that takes off none or all.
const std::string kFirst = message("1one", "Lighthouse one",
                                   "The lighthouse keeper wrote.\n>From the harbour we sailed.\n"
                                   ">>From two quotes stay one.");
// Joined when the program starts, from kFirst, so it has to stand below it: globals of one source
// file are initialized in the order they are written. Each message ends in a newline and the next
// separator starts with another, which gives the blank line before "From ".
const std::string kMbox = "From ada@example.org Mon Jan  1 00:00:00 2024\n" + kFirst +
                          "\nFrom ada@example.org Mon Jan  1 00:00:00 2024\n" +
                          message("2two", "Lighthouse two", "The second lighthouse.") +
                          "\nFrom ada@example.org Mon Jan  1 00:00:00 2024\n" +
                          message("3three", "Lighthouse three", "The third lighthouse.") + "\n";

// Adds raw uploads and byte replies to the suite. The session is static and shared, so mail
// imported by one test is still there for the next: a test needs words and message names of its
// own, and counts a shared folder relative to what it held before.
class MailTransferCommands : public MailSessionSuite {
 protected:
  std::optional<Reply> upload(std::optional<std::string> header, const std::string& body,
                              testing::MailWorld* world = nullptr) {
    // The fixture's own `w` was given the running session in SetUp; a MailWorld a test declares
    // itself was not, and passing it here shows the answers without a session.
    testing::MailWorld& in = world != nullptr ? *world : w;
    testing::Answers answers;
    RawBody raw;
    raw.bytes = std::vector<std::uint8_t>(body.begin(), body.end());
    // With nullopt the header is not sent at all, which is a different case from a header with an
    // empty or wrong value.
    if (header) raw.headers.push_back({"X-Mail-Import", *header});
    return in.reply_to(answers, Invocation("mail_import", {"main", "main"}, std::move(raw),
                                           in.states, answers.responder("mail_import")));
  }
  // A missing reply becomes "none", which equals no expected text, so the comparison fails with
  // something readable instead of reading an empty optional.
  std::string import(std::optional<std::string> header, const std::string& body,
                     testing::MailWorld* world = nullptr) {
    auto r = upload(std::move(header), body, world);
    return r ? testing::reply_text(*r) : "none";
  }
  // The export's bytes as text; the reply's text when it is not bytes.
  std::string exported(const std::string& command, const std::string& args) {
    testing::Answers answers;
    auto r = w.reply_to(answers, testing::json_invocation(answers, command, args, w.states));
    if (!r) return "none";
    // Only a successful export answers bytes. A refusal comes back as its "err:" text, so the same
    // helper serves the checks against kNotFound.
    if (const auto* b = std::get_if<BytesSuccess>(&*r)) return {b->bytes.begin(), b->bytes.end()};
    return testing::reply_text(*r);
  }
  // The number of entries in an mbox file's text: its lines that begin with "From ".
  static std::size_t mbox_entries(const std::string& mbox) {
    std::size_t entries = 0;
    // Stepping on by 5 passes the "From " just found. The test for position 0 must come first,
    // since mbox[at - 1] would lie before the text. In "From a\n>From b\nFrom c" the matches at 0
    // and after the last newline count, the quoted one does not: 2 entries.
    for (std::size_t at = 0; (at = mbox.find("From ", at)) != std::string::npos; at += 5)
      if (at == 0 || mbox[at - 1] == '\n') ++entries;
    return entries;
  }
  // The one message the index finds for the word.
  std::optional<proto::Id16> only(const std::string& word) {
    std::set<proto::Id16> ids;
    // The index is written beside the import, so the search is repeated for up to 30 seconds.
    // `ids` keeps the result of the last try. A word found in two messages never gives size 1: the
    // whole time is waited out and the answer is nullopt, so the word must be unique in the shared
    // session.
    vantrel::testing::eventually([&] { return (ids = testing::found(session_, word)).size() == 1; },
                                 std::chrono::seconds(30));
    if (ids.size() != 1) return std::nullopt;
    return *ids.begin();
  }
};

TEST_F(MailTransferCommands, AnMboxUploadIsImportedOnceFoundAndExportedBack) {
  // The archive may already hold what the suite's earlier tests imported.
  const std::size_t archived_before =
      mbox_entries(exported("mail_export_mbox", R"({"folder":"archive"})"));
  // Three new messages hold only while no other test puts kMbox into the shared session; the test
  // without a session sends it to a world of its own. The second upload, its header spaced
  // differently, must count the same three as duplicates.
  EXPECT_EQ(import(R"({"kind":"mbox"})", kMbox), R"(ok:{"imported":3,"duplicates":0,"skipped":0})");
  EXPECT_EQ(import(R"( {"kind" : "mbox"} )", kMbox),
            R"(ok:{"imported":0,"duplicates":3,"skipped":0})");
  // The search command and the index find the imported mail, once the index's writer took it.
  std::string hits;
  // "keeper" stands only in the first message's body, while the check looks for its subject in the
  // reply: the hit must have been found by its text and then filled from the stored message.
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] {
        hits = w.invoke("search_messages", R"({"request":{"query":"keeper"}})");
        return hits.find(R"("subject":"Lighthouse one")") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << hits;
  const auto first = only("keeper");
  ASSERT_TRUE(first);
  const std::string id = api::id_text(*first);

  auto log = std::make_shared<rt::log::CaptureLayer>();
  // Capturing starts only now, so the archive export that counted the earlier entries is not among
  // the lines counted below.
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {log});
  // An imported message is exported as it was stored: one '>' taken from each quoted From line.
  const std::string eml = exported("mail_export_eml", R"({"id":")" + id + "\"}");
  EXPECT_THAT(eml, HasSubstr("Subject: Lighthouse one"));
  EXPECT_THAT(eml, HasSubstr("\nFrom the harbour we sailed."));
  // The leading newline makes this exact: "\n>>From" does not contain "\n>From", so the check
  // fails if both quotes are kept, and also if both are taken.
  EXPECT_THAT(eml, HasSubstr("\n>From two quotes stay one."));
  EXPECT_EQ(log->named("mail_exported").size(), 1u);

  // The archive as mbox: three entries more, their From lines quoted again.
  const std::string mbox = exported("mail_export_mbox", R"({"folder":"archive"})");
  EXPECT_EQ(mbox_entries(mbox), archived_before + 3) << mbox;
  EXPECT_THAT(mbox, HasSubstr("\n>From the harbour we sailed."));
  // Folder names are compared with their case, so "Archive" names no folder. The refusal must also
  // log nothing, or the count of three at the end would be four.
  EXPECT_EQ(exported("mail_export_mbox", R"({"folder":"Archive"})"), testing::kNotFound);

  const std::string pdf =
      exported("mail_export_pdf", R"({"id":")" + id + R"(","labels":{"subject":"Betreff"}})");
  // Read back by poppler's own tools: one page holding the caption, the subject and the body.
  if (::access("/usr/bin/pdftotext", X_OK) == 0 && ::access("/usr/bin/pdfinfo", X_OK) == 0) {
    VANTREL_PYTHON_WITH(python, "subprocess");
    auto read = vantrel::testing::run_python_script(python, R"(
import subprocess, sys
info = subprocess.run(["pdfinfo", sys.argv[1]], capture_output=True, text=True, check=True).stdout
print([l.split()[-1] for l in info.splitlines() if l.startswith("Pages:")])
text = subprocess.run(["pdftotext", "-layout", sys.argv[1], "-"], capture_output=True, text=True,
                      check=True).stdout
for part in ("Betreff: Lighthouse one", "The lighthouse keeper wrote.", "From the harbour"):
    print(part in text)
)",
                                                    pdf);
    EXPECT_EQ(read.output, "['1']\nTrue\nTrue\nTrue\n") << pdf.substr(0, 8);
  } else if (vantrel::testing::in_ci()) {
    ADD_FAILURE() << "poppler-utils (pdftotext, pdfinfo) missing";
  }
  const auto kinds = log->named("mail_exported");
  // The layer is taken off before the ASSERT below, which leaves the test at once when it fails
  // and would otherwise leave the capture installed for the tests after it.
  rt::log::uninstall();
  // One line each for the eml, the mbox and the pdf, in that order, which is why index 2 is the
  // pdf.
  ASSERT_EQ(kinds.size(), 3u);
  EXPECT_EQ(kinds[2].fields, (std::vector<std::pair<std::string, std::string>>{{"kind", "pdf"}}));
}

// A received message's export is rebuilt by the export writer: Python's own readers take it.
TEST_F(MailTransferCommands, ExportsReadBackInPythonsMailReaders) {
  VANTREL_PYTHON_WITH(python, "mailbox");
  const auto thread = conversation(2, 0);
  // conversation() has already moved next_tag_ on, so the tag it used is one less: 0x10 for the
  // call, 0x11 after it. This must be worked out before another conversation is made. The thread's
  // id is also the id of its first message, so `thread` and `second` name the two messages.
  const auto second = testing::mail_id(1, next_tag_ - 1);
  testing::store_text(*world_, session_, thread, "The first rebuilt body.\nFrom the second line.");
  testing::store_text(*world_, session_, second, "The second rebuilt body.");
  // Both messages are moved to spam so that the mbox export holds exactly these two; the inbox and
  // the archive also receive mail from other tests. The item is copied, changed and put back under
  // the same id.
  change([&](mail::Mailbox& m) {
    for (const auto& id : {thread, second}) {
      auto it = *mail::mailbox_find(m, id);
      it.folder = proto::FolderRef::of(proto::FolderRef::kSpam);
      mail::put_item(m, it);
    }
  });
  const std::string eml = exported("mail_export_eml", R"({"id":")" + api::id_text(thread) + "\"}");
  auto parsed = vantrel::testing::run_python_script(python, R"(
import email, email.policy, sys
m = email.message_from_bytes(open(sys.argv[1], "rb").read(), policy=email.policy.default)
print(m.get_body(("plain",)).get_content().replace("\r\n", "\n").strip().replace("\n", "|"))
)",
                                                    eml);
  EXPECT_EQ(parsed.status, 0) << parsed.output;
  EXPECT_EQ(parsed.output, "The first rebuilt body.|From the second line.\n");
  const std::string mbox = exported("mail_export_mbox", R"({"folder":"spam"})");
  // The bodies are sorted because the order of the entries is not what is tested, and their line
  // breaks become '|' so that each body prints as one line.
  auto read = vantrel::testing::run_python_script(python, R"(
import email.policy, mailbox, sys
box = mailbox.mbox(sys.argv[1], factory=None)
bodies = sorted(m.get_payload(decode=True).decode().strip().replace("\n", "|") for m in box)
print(len(bodies)); print("\n".join(bodies))
)",
                                                  mbox);
  EXPECT_EQ(read.status, 0) << read.output;
  EXPECT_EQ(read.output,
            "2\nThe first rebuilt body.|>From the second line.\nThe second rebuilt body.\n")
      << "the mbox reader keeps the From line quoted as the file has it";
}

TEST_F(MailTransferCommands, RefusedUploadsAndExportArguments) {
  const std::string eml = message("9nine", "Alone", "One message.");
  struct Case {
    const char* what;
    std::optional<std::string> header;
    std::string body;
    std::string reply;
  };
  // The same message goes through the whole table, so the accepted case must stay last: had any
  // refused upload stored it, the last reply would count a duplicate instead of one import.
  // {"kind":"eml"} is 14 bytes, so 243 spaces make 257, one too many, and 242 make the 256 still
  // allowed.
  const Case cases[] = {
      {"no header", std::nullopt, eml, kInvalidImport},
      {"kind in capitals", R"({"kind":"EML"})", eml, kInvalidImport},
      {"a second member", R"({"kind":"eml","name":"x"})", eml, kInvalidImport},
      {"a repeated kind", R"({"kind":"eml","kind":"eml"})", eml, kInvalidImport},
      {"text after the object", R"({"kind":"eml"}x)", eml, kInvalidImport},
      {"257 bytes", R"({"kind":"eml"})" + std::string(243, ' '), eml, kInvalidImport},
      {"not a message as eml", R"({"kind":"eml"})", "no header block at all", kInvalidImport},
      {"not a message as mbox", R"({"kind":"mbox"})", "no header block at all",
       R"(ok:{"imported":0,"duplicates":0,"skipped":0})"},
      {"256 bytes, one message", R"({"kind":"eml"})" + std::string(242, ' '), eml,
       R"(ok:{"imported":1,"duplicates":0,"skipped":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(import(c.header, c.body), c.reply) << c.what;
  // JSON arguments are no upload.
  EXPECT_EQ(w.invoke("mail_import", R"({"kind":"eml"})"), kInvalidImport);

  // An unknown label is refused while the arguments are read, before the id "00" is looked up, and
  // the error names both the argument and the command.
  const std::string bcc = w.invoke("mail_export_pdf", R"({"id":"00","labels":{"bcc":"x"}})");
  EXPECT_THAT(bcc, HasSubstr("labels"));
  EXPECT_THAT(bcc, HasSubstr("mail_export_pdf"));
  const std::string id(32, 'a');
  const auto pdf = [&](const std::string& caption, const std::string& of) {
    return w.invoke("mail_export_pdf",
                    R"({"id":")" + of + R"(","labels":{"from":")" + caption + "\"}}");
  };
  // The id is bad here too, so this reply shows that the caption's length is checked first. Below,
  // 64 characters pass and a well-formed id of no message gives not found.
  EXPECT_EQ(pdf(std::string(65, 'c'), "short"),
            R"(err:{"code":"invalid_settings","message":"That setting is not valid."})");
  EXPECT_EQ(pdf(std::string(64, 'c'), id), testing::kNotFound);
  EXPECT_EQ(w.invoke("mail_export_eml", R"({"id":")" + std::string(31, 'a') + "\"}"),
            testing::kNotFound);
}

TEST_F(MailTransferCommands, WithoutASessionTheUploadIsCheckedFirst) {
  testing::MailWorld locked;
  EXPECT_EQ(import(R"({"kind":"mbox"})", kMbox, &locked), kNotInitialized);
  // The wrong kind is reported even though there is no session either, so the header is checked
  // before the session is asked for.
  EXPECT_EQ(import(R"({"kind":"zip"})", kMbox, &locked), kInvalidImport);
  EXPECT_EQ(locked.invoke("mail_export_mbox", R"({"folder":"inbox"})"), kNotInitialized);
}

// message() already ends in a newline, so the one added here is the blank line before the next
// separator. An empty list gives an empty file.
std::string mbox_of(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages)
    out += "From ada@example.org Mon Jan  1 00:00:00 2024\n" + m + "\n";
  return out;
}

TEST_F(MailTransferCommands, PickedFilesAreReadByTheirKindIntoAFolderPerMailboxFile) {
  auto dialogs = std::make_shared<testing::FakeDialogs>();
  w.mail->dialogs = dialogs;
  const std::string picked = R"({"target":{"folder":null,"mboxFolders":true}})";
  // Cancelled: null, nothing read.
  EXPECT_EQ(w.invoke("mail_import_files", picked), "ok:null");
  ASSERT_EQ(dialogs->opens.size(), 1u);
  EXPECT_EQ(dialogs->opens[0].at(0).name, "Mail");
  EXPECT_EQ(dialogs->opens[0].at(0).extensions, (std::vector<std::string>{"eml", "mbox", "mbx"}));
  // None of these files exists, and a missing file is merely counted as skipped further down, so
  // the refusal here comes from the number of paths, 501.
  dialogs->open_answer = std::vector<std::string>(501, "/nonexistent/a.eml");
  EXPECT_EQ(w.invoke("mail_import_files", picked), kInvalidImport);

  const fs::path dir = fs::temp_directory_path() / "vantrel-import-files";
  // The folder has a fixed name, so whatever an earlier run that broke off left there is cleared
  // first.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto put = [&](const std::string& name, const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disk before its path is handed out. Binary mode keeps the line ends as written.
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back(message("m" + std::to_string(i), "Many", "Bulk."));
  auto log = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {log});
  // Extensions count in any case, and a .txt file is taken for a mailbox or a single message by
  // its content. Imported are 2 + 1 + 1 + 1 + 300 = 305; missing.eml is the one skipped and does
  // not stop the files after it.
  dialogs->open_answer = std::vector<std::string>{
      put("Work.mbox",
          mbox_of({message("w1", "Work one", "Filed."), message("w2", "Work two", "Filed.")})),
      put("work.MBX", mbox_of({message("w3", "Work three", "Filed.")})),
      put("notes.txt", mbox_of({message("n1", "A note", "Peeked.")})),
      put("letter.TXT", message("l1", "A letter", "The inkwell word.")),
      (dir / "missing.eml").string(),
      put("many.mbox", mbox_of(many)),
  };
  EXPECT_EQ(w.invoke("mail_import_files", picked),
            R"(ok:{"files":6,"imported":305,"duplicates":0,"skipped":1,"folders":4})");
  // The batch is logged as one event, not one for each file.
  EXPECT_EQ(log->named("mail_imported_files").size(), 1u);
  rt::log::uninstall();
  // Work and work share the first one's folder; the letter went to the archive.
  const std::string folders = w.invoke("mail_folders", "{}");
  for (const char* name : {R"("name":"Work")", R"("name":"notes")", R"("name":"many")"})
    EXPECT_THAT(folders, HasSubstr(name));
  EXPECT_THAT(folders, ::testing::Not(HasSubstr(R"("name":"work")")));
  EXPECT_TRUE(only("inkwell"));

  // The destination is resolved for every batch: drafts and outbox refused, a missing folder and
  // a label not found.
  dialogs->open_answer = std::vector<std::string>{put("one.eml", message("o1", "One", "x"))};
  // Each call picks the same one.eml, so the refusals must store nothing: the last call, into the
  // inbox, still has to import it as new.
  const auto into = [&](const std::string& folder) {
    return w.invoke("mail_import_files",
                    R"({"target":{"folder":")" + folder + R"(","mboxFolders":false}})");
  };
  EXPECT_EQ(into("drafts"), testing::kInvalidSetting);
  EXPECT_EQ(into("outbox"), testing::kInvalidSetting);
  EXPECT_EQ(into("folder:999"), testing::kNotFound);
  EXPECT_EQ(into("label:1"), testing::kNotFound);
  EXPECT_EQ(into("inbox"), R"(ok:{"files":1,"imported":1,"duplicates":0,"skipped":0,"folders":0})");
  w.mail->dialogs.reset();
  fs::remove_all(dir);
}

TEST(MailSaveExportName, TheProposedNameKeepsTheLastSegmentAndGainsTheExtension) {
  struct Case {
    std::string name, extension, stem, proposed;
  };
  // The last segment is taken after '/' or '\\' and trimmed of Unicode spaces as well; a blank
  // name, dots alone or a name with ':' give way to the stem. An extension already there in any
  // case is not added twice, while a different one stays: notes.txt becomes notes.txt.eml.
  const Case cases[] = {
      {"Q3 report", "pdf", "conversation", "Q3 report.pdf"},
      {"Q3 REPORT.PDF", "pdf", "conversation", "Q3 REPORT.PDF"},
      {"C:\\Users\\me\\letter.eml", "eml", "message", "letter.eml"},
      {"a/b/c", "eml", "message", "c.eml"},
      {"re: lunch", "eml", "message", "message.eml"},
      {"   ", "eml", "message", "message.eml"},
      {"..", "mbox", "mail", "mail.mbox"},
      {"notes.txt", "eml", "message", "notes.txt.eml"},
      {"\u00a0Plans\u2003", "pdf", "conversation", "Plans.pdf"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(export_file_name(c.name, c.extension, c.stem), c.proposed) << c.name;
}

TEST_F(MailTransferCommands, SavedExportsAreWrittenWhereTheDialogSaysAndNeverHalf) {
  auto dialogs = std::make_shared<testing::FakeDialogs>();
  w.mail->dialogs = dialogs;
  ASSERT_EQ(import(R"({"kind":"eml"})", message("5five", "Saved one", "The saveword text.")),
            R"(ok:{"imported":1,"duplicates":0,"skipped":0})");
  const auto id = only("saveword");
  ASSERT_TRUE(id);
  // Left open on purpose: each call adds its own "name" member and the closing brace.
  const std::string request = R"({"export":{"kind":"eml","id":")" + api::id_text(*id) + "\"},";
  const fs::path dir = fs::temp_directory_path() / ("vantrel-save-" + api::id_text(*id));
  fs::create_directories(dir);

  auto log = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {log});
  // Cancelled: false, logged as not saved.
  EXPECT_EQ(w.invoke("mail_save_export", request + R"("name":"re: lunch"})"), "ok:false");
  ASSERT_EQ(dialogs->saves.size(), 1u);
  EXPECT_EQ(dialogs->saves[0].first, "message.eml");
  EXPECT_EQ(dialogs->saves[0].second.name, "EML");
  EXPECT_EQ(dialogs->saves[0].second.extensions, std::vector<std::string>{"eml"});
  // Chosen: the file replaced whole.
  const fs::path target = dir / "saved.eml";
  // The older text must be gone afterwards, which shows that the file was replaced and not added
  // to.
  std::ofstream(target) << "an older file of the same name";
  dialogs->save_answer = target.string();
  EXPECT_EQ(w.invoke("mail_save_export", request + R"("name":"Saved one"})"), "ok:true");
  std::ifstream in(target);
  const std::string written{std::istreambuf_iterator<char>(in), {}};
  EXPECT_THAT(written, HasSubstr("Subject: Saved one"));
  EXPECT_THAT(written, ::testing::Not(HasSubstr("older file")));
  const auto saved = log->named("mail_exported");
  rt::log::uninstall();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                 {"kind", "eml"}, {"saved", "false"}}));
  EXPECT_EQ(saved[1].fields[1].second, "true");

  // A write that fails leaves what stood at the chosen path as it was: here a folder of the name.
  const fs::path taken = dir / "taken.eml";
  // A regular file cannot take the place of a folder, so the write fails at the chosen path
  // whatever rights the test runs with.
  fs::create_directories(taken);
  std::ofstream(taken / "inside") << "kept";
  dialogs->save_answer = taken.string();
  EXPECT_EQ(w.invoke("mail_save_export", request + R"("name":"x"})"),
            R"(err:{"code":"internal","message":"Something went wrong."})");
  EXPECT_TRUE(fs::is_regular_file(taken / "inside"));
  std::size_t left = 0;
  // Each comparison adds 0 or 1, so anything besides the two expected names, such as a temporary
  // file of the failed write, shows up in the count.
  for (const auto& e : fs::directory_iterator(dir)) left += e.path() != target && e.path() != taken;
  EXPECT_EQ(left, 0u) << "no partial file is left beside the target";

  // Refused requests and a failed export show no dialog.
  const std::size_t shown = dialogs->saves.size();
  // The members must fit the kind exactly: a kind in capitals, an mbox with an id beside its
  // folder, and a pdf with an id alone are all refused.
  for (const char* bad : {R"({"export":{"kind":"EML","id":"x"},"name":"n"})",
                          R"({"export":{"kind":"mbox","folder":"inbox","id":"x"},"name":"n"})",
                          R"({"export":{"kind":"pdf","id":"x"},"name":"n"})"}) {
    EXPECT_THAT(w.invoke("mail_save_export", bad), HasSubstr("export")) << bad;
  }
  // This request is well formed, but its folder does not exist. The export is made before the
  // dialog is shown, so the user is not asked for a place for a file that cannot be written.
  EXPECT_EQ(w.invoke("mail_save_export",
                     R"({"export":{"kind":"mbox","folder":"folder:999"},"name":"n"})"),
            testing::kNotFound);
  EXPECT_EQ(dialogs->saves.size(), shown);
  fs::remove_all(dir);
}

// All mail as one ZIP: a member per folder under its unique mbox name, read back by Python's
// zipfile and mailbox; a bad list is refused before the dialog, and neither a cancel nor a
// failed write touches the file at the chosen path.
TEST_F(MailTransferCommands, AllMailIsOneZipOfMboxFilesWrittenWholeOrNotAtAll) {
  VANTREL_PYTHON_WITH(python, "mailbox");
  auto dialogs = std::make_shared<testing::FakeDialogs>();
  w.mail->dialogs = dialogs;
  // Messages of this test's own: the suite's session is shared, and the upload test finds its
  // mbox new whichever of the two runs first.
  const std::string beacons = mbox_of({message("6six", "Beacon one", "The beacon glowed."),
                                       message("7seven", "Beacon two", "The second beacon.")});
  ASSERT_THAT(import(R"({"kind":"mbox"})", beacons), StartsWith("ok:"));
  // Waits until the index has the message; the next line reads the result of a second search
  // without checking it, and relies on this one.
  ASSERT_TRUE(only("glowed"));
  const fs::path dir = fs::temp_directory_path() / ("vantrel-all-" + api::id_text(*only("glowed")));
  fs::create_directories(dir);
  // The names differ only in case, and a ZIP unpacked where case is ignored would lose members, so
  // the later ones must gain a number. They are labels only: the archive is the one called
  // "Inbox". The text closes the object that each call opens with its fileName.
  const std::string folders =
      R"("folders":[{"folder":"archive","name":"Inbox"},{"folder":"inbox","name":"inbox"},)"
      R"({"folder":"spam","name":"INBOX"}]})";

  // Refused before any dialog.
  std::string many = R"({"fileName":"all","folders":[)";
  for (int i = 0; i < 1001; ++i)
    many += std::string(i ? "," : "") + R"({"folder":"inbox","name":"n"})";
  many += "]}";
  // Both ends of the list's length are refused: no folder at all, and 1001 of them.
  for (const std::string& bad : {std::string(R"({"fileName":"all","folders":[]})"), many}) {
    EXPECT_THAT(w.invoke("mail_export_all", bad), HasSubstr("invalid_setting"));
  }
  EXPECT_EQ(w.invoke("mail_export_all",
                     R"({"fileName":"all","folders":[{"folder":"Inbox","name":"x"}]})"),
            testing::kNotFound);
  EXPECT_TRUE(dialogs->saves.empty());

  // Cancelled: null, the existing file kept.
  const fs::path target = dir / "all.zip";
  std::ofstream(target) << "the user's older archive";
  EXPECT_EQ(w.invoke("mail_export_all", R"({"fileName":"all",)" + folders), "ok:null");
  ASSERT_EQ(dialogs->saves.size(), 1u);
  EXPECT_EQ(dialogs->saves[0].first, "all.zip");
  EXPECT_EQ(dialogs->saves[0].second.name, "Zip");
  // Reads the file whole, first to compare the older text and later to hand the finished archive's
  // bytes to Python.
  const auto kept = [&] {
    std::ifstream in(target);
    return std::string{std::istreambuf_iterator<char>(in), {}};
  };
  EXPECT_EQ(kept(), "the user's older archive");

  // A write that fails (the chosen path's folder is gone) leaves nothing behind.
  dialogs->save_answer = (dir / "gone" / "all.zip").string();
  // The missing folder must not be created for the user either, so its absence is checked after
  // the error.
  EXPECT_THAT(w.invoke("mail_export_all", R"({"fileName":"all",)" + folders),
              HasSubstr("internal"));
  EXPECT_FALSE(fs::exists(dir / "gone"));

  dialogs->save_answer = target.string();
  const std::string reply = w.invoke("mail_export_all", R"({"fileName":"all",)" + folders);
  ASSERT_THAT(reply, StartsWith(R"(ok:{"folders":3,"messages":)"));
  // Each member is checked for its checksum, a fixed date of 1 January 1980 and deflate
  // compression, then opened as a mailbox. Only the archive, where uploads land, may hold "Beacon
  // two". The last line printed is the number of messages in all members.
  auto read = vantrel::testing::run_python_script(python, R"(
import mailbox, os, sys, tempfile, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
total = 0
for info in z.infolist():
    assert info.date_time == (1980, 1, 1, 0, 0, 0), info.date_time
    assert info.compress_type == zipfile.ZIP_DEFLATED
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(z.read(info))
    box = mailbox.mbox(f.name, create=False)
    subjects = [str(m["subject"]) for m in box]
    total += len(subjects)
    print(info.filename, "Beacon two" in subjects)
    os.unlink(f.name)
print(total)
)",
                                                  kept());
  EXPECT_EQ(read.status, 0) << read.output;
  // The output ends in a newline, so the search starts one character before it and finds the break
  // ahead of the last line: "...False\n7\n" gives "7\n". The number is taken from Python and not
  // written here, because the shared session holds a different amount of mail depending on which
  // tests ran before.
  const std::string total = read.output.substr(read.output.rfind('\n', read.output.size() - 2) + 1);
  EXPECT_EQ(read.output, "Inbox.mbox True\ninbox (2).mbox False\nINBOX (3).mbox False\n" + total);
  // The newline is cut from the total, so the command's own count must equal what Python read back
  // from the members.
  EXPECT_EQ(reply, R"(ok:{"folders":3,"messages":)" + total.substr(0, total.size() - 1) +
                       R"(,"missing":0})");
  std::size_t beside = 0;
  for (const auto& e : fs::directory_iterator(dir)) beside += e.path() != target;
  EXPECT_EQ(beside, 0u) << "no temporary file is left beside the archive";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::shell
