/*
 * Tests how drafts, imported mail sources and forward records are kept as store rows, with their
 * content cut into chains of blobs. The fixture puts rows and blobs into a store, and the tests
 * then call the load, record and apply functions and look at the rows, the blob sizes and the
 * number of files in the blob directory. A draft, import or forward row shares its id with a
 * "mail_item" row, which has to be there before the record and apply functions store anything
 * under that id. The closing tests read nothing from the store: they check the limits, recipient
 * names and references of an outgoing message, and the order of a shared name list.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "records/records_fixture.hpp"
#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api::records {
namespace {

using store::testing::bytes_of;
using store::testing::to_bytes;
using testing::is_malformed;
using testing::RecordStoreTest;

constexpr std::size_t kMiB = 1'048'576;

// The bytes follow from the index and the seed alone, so a test can rebuild the expected content
// by calling this again with the same arguments. The multiplied term repeats every 256 bytes and
// the shift adds one more every 8,192 bytes, so the sequence as a whole repeats after 2 MiB. With
// seed 3, index 1 gives 34 and index 8,192 gives 4, since 8,192 * 31 is 0 modulo 256.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 13));
  return b;
}

// The bytes between the first and the last stay zero, so two ids are equal exactly when both
// arguments are. Rows in one test therefore need different values here.
Id16 id_of(std::uint8_t first, std::uint8_t last = 0) {
  Id16 id{};
  id[0] = first;
  id[15] = last;
  return id;
}

// The helpers report a failed setup step through fail_current_test, which keeps it apart from a
// failure of the function under test.
class DraftStoreTest : public RecordStoreTest {
 protected:
  // A "mail_item" row under a new item; answers the item.
  ItemId add_mail_item(const Id16& id) {
    const ItemId item = new_item();
    auto put = store::store_insert_row(st(), "mail_item", id, item, bytes_of("mail record"));
    if (!put) store::testing::fail_current_test("mail_item: " + testing::describe(put.error()));
    return item;
  }
  // The sizes come back in the order of the ids, so comparing them with an expected list checks
  // where the content was cut as well as the number of pieces.
  std::vector<std::size_t> blob_sizes(const std::vector<BlobId>& ids) {
    std::vector<std::size_t> sizes;
    for (const auto& id : ids) {
      auto blob = store::store_get_blob(st(), id);
      if (!blob || !*blob) store::testing::fail_current_test("blob missing");
      sizes.push_back((*blob)->size());
    }
    return sizes;
  }
  // Stores a draft row whose attachments hold `contents`.
  proto::AppDraft put_draft(const Id16& id, const std::vector<Bytes>& contents) {
    // The "mail_item" row and the draft row get the same id, and the content blobs are stored
    // under the same item as both.
    const ItemId item = add_mail_item(id);
    proto::AppDraft draft;
    draft.subject = "draft " + std::to_string(id[0]);
    draft.to = {"bob@example.org"};
    std::uint32_t n = 0;
    for (const auto& c : contents) {
      proto::DraftAttachment a;
      // Ids count from 1 in the order of `contents`, so contents[0] becomes attachment 1. The
      // tests look up attachment_index by these numbers.
      a.id = ++n;
      a.name = "a" + std::to_string(n) + ".bin";
      a.mime = "application/octet-stream";
      a.size = c.size();
      // The blobs are stored before the draft is encoded, because the encoded row has to carry
      // their ids.
      a.blob_ids = store_content_blobs(st(), item, c).value();
      draft.attachments.push_back(a);
    }
    auto encoded = proto::encode_app_draft(draft);
    if (!encoded) store::testing::fail_current_test("encode_app_draft");
    if (!store::store_insert_row(st(), proto::kAppDraftTable, id, item, *encoded)) {
      store::testing::fail_current_test("app_draft row");
    }
    // The answered draft includes the blob ids, so a test can compare it with what is loaded or
    // delete one of its blobs.
    return draft;
  }
};

class ImportRowsTest : public DraftStoreTest {};

TEST_F(ImportRowsTest, ContentIsCutIntoEightMebibytePieces) {
  const ItemId item = new_item();
  struct Case {
    std::size_t size;
    std::vector<std::size_t> blobs;
  };
  // Empty content still gets one blob, of size 0, so its id list is not empty. Content of exactly
  // 8 MiB has no empty piece behind the full one, while a single byte more starts a second blob of
  // size 1.
  const std::vector<Case> cases = {
      {0, {0}},
      {8 * kMiB, {8 * kMiB}},
      {8 * kMiB + 1, {8 * kMiB, 1}},
      {20 * kMiB, {8 * kMiB, 8 * kMiB, 4 * kMiB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes content = pattern(c.size, 3);
    auto ids = store_content_blobs(st(), item, content);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(blob_sizes(*ids), c.blobs);
    EXPECT_EQ(to_bytes(read_blob_chain(st(), *ids).value()), content);
  }
}

TEST_F(ImportRowsTest, ImportRecordedOnceAndReadBack) {
  const Id16 mail = id_of(0x11);
  // A message with no import is a successful load without a value, not an error.
  EXPECT_EQ(load_import(st(), mail).value(), std::nullopt);
  // The same id is refused here and accepted further down; the only thing added in between is its
  // "mail_item" row.
  auto orphan = record_import(st(), mail, bytes_of("From: x"));
  ASSERT_FALSE(orphan.has_value());
  EXPECT_TRUE(is_malformed(orphan.error(), "import without message"));

  add_mail_item(mail);
  const Bytes source = pattern(20 * kMiB, 9);
  ASSERT_TRUE(record_import(st(), mail, source).has_value());
  EXPECT_EQ(load_import(st(), mail).value(), std::optional<Bytes>(source));
  // The row is read directly to show that it names the source's blobs, cut at the same 8 MiB as
  // attachment content: 20 MiB gives 8, 8 and 4.
  auto row = store::store_get_row(st(), proto::kAppImportTable, mail).value();
  ASSERT_TRUE(row.has_value());
  const auto record = proto::decode_import_state(row->payload).value();
  EXPECT_EQ(blob_sizes(record.blob_ids), (std::vector<std::size_t>{8 * kMiB, 8 * kMiB, 4 * kMiB}));

  // An import is written once. A second one for the same id fails even though its content differs.
  auto again = record_import(st(), mail, bytes_of("again"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, store::StoreError::Kind::AlreadyExists);

  // An empty source counts as recorded: it loads as a value that is present and empty, which
  // differs from the nullopt of a message that has no import.
  const Id16 empty = id_of(0x12);
  add_mail_item(empty);
  ASSERT_TRUE(record_import(st(), empty, Bytes{}).has_value());
  EXPECT_EQ(load_import(st(), empty).value(), std::optional<Bytes>(Bytes{}));
}

TEST_F(ImportRowsTest, ForwardRecordedAndReplaced) {
  const Id16 draft = id_of(0x21);
  EXPECT_EQ(load_forward(st(), draft).value(), std::nullopt);
  auto orphan = record_forward(st(), draft, proto::ForwardRecord{});
  ASSERT_FALSE(orphan.has_value());
  EXPECT_TRUE(is_malformed(orphan.error(), "forward without draft"));

  add_mail_item(draft);
  // Two levels are unwrapped here: the outer result tells whether the lookup worked, the inner one
  // whether the row is there.
  EXPECT_EQ(mail_item_exists(st(), draft).value().has_value(), true);
  ASSERT_TRUE(record_forward(st(), draft, proto::ForwardRecord{}).has_value());
  proto::ForwardRecord second;
  second.forward = proto::ForwardRef{};
  // A second record for the same id takes the place of the first, where record_import would answer
  // AlreadyExists.
  ASSERT_TRUE(record_forward(st(), draft, second).has_value());
  EXPECT_EQ(load_forward(st(), draft).value(), std::optional<proto::ForwardRecord>(second));
}

class DraftRowsTest : public DraftStoreTest {};

TEST_F(DraftRowsTest, DraftsLoadWithTheirContentsAndIndexes) {
  const auto a = put_draft(id_of(1), {pattern(1000, 1), Bytes{}});
  const auto b = put_draft(id_of(2), {});
  auto loaded = load_drafts(st());
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 2u);
  const auto& first = loaded->at(id_of(1));
  EXPECT_EQ(first.draft, a);
  ASSERT_EQ(first.attachments.size(), 2u);
  EXPECT_EQ(to_bytes(first.attachments[0].content), pattern(1000, 1));
  EXPECT_EQ(to_bytes(first.attachments[1].content), Bytes{});
  // The index maps an attachment id to its blob ids, and apply_draft_changes takes the same kind
  // of map to decide which blobs to keep. The empty attachment, id 2, has an entry too.
  EXPECT_EQ(first.attachment_index.at(1), a.attachments[0].blob_ids);
  EXPECT_EQ(first.attachment_index.at(2), a.attachments[1].blob_ids);
  EXPECT_EQ(loaded->at(id_of(2)).draft, b);
}

// Two kinds of damage are set up: draft 2 loses a blob that its row still names, and draft 4 has a
// payload that does not decode. Of the four rows two load and two give a warning, while
// load_drafts as a whole succeeds.
TEST_F(DraftRowsTest, ADamagedDraftIsLeftOutWithOneWarningAndTheOthersLoad) {
  auto capture = std::make_shared<rt::log::CaptureLayer>();
  // The test keeps its own pointer to the capture layer, so the collected records can still be
  // read after the layer is uninstalled.
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Warn), {capture});

  put_draft(id_of(1), {pattern(100, 1)});
  const auto broken = put_draft(id_of(2), {pattern(100, 2)});
  put_draft(id_of(3), {pattern(100, 3)});
  ASSERT_TRUE(store::store_delete_blob(st(), broken.attachments[0].blob_ids[0]).value());
  // A fourth draft whose row does not decode.
  const ItemId item = add_mail_item(id_of(4));
  ASSERT_TRUE(store::store_insert_row(st(), proto::kAppDraftTable, id_of(4), item, Bytes{0x07}));

  auto loaded = load_drafts(st());
  // The layer comes down before the result is checked, because a failing ASSERT returns from the
  // test at once and would skip a later uninstall.
  rt::log::uninstall();
  ASSERT_TRUE(loaded.has_value()) << testing::describe(loaded.error());
  EXPECT_EQ(loaded->size(), 2u);
  EXPECT_TRUE(loaded->contains(id_of(1)));
  EXPECT_TRUE(loaded->contains(id_of(3)));
  const auto warnings = capture->named("draft_unreadable");
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& w : warnings) {
    EXPECT_EQ(w.level, rt::log::Level::Warn);
    EXPECT_EQ(w.target, "vantrel::api::records");
  }
  // Both rows stay in the store.
  EXPECT_TRUE(store::store_get_row(st(), proto::kAppDraftTable, id_of(2)).value().has_value());
  EXPECT_TRUE(store::store_get_row(st(), proto::kAppDraftTable, id_of(4)).value().has_value());

  // Asked directly, the chain reader answers a missing blob with an error, where load_drafts left
  // the draft out and went on.
  auto chain = read_blob_chain(st(), broken.attachments[0].blob_ids);
  ASSERT_FALSE(chain.has_value());
  EXPECT_TRUE(is_malformed(chain.error(), "draft blob"));
}

// Blobs lie in the directory as files, so the difference between two counts shows how many were
// written or deleted. Subdirectories are neither counted nor entered.
std::size_t blob_files(const Store& s) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(s.blob_directory)) {
    if (e.is_regular_file()) ++n;
  }
  return n;
}

// Builds a draft as it is held in memory, with the contents beside the attachment data and no blob
// ids set. The number in each pair becomes the attachment id, which apply_draft_changes matches
// against the saved index.
LoadedDraft compose(std::vector<std::pair<std::uint32_t, Bytes>> attachments) {
  LoadedDraft d;
  d.draft.subject = "compose";
  d.draft.to = {"bob@example.org"};
  for (auto& [index, content] : attachments) {
    proto::DraftAttachment a;
    a.id = index;
    a.name = "file" + std::to_string(index);
    a.size = content.size();
    d.attachments.push_back({a, crypto::SecretBytes(content.begin(), content.end())});
  }
  return d;
}

TEST_F(DraftRowsTest, ApplyDraftChangesReusesBlobsByAttachmentIndex) {
  const Id16 id = id_of(0x31);
  add_mail_item(id);
  // A change holds the draft's id, the index from its last save (empty the first time) and the
  // draft itself, or nullopt in its place to delete it.
  auto first = apply_draft_changes(
      st(), {{id, {}, compose({{1, pattern(100, 1)}, {2, pattern(9 * kMiB, 2)}, {3, Bytes{}}})}},
      std::nullopt);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  const AttachmentIndex saved = *(*first)[0].blobs;
  ASSERT_EQ(saved.size(), 3u);
  // 9 MiB is cut into 8 MiB and 1 MiB. With one blob each for attachments 1 and 3, the draft owns
  // four files.
  EXPECT_EQ(saved.at(2).size(), 2u);
  const std::size_t files = blob_files(st());

  // Saved again with every index kept: no blob written or deleted.
  auto again = apply_draft_changes(
      st(), {{id, saved, compose({{1, Bytes{}}, {2, Bytes{}}, {3, Bytes{}}})}}, std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*(*again)[0].blobs, saved);
  EXPECT_EQ(blob_files(st()), files);

  // Index 2 removed: only its blobs go.
  auto removed =
      apply_draft_changes(st(), {{id, saved, compose({{1, Bytes{}}, {3, Bytes{}}})}}, std::nullopt);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(blob_files(st()), files - 2);
  for (const auto& blob : saved.at(2)) EXPECT_FALSE(store::store_get_blob(st(), blob).value());
  auto loaded = load_drafts(st()).value();
  ASSERT_EQ(loaded.at(id).attachments.size(), 2u);
  // These 100 bytes come from the first save. Both later saves passed empty content for index 1,
  // and a kept index reuses its saved blobs instead of storing what was passed.
  EXPECT_EQ(to_bytes(loaded.at(id).attachments[0].content), pattern(100, 1));
  EXPECT_EQ(loaded.at(id).attachment_index.at(3), saved.at(3));

  // Deleted: its blobs and row go.
  auto deleted =
      apply_draft_changes(st(), {{id, loaded.at(id).attachment_index, std::nullopt}}, std::nullopt);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ((*deleted)[0], (DraftResult{id, std::nullopt}));
  // Indexes 1 and 3 held one blob each, which takes the count from files - 2 down to files - 4.
  EXPECT_EQ(blob_files(st()), files - 4);
  EXPECT_TRUE(load_drafts(st()).value().empty());
}

// The first change saves a draft whose "mail_item" row does not exist; the second deletes one that
// has no row and names a blob that was not stored. Neither makes the call fail, both answer
// without an index, and the groups passed along are still written.
TEST_F(DraftRowsTest, ApplyDraftChangesWithoutTheMailItemWritesNothingAndGroupsGoLast) {
  const Id16 gone = id_of(0x41);
  const std::size_t files = blob_files(st());
  proto::ContactGroups groups;
  groups.groups.push_back({1, "team", {"bob@example.org"}});
  groups.number = 1;
  auto r = apply_draft_changes(
      st(),
      {{gone, {}, compose({{1, pattern(10, 1)}})}, {gone, {{1, {id_of(0x99)}}}, std::nullopt}},
      groups);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<DraftResult>{{gone, std::nullopt}, {gone, std::nullopt}}));
  // The attachment content of the refused save must not stay behind as a file that no row names.
  EXPECT_EQ(blob_files(st()), files);
  EXPECT_FALSE(store::store_get_row(st(), proto::kAppDraftTable, gone).value().has_value());
  EXPECT_EQ(load_groups_row(st()).value(), groups);
}

TEST_F(DraftRowsTest, DraftToOutgoingChecksInOrder) {
  const NamedRecipient sender{"alice@example.org", "Alice"};
  auto addresses = [](std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("u" + std::to_string(i) + "@example.org");
    return out;
  };
  // `change` edits inputs that are otherwise valid, and an empty `error` means the conversion has
  // to succeed.
  struct Case {
    std::string what;
    std::function<void(proto::AppDraft&, NamedRecipient&, NameList&)> change;
    std::optional<proto::ErrorKind> error;
  };
  using proto::ErrorKind;
  // To and Cc are refused at 101 addresses, while Bcc passes with the same number. The long
  // address is 36 letters plus the 12 bytes of "@example.org", 48 in all. HTML of 10,485,760 bytes
  // still passes, and one byte more is refused, as it is for plain text.
  const std::vector<Case> cases = {
      {"plain", [](auto&, auto&, auto&) {}, std::nullopt},
      {"101 to", [&](auto& d, auto&, auto&) { d.to = addresses(101); },
       ErrorKind::TooManyRecipients},
      {"101 cc", [&](auto& d, auto&, auto&) { d.cc = addresses(101); },
       ErrorKind::TooManyRecipients},
      {"101 bcc", [&](auto& d, auto&, auto&) { d.bcc = addresses(101); }, std::nullopt},
      {"999-byte subject", [](auto& d, auto&, auto&) { d.subject = std::string(999, 's'); },
       ErrorKind::InvalidDraft},
      {"65-byte recipient name",
       [](auto&, auto&, auto& names) {
         names = {{"bob@example.org", std::string(65, 'n')}};
       },
       ErrorKind::InvalidDraft},
      {"65-byte sender name", [](auto&, auto& s, auto&) { s.name = std::string(65, 'n'); },
       ErrorKind::InvalidDraft},
      {"48-byte address",
       [](auto& d, auto&, auto&) { d.cc = {std::string(36, 'a') + "@example.org"}; },
       ErrorKind::InvalidUserId},
      {"48-byte sender", [](auto&, auto& s, auto&) { s.address = std::string(48, 'a'); },
       ErrorKind::InvalidUserId},
      {"10 MiB body", [](auto& d, auto&, auto&) { d.html = std::string(10'485'760, 'h'); },
       std::nullopt},
      {"10 MiB and a byte", [](auto& d, auto&, auto&) { d.html = std::string(10'485'761, 'h'); },
       ErrorKind::ContentTooLarge},
      {"inline content too large",
       [](auto& d, auto&, auto&) { d.text = std::string(10'485'761, 't'); },
       ErrorKind::ContentTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    proto::AppDraft draft;
    draft.to = {"bob@example.org"};
    draft.subject = "hello";
    // Draft, sender and names are made anew in each round, so no edit carries over and an error
    // can come only from the case at hand.
    NamedRecipient from = sender;
    NameList names = {{"bob@example.org", "Bob"}};
    c.change(draft, from, names);
    auto out = draft_to_outgoing(draft, from, names, std::nullopt, 7);
    if (c.error) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(), *c.error);
    } else {
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->to.size(), draft.to.size());
      EXPECT_EQ(out->stamp, 7u);
    }
  }
  proto::AppDraft named;
  named.to = {"bob@example.org"};
  // The draft holds bare addresses; the display name is looked up in the name list by address.
  auto out = draft_to_outgoing(named, sender, {{"bob@example.org", "Bob"}}, std::nullopt, 1);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->to[0], (NamedRecipient{"bob@example.org", "Bob"}));
}

TEST_F(DraftRowsTest, ReferencesKeepTheLastHundredEndingWithTheReply) {
  std::vector<Id16> refs;
  // The last byte is 1 here and 0xEE in the reply id, so the reply equals none of these
  // references.
  for (std::uint8_t i = 0; i < 150; ++i) refs.push_back(id_of(i, 1));
  proto::AppDraft draft;
  draft.in_reply_to = id_of(0xEE, 0xEE);
  // The draft has no recipients and the conversion still succeeds, so an empty To list is not
  // refused at this point.
  auto out = draft_to_outgoing(draft, {"alice@example.org", ""}, {}, refs, 0);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->references.size(), 100u);
  EXPECT_EQ(out->references.back(), *draft.in_reply_to);
  // 150 references and the reply make 151. Keeping the last 100 drops the first 51, numbers 0 to
  // 50, so number 51 comes first.
  EXPECT_EQ(out->references.front(), id_of(51, 1));
}

TEST_F(DraftRowsTest, SharedListIsCopiedInAddressOrder) {
  SharedNames shared;
  // Entered with zed first, so the expected order can come only from sorting by address.
  shared.names = {{"zed@example.org", "Zed"}, {"amy@example.org", "Amy"}};
  EXPECT_EQ(read_shared_list(shared),
            (NameList{{"amy@example.org", "Amy"}, {"zed@example.org", "Zed"}}));
}

}  // namespace
}  // namespace vantrel::api::records
