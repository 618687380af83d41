// The contact screens' nickname and notes through the registry, on Ada's running session whose
// contact is Bob: the list shows every contact with its texts, a note is set and read back, and
// each text rule, a user who is no contact and a missing session answer their kinds with the
// stored record unchanged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mail/mail_fixture.hpp"
#include "support/session_slot.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/contacts/contact_extras.hpp"
#include "vantrel/api/session/synced_records.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/host/fake_desktop_services.hpp"
#include "vantrel/testing/python.hpp"
#include "vantrel/testing/session_contacts.hpp"
#include "vantrel/testing/session_world.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::shell {
namespace {

using ::testing::HasSubstr;

const std::string kNotFound = R"(err:{"code":"not_found","message":"Not found."})";
const std::string kInvalidImport =
    R"(err:{"code":"invalid_import","message":"That file is not an .eml or .mbox message, or it is too large."})";
namespace fs = std::filesystem;

using vantrel::testing::read_file;
// Binary mode keeps line ends as given on each platform, which the exact byte counts in the size
// tests depend on. An existing file is replaced.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

const std::string kInvalidSettings =
    R"(err:{"code":"invalid_settings","message":"That setting is not valid."})";

// Ada's running session, current in the mail world's cell, with Bob as her contact; `Suite`
// names the accounts, so that each suite has sessions of its own.
template <class Suite>
class AdaWithContact : public ::testing::Test {
 protected:
  // Runs once per suite: both accounts are unlocked and started, made contacts of each other, and
  // Ada's session is put in a slot. Her account is moved into the slot last, because starting the
  // session still needs it. A failed ASSERT returns early and leaves the handles empty, which the
  // teardown allows for.
  static void SetUpTestSuite() {
    world_ = new vantrel::testing::SessionWorld();
    const std::string ada = std::string(Suite::kPrefix) + "-ada";
    const std::string bob = std::string(Suite::kPrefix) + "-bob";
    world_->install_own(ada, "ada");
    world_->install_own(bob, "bob");
    auto ada_account = world_->unlock(ada);
    auto bob_account = world_->unlock(bob);
    auto a = world_->start(ada_account);
    auto b = world_->start(bob_account);
    ASSERT_TRUE(a && b);
    ada_ = *a;
    bob_ = *b;
    ASSERT_TRUE(world_->run(vantrel::testing::make_contacts(ada_, bob_)));
    bob_id_ = vantrel::testing::session_address_text(*bob_);
    slot_ = testing::slot_holding(*world_, ada, std::move(ada_account), ada_);
  }
  // The slot lets go of Ada's session before it is stopped. The world stops the sessions, so it is
  // deleted after them.
  static void TearDownTestSuite() {
    slot_.reset();
    for (auto* s : {&ada_, &bob_}) {
      if (*s) world_->stop(*s);
      s->reset();
    }
    delete world_;
  }
  // Each test has a mail world of its own but shares the suite's session. Notes saved by one test
  // are therefore still there for the next, and a test that sets some has to empty them before it
  // ends.
  void SetUp() override { w.mail->cell->set(slot_); }

  // The texts are pasted into the JSON unescaped, so callers write the escapes themselves: "\\n"
  // in the C++ source is \n in the JSON and a line break in the note.
  std::string set_note(const std::string& user, const std::string& nickname,
                       const std::string& notes) {
    return w.invoke("contacts_set_note", R"({"userId":")" + user + R"(","nickname":")" + nickname +
                                             R"(","notes":")" + notes + "\"}");
  }
  // The whole expected reply of contacts_extras. Comparing against it also proves that Bob is the
  // only contact listed. Nickname and notes are given in their JSON-escaped form.
  std::string bob_extras(const std::string& nickname, const std::string& notes) {
    return R"(ok:[{"userId":")" + bob_id_ + R"(","displayName":"bob","nickname":")" + nickname +
           R"(","notes":")" + notes + R"(","avatar":null}])";
  }

  testing::MailWorld w;
  // Static members of a template exist once per Suite, so each suite below has its own world,
  // sessions and slot.
  static inline vantrel::testing::SessionWorld* world_ = nullptr;
  static inline api::SessionHandle ada_;
  static inline api::SessionHandle bob_;
  static inline std::string bob_id_;
  static inline std::shared_ptr<api::SessionSlot> slot_;
};

// The class hands itself to the base, which reads kPrefix from it. The prefix must be public for
// that and differ between suites, as it names the accounts: here "notes-ada" and "notes-bob".
class ContactNotes : public AdaWithContact<ContactNotes> {
 public:
  static constexpr const char* kPrefix = "notes";
};
// Kept apart from ContactNotes because its test removes Bob, whom the tests there need as a
// contact.
class ContactRemoval : public AdaWithContact<ContactRemoval> {
 public:
  static constexpr const char* kPrefix = "removal";
};
// Sessions of its own: the second contact it adds would show in the other tests' lists.
class ContactNotesOfTwo : public AdaWithContact<ContactNotesOfTwo> {
 public:
  static constexpr const char* kPrefix = "notes-two";
};

TEST_F(ContactNotes, ANoteIsSetAndListedAndEveryRuleAnswersItsKind) {
  const std::string before = w.invoke("contacts_extras", "{}");
  EXPECT_THAT(before, HasSubstr(R"("nickname":"","notes":"","avatar":null)")) << before;
  EXPECT_THAT(before, HasSubstr(bob_id_));

  // Notes may hold line breaks and tabs. The table below shows that a nickname may not hold a line
  // break.
  EXPECT_EQ(set_note(bob_id_, "Bobby", "Met at the harbour.\\n\\tBrings charts."), "ok:null");
  const std::string kept = w.invoke("contacts_extras", "{}");
  EXPECT_THAT(kept,
              HasSubstr(R"("nickname":"Bobby","notes":"Met at the harbour.\n\tBrings charts.")"));

  struct Case {
    const char* what;
    std::string user, nickname, notes, reply;
  };
  // Each round adds nine digits and one escaped line break, ten characters once the JSON is read:
  // 399 * 10 + 10 = 4,000. The limit counts decoded characters, since the escaped text is 4,399
  // long.
  std::string lines;
  for (int i = 0; i < 399; ++i) lines += "123456789\\n";
  lines += "1234567890";  // 4,000 characters
  // The order matters for the check after the loop. The 4,000-character case is the last one
  // accepted, and it replaces both texts, so the nickname of 64 letters from the first case is
  // gone by then.
  const Case cases[] = {
      {"64 characters", bob_id_, std::string(64, 'n'), "", "ok:null"},
      {"65 characters", bob_id_, std::string(65, 'n'), "", kInvalidSettings},
      {"a line break", bob_id_, "Bob\\nby", "", kInvalidSettings},
      {"4,000 characters of notes", bob_id_, "", lines, "ok:null"},
      {"4,001 characters of notes", bob_id_, "", lines + "x", kInvalidSettings},
      {"no contact", "nobody.abcdefghjkmn", "N", "", kNotFound},
      {"not an address", "not an id", "N", "", kNotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(set_note(c.user, c.nickname, c.notes), c.reply) << c.what;
  // The refused ones changed nothing: the last accepted texts stay.
  EXPECT_EQ(w.invoke("contacts_extras", "{}"), bob_extras("", lines));
  // Empty texts empty the entry.
  EXPECT_EQ(set_note(bob_id_, "", ""), "ok:null");
  EXPECT_EQ(w.invoke("contacts_extras", "{}"), bob_extras("", ""));
}

TEST_F(ContactNotes, TheContactListAsAVcardFileRoundTripsAndOnlyUpdatesContacts) {
  auto dialogs = std::make_shared<testing::FakeDialogs>();
  w.mail->dialogs = dialogs;
  // Bob's address in the directory name keeps the files apart from those of other accounts.
  const fs::path dir = fs::temp_directory_path() / ("vantrel-vcard-" + bob_id_);
  fs::create_directories(dir);
  // The nickname has a comma and the note a line break, the two characters that need escaping in a
  // vCard value.
  ASSERT_EQ(set_note(bob_id_, "Smith, Jr", "Line one\\nline two"), "ok:null");

  // Cancelled: false, nothing written.
  EXPECT_EQ(w.invoke("contacts_export_vcard", R"({"fileName":"contacts.vcf"})"), "ok:false");
  // The fake records the file name and filter of each save, even when the answer is a cancel.
  ASSERT_EQ(dialogs->saves.size(), 1u);
  EXPECT_EQ(dialogs->saves[0].first, "contacts.vcf");
  EXPECT_EQ(dialogs->saves[0].second.extensions, std::vector<std::string>{"vcf"});
  const fs::path file = dir / "contacts.vcf";
  dialogs->save_answer = file.string();
  EXPECT_EQ(w.invoke("contacts_export_vcard", R"({"fileName":"contacts.vcf"})"), "ok:true");
  const std::string written = read_file(file);
  EXPECT_THAT(written, HasSubstr("BEGIN:VCARD\r\nVERSION:3.0\r\n"));
  EXPECT_THAT(written, HasSubstr("NICKNAME:Smith\\, Jr\r\n"));
  EXPECT_THAT(written, HasSubstr("X-VANTREL-ID:" + bob_id_ + "\r\n"));
  EXPECT_THAT(written, HasSubstr("IMPP:vantrel:" + bob_id_ + "\r\n"));
  {
    // A second, independent reader checks the file, so a mistake shared by the export and the
    // import here can't hide. The script prints the note's line break as "|" to keep one value per
    // output line.
    VANTREL_PYTHON_WITH(python, "vobject");
    auto read = vantrel::testing::run_python_script(python, R"(
import sys, vobject
cards = list(vobject.readComponents(open(sys.argv[1], encoding="utf-8").read()))
c = cards[0]
print(len(cards)); print(c.fn.value); print(c.nickname.value); print(c.note.value.replace("\n", "|"))
print(c.contents["x-vantrel-id"][0].value)
)",
                                                    written);
    EXPECT_EQ(read.status, 0) << read.output;
    EXPECT_EQ(read.output, "1\nbob\nSmith, Jr\nLine one|line two\n" + bob_id_ + "\n");
  }

  // The same file read back changes nothing; the escaped comma keeps the nickname whole.
  dialogs->open_answer = std::vector<std::string>{file.string()};
  // Bob's card counts as read but not as updated, because its texts equal the stored ones.
  EXPECT_EQ(w.invoke("contacts_import_vcard", "{}"),
            R"(ok:{"cards":1,"updated":0,"notContacts":0})");
  ASSERT_EQ(dialogs->opens.size(), 1u);
  EXPECT_EQ(dialogs->opens[0].at(0).extensions, (std::vector<std::string>{"vcf", "vcard"}));

  // A card found by its IMPP value alone, one of someone who is no contact, one without an id.
  const std::string seventy(70, 'n');
  // Bare \n line ends and a lower-case "vcard" are accepted on reading, though the export writes
  // \r\n and upper case.
  write_file(dir / "cards.vcf",
             "BEGIN:vcard\nFN:Bob\nIMPP:vantrel:" + bob_id_ + "\nNICKNAME:" + seventy +
                 ",Second\nNOTE:Fresh\\nnotes\nEND:VCARD\nBEGIN:VCARD\nFN:Eve\n"
                 "X-VANTREL-ID:eve.abcdefghjkmn\nNOTE:x\nEND:VCARD\nBEGIN:VCARD\nFN:Nobody\n"
                 "END:VCARD\n");
  dialogs->open_answer = std::vector<std::string>{(dir / "cards.vcf").string()};
  // Eve has an id but is no contact, and Nobody has no id; both count under notContacts.
  EXPECT_EQ(w.invoke("contacts_import_vcard", "{}"),
            R"(ok:{"cards":3,"updated":1,"notContacts":2})");
  EXPECT_EQ(w.invoke("contacts_extras", "{}"), bob_extras(std::string(64, 'n'), "Fresh\\nnotes"));

  // Bounds and refusals: 524,288 bytes are read, one more is refused; a nested card, a cancel.
  const std::string head = "BEGIN:VCARD\nFN:Pad\nNOTE:";
  const std::string tail = "\nEND:VCARD\n";
  // The padding is what is left after head and tail, so the file has exactly 524,288 bytes. Its
  // card carries no id, which makes an accepted read show as notContacts 1.
  write_file(dir / "big.vcf", head + std::string(524'288 - head.size() - tail.size(), 'p') + tail);
  dialogs->open_answer = std::vector<std::string>{(dir / "big.vcf").string()};
  EXPECT_EQ(w.invoke("contacts_import_vcard", "{}"),
            R"(ok:{"cards":1,"updated":0,"notContacts":1})");
  write_file(dir / "big.vcf", head + std::string(524'289 - head.size() - tail.size(), 'p') + tail);
  EXPECT_EQ(w.invoke("contacts_import_vcard", "{}"), kInvalidImport);
  write_file(dir / "nested.vcf", "BEGIN:VCARD\nBEGIN:VCARD\nEND:VCARD\n");
  dialogs->open_answer = std::vector<std::string>{(dir / "nested.vcf").string()};
  EXPECT_EQ(w.invoke("contacts_import_vcard", "{}"), kInvalidImport);
  dialogs->open_answer = std::nullopt;
  EXPECT_EQ(w.invoke("contacts_import_vcard", "{}"), "ok:null");
  // Neither the refused files nor the cancel touched the entry from the earlier import.
  EXPECT_EQ(w.invoke("contacts_extras", "{}"), bob_extras(std::string(64, 'n'), "Fresh\\nnotes"));
  // Emptied for the other tests of this suite, one of which expects Bob's entry to start empty.
  EXPECT_EQ(set_note(bob_id_, "", ""), "ok:null");
  w.mail->dialogs.reset();
  fs::remove_all(dir);
}

TEST_F(ContactRemoval, TheContactGoesAndItsNoteIsEmptied) {
  ASSERT_EQ(set_note(bob_id_, "Bobby", "Charts."), "ok:null");
  // Text that is no address is told apart here from an address that is no contact.
  // contacts_set_note answers not_found for both.
  EXPECT_EQ(w.invoke("contacts_remove", R"({"userId":"not an id"})"),
            R"(err:{"code":"invalid_user_id","message":"That is not a valid user ID."})");
  EXPECT_EQ(w.invoke("contacts_remove", R"({"userId":"nobody.abcd-efgh-jkmn"})"), kNotFound);
  auto log = std::make_shared<rt::log::CaptureLayer>();
  // The capture replaces the process's log output, so it is installed just around the one removal
  // and taken out again before the other calls.
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {log});
  EXPECT_EQ(w.invoke("contacts_remove", R"({"userId":")" + bob_id_ + "\"}"), "ok:null");
  EXPECT_EQ(log->named("contact_removed").size(), 1u);
  rt::log::uninstall();
  EXPECT_EQ(w.invoke("contacts_extras", "{}"), "ok:[]");
  EXPECT_EQ(w.invoke("contacts_remove", R"({"userId":")" + bob_id_ + "\"}"), kNotFound);
  EXPECT_EQ(set_note(bob_id_, "Again", ""), kNotFound);
  // The emptied entry stays in the record, for the other devices to empty theirs.
  auto notes = world_->run(api::load_contact_notes(*ada_));
  ASSERT_TRUE(notes);
  ASSERT_TRUE(notes->entries.contains(bob_id_));
  EXPECT_EQ(notes->entries.at(bob_id_).nickname, "");
  EXPECT_EQ(notes->entries.at(bob_id_).notes, "");
}

// Two notes saved at once, for two contacts, both stay: each save holds the record from its load
// to its save, so neither writes back a record read before the other's change.
TEST_F(ContactNotesOfTwo, TwoNotesSavedAtOnceBothStay) {
  world_->install_own("notes-two-cy", "cyril");
  auto cy_account = world_->unlock("notes-two-cy");
  auto cy = world_->start(cy_account);
  ASSERT_TRUE(cy);
  ASSERT_TRUE(world_->run(vantrel::testing::make_contacts(ada_, *cy)));
  const std::string cy_id = vantrel::testing::session_address_text(**cy);
  // Whether the two saves overlap depends on thread timing, so the race is run 20 times. The round
  // number in each name makes a lost save visible: the entry would still hold the previous round's
  // name.
  for (int round = 0; round < 20; ++round) {
    const std::string n = std::to_string(round);
    auto save = [&](const std::string& id, const std::string& nickname) {
      return world_->run(api::save_contact_note(ada_, id, nickname, "")).has_value();
    };
    bool other = false;
    // `other` is written on the second thread and read only after the join, which orders the two
    // accesses without a lock.
    std::thread t([&] { other = save(cy_id, "Cy " + n); });
    const bool first = save(bob_id_, "Bob " + n);
    t.join();
    ASSERT_TRUE(first && other);
    auto notes = world_->run(api::load_contact_notes(*ada_));
    ASSERT_TRUE(notes);
    ASSERT_EQ(notes->entries[bob_id_].nickname, "Bob " + n) << "round " << n;
    ASSERT_EQ(notes->entries[cy_id].nickname, "Cy " + n) << "round " << n;
  }
  // The suite's teardown stops only Ada and Bob, so this third session is stopped by the test that
  // started it.
  world_->stop(*cy);
}

TEST_F(ContactNotes, WithoutASessionNothingIsRead) {
  // A mail world whose cell was never given a slot. The user id "a" is no address either, yet the
  // reply is not_initialized: the missing session is reported first.
  testing::MailWorld locked;
  EXPECT_THAT(locked.invoke("contacts_extras", "{}"), HasSubstr("not_initialized"));
  EXPECT_THAT(locked.invoke("contacts_set_note", R"({"userId":"a","nickname":"","notes":""})"),
              HasSubstr("not_initialized"));
}

}  // namespace
}  // namespace vantrel::shell
