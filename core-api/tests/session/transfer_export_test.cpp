// A conversation received over two running sessions, exported as one EML message and as an mbox
// folder, read back by Python's own email and mailbox modules; and the refusals of the exports.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "actions/pdf_readers.hpp"
#include "transfer_fixture.hpp"
#include "vantrel/api/actions/export.hpp"
#include "vantrel/api/session/transfer.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/testing/python.hpp"
#include "vantrel/testing/received_mail.hpp"

namespace vantrel::api {
namespace {

using namespace transfer_testing;

// Exports mail from Bob's running session and checks the results by reading them back: EML, mbox
// and ZIP files through Python, PDF files through their page texts and raw bytes. The suite's
// set-up sends two messages from Ada once, and the session tests share the ids it stores. The
// inbox has to keep just these two messages, since its whole listing is compared and counted; the
// test that needs bulk mail files it in the archive instead. The last test needs no session and
// turns subjects into file names directly.
class TransferExport : public TwoSessions<TransferExport> {
 public:
  static constexpr const char* kAdaAccount = "transfer-export-ada";
  static constexpr const char* kBobAccount = "transfer-export-bob";

 protected:
  // Two messages from Ada in Bob's inbox, the second with an attachment; once for the suite.
  static void SetUpTestSuite() {
    // This function hides the base's set-up of the same name, so the base has to be called by
    // hand, and first: the two sessions must exist before bob_ is read on the next line.
    TwoSessions<TransferExport>::SetUpTestSuite();
    const std::string bob = testing::session_address_text(*bob_);
    ipc::DraftInput first;
    first.to = {bob};
    first.subject = "Grüße aus Köln";
    // The text begins with "From " on purpose of the mbox test: such a line has to be quoted
    // there, or a reader would take it for the start of another message.
    first.html = "<p>From the start: the café opens at nine.</p>";
    write_and_send(ada_, first, {});
    // write_and_send schedules with an undo window of 5, so the time has to move on before the
    // message can arrive. listed_id then polls the inbox until the subject shows up.
    advance(5s);
    first_id_ = listed_id(bob_, "inbox", first.subject);
    ASSERT_TRUE(first_id_);
    // Sent later, dated later: the mbox lists it second.
    ipc::DraftInput second;
    second.to = {bob};
    second.subject = "Menu";
    second.html = "<p>The menu is attached.</p>";
    write_and_send(ada_, second, {{"menu.bin", "application/octet-stream", menu()}});
    advance(5s);
    second_id_ = listed_id(bob_, "inbox", second.subject);
    ASSERT_TRUE(second_id_);
    // The attachment's content is in before the exports run.
    ASSERT_TRUE(testing::eventually(
        [&] {
          // Load and fetch are both repeated on each poll. A message that cannot be loaded yet
          // counts as not ready instead of failing the set-up.
          auto m = shared_session_world().run(transfer_load_messages(bob_, *second_id_));
          if (!m) return false;
          auto a = shared_session_world().run(message_attachments_fetch(bob_, *second_id_, *m));
          return a.size() == 1 && a[0].content.has_value();
        },
        30s));
  }
  // Byte i is (7i + 3) mod 256: 3 for i = 0, 255 for i = 36, then 6 for i = 37. As 7 is odd, 256
  // steps pass through every byte value, zero, CR and LF included, so a text conversion on the way
  // would show. The Python script computes the same formula, and both have to change together.
  static std::vector<std::uint8_t> menu() {
    std::vector<std::uint8_t> b(3000);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
  }
  static KindResult<ExportedFile> eml(const std::string& id) {
    return shared_session_world().run(export_message_eml(bob_, id));
  }
  // The limit is a parameter so that a refusal for size can be reached with two small messages.
  static KindResult<ExportedFile> mbox(const std::string& folder,
                                       std::size_t limit = kMboxMaxBytes) {
    return shared_session_world().run(export_folder_mbox(bob_, folder, limit));
  }
  // Static, because the static set-up fills the ids and each test runs in its own fixture object.
  static inline std::optional<proto::Id16> first_id_;
  static inline std::optional<proto::Id16> second_id_;
};

// Reads either format: an mbox starts with "From " and a space, while a message whose first header
// is From has a colon as its fifth byte. Python's mbox reader yields messages of the older class
// without iter_attachments, so these are parsed again from their bytes under the default policy.
// Runs of white space in the body are joined into single spaces, which makes the output
// independent of line wrapping.
constexpr std::string_view kReadMessages = R"(import sys, email, email.policy, mailbox
path = sys.argv[1]
if open(path, 'rb').read(5) == b'From ':
    messages = list(mailbox.mbox(path, create=False))
else:
    messages = [email.message_from_binary_file(open(path, 'rb'), policy=email.policy.default)]
for m in messages:
    if not hasattr(m, 'iter_attachments'):
        m = email.message_from_bytes(m.as_bytes(), policy=email.policy.default)
    print('subject', m['subject'])
    print('from', m['from'].addresses[0].username)
    body = m.get_body(preferencelist=('plain',))
    print('text', ' '.join(body.get_content().split()))
    for a in m.iter_attachments():
        # the menu's bytes: (7 i + 3) mod 256 for i below 3000
        menu = bytes((7 * i + 3) % 256 for i in range(3000))
        print('attachment', a.get_filename(), a.get_content_type(), a.get_content() == menu)
)";

TEST_F(TransferExport, OneMessageAsEmlReadsBackInPython) {
  VANTREL_PYTHON_WITH(python, "email");
  auto file = eml(id_text(*second_id_));
  ASSERT_TRUE(file) << proto::error_code(file.error());
  EXPECT_EQ(file->name, "Menu.eml");
  EXPECT_EQ(file->media_type, "message/rfc822");
  // The status is checked before the lines, so a Python error shows its own output instead of a
  // mismatch in the list.
  const auto read = testing::run_python_script(python, kReadMessages, file->bytes);
  ASSERT_EQ(read.status, 0) << read.output;
  const std::string ada = testing::session_address_text(*ada_);
  // The final True is the script's comparison of the decoded attachment with its own 3000 bytes;
  // the content itself is not printed.
  EXPECT_EQ(read.lines(), (std::vector<std::string>{
                              "subject Menu",
                              "from " + ada,
                              "text The menu is attached.",
                              "attachment menu.bin application/octet-stream True",
                          }));
}

TEST_F(TransferExport, AFolderAsMboxReadsBackInPythonInDateOrder) {
  VANTREL_PYTHON_WITH(python, "mailbox");
  auto file = mbox("inbox");
  ASSERT_TRUE(file) << proto::error_code(file.error());
  EXPECT_EQ(file->name, "inbox.mbox");
  EXPECT_EQ(file->media_type, "application/mbox");
  EXPECT_TRUE(file->bytes.starts_with("From MAILER-DAEMON "));
  // The mbox uses bare line feeds, so not one carriage return of a message's mail line endings may
  // remain.
  EXPECT_EQ(file->bytes.find('\r'), std::string::npos);
  const auto read = testing::run_python_script(python, kReadMessages, file->bytes);
  ASSERT_EQ(read.status, 0) << read.output;
  const std::string ada = testing::session_address_text(*ada_);
  // Python's mbox reader leaves the quoting of a body line that begins with "From " in place.
  EXPECT_EQ(read.lines(), (std::vector<std::string>{
                              "subject Grüße aus Köln",
                              "from " + ada,
                              "text >From the start: the café opens at nine.",
                              "subject Menu",
                              "from " + ada,
                              "text The menu is attached.",
                              "attachment menu.bin application/octet-stream True",
                          }))
      << read.output;
}

TEST_F(TransferExport, RefusalsAndEmptyFolders) {
  // Not an id, an id of nothing, a key that names no folder, a file over the limit.
  EXPECT_EQ(eml("not-an-id").error(), proto::ErrorKind::NotFound);
  // The text has 32 characters, the length of a 16-byte id in hex, so this refusal is about a
  // missing message and not about the form of the id.
  EXPECT_EQ(eml(std::string(32, 'f')).error(), proto::ErrorKind::NotFound);
  EXPECT_EQ(mbox("folder:999").error(), proto::ErrorKind::NotFound);
  // Folder keys are case-sensitive: "inbox" is a key, while "Inbox" serves only as a display name
  // in the ZIP test.
  EXPECT_EQ(mbox("Inbox").error(), proto::ErrorKind::NotFound);
  EXPECT_EQ(mbox("inbox", 100).error(), proto::ErrorKind::ContentTooLarge);
  // The limit counts the messages as loaded: the first message alone passes a limit of its size.
  auto one = eml(id_text(*first_id_));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->name, "Grüße aus Köln.eml");
  // The limit equals the size of the first message's own export, so the second message is what
  // takes the folder over it.
  EXPECT_EQ(mbox("inbox", one->bytes.size()).error(), proto::ErrorKind::ContentTooLarge);
  // An empty folder is an empty file.
  auto empty = mbox("spam");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->name, "spam.mbox");
  EXPECT_TRUE(empty->bytes.empty());
}

// All mail as one ZIP: each member holds what its folder's mbox export holds, in the same order,
// whether a message was read with others in one store job (received messages, a batch ending
// early at its size limit: four are 5 MiB) or loaded on its own (the imported ones among them).
TEST_F(TransferExport, AllMailHoldsEachFolderAsItsMboxExportHoldsIt) {
  VANTREL_PYTHON_WITH(python, "mailbox");
  const std::string ada = testing::session_address_text(*ada_);
  // A failed write returns an empty optional, which on_store passes on just as it does for a
  // failed job; the check after the call catches both.
  auto seeded = on_store<bool>(bob_, [&](mail::MailState& state, store::Store& st) {
    for (std::uint32_t i = 0; i < 150; ++i) {
      proto::Id16 id{};
      id[0] = 0x5A;
      // The counter goes into bytes 1 to 4, lowest byte first, so each message gets an id of its
      // own: i = 149 gives 0x95 followed by three zero bytes.
      for (int b = 0; b < 4; ++b) id[1 + b] = static_cast<std::uint8_t>(i >> (8 * b));
      std::string text = "Entry " + std::to_string(i) + "\n";
      // Entries 7, 47, 87 and 127 are padded to 5,242,880 bytes, the others to 900. The large ones
      // lie far apart in the folder, so small messages come before and after each of them.
      text.resize(i % 40 == 7 ? std::size_t{5} << 20 : 900, 'e');
      auto record = testing::received_record(id, ada, "Ada", "Seeded " + std::to_string(i), text,
                                             1'600'000'000 + std::uint64_t{i} * 60);
      if (!testing::store_received_message(state.mailbox, st, record,
                                           proto::FolderRef::of(proto::FolderRef::kArchive))) {
        return std::optional<bool>{};
      }
    }
    return std::optional<bool>(true);
  });
  ASSERT_TRUE(seeded);
  std::vector<ImportItem> imports;
  for (int i = 0; i < 70; ++i) {
    // Dated between the seeded ones.
    const std::string m = "From: Old Friend <friend@example.org>\r\nMessage-ID: <all-" +
                          std::to_string(i) + "@example.org>\r\nSubject: Imported " +
                          std::to_string(i) + "\r\nDate: " + std::to_string(13 + i % 15) +
                          " Sep 2020 12:" + std::to_string(10 + i % 40) +
                          ":00 +0000\r\n\r\nKept.\r\n";
    auto item = import_item_of(bytes_of(m));
    ASSERT_TRUE(item);
    imports.push_back(std::move(*item));
  }
  auto imported = shared_session_world().run(
      import_mail(bob_, std::move(imports), proto::FolderRef::of(proto::FolderRef::kArchive), 0));
  ASSERT_TRUE(imported);
  ASSERT_EQ(imported->imported, 70u);

  // Prints one line per mailbox with its subjects joined by "|", led by the member name when the
  // input is a ZIP. Each member goes into a named temporary file, because the mbox reader takes a
  // path; delete=False keeps the file after the with block has closed and flushed it.
  const std::string script = R"(import mailbox, os, sys, tempfile, zipfile
def subjects(path):
    return '|'.join(str(m['subject']) for m in mailbox.mbox(path, create=False))
if zipfile.is_zipfile(sys.argv[1]):
    z = zipfile.ZipFile(sys.argv[1])
    for info in z.infolist():
        with tempfile.NamedTemporaryFile(delete=False) as f:
            f.write(z.read(info))
        print(info.filename, subjects(f.name))
        os.unlink(f.name)
else:
    print(subjects(sys.argv[1]))
)";
  std::vector<std::string> expected;
  // The folders come in the same order as in the plan below, because the two lists of lines are
  // compared position by position. The prefix is the display name given to the plan, not the
  // folder key.
  for (const char* folder : {"archive", "inbox"}) {
    auto file = mbox(folder);
    ASSERT_TRUE(file) << folder;
    const auto read = testing::run_python_script(python, script, file->bytes);
    ASSERT_EQ(read.status, 0) << read.output;
    ASSERT_EQ(read.lines().size(), 1u);
    expected.push_back(std::string(folder == std::string("archive") ? "Archive" : "Inbox") +
                       ".mbox " + read.lines()[0]);
  }
  // 150 seeded and 70 imported messages make 220 subjects and so 219 separators. Without this
  // count, both exports could drop the same messages and still agree.
  EXPECT_EQ(std::count(expected[0].begin(), expected[0].end(), '|'), 219);

  auto plan = shared_session_world().run(
      export_all_plan(bob_, {{"archive", "Archive"}, {"inbox", "Inbox"}}));
  ASSERT_TRUE(plan);
  // The process id keeps test processes that run at the same time from writing to one file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("vantrel-all-" + std::to_string(::getpid()) + ".zip");
  auto counts = shared_session_world().run(export_all_write(bob_, std::move(*plan), path.string()));
  ASSERT_TRUE(counts) << proto::error_code(counts.error());
  EXPECT_EQ(counts->folders, 2u);
  // The archive's 220 messages and the two in the inbox.
  EXPECT_EQ(counts->messages, 222u);
  EXPECT_EQ(counts->missing, 0u);
  std::ifstream in(path, std::ios::binary);
  const std::string zip{std::istreambuf_iterator<char>(in), {}};
  std::filesystem::remove(path);
  const auto read = testing::run_python_script(python, script, zip);
  ASSERT_EQ(read.status, 0) << read.output;
  EXPECT_EQ(read.lines(), expected);
}

// The archive is written whole and then cannot be moved into place (a folder holds the name): the
// writer's failure is the disk's, and its temporary file goes.
TEST_F(TransferExport, AllMailThatCannotBePutInPlaceIsAStorageFailureAndLeavesNothing) {
  const auto scratch = std::filesystem::temp_directory_path() /
                       ("vantrel-all-refused-" + std::to_string(::getpid()));
  const auto taken = scratch / "mail.zip";
  // This creates the scratch folder and, inside it, a folder with the name the ZIP should get,
  // which a file cannot replace.
  std::filesystem::create_directories(taken);
  auto plan = shared_session_world().run(export_all_plan(bob_, {{"inbox", "Inbox"}}));
  ASSERT_TRUE(plan);
  auto counts =
      shared_session_world().run(export_all_write(bob_, std::move(*plan), taken.string()));
  std::vector<std::string> left;
  // The folder is listed before it is removed, and the results are checked only after that, so a
  // failed check does not leave the scratch folder behind.
  for (const auto& e : std::filesystem::directory_iterator(scratch)) {
    left.push_back(e.path().filename().string());
  }
  std::filesystem::remove_all(scratch);
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error(), proto::ErrorKind::StorageFailed);
  // Only the folder made above is left; a temporary file beside the target would be a second
  // entry.
  EXPECT_EQ(left, std::vector<std::string>{"mail.zip"});
}

TEST_F(TransferExport, AConversationAsPdfReadsBackInPoppler) {
  // The item found belongs to the mailbox state, so the job hands out a copy of the conversation
  // id and no pointer.
  auto conversation_of = [](const proto::Id16& item) {
    return on_store<proto::Id16>(
        bob_, [&](mail::MailState& state, store::Store&) -> std::optional<proto::Id16> {
          const proto::MailItem* found = mail::mailbox_find(state.mailbox, item);
          if (found == nullptr) return std::nullopt;
          return mail::conversation_id_of(*found);
        });
  };
  const auto menu_conversation = conversation_of(*second_id_);
  const auto first_conversation = conversation_of(*first_id_);
  ASSERT_TRUE(menu_conversation && first_conversation);
  // The captions are German, so finding them in the page text shows that they come from the caller
  // and are not fixed in the export.
  const ipc::PrintLabels labels{"Von", "An", "Kopie", "Datum", "Betreff", "Anhang"};
  auto pdf = [&](const ipc::PrintLabels& l, const std::string& id) {
    return shared_session_world().run(export_conversation_pdf(bob_, l, id));
  };

  auto file = pdf(labels, id_text(*menu_conversation));
  ASSERT_TRUE(file) << proto::error_code(file.error());
  EXPECT_EQ(file->name, "Menu.pdf");
  EXPECT_EQ(file->media_type, "application/pdf");
  auto pages = pdf_page_texts(file->bytes);
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 1u);
  const std::string& text = (*pages)[0];
  const std::string ada = testing::session_address_text(*ada_);
  // The plain texts are wrapped in std::string because all elements of the braced list must have
  // one type for the loop to compile.
  for (const std::string& part :
       // Bob is Ada's contact: his card's name (his handle) names him in the sent message.
       {"Von: " + ada, "An: bob (" + testing::session_address_text(*bob_) + ")",
        std::string("Betreff: Menu"), std::string("Anhang: menu.bin"),
        std::string("The menu is attached.")}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  VANTREL_QPDF_CHECK(file->bytes);

  // Latin-1 letters are one byte each in the page's text.
  auto accented = pdf(labels, id_text(*first_conversation));
  ASSERT_TRUE(accented);
  EXPECT_EQ(accented->name, "Grüße aus Köln.pdf");
  // The literal is split after \xDF because a hex escape takes in every hex digit that follows,
  // and the "e" of "e aus" is one. The search runs over the raw file, so it also needs the page
  // content to be stored uncompressed.
  EXPECT_NE(accented->bytes.find("(Betreff: Gr\xFC\xDF"
                                 "e aus K\xF6ln) Tj"),
            std::string::npos);
  EXPECT_NE(accented->bytes.find("caf\xE9 opens"), std::string::npos);

  // Captions of 64 bytes pass, 65 are refused before anything is read; ids that name no
  // conversation answer not_found.
  ipc::PrintLabels at_limit = labels;
  at_limit.subject = std::string(64, 's');
  EXPECT_TRUE(pdf(at_limit, id_text(*menu_conversation)));
  ipc::PrintLabels over = labels;
  over.attachment = std::string(65, 'a');
  // Both the caption and the id are bad here. The answer InvalidSettings shows that captions are
  // checked first; the next line gives the same id with good captions and gets NotFound.
  EXPECT_EQ(pdf(over, "not-an-id").error(), proto::ErrorKind::InvalidSettings);
  EXPECT_EQ(pdf(labels, "not-an-id").error(), proto::ErrorKind::NotFound);
  EXPECT_EQ(pdf(labels, std::string(32, '7')).error(), proto::ErrorKind::NotFound);
}

TEST(TransferFileNames, SubjectsBecomeFileNames) {
  struct Case {
    std::string text, expected;
  };
  const std::string long_words = std::string(60, 'a') + " bbbbbbbbbb";
  // Runs of spaces, punctuation and control characters become one space, and none stays at either
  // end; letters and digits of any script shown here, "_" and "-" are kept. If nothing is left,
  // the fallback "message" is used. The name is cut at 64 characters before the extension: 60 a's,
  // a space and 10 b's keep three b's, while 63 c's and " d" would end in a space, which is
  // dropped.
  const Case cases[] = {
      {"Re: Quarterly figures!", "Re Quarterly figures.eml"},
      {"  ../etc/passwd  ", "etc passwd.eml"},
      {"", "message.eml"},
      {"?!... :: ", "message.eml"},
      {"Grüße_aus-Köln №5 ٣", "Grüße_aus-Köln 5 ٣.eml"},
      {"tab\there\r\nnew", "tab here new.eml"},
      {"bad\xff byte", "bad byte.eml"},
      {long_words, std::string(60, 'a') + " bbb.eml"},
      {std::string(63, 'c') + " d", std::string(63, 'c') + ".eml"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(export_subject_file_name(c.text, "message", "eml"), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace vantrel::api
