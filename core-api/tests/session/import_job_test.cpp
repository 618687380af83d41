// EML and mbox mail imported into a running session: duplicates by id and content, batches of 200,
// the caller's skipped count, the search index, and a store fault inside a batch, which leaves
// neither the batch's mailbox items nor their kept bytes behind.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "transfer_fixture.hpp"
#include "vantrel/api/app/session_search.hpp"
#include "vantrel/api/mail/attachments.hpp"
#include "vantrel/api/mail/mail_search.hpp"
#include "vantrel/api/mail/mail_source.hpp"
#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/api/session/session_index.hpp"
#include "vantrel/api/session/transfer.hpp"
#include "vantrel/mail/export/mail_import.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::api {
namespace {

using namespace transfer_testing;
using namespace std::chrono_literals;

std::string eml(const std::string& subject, const std::string& body,
                const std::optional<std::string>& message_id) {
  std::string m = "From: Old Friend <friend@example.org>\r\nTo: me@example.org\r\n";
  if (message_id) m += "Message-ID: <" + *message_id + ">\r\n";
  m += "Subject: " + subject + "\r\nDate: Tue, 03 Oct 2023 09:15:00 +0000\r\n\r\n" + body + "\r\n";
  return m;
}

std::vector<ImportItem> items_of(const std::vector<std::string>& messages) {
  std::vector<ImportItem> out;
  for (const auto& m : messages) {
    auto item =
        import_item_of(proto::ByteView(reinterpret_cast<const std::uint8_t*>(m.data()), m.size()));
    EXPECT_TRUE(item) << m;
    if (item) out.push_back(std::move(*item));
  }
  return out;
}

// The one message the index finds for `word`, or none (no hit, several, or an error).
std::optional<proto::Id16> found_by(SessionIndex& index, const std::string& word) {
  auto found = index.matching_ids(word, search::IndexQuery{}, 10);
  if (!found || found->size() != 1) return std::nullopt;
  return found->front();
}

template <class Suite>
class ImportSessions : public TwoSessions<Suite> {
 protected:
  using Base = TwoSessions<Suite>;
  static KindResult<ImportCounts> import(std::vector<ImportItem> items, std::uint64_t skipped = 0,
                                         std::optional<proto::FolderRef> target = {}) {
    return shared_session_world().run(import_mail(Base::ada_, std::move(items), target, skipped));
  }
  // Whether Ada's mailbox holds the item, and whether its bytes are kept.
  static std::pair<bool, bool> stored(const proto::Id16& id) {
    auto r = on_store<std::pair<bool, bool>>(
        Base::ada_,
        [&](mail::MailState& state, store::Store& st) -> std::optional<std::pair<bool, bool>> {
          auto kept = records::load_import(st, id);
          if (!kept) return std::nullopt;
          return std::pair{mail::mailbox_find(state.mailbox, id) != nullptr, kept->has_value()};
        });
    return r.value_or(std::pair{false, false});
  }
  static void fault_at(std::function<void(std::uint64_t)> f) {
    ASSERT_TRUE(on_store<bool>(Base::ada_, [f](mail::MailState&, store::Store& st) {
      st.after_joined_step = f;
      return std::optional<bool>(true);
    }));
  }
};

class ImportJob : public ImportSessions<ImportJob> {
 public:
  static constexpr const char* kAdaAccount = "import-job-ada";
  static constexpr const char* kBobAccount = "import-job-bob";
};

TEST_F(ImportJob, DuplicatesAreFoundByIdAndTheSkippedCountComesBack) {
  const std::string once = eml("Reunion", "See you in June.", "reunion-1@example.org");
  const std::string plain_a = eml("No id", "first text", std::nullopt);
  const std::string plain_b = eml("No id", "second text", std::nullopt);
  const std::string repeat = eml("Same id", "copy one", "same@example.org");
  const std::string repeat2 = eml("Same id", "copy two", "same@example.org");
  std::vector<std::string> shared_id;  // five different messages under one id
  for (int i = 0; i < 5; ++i)
    shared_id.push_back(eml("Shared", "version " + std::to_string(i), "shared@example.org"));
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    std::uint64_t skipped;
    ImportCounts expected;
  };
  const Case cases[] = {
      {"one EML", {once}, 0, {1, 0, 0}},
      {"the same EML again", {once}, 0, {0, 1, 0}},
      {"one id twice in one import, two texts", {repeat, repeat2}, 3, {2, 0, 3}},
      {"the same two again", {repeat2, repeat}, 0, {0, 2, 0}},
      {"five texts of one id", shared_id, 0, {5, 0, 0}},
      {"the five again, one of them twice",
       {shared_id[3], shared_id[0], shared_id[3]},
       0,
       {0, 3, 0}},
      {"two without id, and one again byte for byte", {plain_a, plain_b, plain_a}, 0, {2, 1, 0}},
      {"nothing, and a skipped count beyond u32", {}, std::uint64_t{1} << 40, {0, 0, UINT32_MAX}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto counts = import(items_of(c.messages), c.skipped);
    ASSERT_TRUE(counts) << proto::error_code(counts.error());
    EXPECT_EQ(*counts, c.expected);
  }
  // The first of two items of one id keeps the id; the other is kept under an id of its content.
  auto kept = items_of({repeat})[0].parsed.item.id;
  auto loaded = shared_session_world().run(transfer_load_messages(ada_, kept));
  ASSERT_TRUE(loaded);
  EXPECT_NE(quoted_message_of(*loaded, kept).text.find("copy one"), std::string::npos);
  const auto other = mail::imported_content_id(
      kept, proto::ByteView(reinterpret_cast<const std::uint8_t*>(repeat2.data()), repeat2.size()));
  EXPECT_EQ(stored(other), std::pair(true, true));
  auto loaded_other = shared_session_world().run(transfer_load_messages(ada_, other));
  ASSERT_TRUE(loaded_other);
  EXPECT_NE(quoted_message_of(*loaded_other, other).text.find("copy two"), std::string::npos);
}

TEST_F(ImportJob, AnMboxIsStoredInBatchesOf200AndFoundBySearch) {
  std::string mbox;
  for (int i = 0; i < 450; ++i) {
    mbox += "From sender@example.org Tue Oct  3 09:15:00 2023\n";
    std::string m = eml("Ledger " + std::to_string(i),
                        "entry number " + std::to_string(i) + (i == 321 ? " marmalade" : ""),
                        "ledger-" + std::to_string(i) + "@example.org");
    std::erase(m, '\r');
    mbox += m + "\n";
  }
  auto split = mail::split_mbox(
      proto::ByteView(reinterpret_cast<const std::uint8_t*>(mbox.data()), mbox.size()));
  ASSERT_TRUE(split);
  ASSERT_EQ(split->messages.size(), 450u);
  std::vector<proto::Id16> ids;
  auto items_once = [&] {
    auto items = items_of(split->messages);
    ids.clear();
    for (auto& i : items) ids.push_back(i.parsed.item.id);
    return items;
  };

  // The third batch's first write fails: the first two batches stand, the third left nothing.
  int batches = 0;
  fault_at([&batches](std::uint64_t step) {
    if (step == 1 && ++batches == 3) throw std::runtime_error("store fault");
  });
  auto failed = import(items_once());
  fault_at({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(batches, 3);
  for (std::size_t i : {0u, 199u, 200u, 399u})
    EXPECT_EQ(stored(ids[i]), std::pair(true, true)) << i;
  for (std::size_t i : {400u, 449u}) EXPECT_EQ(stored(ids[i]), std::pair(false, false)) << i;

  // Imported again: the 400 are duplicates, the last 50 come in now.
  auto again = import(items_once());
  ASSERT_TRUE(again) << proto::error_code(again.error());
  EXPECT_EQ(*again, (ImportCounts{50, 400, 0}));
  EXPECT_EQ(stored(ids[449]), std::pair(true, true));

  // The index's writer takes the imported messages: found by a word of the body.
  auto index = session_index(*ada_);
  ASSERT_TRUE(index);
  EXPECT_TRUE(testing::eventually([&] { return found_by(*index, "marmalade") == ids[321]; }, 30s));
  EXPECT_TRUE(testing::eventually([&] { return index->pending().empty(); }, 30s));
}

// An imported message has no stored record: its document is rebuilt from its kept bytes, so a
// rewrite (a reconciliation, a command that refiled it) keeps it findable instead of dropping it.
TEST_F(ImportJob, TheIndexRebuildsAnImportedDocumentFromItsKeptBytes) {
  const std::string m = eml("Pantry", "the quince jelly shelf", "pantry@example.org");
  const auto id = items_of({m})[0].parsed.item.id;
  auto counts = import(items_of({m}));
  ASSERT_TRUE(counts) << proto::error_code(counts.error());
  auto index = session_index(*ada_);
  ASSERT_TRUE(index);
  ASSERT_TRUE(testing::eventually([&] { return found_by(*index, "quince") == id; }, 30s));

  // Rewritten in place: still found, by the body and the subject.
  const std::vector<proto::Id16> changed{id};
  ASSERT_TRUE(index->update_messages(changed, {}));
  EXPECT_EQ(found_by(*index, "quince"), std::optional(id));
  EXPECT_EQ(found_by(*index, "pantry"), std::optional(id));

  // Its document lost, as after a crash between the two commits: the reconciliation writes it.
  ASSERT_TRUE(index->delete_message(id));
  ASSERT_TRUE(index->write_messages());
  EXPECT_EQ(found_by(*index, "quince"), std::nullopt);
  ASSERT_TRUE(index->reconcile());
  EXPECT_EQ(found_by(*index, "quince"), std::optional(id));
}

TEST_F(ImportJob, AFaultBetweenTheItemsAndTheirBytesLeavesNeither) {
  const std::string m = eml("Fragile", "kept whole or not at all", "fragile@example.org");
  const auto id = items_of({m})[0].parsed.item.id;
  // Step 1 wrote the mailbox items; step 2 is the first of the kept bytes.
  fault_at([](std::uint64_t step) {
    if (step == 2) throw std::runtime_error("store fault");
  });
  auto failed = import(items_of({m}));
  fault_at({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), proto::ErrorKind::Internal);
  EXPECT_EQ(stored(id), std::pair(false, false));
  // Nothing half-stored counts as a duplicate: the next import stores it whole.
  auto again = import(items_of({m}));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (ImportCounts{1, 0, 0}));
  EXPECT_EQ(stored(id), std::pair(true, true));
}

TEST_F(ImportJob, ATargetFolderReplacesTheArchive) {
  const std::string m = eml("Filed", "to the trash", "filed@example.org");
  const auto id = items_of({m})[0].parsed.item.id;
  auto counts = import(items_of({m}), 0, proto::FolderRef::of(proto::FolderRef::kTrash));
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->imported, 1u);
  auto folder = on_store<std::uint32_t>(
      ada_, [&](mail::MailState& state, store::Store&) -> std::optional<std::uint32_t> {
        const proto::MailItem* item = mail::mailbox_find(state.mailbox, id);
        if (item == nullptr) return std::nullopt;
        return item->folder.number;
      });
  EXPECT_EQ(folder, std::optional<std::uint32_t>(proto::FolderRef::kTrash));
}

// An imported message has no stored record, only its kept bytes: the mailbox listing, the
// conversation and the hits of both search backends show its subject, sender and text from them.
TEST_F(ImportJob, AnImportedMessageShowsItsSubjectSenderAndTextInTheListingAndTheHits) {
  // Newer than the suite's other imports, so that it heads the archive's first page.
  std::string m = eml("Harvest festival", "Bring   the pumpkins\r\nto the village hall.",
                      "harvest@example.org");
  m.replace(m.find("03 Oct 2023"), 11, "03 Oct 2026");
  const auto id = items_of({m})[0].parsed.item.id;
  ASSERT_TRUE(import(items_of({m})));

  auto listed = on_store<ipc::ListingItemView>(
      ada_, [&](mail::MailState& state, store::Store& st) -> std::optional<ipc::ListingItemView> {
        auto l = list_folder(state.mailbox, &st, "archive", 0, 200,
                             ipc::ListOptions{ipc::ListSort::Newest, false});
        if (!l) return std::nullopt;
        const proto::MailItem* imported = mail::mailbox_find(state.mailbox, id);
        if (imported == nullptr) return std::nullopt;
        const std::string row = id_text(imported->message_id);  // a conversation of one
        for (auto& item : l->items) {
          if (item.id == row) return item;
        }
        return std::nullopt;
      });
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->subject, "Harvest festival");
  EXPECT_EQ(listed->preview, "Bring the pumpkins to the village hall.");
  EXPECT_EQ(listed->participants, std::vector<std::string>{"Old Friend"});
  auto opened = on_store<ipc::ConversationView>(
      ada_, [&](mail::MailState& state, store::Store& st) -> std::optional<ipc::ConversationView> {
        auto v = build_conversation_view(state.mailbox, &st, listed->id);
        if (!v) return std::nullopt;
        return std::move(*v);
      });
  ASSERT_TRUE(opened && opened->messages.size() == 1);
  EXPECT_EQ(opened->messages[0].subject, "Harvest festival");
  EXPECT_EQ(opened->messages[0].from.display_name, "Old Friend");
  EXPECT_EQ(opened->messages[0].from.user_id, "friend@example.org");
  EXPECT_NE(opened->messages[0].text.find("the pumpkins"), std::string::npos);

  const auto source = session_mail_source(*ada_);
  const std::shared_ptr<search::SearchHandle> handles[] = {session_search_handle(*ada_),
                                                           search::scanning_search_handle()};
  for (const auto& handle : handles) {
    SCOPED_TRACE(handle->indexed() ? "index" : "scan");
    proto::SearchRequest request;
    request.query = "pumpkins";
    std::optional<ipc::SearchResults> found;
    testing::eventually(
        [&] {
          auto r = search_mail(*source, *handle, request);
          if (r && r->hits.size() == 1) found = std::move(*r);
          return found.has_value();
        },
        30s);
    ASSERT_TRUE(found);
    const ipc::SearchHitView& hit = found->hits[0];
    EXPECT_EQ(hit.message_id, id_text(id));
    EXPECT_EQ(hit.subject, "Harvest festival");
    EXPECT_EQ(hit.from, "Old Friend");
    EXPECT_EQ(hit.preview, "Bring the pumpkins to the village hall.");
  }
}

// A message exported from here and imported back names its sender by the user address the export
// wrote at the export domain, and lists its attachment, whose bytes are read from the kept source.
TEST_F(ImportJob, AnImportedMessageNamesItsUserAddressAndListsItsAttachments) {
  const std::string m =
      "From: Ada <ada.0123-4567-89ab@" + export_fallback_domain() +
      ">\r\nTo: Bob <bob@example.org>\r\nSubject: Harbour chart\r\n"
      "Message-ID: <chart@example.org>\r\nDate: Tue, 03 Oct 2023 09:16:00 +0000\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nThe chart is attached.\r\n"
      "--b\r\nContent-Type: text/plain; name=\"chart.txt\"\r\n"
      "Content-Disposition: attachment; filename=\"chart.txt\"\r\n\r\nDepths in fathoms.\r\n"
      "--b--\r\n";
  const auto id = items_of({m})[0].parsed.item.id;
  ASSERT_TRUE(import(items_of({m})));
  struct Seen {
    ipc::ConversationView view;
    std::string bytes;
    bool past_found = true;
  };
  auto seen =
      on_store<Seen>(ada_, [&](mail::MailState& state, store::Store& st) -> std::optional<Seen> {
        const proto::MailItem* imported = mail::mailbox_find(state.mailbox, id);
        if (imported == nullptr) return std::nullopt;
        auto v = build_conversation_view(state.mailbox, &st, id_text(imported->message_id));
        if (!v) return std::nullopt;
        Seen out{std::move(*v), {}, true};
        auto released = attachment_release(state.mailbox, &st, id_text(id), 0,
                                           AttachmentPurpose::Save, /*acknowledged=*/true);
        if (released) out.bytes.assign(released->content.begin(), released->content.end());
        out.past_found =
            attachment_release(state.mailbox, &st, id_text(id), 1, AttachmentPurpose::Save, true)
                .has_value();
        return out;
      });
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->view.messages.size(), 1u);
  const auto& message = seen->view.messages[0];
  EXPECT_EQ(message.subject, "Harbour chart");
  EXPECT_EQ(message.from.user_id, "ada.0123-4567-89ab");
  EXPECT_EQ(message.from.display_name, "Ada");
  EXPECT_EQ(message.from.org_address, std::nullopt);
  ASSERT_EQ(message.to.size(), 1u);
  EXPECT_EQ(message.to[0].user_id, "bob@example.org");
  ASSERT_EQ(message.attachments.size(), 1u);
  EXPECT_EQ(message.attachments[0].name, "chart.txt");
  EXPECT_TRUE(seen->bytes.starts_with("Depths in fathoms.")) << seen->bytes;
  EXPECT_EQ(message.attachments[0].size, seen->bytes.size());
  EXPECT_FALSE(seen->past_found);
}

// The search command's requests over an imported message: found by a word alone and under the
// filters it meets (its sender being its From), not under those it fails, with the same hits from
// the index and the scan.
TEST_F(ImportJob, AnImportedMessageIsFoundUnderTheFiltersItMeetsByBothBackends) {
  std::string m = eml("Lantern walk", "Meet by the old mill with lanterns.", "lantern@example.org");
  // A sender of its own: the suite's other messages come from the same account.
  m.replace(m.find("friend@example.org"), 18, "keeper@example.org");
  const auto id = items_of({m})[0].parsed.item.id;
  ASSERT_TRUE(import(items_of({m})));
  // A From address longer than the user id's bound is compared whole, not by its first bytes.
  const std::string long_sender =
      "registrar.of.the.harbour.archives@lighthouse-keepers.example.org";
  ASSERT_GT(long_sender.size(), 47u);
  std::string far = eml("Beacon log", "The beacons were lit at dusk.", "beacon@example.org");
  far.replace(far.find("friend@example.org"), 18, long_sender);
  const auto far_id = items_of({far})[0].parsed.item.id;
  ASSERT_TRUE(import(items_of({far})));

  // Its date: Tue, 03 Oct 2023 09:15:00 +0000.
  constexpr std::uint64_t kDate = 1'696'324'500;
  struct Case {
    const char* name;
    std::optional<std::string> from;
    std::optional<std::string> folder;
    std::optional<bool> has_attachment;
    std::optional<std::uint64_t> date_from;
    std::optional<std::uint64_t> date_to;
    bool found;
    const char* query = "lanterns";
    bool long_sender = false;  // the hit expected is the message of the long sender
  };
  const Case cases[] = {
      {"the word alone", {}, {}, {}, {}, {}, true},
      // Its sender is the message's From, in any letter case, whole.
      {"its sender", "keeper@example.org", {}, {}, {}, {}, true},
      {"its sender in capitals, its folder", "KEEPER@Example.ORG", "archive", {}, {}, {}, true},
      {"its sender without words", "keeper@example.org", {}, {}, {}, {}, true, ""},
      {"the start of its sender", "keeper@example", {}, {}, {}, {}, false},
      {"its folder", {}, "archive", {}, {}, {}, true},
      {"its folder, no attachment, its day",
       {},
       "archive",
       false,
       kDate - 3600,
       kDate + 3600,
       true},
      {"another folder", {}, "inbox", {}, {}, {}, false},
      {"another sender", "someone@example.org", {}, {}, {}, {}, false},
      {"with an attachment", {}, {}, true, {}, {}, false},
      {"from after it", {}, {}, {}, kDate + 1, {}, false},
      {"up to it", {}, {}, {}, {}, kDate, false},
      {"a long sender whole", long_sender, {}, {}, {}, {}, true, "beacons", true},
      {"a long sender in capitals without words",
       "REGISTRAR.of.the.harbour.archives@LIGHTHOUSE-keepers.example.org",
       {},
       {},
       {},
       {},
       true,
       "",
       true},
      {"the first 47 bytes of a long sender",
       long_sender.substr(0, 47),
       {},
       {},
       {},
       {},
       false,
       "",
       true},
  };
  const auto source = session_mail_source(*ada_);
  const std::shared_ptr<search::SearchHandle> handles[] = {session_search_handle(*ada_),
                                                           search::scanning_search_handle()};
  // The index writes imported messages after the import returns: wait until it finds this one.
  auto index = session_index(*ada_);
  ASSERT_TRUE(index);
  ASSERT_TRUE(testing::eventually([&] { return found_by(*index, "lanterns") == id; }, 30s));
  ASSERT_TRUE(testing::eventually([&] { return found_by(*index, "beacons") == far_id; }, 30s));
  for (const Case& c : cases) {
    proto::SearchRequest request;
    request.query = c.query;
    request.from = c.from;
    request.folder = c.folder;
    request.has_attachment = c.has_attachment;
    request.date_from = c.date_from;
    request.date_to = c.date_to;
    std::vector<std::vector<std::string>> hits;
    for (const auto& handle : handles) {
      SCOPED_TRACE(std::string(c.name) + (handle->indexed() ? ", index" : ", scan"));
      auto r = search_mail(*source, *handle, request);
      ASSERT_TRUE(r);
      std::vector<std::string> ids;
      for (const auto& hit : r->hits) ids.push_back(hit.message_id);
      const auto& expected = c.long_sender ? far_id : id;
      EXPECT_EQ(ids,
                c.found ? std::vector<std::string>{id_text(expected)} : std::vector<std::string>{});
      hits.push_back(std::move(ids));
    }
    EXPECT_EQ(hits[0], hits[1]) << c.name;
  }
}

// Mail from a contact is signed and shows as verified in the listing and the conversation; mail
// from a file does not.
TEST_F(ImportJob, OnlyImportedMailShowsAsUnverified) {
  ipc::DraftInput in;
  in.to = {testing::session_address_text(*ada_)};
  in.subject = "Signed note";
  in.html = "<p>from Bob</p>";
  write_and_send(bob_, in, {});
  advance(5s);
  ASSERT_TRUE(listed_id(ada_, "inbox", "Signed note"));
  std::string m = eml("Unsigned note", "from a file", "unsigned@example.org");
  m.replace(m.find("03 Oct 2023"), 11, "04 Oct 2026");
  ASSERT_TRUE(import(items_of({m})));

  struct Case {
    const char* folder;
    const char* subject;
    bool verified;
  };
  for (const Case& c :
       {Case{"inbox", "Signed note", true}, Case{"archive", "Unsigned note", false}}) {
    SCOPED_TRACE(c.subject);
    auto seen = on_store<std::pair<bool, bool>>(
        ada_,
        [&](mail::MailState& state, store::Store& st) -> std::optional<std::pair<bool, bool>> {
          auto l = list_folder(state.mailbox, &st, c.folder, 0, 200,
                               ipc::ListOptions{ipc::ListSort::Newest, false});
          if (!l) return std::nullopt;
          for (auto& item : l->items) {
            if (item.subject != c.subject) continue;
            auto v = build_conversation_view(state.mailbox, &st, item.id);
            if (!v || v->messages.size() != 1) return std::nullopt;
            return std::pair{item.verified, v->messages[0].verified};
          }
          return std::nullopt;
        });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->first, c.verified);
    EXPECT_EQ(seen->second, c.verified);
  }
}

// What the caller counts as skipped: a message over 64 MiB, and bytes with no header block.
TEST(ImportItems, OversizedAndUnreadableMessagesGiveNoItem) {
  std::string big = eml("Big", "x", "big@example.org");
  big.resize(mail::kImportMessageMaxBytes + 1, 'x');
  const auto view = [](const std::string& s) {
    return proto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_FALSE(import_item_of(view(big)));
  EXPECT_FALSE(import_item_of(view("")));
  const std::string ok = eml("Fine", "y", "fine@example.org");
  auto item = import_item_of(view(ok));
  ASSERT_TRUE(item);
  EXPECT_EQ(std::string(item->bytes.begin(), item->bytes.end()), ok);
  EXPECT_EQ(item->parsed.item.origin, proto::MailOrigin::Imported);
}

// An index that cannot take the messages: logged, and the import still stands.
class ImportJobIndexDown : public ImportSessions<ImportJobIndexDown> {
 public:
  static constexpr const char* kAdaAccount = "import-down-ada";
  static constexpr const char* kBobAccount = "import-down-bob";
};

TEST_F(ImportJobIndexDown, TheImportStandsAndTheFailureIsLogged) {
  auto capture = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {capture});
  auto index = session_index(*ada_);
  ASSERT_TRUE(index);
  index->close();
  const std::string m = eml("Unindexed", "still imported", "unindexed@example.org");
  const auto id = items_of({m})[0].parsed.item.id;
  auto counts = import(items_of({m}));
  rt::log::uninstall();
  ASSERT_TRUE(counts) << proto::error_code(counts.error());
  EXPECT_EQ(*counts, (ImportCounts{1, 0, 0}));
  EXPECT_EQ(stored(id), std::pair(true, true));
  EXPECT_EQ(capture->named("import_index_failed").size(), 1u);
  const auto done = capture->named("mail_imported");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fields, (std::vector<std::pair<std::string, std::string>>{{"count", "1"}}));
}

}  // namespace
}  // namespace vantrel::api
