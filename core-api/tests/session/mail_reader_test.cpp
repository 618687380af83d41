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
#include "vantrel/api/session/transfer.hpp"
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
  // A draft from Ada to Bob with "notes.txt" holding `text`, scheduled as `request` asks.
  static std::optional<ipc::SendScheduled> schedule_to_bob(const std::string& subject,
                                                           const std::string& text,
                                                           ipc::SendRequest request) {
    ipc::DraftInput in;
    in.to = {testing::session_address_text(*bob_)};
    in.subject = subject;
    in.html = "<p>See the notes.</p>";
    in.id = save(ada_, in).id;
    if (!compose_on<ipc::DraftAttachmentView>(ada_, [&](ComposeStore& st, std::uint64_t) {
          return compose::attachment_from_bytes(st, *in.id, "notes.txt", "text/plain",
                                                std::vector<std::uint8_t>(text.begin(), text.end()),
                                                false);
        }))
      return std::nullopt;
    auto scheduled =
        compose_on<ipc::SendScheduled>(ada_, [in, request](ComposeStore& st, std::uint64_t now) {
          return compose::build_outgoing_message(st, in, request, now);
        });
    EXPECT_TRUE(scheduled) << proto::error_code(scheduled.error());
    if (!scheduled) return std::nullopt;
    return *scheduled;
  }
  // Sent within five seconds.
  static bool send_to_bob(const std::string& subject, const std::string& text) {
    if (!schedule_to_bob(subject, text, ipc::SendRequest{5, std::nullopt})) return false;
    advance(5s);
    return true;
  }
};

TEST_F(MailReaderE2e, AReceivedMessageItsAttachmentAndItsScanAreRead) {
  const std::string text = "net 1,204\ngross 1,530\n";
  ipc::DraftInput in;
  in.subject = "Figures for the reader";
  ASSERT_TRUE(send_to_bob(in.subject, text));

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

// The source's look-ups over the same two sessions: Bob's answers the received message's content,
// its attachment's bytes once all of it is in, the verdict its scan kept, and the devices a
// message not here is awaited from (the body and an attachment being two questions); Ada's
// answers the sent message's delivery to Bob and a scheduled draft's due time.
TEST_F(MailReaderE2e, TheSourcesLookUpsAnswerForAReceivedMessageASentOneAndADraft) {
  const std::string text = "Q3 summary\n";
  const std::string subject = "Figures for the source";
  ASSERT_TRUE(send_to_bob(subject, text));
  const auto id = listed_id(bob_, "inbox", subject);
  ASSERT_TRUE(id);
  auto bob = session_mail_source(*bob_);
  std::optional<crypto::SecretBytes> bytes;
  ASSERT_TRUE(testing::eventually(
      [&] { return (bytes = bob->attachment_bytes(*id, 0)).has_value(); }, 30s));
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), text);
  EXPECT_FALSE(bob->attachment_bytes(*id, 1));

  auto content = bob->message_content(*id);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->subject.str(), subject);
  EXPECT_EQ(content->from.user_id.str(), testing::session_address_text(*ada_));
  ASSERT_EQ(content->attachments.items().size(), 1u);
  EXPECT_EQ(content->attachments.items()[0].name.str(), "notes.txt");
  EXPECT_EQ(content->attachments.items()[0].size, text.size());
  bool listed = false;
  ASSERT_TRUE(bob->mailbox(
      [&](const mail::Mailbox& m) { listed = mail::mailbox_find(m, *id) != nullptr; }));
  EXPECT_TRUE(listed);

  // No verdict before the scan; the one the reader's scan kept after it.
  EXPECT_FALSE(bob->attachment_verdict(*id, 0));
  ASSERT_TRUE(session_mail_reader(*bob_)->attachment_scan(*id, 0));
  auto verdict = bob->attachment_verdict(*id, 0);
  ASSERT_TRUE(verdict);
  EXPECT_TRUE(verdict->rule_matches.empty());
  EXPECT_FALSE(bob->attachment_verdict(*id, 1));
  // No look-up was active, no policy is in force, nothing was removed from this device.
  EXPECT_FALSE(bob->attachment_reputation(*id, 0));
  EXPECT_EQ(bob->attachment_rules(), AttachmentRules{});
  EXPECT_FALSE(bob->attachment_not_kept(*id, 0));
  EXPECT_FALSE(bob->is_automated_sender(testing::session_address_text(*ada_)));
  // A received message is neither a draft nor in an outbox.
  EXPECT_FALSE(bob->draft_due_at(*id));
  EXPECT_FALSE(bob->delivery_states(*id));

  // A message whose content never reached this device, read through a source that knows one
  // other device: the body is awaited from it; an attachment of a message not here is not asked.
  proto::Id16 missing{};
  missing.fill(0x7C);
  ASSERT_TRUE(shared_session_world().run(
      mail::engine_job(session_engine(*bob_),
                       [&](mail::MailState& state, store::Store&,
                           const mail::StoreJobEnv&) -> mail::JobResult<bool> {
                         proto::MailItem item;
                         item.id = missing;
                         item.message_id = missing;
                         item.origin = proto::MailOrigin::Received;
                         item.folder = proto::initial_folder(item.origin);
                         item.sender = "someone.example";
                         item.has_attachments = true;
                         mail::mailbox_index_insert(state.mailbox, item);
                         return true;
                       })));
  const std::vector<HoldingDevice> phone{{std::string(32, 'a'), "mobile", "android"}};
  SessionMailSource with_phone(session_engine(*bob_), session_scan_rules(*bob_), phone);
  EXPECT_EQ(with_phone.not_available_on(missing, std::nullopt), phone);
  EXPECT_FALSE(with_phone.not_available_on(missing, 0));
  EXPECT_FALSE(with_phone.message_content(missing));
  EXPECT_FALSE(with_phone.not_available_on(*id, std::nullopt));
  EXPECT_FALSE(with_phone.not_available_on(*id, 0));
  // Without another device nothing is awaited.
  EXPECT_FALSE(bob->not_available_on(missing, std::nullopt));

  // Ada's sent copy: Bob's delivery, once his device confirms it.
  const auto sent = listed_id(ada_, "sent", subject);
  ASSERT_TRUE(sent);
  auto ada = session_mail_source(*ada_);
  std::optional<std::vector<RecipientDelivery>> deliveries;
  ASSERT_TRUE(testing::eventually(
      [&] {
        deliveries = ada->delivery_states(*sent);
        return deliveries && deliveries->size() == 1 &&
               (*deliveries)[0].status == ipc::DeliveryStatus::Delivered;
      },
      30s));
  EXPECT_EQ((*deliveries)[0].user_id, testing::session_address_text(*bob_));

  // A draft due in an hour answers its due time once saved; the received message's id is no draft.
  const auto later =
      schedule_to_bob("For later", text, ipc::SendRequest{5, wall_millis() / 1000 + 3600});
  ASSERT_TRUE(later);
  const auto draft = parse_id_text(later->id);
  ASSERT_TRUE(draft);
  ASSERT_TRUE(testing::eventually(
      [&] { return ada->draft_due_at(*draft) == std::optional(later->due_at); }, 30s));
  EXPECT_FALSE(ada->message_content(*draft));
  EXPECT_FALSE(ada->draft_due_at(*sent));
}

// An imported message has no stored record, only its kept bytes: the reader and the source read
// its content from them, and nothing is asked of other devices.
TEST_F(MailReaderE2e, AnImportedMessageIsReadFromItsKeptBytes) {
  const std::string eml =
      "From: Old Friend <friend@example.org>\r\nTo: bob@example.org\r\n"
      "Message-ID: <reader-import@example.org>\r\nSubject: Kept bytes\r\n"
      "Date: Tue, 03 Oct 2023 09:15:00 +0000\r\n\r\nStill here.\r\n";
  auto item = import_item_of(
      proto::ByteView(reinterpret_cast<const std::uint8_t*>(eml.data()), eml.size()));
  ASSERT_TRUE(item);
  const proto::Id16 id = item->parsed.item.id;
  std::vector<ImportItem> items;
  items.push_back(std::move(*item));
  ASSERT_TRUE(shared_session_world().run(import_mail(bob_, std::move(items), {}, 0)));
  auto view = session_mail_reader(*bob_)->message_view(id);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->subject, "Kept bytes");
  EXPECT_FALSE(view->verified);
  auto content = session_mail_source(*bob_)->message_content(id);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->subject.str(), "Kept bytes");
  EXPECT_NE(content->text_body.str().find("Still here."), std::string::npos);
  EXPECT_FALSE(session_mail_source(*bob_)->not_available_on(id, std::nullopt));
}

TEST(MailSources, TheEmptySourceAnswersNothing) {
  EmptyMailSource empty;
  proto::Id16 id{};
  id.fill(0x21);
  EXPECT_FALSE(empty.message_content(id));
  EXPECT_FALSE(empty.attachment_bytes(id, 0));
  EXPECT_FALSE(empty.attachment_verdict(id, 0));
  EXPECT_FALSE(empty.delivery_states(id));
  EXPECT_EQ(empty.attachment_rules(), AttachmentRules{});
  EXPECT_FALSE(empty.attachment_reputation(id, 0));
  EXPECT_FALSE(empty.draft_due_at(id));
  EXPECT_FALSE(empty.is_automated_sender("ada.example"));
  EXPECT_FALSE(empty.not_available_on(id, std::nullopt));
  EXPECT_FALSE(empty.not_available_on(id, 0));
  EXPECT_FALSE(empty.attachment_not_kept(id, 0));
  std::size_t items = 1;
  ASSERT_TRUE(empty.mailbox([&](const mail::Mailbox& m) { items = m.count; }));
  EXPECT_EQ(items, 0u);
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
