/*
 * Checks the services built on stored mail: folder keys and exports, spam rows, follow-ups,
 * archive status and the small helpers behind settings commands. Most tests call plain functions
 * on a mailbox or record built in memory, with small fixed ids and dates so that order and ties
 * can be traced by hand. The engine fixtures run such functions as jobs instead: add_items changes
 * the engine's own mailbox, and ctx() then gives a job context that sees it. The engine is built
 * over the fixture's store, so it is made after the store opens and dropped before the store is
 * torn down.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/records_fixture.hpp"
#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/records/command_utilities.hpp"
#include "vantrel/api/records/folder_jobs.hpp"
#include "vantrel/api/records/follow_up_listing.hpp"
#include "vantrel/api/records/spam_jobs.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/alloc_probe.hpp"
#include "vantrel/testing/engine_keys.hpp"

namespace vantrel::api::records {
namespace session_services_test {

using proto::FolderRef;
using proto::Id16;
using proto::MailItem;
using proto::MailOrigin;
using testing::RecordStoreTest;

// Neither reading ever advances, so whatever the engine derives from its clock is the same on
// every run.
class FixedClock final : public proto::Clock {
 public:
  std::string debug() const override { return "fixed"; }
  std::uint64_t now_unix_millis() const override { return 1'700'000'000'000; }
  proto::ClockDuration elapsed() const override { return {}; }
};

// Only the first and last bytes are set. With last left at 0, ids order by their first byte, so
// id_of(2) comes before id_of(9).
Id16 id_of(std::uint8_t first, std::uint8_t last = 0) {
  Id16 id{};
  id[0] = first;
  id[15] = last;
  return id;
}

// One id serves as both item id and message id, so the tests can look up an item by either with
// the same value.
MailItem item(Id16 id, MailOrigin origin, FolderRef folder, std::uint64_t date) {
  MailItem m;
  m.id = id;
  m.message_id = id;
  m.origin = origin;
  m.folder = folder;
  m.date = date;
  return m;
}

// The parent is named both as in_reply_to and in references. The folder is the inbox whatever the
// origin, so a reply sent by the user differs from a received one by its origin alone.
MailItem reply(Id16 id, Id16 to, MailOrigin origin, std::uint64_t date) {
  MailItem m = item(id, origin, FolderRef::of(FolderRef::kInbox), date);
  m.in_reply_to = to;
  m.references = {to};
  return m;
}

// Folders and labels are numbered apart: with folders {7} and labels {3}, "folder:7" exists but
// "label:7" does not. Indexing creates the entry, and a repeated number would just name it again.
proto::MailboxMeta meta_with(std::vector<std::uint32_t> folders,
                             std::vector<std::uint32_t> labels) {
  proto::MailboxMeta meta;
  for (auto f : folders) meta.folders[f].name = "f" + std::to_string(f);
  for (auto l : labels) meta.labels[l].name = "l" + std::to_string(l);
  return meta;
}

std::string hex(const Id16& id) { return proto::id16_to_hex(id); }

// ---- folders ------------------------------------------------------------------------------

TEST(FolderJobs, KeysResolveByteForByteAgainstExistingFoldersAndLabels) {
  const auto box = mail::new_mailbox(meta_with({7}, {3}), {});
  struct Case {
    std::string key;
    std::optional<FolderRef> folder;
  };
  // System names match exactly, so "Inbox" fails where "inbox" works. After "folder:" comes an
  // optional plus sign and then digits up to the end of the key: "7" and "+7" pass, while "+" and
  // "7x" do not. The number must also be an existing folder, which rules out 8. The value
  // 4294967303 would become 7 if it were cut to 32 bits, and so must be refused while parsing.
  const std::vector<Case> cases = {
      {"inbox", FolderRef::of(FolderRef::kInbox)},
      {"spam", FolderRef::of(FolderRef::kSpam)},
      {"support", FolderRef::of(FolderRef::kSupport)},
      {"folder:7", FolderRef::user(7)},
      {"folder:+7", FolderRef::user(7)},
      {"Inbox", std::nullopt},
      {"folder:+", std::nullopt},
      {"folder:", std::nullopt},
      {"folder:8", std::nullopt},
      {"folder:4294967303", std::nullopt},  // 2^32 + 7 overflows
      {"folder:7x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_system_folder(box, c.key);
    if (c.folder) {
      ASSERT_TRUE(r.has_value()) << c.key;
      EXPECT_EQ(*r, *c.folder) << c.key;
    } else {
      ASSERT_FALSE(r.has_value()) << c.key;
      EXPECT_EQ(r.error(), kFolderNotFound) << c.key;
    }
  }
  // Label keys follow the same number rules and share the refusal code, but are checked against
  // the labels.
  EXPECT_EQ(parse_label_view(box, "label:3").value(), 3u);
  EXPECT_EQ(parse_label_view(box, "label:+3").value(), 3u);
  EXPECT_EQ(parse_label_view(box, "label:4").error(), kFolderNotFound);
  EXPECT_EQ(parse_label_view(box, "label:").error(), kFolderNotFound);
}

TEST(FolderJobs, FileNamesAreCleanedAndMadeUnique) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> files;
  };
  // Two names clash if they differ only in case, and the counter goes before the extension:
  // "Work", "WORK", "work" end as plain, (2) and (3), each with its own spelling. Names made of
  // spaces become "folder", while a lone tab becomes "_". Slash and colon also turn into "_", but
  // letters outside ASCII are kept.
  const std::vector<Case> cases = {
      {{"Inbox", "inbox"}, {"Inbox.mbox", "inbox (2).mbox"}},
      {{"   ", "  "}, {"folder.mbox", "folder (2).mbox"}},
      {{"\t"}, {"_.mbox"}},
      {{"a/b:c", "Ünïcødé 42", "x-y_z"}, {"a_b_c.mbox", "Ünïcødé 42.mbox", "x-y_z.mbox"}},
      {{"Work", "WORK", "work"}, {"Work.mbox", "WORK (2).mbox", "work (3).mbox"}},
  };
  for (const auto& c : cases) {
    // The function appends each name it gives out to this list, which is why used equals got at
    // the end. One list must be passed through a whole export, and a fresh one started for the
    // next.
    std::vector<std::string> used;
    std::vector<std::string> got;
    for (const auto& n : c.names) got.push_back(folder_name_text(n, used));
    EXPECT_EQ(got, c.files);
    EXPECT_EQ(used, c.files);
  }
  std::vector<std::string> used;
  // The 70 letters are cut to 64 before ".mbox" is added, so the whole file name has 69.
  const auto long_name = folder_name_text(std::string(70, 'q'), used);
  EXPECT_EQ(long_name, std::string(64, 'q') + ".mbox");
}

TEST(FolderJobs, ExportListsAFoldersItemsByTimeThenIdWithoutDrafts) {
  const FolderRef user = FolderRef::user(7);
  // Items 9 and 2 share the date 100, so the id decides and 2 comes first. The draft has the
  // earliest date of the folder, 50, and would lead the list if it were not left out. Items 3 and
  // 4 lie in other folders.
  auto box = mail::new_mailbox(
      meta_with({7, 8}, {}),
      {item(id_of(9), MailOrigin::Received, user, 100), item(id_of(2), MailOrigin::Sent, user, 100),
       item(id_of(5), MailOrigin::Draft, user, 50), item(id_of(1), MailOrigin::Received, user, 200),
       item(id_of(3), MailOrigin::Received, FolderRef::user(8), 10),
       item(id_of(4), MailOrigin::Received, FolderRef::of(FolderRef::kInbox), 10)});
  const ExportItems expected = {{id_of(2), 100}, {id_of(9), 100}, {id_of(1), 200}};
  EXPECT_EQ(folder_export_items_of(box, "folder:7"), std::optional(expected));
  EXPECT_EQ(folder_export_items_of(box, "folder:9"), std::nullopt);

  // File names come from the names passed in, not from the mailbox, and are kept unique across the
  // whole call. "work" follows "Work" and so gets the (2).
  auto all = export_all_folders_of(box, {{"folder:7", "Work"}, {"inbox", "work"}});
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], (FolderExport{expected, "Work.mbox"}));
  EXPECT_EQ((*all)[1].file_name, "work (2).mbox");
  EXPECT_EQ((*all)[1].items, (ExportItems{{id_of(4), 10}}));
  // One bad key among several: nothing.
  EXPECT_EQ(export_all_folders_of(box, {{"inbox", "a"}, {"Inbox", "b"}, {"sent", "c"}}),
            std::nullopt);
  // Asking for no folders is a success with an empty list; none is the answer for a bad key.
  EXPECT_EQ(export_all_folders_of(box, {}), std::optional(std::vector<FolderExport>{}));
}

TEST(FolderJobs, FilterTargetsAnswerTheFirstFailure) {
  const auto box = mail::new_mailbox(meta_with({7}, {3}), {});
  using T = FilterTarget;
  struct Case {
    std::vector<FilterTarget> targets;
    std::uint8_t answer;
  };
  // Refused and not found are different answers: "drafts" and "outbox" are known names that a
  // filter may not use. In each target the label is checked before the folder, so the last row,
  // with a missing label and a refused folder, gives not found. An empty list of targets is
  // accepted.
  const std::vector<Case> cases = {
      {{}, kTargetsAccepted},
      {{T{"label:3", "folder:7"}, T{std::nullopt, "archive"}}, kTargetsAccepted},
      {{T{std::nullopt, "drafts"}}, kFolderRefused},
      {{T{std::nullopt, "outbox"}}, kFolderRefused},
      {{T{"label:9", std::nullopt}}, kFolderNotFound},
      {{T{std::nullopt, "folder:1"}}, kFolderNotFound},
      // The first failure ends the walk.
      {{T{std::nullopt, "outbox"}, T{"label:9", std::nullopt}}, kFolderRefused},
      {{T{"label:9", "outbox"}}, kFolderNotFound},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(check_filter_targets(box, cases[i].targets), cases[i].answer) << i;
}

// The jobs through a real engine over a real store: they see the engine's mailbox.
class FolderJobsEngine : public RecordStoreTest {
 protected:
  void SetUp() override {
    // The base has to run first, because it opens the store that the engine's inputs are built
    // from.
    RecordStoreTest::SetUp();
    auto in = mail::testing::engine_inputs(store_, std::make_shared<FixedClock>());
    engine_ = mail::make_delivery_engine(std::move(in)).value();
  }
  void TearDown() override {
    // The engine was built over the store, so it goes before the base tears the store down.
    engine_.reset();
    RecordStoreTest::TearDown();
  }
  template <class A>
  auto await(A a) {
    return rt::block_on(runtime_.handle(), std::move(a));
  }
  // Changes the engine's mailbox from inside a job, in memory only: the lambda leaves the store
  // argument unused. The meta replaces the old one whole, so a second call without it would drop
  // the folders and labels set by the first.
  void add_items(std::vector<MailItem> items, proto::MailboxMeta meta = {}) {
    // The lambda captures by reference. That holds only because await does not return before the
    // job has ended, so items and meta are still alive whenever it runs.
    auto r = await(
        mail::engine_job(engine_,
                         [&](mail::MailState& state, store::Store&,
                             const mail::StoreJobEnv&) -> std::expected<void, mail::DeliveryError> {
                           meta_for_write(state.mailbox) = meta;
                           for (auto& m : items) mail::mailbox_index_insert(state.mailbox, m);
                           return {};
                         }));
    ASSERT_TRUE(r.has_value());
  }
  mail::StoreJobContext ctx() { return mail::engine_job_context(engine_); }

  rt::Runtime runtime_{rt::workers(2)};
  mail::EngineHandle engine_;
};

TEST_F(FolderJobsEngine, JobsRunInTheStoreJobFrame) {
  add_items({item(id_of(1), MailOrigin::Received, FolderRef::user(7), 5)}, meta_with({7}, {3}));
  EXPECT_EQ(await(folder_export_items_job(ctx(), "folder:7")).outcome.value(),
            std::optional(ExportItems{{id_of(1), 5}}));
  EXPECT_EQ(
      await(export_all_folders_job(ctx(), {{"folder:7", "X"}})).outcome.value()->at(0).file_name,
      "X.mbox");
  EXPECT_EQ(await(import_target_folder_job(ctx(), "folder:7")).outcome.value(),
            (FolderAnswer<FolderRef>(FolderRef::user(7))));
  // A missing folder is not a failed job. The outcome holds a value, and that value is the answer
  // carrying the refusal code.
  EXPECT_EQ(await(import_target_folder_job(ctx(), "folder:8")).outcome.value(),
            (FolderAnswer<FolderRef>(std::unexpected(kFolderNotFound))));
  // The label exists, so the check goes on to the folder, and it is "drafts" that is refused.
  EXPECT_EQ(
      await(check_filter_targets_job(ctx(), {FilterTarget{"label:3", "drafts"}})).outcome.value(),
      kFolderRefused);
}

// ---- spam ---------------------------------------------------------------------------------

class SpamJobsEngine : public FolderJobsEngine {};

TEST_F(SpamJobsEngine, CandidatesAreTheReceivedItemsInOrder) {
  add_items({item(id_of(1), MailOrigin::Received, FolderRef::of(0), 1),
             item(id_of(2), MailOrigin::Sent, FolderRef::of(1), 1),
             item(id_of(3), MailOrigin::Imported, FolderRef::of(4), 1),
             item(id_of(4), MailOrigin::Received, FolderRef::of(8), 1)});
  // The answer follows the order of the request and keeps repeats: id 4 is asked for twice and
  // comes back twice. The sent item 2, the imported item 3 and the unknown id 9 drop out. Items 1
  // and 4 lie in different folders and both pass.
  const std::vector<Id16> ids = {id_of(4), id_of(2), id_of(9), id_of(1), id_of(3), id_of(4)};
  EXPECT_EQ(await(spam_candidates_job(ctx(), ids)).outcome.value(),
            (std::vector<Id16>{id_of(4), id_of(1), id_of(4)}));
}

class SpamJobsStore : public RecordStoreTest {};

TEST_F(SpamJobsStore, ReadEveryDecodableRowInIdOrder) {
  EXPECT_EQ(spam_records(st()).value(), SpamRecords{});

  // The 4000 tokens take 16,000 bytes in memory, far above the probe's limit of 1024. They start
  // at the given time and step by 7, so sample 1 has 1, 8, 15 and sample 2 has 2, 9, 16, with no
  // token in common.
  auto sample = [](std::uint64_t at) {
    std::vector<std::uint32_t> tokens;
    for (std::uint32_t t = 0; t < 4000; ++t)
      tokens.push_back(t * 7 + static_cast<std::uint32_t>(at));
    return mail::make_spam_sample(true, at, "spammer@example.org", tokens);
  };
  const auto a = sample(1), b = sample(2);
  auto bytes_a = mail::encode_spam_sample(a).value();
  auto bytes_b = mail::encode_spam_sample(b).value();
  auto format1 = bytes_a;
  // Only this byte differs from a row that decodes, so the version alone must be the reason for
  // skipping it.
  format1[0] = 1;  // another format version
  // The rows go in as 3, 1, 2, 4, so reading them in id order means sorting them. Row 2 has the
  // other version and row 4 is just two bytes long; both are passed over without failing the read,
  // which leaves 1 and 3.
  const std::vector<SpamRowEntry> rows = {
      {id_of(3), bytes_b}, {id_of(1), bytes_a}, {id_of(2), format1}, {id_of(4), {0x00, 0x05}}};
  ASSERT_TRUE(spam_rows_put(st(), rows).has_value());

  SpamRecords got;
  std::size_t dirty = 0;
  {
    // The samples and their encoded forms were made before the probe starts, so only what the read
    // releases is counted. That includes row 2, whose large plaintext is read and then rejected.
    // Moving the result to got keeps it from being freed in this scope.
    vantrel::testing::AllocProbe probe(1024);
    auto r = spam_records(st());
    ASSERT_TRUE(r.has_value());
    got = std::move(*r);
    dirty = probe.large_released_dirty();
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, id_of(1));
  EXPECT_EQ(got[0].second, a);
  EXPECT_EQ(got[1].first, id_of(3));
  EXPECT_EQ(got[1].second, b);
  EXPECT_EQ(dirty, 0u) << "a training row's plaintext was released unwiped";
}

// ---- follow-ups ---------------------------------------------------------------------------

class FollowUpListing : public ::testing::Test {
 protected:
  // The mailbox is kept in a member, so its shards outlive the view given back. A second call
  // replaces it, which is why a test should build one view only.
  FollowUpMailboxView view_of(std::vector<MailItem> items,
                              std::map<Id16, FollowUpHeader, mail::Id16Less> headers = {}) {
    box_ = mail::new_mailbox({}, std::move(items));
    return FollowUpMailboxView{box_.shards, std::move(headers)};
  }
  // Entries are keyed by the hex text of the message id and not by the id itself. The last field
  // is false, which means not cleared.
  static proto::FollowUps follow_ups(std::vector<std::pair<Id16, std::uint64_t>> due) {
    proto::FollowUps f;
    for (auto& [id, d] : due) f.entries[hex(id)] = proto::FollowUp{d, 1, false};
    return f;
  }
  mail::Mailbox box_;
};

TEST_F(FollowUpListing, RepliesDecideStaleness) {
  const Id16 sent = id_of(1), deleted = id_of(2), older = id_of(3), mine = id_of(4);
  const auto view = view_of({
      item(sent, MailOrigin::Sent, FolderRef::of(1), 100),
      reply(id_of(10), sent, MailOrigin::Received, 150),  // a later received reply
      item(older, MailOrigin::Sent, FolderRef::of(1), 300),
      reply(id_of(11), older, MailOrigin::Received, 299),  // a received one, but older
      item(mine, MailOrigin::Sent, FolderRef::of(1), 400),
      reply(id_of(12), mine, MailOrigin::Sent, 500),  // later, but sent by the user
  });
  // The deleted id has no item in the view, and a follow-up whose message is gone counts as stale
  // just like an answered one. With now at 0 nothing is due yet, so staleness does not wait for
  // the due time.
  auto f = follow_ups({{sent, 1000}, {deleted, 1000}, {older, 1000}, {mine, 1000}});
  f.entries[hex(id_of(20))] = proto::FollowUp{5, 1, true};  // cleared: neither list
  f.entries["not-a-key"] = proto::FollowUp{5, 1, false};    // skipped
  const auto listing = follow_up_list_job(view, f, 0);
  EXPECT_EQ(listing.stale, (std::vector<std::string>{hex(sent), hex(deleted)}));
  ASSERT_EQ(listing.shown.size(), 2u);
  // Both are due at 1000, so the sent date decides: 300 comes before 400.
  EXPECT_EQ(listing.shown[0].message_id, hex(older));
  EXPECT_EQ(listing.shown[1].message_id, hex(mine));
  EXPECT_EQ(listing.shown[1].conversation_id, hex(mine));
}

TEST_F(FollowUpListing, ShownOrderDueFlagAndHeaders) {
  const Id16 a = id_of(1), b = id_of(2), c = id_of(3);
  std::map<Id16, FollowUpHeader, mail::Id16Less> headers;
  // Only b gets a header. Ann is shown by her name; the other two have a blank or empty name and
  // are shown by address. The second list follows the first in one row of recipients.
  headers[b] = FollowUpHeader{
      "Lunch?", {{"ann@example.org", "Ann"}, {"bob@example.org", "   "}}, {{"cy@example.org", ""}}};
  const auto view = view_of({item(a, MailOrigin::Sent, FolderRef::of(1), 30),
                             item(b, MailOrigin::Sent, FolderRef::of(1), 10),
                             item(c, MailOrigin::Sent, FolderRef::of(1), 20)},
                            headers);
  // Equal due times order by sent time; due = now is due.
  const auto listing = follow_up_list_job(view, follow_ups({{a, 500}, {b, 500}, {c, 400}}), 500);
  ASSERT_EQ(listing.shown.size(), 3u);
  // The due time sorts first, so c with 400 leads. The other two tie at 500, and b, sent at 10,
  // goes before a, sent at 30.
  EXPECT_EQ(listing.shown[0].message_id, hex(c));
  EXPECT_EQ(listing.shown[1].message_id, hex(b));
  EXPECT_EQ(listing.shown[2].message_id, hex(a));
  for (const auto& s : listing.shown) EXPECT_TRUE(s.is_due);
  EXPECT_EQ(listing.shown[1].subject, "Lunch?");
  EXPECT_EQ(listing.shown[1].to,
            (std::vector<std::string>{"Ann", "bob@example.org", "cy@example.org"}));
  // A message without a header is still listed, with an empty subject and no recipients.
  EXPECT_EQ(listing.shown[0].subject, "");
  EXPECT_TRUE(listing.shown[0].to.empty());
  // One past now is enough to be not yet due: 501 against 500.
  EXPECT_FALSE(follow_up_list_job(view, follow_ups({{a, 501}}), 500).shown[0].is_due);
  // Upper-case keys are accepted and kept as stored.
  proto::FollowUps upper;
  std::string key = hex(a);
  for (auto& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper.entries[key] = proto::FollowUp{1, 1, false};
  EXPECT_EQ(follow_up_list_job(view, upper, 0).shown.at(0).message_id, key);
}

// ---- archive status view ------------------------------------------------------------------

TEST(ArchiveStatusView, PauseStateAndMessageIds) {
  struct Case {
    std::uint8_t pause;
    std::optional<std::string> paused;
  };
  // Only 2 means not paused, and only 0 gives the missing key. The value 3 reads the same as 1, so
  // a number that the view does not know is shown as paused and not as running.
  for (const auto& c : std::vector<Case>{
           {2, std::nullopt}, {1, "unconfirmed"}, {0, "key_missing"}, {3, "unconfirmed"}}) {
    ArchiveStatus s;
    s.pause_state = c.pause;
    s.covered = true;
    EXPECT_EQ(archive_status_view(s).paused, c.paused) << int(c.pause);
  }
  ArchiveStatus s;
  s.last_confirmed_at = 77;
  s.org_name = "Acme";
  s.confirmed = 9;
  s.keep_days = 30;
  s.key_held = true;
  // The first byte is below 0x10 and the last is 0xff, so the text below shows that hex output
  // keeps the leading zero and uses lower case.
  Id16 id{};
  id[0] = 0x0a;
  id[15] = 0xff;
  // The first flag picks the direction, "received" when true and "sent" when false. The second is
  // passed on as overdue.
  s.unconfirmed = {UnconfirmedCopy{id, 4, 60, true, false},
                   UnconfirmedCopy{id_of(1), 5, 61, false, true}};
  const auto v = archive_status_view(s);
  EXPECT_EQ(v.last_confirmed_at, std::optional<std::uint64_t>(77));
  EXPECT_EQ(v.org_name, std::optional<std::string>("Acme"));
  EXPECT_EQ(v.confirmed, 9u);
  EXPECT_EQ(v.keep_days, 30u);
  EXPECT_TRUE(v.key_held);
  ASSERT_EQ(v.unconfirmed.size(), 2u);
  EXPECT_EQ(v.unconfirmed[0], (ipc::UnconfirmedArchiveView{4, "0a0000000000000000000000000000ff",
                                                           "received", 60, false}));
  EXPECT_EQ(v.unconfirmed[1].direction, "sent");
  EXPECT_TRUE(v.unconfirmed[1].overdue);
  EXPECT_TRUE(archive_status_view(ArchiveStatus{}).unconfirmed.empty());
}

// ---- command utilities --------------------------------------------------------------------

TEST(CommandUtilities, SignatureOptionsTrimAndValidate) {
  proto::SignatureSet set;
  proto::WorkDetails d{"  Chief  ", "   ", "Acme\t", "\n+1 555", "7"};
  // None means success here, and an error kind would be the refusal. The set is changed in place:
  // the details are trimmed at both ends, tabs and line breaks included, and a field of spaces
  // alone becomes empty.
  EXPECT_EQ(apply_signature_options(set, proto::Placement::BelowQuote, d), std::nullopt);
  EXPECT_EQ(set.placement, proto::Placement::BelowQuote);
  EXPECT_EQ(set.details, (proto::WorkDetails{"Chief", "", "Acme", "+1 555", "7"}));
  // An image that is neither PNG nor JPEG fails the whole set's validation.
  set.images["x"] = proto::SignatureImage{"image/gif", proto::Bytes(10, 1)};
  EXPECT_EQ(apply_signature_options(set, proto::Placement::AboveQuote, d),
            std::optional(proto::ErrorKind::InvalidSettings));
}

TEST(CommandUtilities, SignatureImagesListAndPrune) {
  proto::SignatureSet set;
  EXPECT_TRUE(signature_images_list(set).empty());
  // Added as b, a, c but listed as a, b, c, so the listing goes by name.
  set.images["b"] = proto::SignatureImage{"image/png", {2}};
  set.images["a"] = proto::SignatureImage{"image/png", {1}};
  set.images["c"] = proto::SignatureImage{"image/jpeg", {3}};
  const auto list = signature_images_list(set);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].first, "a");
  EXPECT_EQ(list[2].first, "c");
  // The names passed are the ones to keep. The unknown "zz" is ignored and creates no entry.
  prune_signature_images(set, {"c", "zz"});
  ASSERT_EQ(set.images.size(), 1u);
  EXPECT_TRUE(set.images.contains("c"));
}

TEST(CommandUtilities, SettingsSections) {
  struct Case {
    SectionFacts facts;
    Sections sections;
    std::string json;
  };
  // A section can come from a flag or from the plan tier, the last number. Tier 1 shows family
  // with no flag set, and tier 6 shows organization. Tier 4 shows nothing extra alone and
  // organization only together with the fourth flag. The third flag brings organization and also
  // takes upgrade away, in the one row where upgrade is false.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 255},
       {false, false, true},
       R"({"family":false,"organization":false,"upgrade":true})"},
      {{1, 0, 0, 0, 255},
       {true, false, true},
       R"({"family":true,"organization":false,"upgrade":true})"},
      {{0, 0, 0, 0, 1},
       {true, false, true},
       R"({"family":true,"organization":false,"upgrade":true})"},
      {{0, 1, 0, 0, 255},
       {false, true, true},
       R"({"family":false,"organization":true,"upgrade":true})"},
      {{1, 0, 1, 0, 255},
       {true, true, false},
       R"({"family":true,"organization":true,"upgrade":false})"},
      {{0, 0, 0, 1, 4},
       {false, true, true},
       R"({"family":false,"organization":true,"upgrade":true})"},
      {{0, 0, 0, 0, 6},
       {false, true, true},
       R"({"family":false,"organization":true,"upgrade":true})"},
      {{0, 0, 0, 0, 4},
       {false, false, true},
       R"({"family":false,"organization":false,"upgrade":true})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(sections_from_facts(cases[i].facts), cases[i].sections) << i;
    EXPECT_EQ(serialize_sections(cases[i].sections), cases[i].json) << i;
  }
  // No plan at all and a plan with nothing set both give tier 255, the value used by the rows
  // above that test flags alone.
  EXPECT_EQ(sections_facts(true, false, true, false, std::nullopt),
            (SectionFacts{1, 0, 1, 0, 255}));
  EXPECT_EQ(sections_facts(false, false, false, false, proto::PlanState{}).plan_tier, 255);
}

TEST(CommandUtilities, PushTokensAreTrimmedAndRefusalsAreInvalidPushToken) {
  // Blanks and line breaks around the token are dropped before it is checked, so the result equals
  // the token made from the clean text.
  EXPECT_EQ(push_token_from_text("  abc:DEF-1._x \n").value(),
            proto::text_push_token("abc:DEF-1._x").value());
  // A blank or a slash inside the token is refused, not removed. The length limit is inclusive:
  // 1001 characters fail here, and 1000 pass below.
  for (const std::string& bad :
       std::vector<std::string>{"", "   ", "a b", "tok/en", std::string(1001, 'a')})
    EXPECT_EQ(push_token_from_text(bad).error(), proto::ErrorKind::InvalidPushToken) << bad;
  EXPECT_TRUE(push_token_from_text(std::string(1000, 'a')).has_value());
  // Binary tokens are bounded by length: 16 bytes pass, while 15 and 101 are refused with the same
  // error as bad text.
  const proto::Bytes ok(16, 7), short_token(15, 7), long_token(101, 7);
  EXPECT_TRUE(push_token_from_bytes(ok, 2).has_value());
  EXPECT_EQ(push_token_from_bytes(short_token, 2).error(), proto::ErrorKind::InvalidPushToken);
  EXPECT_EQ(push_token_from_bytes(long_token, 2).error(), proto::ErrorKind::InvalidPushToken);
}

TEST(CommandUtilities, FindEntryByNameAndNotBoth) {
  const std::vector<NamedEntry> entries = {
      {"ann", false}, {"bob", true}, {"bob", false}, {"ann", false}};
  // The position is both input and output. A search starts there, skips entries whose flag is true
  // and moves just past its hit: "bob" at 1 is skipped, the one at 2 is found and pos becomes 3. A
  // miss leaves pos alone, so "ann" is then found at 3 and not at 0.
  std::size_t pos = 0;
  EXPECT_EQ(find_entry_by_name(entries, "bob", &pos), std::optional<std::size_t>(2));
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(find_entry_by_name(entries, "bob", &pos), std::nullopt);
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(find_entry_by_name(entries, "ann", &pos), std::optional<std::size_t>(3));
  EXPECT_EQ(pos, 4u);
  // Neither being set is allowed; only both together fail.
  EXPECT_TRUE(not_both(false, false));
  EXPECT_TRUE(not_both(true, false));
  EXPECT_FALSE(not_both(true, true));
}

// The bytes count up from 1 and carry on across calls, so two draws in a row differ. When told not
// to work it returns false and leaves the output untouched.
class FixedRandom final : public crypto::RandomSource {
 public:
  explicit FixedRandom(bool works) : works_(works) {}
  bool fill(std::span<std::uint8_t> out) noexcept override {
    if (!works_) return false;
    for (auto& b : out) b = next_++;
    return true;
  }

 private:
  bool works_;
  std::uint8_t next_ = 1;
};

TEST(CommandUtilities, PlanKeyIsMadeOnceAndAFailingSourceStoresNothing) {
  proto::PlanState plan;
  FixedRandom random(true);
  const auto first = random_value32(plan, random).value();
  // The source has moved on since the first draw, so an equal value can only come from the one
  // kept in the plan.
  EXPECT_EQ(random_value32(plan, random).value(), first);
  EXPECT_EQ(proto::optional_key32(plan), std::optional(first));

  proto::PlanState empty;
  FixedRandom failing(false);
  EXPECT_EQ(random_value32(empty, failing).error(), proto::ErrorKind::CryptoFailed);
  // Comparing the whole plan shows that no half-made key is left behind when the draw fails.
  EXPECT_EQ(empty, proto::PlanState{});
  // A plan row over 8,192 bytes is no plan record.
  const proto::Bytes big(8193, 0);
  EXPECT_NE(proto::decode_plan_record(proto::ByteView(big)).read, proto::PlanRowRead::Record);
}

// The session's own-address table: empty, two addresses whose bindings now name other users
// (listed in address order, not in the order they were seen) beside one that matches, and a
// table that does not decode.
TEST(CommandUtilities, RebindWarningsAreThePendingAddressesInAddressOrder) {
  // Declared before the session, which holds its handle, so that it is destroyed after it.
  rt::Runtime runtime{rt::workers(1)};
  Session session(runtime.handle(), new_change_channel());
  EXPECT_EQ(org_rebind_warnings(session).value(), std::vector<mail::RebindNotice>{});

  // The key and the time are the same for every observation, so only the address, the user and the
  // binding can cause a notice.
  const auto seen = [](std::string address, std::string user, std::uint8_t binding) {
    proto::Digest32 key{};
    key[0] = 7;
    return mail::Observation{
        std::move(address), std::move(user), proto::Bytes{binding}, key, 5, false};
  };
  struct Seen {
    const char* address;
    const char* user;
    std::uint8_t binding;
  };
  // The first sighting of an address is pinned, and a later one that differs becomes pending. So
  // zed with binding 1 and then carl with 4 gives a notice from zed to carl, and amy gives one to
  // dora. Both sightings of kim are alike and give none.
  const Seen observations[] = {{"zed@org.example", "zed", 1},  {"amy@org.example", "amy", 2},
                               {"kim@org.example", "kim", 3},  {"zed@org.example", "carl", 4},
                               {"amy@org.example", "dora", 5}, {"kim@org.example", "kim", 3}};
  mail::OrgPins pins;
  for (const auto& o : observations) mail::observe(pins, seen(o.address, o.user, o.binding), 100);
  session.own_addresses = mail::encode_org_pins(pins).value();
  EXPECT_EQ(org_rebind_warnings(session).value(),
            (std::vector<mail::RebindNotice>{{"amy@org.example", "amy", "dora", false, false},
                                             {"zed@org.example", "zed", "carl", false, false}}));

  // A broken table is an error and not an empty list, so it cannot be mistaken for having no
  // warnings.
  session.own_addresses = proto::Bytes{9, 9, 9};
  EXPECT_EQ(org_rebind_warnings(session).error(), proto::ErrorKind::StorageFailed);
}

class CommandUtilitiesEngine : public FolderJobsEngine {};

TEST_F(CommandUtilitiesEngine, SendLimitNamesHeldPeers) {
  mail::set_send_limit(*engine_, 5);
  const auto until = mail::hold_peer_announced(*engine_, "ann.peer", 30);
  mail::hold_peer_announced(*engine_, "bob.peer", 40);
  // Only ann has a name in the map, so bob is shown by his peer id. Nothing has been sent, so the
  // count is 0, and holding single peers does not pause sending as a whole.
  const auto view = mail_send_limit(*engine_, {{"ann.peer", "Ann"}});
  EXPECT_EQ(view.limit, 5u);
  EXPECT_EQ(view.sent_last_minute, 0u);
  EXPECT_EQ(view.paused_until, std::nullopt);
  ASSERT_EQ(view.backing_off.size(), 2u);
  EXPECT_EQ(view.backing_off[0], (ipc::BackoffPeerView{"ann.peer", "Ann", until}));
  EXPECT_EQ(view.backing_off[1].display_name, "bob.peer");
}

TEST(SmallRoutines, TextBounds) {
  // The cut is at 320 bytes but never inside a character. In two_byte the last character fills
  // bytes 320 and 321, so all of it goes and 319 remain; in four_byte it starts at byte 319, which
  // leaves 318. A text of exactly 320 bytes is kept whole.
  const std::string ascii(400, 'a');
  const std::string two_byte = std::string(319, 'b') + "\xc3\xa9";           // 321 bytes
  const std::string four_byte = std::string(318, 'c') + "\xf0\x9f\x98\x80";  // 322 bytes
  const struct {
    std::string in;
    std::string out;
  } cuts[] = {
      {ascii, std::string(320, 'a')},
      {two_byte, std::string(319, 'b')},
      {four_byte, std::string(318, 'c')},
      {std::string(320, 'd'), std::string(320, 'd')},
      {"", ""},
  };
  for (const auto& c : cuts) EXPECT_EQ(truncate_text_320(c.in), c.out) << c.in.size();

  // Both limits are inclusive and count bytes: 8192 fits the smaller one and 8193 only the larger,
  // while 16385 fits neither.
  const struct {
    std::size_t bytes;
    bool fits_8k;
    bool fits_16k;
  } bounds[] = {{0, true, true},
                {8192, true, true},
                {8193, false, true},
                {16384, false, true},
                {16385, false, false}};
  for (const auto& b : bounds) {
    const std::string text(b.bytes, 'x');
    const auto small = optional_text_max_8k(text);
    const auto large = optional_text_max_16k(text);
    EXPECT_EQ(small.has_value(), b.fits_8k) << b.bytes;
    EXPECT_EQ(large.has_value(), b.fits_16k) << b.bytes;
    if (small) {
      // The outer layer tells success from refusal and the inner one text from no text, hence the
      // two dereferences.
      EXPECT_EQ(**small, text);
    }
    if (!large) {
      EXPECT_EQ(large.error(), proto::ErrorKind::ContentTooLarge);
    }
  }
  // A missing text is a success that holds none, not a refusal.
  for (const auto& absent :
       {optional_text_max_8k(std::nullopt), optional_text_max_16k(std::nullopt)})
    EXPECT_TRUE(absent && !absent->has_value());
}

}  // namespace session_services_test
}  // namespace vantrel::api::records
