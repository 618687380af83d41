// The session's mail reader over two running sessions (Ada's mail reaches Bob over QUIC on
// 127.0.0.1): Bob's reader answers the message's view, its attachment's bytes and scan record
// (the second scan from the kept verdict), and none for an index past the attachments and an
// unknown id; a message this device does not hold is asked of the account's other devices and
// the answer is kept, while a draft is never asked for. The empty store's reader answers none for
// everything.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "shared_world.hpp"
#include "two_sessions.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/mail/mail_source.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/mail/session_reader.hpp"
#include "vantrel/api/session/attachment_scans.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/mail_store_jobs.hpp"
#include "vantrel/scan/rules/rule_state.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::api {
namespace {

using namespace std::chrono_literals;
using compose::ComposeStore;

// The id of the message listed in `folder` with that subject, once it is there.
std::optional<proto::Id16> listed_id(const SessionHandle& s, const std::string& folder,
                                     const std::string& subject) {
  std::optional<proto::Id16> found;
  testing::eventually(
      [&] {
        auto r = shared_session_world().run(mail::engine_job(
            session_engine(*s),
            [&](mail::MailState& state, store::Store& st,
                const mail::StoreJobEnv&) -> mail::JobResult<std::optional<proto::Id16>> {
              auto l = list_folder(state.mailbox, &st, folder, 0, 50,
                                   ipc::ListOptions{ipc::ListSort::Newest, false});
              if (l) {
                for (const auto& item : l->items) {
                  if (item.subject == subject) return parse_id_text(item.id).value();
                }
              }
              return std::nullopt;
            }));
        if (r && *r) found = **r;
        return found.has_value();
      },
      30s);
  return found;
}

class MailReaderE2e : public TwoSessions<MailReaderE2e> {
 public:
  static constexpr const char* kAdaAccount = "reader-ada";
  static constexpr const char* kBobAccount = "reader-bob";

 protected:
  static ipc::DraftSaved save(const SessionHandle& s, ipc::DraftInput in) {
    auto saved = compose_on<ipc::DraftSaved>(
        s, [in](ComposeStore& st, std::uint64_t now) { return compose::save_draft(st, in, now); });
    EXPECT_TRUE(saved) << proto::error_code(saved.error());
    return saved ? *saved : ipc::DraftSaved{};
  }
};

TEST_F(MailReaderE2e, AReceivedMessageItsAttachmentAndItsScanAreRead) {
  const std::string text = "net 1,204\ngross 1,530\n";
  ipc::DraftInput in;
  in.to = {testing::session_address_text(*bob_)};
  in.subject = "Figures for the reader";
  in.html = "<p>See the notes.</p>";
  in.id = save(ada_, in).id;
  ASSERT_TRUE(compose_on<ipc::DraftAttachmentView>(ada_, [&](ComposeStore& st, std::uint64_t) {
    return compose::attachment_from_bytes(st, *in.id, "notes.txt", "text/plain",
                                          std::vector<std::uint8_t>(text.begin(), text.end()),
                                          false);
  }));
  ASSERT_TRUE(compose_on<ipc::SendScheduled>(ada_, [in](ComposeStore& st, std::uint64_t now) {
    return compose::build_outgoing_message(st, in, ipc::SendRequest{5, std::nullopt}, now);
  }));
  advance(5s);

  auto bob = session_mail_reader(*bob_);
  const auto id = listed_id(bob_, "inbox", in.subject);
  ASSERT_TRUE(id);
  // The attachment's chunks may follow the message: its bytes are read once they are all in.
  std::optional<crypto::SecretBytes> bytes;
  ASSERT_TRUE(testing::eventually(
      [&] { return (bytes = bob->attachment_bytes(*id, 0)).has_value(); }, 30s));
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), text);

  auto view = bob->message_view(*id);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->subject, in.subject);
  EXPECT_EQ(view->from.user_id, testing::session_address_text(*ada_));
  ASSERT_EQ(view->attachments.size(), 1u);
  EXPECT_EQ(view->attachments[0].name, "notes.txt");

  auto rules = session_scan_rules(*bob_);
  ASSERT_NE(rules, nullptr);
  auto scan = bob->attachment_scan(*id, 0);
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->scanned);
  EXPECT_EQ(scan->verdict, ipc::ScanVerdict::Normal);
  const auto kept = rules->cache_size();
  // The second scan is the kept verdict: nothing new is scanned or kept.
  EXPECT_EQ(bob->attachment_scan(*id, 0), scan);
  EXPECT_EQ(rules->cache_size(), kept);

  // Past the attachments and an unknown id: none, nothing asked.
  proto::Id16 unknown{};
  unknown.fill(0x5A);
  EXPECT_FALSE(bob->attachment_bytes(*id, 1));
  EXPECT_FALSE(bob->attachment_scan(*id, 1));
  EXPECT_FALSE(bob->message_view(unknown));
  EXPECT_FALSE(bob->attachment_bytes(unknown, 0));
  EXPECT_FALSE(bob->cached_part_records(*id, 1));
  EXPECT_FALSE(bob->fetch_pending(*id, 1));

  // No organisation policy is in force.
  EXPECT_EQ(bob->blocked_class_mask(), 0u);
}

TEST_F(MailReaderE2e, AMessageNotHeldHereIsAskedOfTheOtherDevicesAndTheAskedAreKept) {
  // Index entries whose content never reached this device: a received message with an
  // attachment, and a draft.
  proto::Id16 missing{};
  missing.fill(0x6B);
  proto::Id16 draft = missing;
  draft[15] = 0x6C;
  ASSERT_TRUE(shared_session_world().run(mail::engine_job(
      session_engine(*bob_),
      [&](mail::MailState& state, store::Store&,
          const mail::StoreJobEnv&) -> mail::JobResult<bool> {
        for (const auto& [id, origin] : {std::pair(missing, proto::MailOrigin::Received),
                                         std::pair(draft, proto::MailOrigin::Draft)}) {
          proto::MailItem item;
          item.id = id;
          item.message_id = id;
          item.origin = origin;
          item.folder = proto::initial_folder(origin);
          item.sender = "someone.example";
          item.has_attachments = true;
          mail::mailbox_index_insert(state.mailbox, item);
        }
        return true;
      })));
  auto bob = session_mail_reader(*bob_);
  EXPECT_FALSE(bob->cached_part_records(missing, std::nullopt));
  EXPECT_FALSE(bob->message_view(missing));
  // Bob has no other device: no exchange failed, and that answer is kept under the message.
  auto asked = bob->cached_part_records(missing, std::nullopt);
  ASSERT_TRUE(asked);
  EXPECT_TRUE(asked->empty());
  EXPECT_FALSE(bob->cached_part_records(missing, 0));
  EXPECT_FALSE(bob->attachment_bytes(missing, 0));
  auto asked_part = bob->cached_part_records(missing, 0);
  ASSERT_TRUE(asked_part);
  EXPECT_TRUE(asked_part->empty());
  EXPECT_FALSE(bob->fetch_pending(missing, 0));

  // A draft has no view and no attachment bytes, and nothing is asked for it.
  EXPECT_FALSE(bob->message_view(draft));
  EXPECT_FALSE(bob->attachment_bytes(draft, 0));
  EXPECT_FALSE(bob->attachment_scan(draft, 0));
  EXPECT_FALSE(bob->cached_part_records(draft, std::nullopt));
  EXPECT_FALSE(bob->cached_part_records(draft, 0));
}

TEST(MailReader, TheEmptyStoresReaderAnswersNoneAndItsTablesAnswerExactly) {
  rt::Runtime runtime;
  proto::Id16 known{};
  known.fill(0x11);
  proto::Id16 other = known;
  other[15] = 0x12;
  ReaderTables tables;
  tables.values.emplace(known, 42);
  tables.texts.insert("support@example.com");
  SessionMailReader reader(std::make_shared<EmptyMailSource>(), nullptr, runtime.handle(),
                           scan::rules::new_rule_state(nullptr), std::move(tables));
  EXPECT_FALSE(reader.message_view(known));
  EXPECT_FALSE(reader.attachment_bytes(known, 0));
  EXPECT_FALSE(reader.attachment_scan(known, 0));
  EXPECT_EQ(reader.blocked_class_mask(), 0u);
  EXPECT_FALSE(reader.cached_part_records(known, std::nullopt));
  EXPECT_FALSE(reader.fetch_pending(known, 0));
  EXPECT_EQ(reader.reader_id_value(known), std::optional<std::uint64_t>(42));
  EXPECT_EQ(reader.reader_id_value(other), std::nullopt);
  EXPECT_TRUE(reader.reader_text_listed("support@example.com"));
  EXPECT_FALSE(reader.reader_text_listed("Support@example.com"));
  EXPECT_FALSE(reader.reader_text_listed("support@example.co"));
}

}  // namespace
}  // namespace vantrel::api
