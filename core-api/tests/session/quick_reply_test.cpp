// Reply and forward drafts made in one call on a running session, from mail Bob received from
// Ada (two attachments, one of which his device lost) and from an imported message of a stranger;
// each draft reopened through the compose store, sent under an organisation's signature, and
// taken in by another device of Bob's account from the sync log.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transfer_fixture.hpp"
#include "vantrel/api/actions/quote.hpp"
#include "vantrel/api/own_state/reconcile.hpp"
#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/api/records/record_jobs.hpp"
#include "vantrel/api/session/transfer.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/mail/sync/local_ops.hpp"
#include "vantrel/proto/org/policy_state.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/testing/fixed_identity.hpp"

namespace vantrel::api {
namespace {

using namespace transfer_testing;

class QuickReply : public TwoSessions<QuickReply> {
 public:
  static constexpr const char* kAdaAccount = "quick-reply-ada";
  static constexpr const char* kBobAccount = "quick-reply-bob";

 protected:
  static void SetUpTestSuite() {
    TwoSessions<QuickReply>::SetUpTestSuite();
    // Bob's account keeps a sync log, as one of several devices does: his drafts go to it.
    ASSERT_TRUE(open_sync_log(bob_, *bob_account_));
    ipc::DraftInput in;
    in.to = {testing::session_address_text(*bob_)};
    in.subject = "Field notes";
    in.html = "<p>Notes from <i>Tuesday</i>.</p>";
    write_and_send(ada_, in,
                   {{"notes.txt", "text/plain", bytes_of("river level 2.1 m\n")},
                    {"map.bin", "application/octet-stream", bytes_of("map bytes")}});
    advance(5s);
    received_ = listed_id(bob_, "inbox", in.subject);
    ASSERT_TRUE(received_);
    ASSERT_TRUE(testing::eventually(
        [&] {
          auto m = shared_session_world().run(transfer_load_messages(bob_, *received_));
          if (!m) return false;
          auto a = shared_session_world().run(message_attachments_fetch(bob_, *received_, *m));
          return a.size() == 2 && a[0].content && a[1].content;
        },
        30s));
    // Bob's device loses the second attachment's content; no other device has it.
    auto m = shared_session_world().run(transfer_load_messages(bob_, *received_));
    ASSERT_TRUE(m);
    const store::ItemId lost{stored_message_parts(*m)->attachment_items[1]};
    ASSERT_TRUE(on_store<bool>(bob_, [&](mail::MailState&, store::Store& st) {
                  const store::ItemId ids[] = {lost};
                  return std::optional<bool>(store::delete_items(st, ids).has_value());
                }).value_or(false));

    const std::string stranger =
        "From: Old Friend <friend@example.org>\r\nTo: bob@example.org\r\n"
        "Message-ID: <old-friend@example.org>\r\nSubject: Long time\r\n"
        "Date: Tue, 03 Oct 2023 09:15:00 +0000\r\n\r\nHow are you?\r\n";
    auto item = import_item_of(
        proto::ByteView(reinterpret_cast<const std::uint8_t*>(stranger.data()), stranger.size()));
    ASSERT_TRUE(item);
    imported_ = item->parsed.item.id;
    std::vector<ImportItem> items;
    items.push_back(std::move(*item));
    ASSERT_TRUE(shared_session_world().run(import_mail(bob_, std::move(items), {}, 0)));
  }
  static QuoteText texts() {
    return {"On {date}, {name} wrote:",
            "Forwarded message",
            "From",
            "Date",
            "Subject",
            "To",
            "Cc",
            "3 Oct"};
  }
  static KindResult<QuickReplyResult> reply(const proto::Id16& id, ReplyKind kind,
                                            QuoteText t = texts()) {
    return shared_session_world().run(quick_reply(bob_, id_text(id), kind, std::move(t)));
  }
  // The reopened draft `view` as the composer sends it, addressed to Ada.
  static ipc::DraftInput to_ada(const ipc::DraftView& view) {
    ipc::DraftInput in;
    in.id = view.id;
    in.to = {testing::session_address_text(*ada_)};
    in.subject = view.subject;
    in.html = view.html;
    in.in_reply_to = view.in_reply_to;
    return in;
  }
  static KindResult<ipc::DraftView> reopened(const std::string& id) {
    return compose_on<ipc::DraftView>(bob_, [id](compose::ComposeStore& st, std::uint64_t) {
      return compose::draft_view(st, id);
    });
  }
  // The sync log opened as the engine opens it for an account of several devices.
  static bool open_sync_log(const SessionHandle& s, const Account& account) {
    auto keys = std::make_shared<const crypto::DeviceKeySet>(s->identity->device_secrets);
    std::vector<proto::DeviceListEntry> devices(account.own_device.device_list.devices.begin(),
                                                account.own_device.device_list.devices.end());
    auto opened = shared_session_world().run(mail::engine_job(
        session_engine(*s),
        mail::install_device_list_job(keys, std::move(devices), s->contact_records, nullptr)));
    return opened.has_value();
  }
  // The organisation "Acme" of Bob's session with a locked signature block, or none.
  static void set_organisation(bool on) {
    std::optional<proto::OrgPolicyState> state;
    std::optional<proto::PolicyDocument> document;
    if (on) {
      proto::OrgIdentity identity;
      identity.name = "Acme";
      identity.org_id =
          crypto::blake3_hash(vantrel::testing::fixed_identity(3).public_key().view());
      state = proto::policy_state_new(std::move(identity), proto::DeviceId{}, 1'700'000'000);
      document = proto::PolicyDocument{};
      document->signature.html =
          proto::BoundedString<proto::kSignatureTemplateMax>::copy("<p>{company} field office</p>")
              .value();
      document->signature.locked = true;
    }
    std::lock_guard lock(bob_->org_state->policy_mutex);
    bob_->org_state->policy_state = std::move(state);
    bob_->org_state->document = std::move(document);
  }
  // The value Bob's sync log holds for the draft, as the other devices receive it.
  static std::optional<std::optional<proto::Bytes>> synced_draft(const proto::Id16& id) {
    auto r = shared_session_world().run(
        records::sync_entries_job(mail::engine_job_context(session_engine(*bob_))));
    if (!r.outcome || !*r.outcome) return std::nullopt;
    for (auto& [entry, value] : **r.outcome) {
      if (entry == id) return value;
    }
    return std::nullopt;
  }
  static inline std::optional<proto::Id16> received_;
  static inline proto::Id16 imported_{};
};

std::vector<std::string> addresses(const std::vector<ipc::RecipientView>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.user_id);
  return out;
}

TEST_F(QuickReply, RepliesAndForwardsAreSavedAsDrafts) {
  const std::string ada = testing::session_address_text(*ada_);
  struct Case {
    const char* name;
    proto::Id16 id;
    ReplyKind kind;
    std::vector<std::string> to;
    std::string subject;
    bool in_reply;
    QuickReplyResult counts;                                       // without the id
    std::vector<std::pair<std::string, std::string>> attachments;  // (name, media type)
    std::string body_part;
  };
  const std::vector<Case> cases = {
      {"reply",
       *received_,
       ReplyKind::Reply,
       {ada},
       "Re: Field notes",
       true,
       {"", 0, 0},
       {},
       "<blockquote><p>Notes from <i>Tuesday</i>.</p></blockquote>"},
      {"reply-all",
       *received_,
       ReplyKind::ReplyAll,
       {ada},
       "Re: Field notes",
       true,
       {"", 0, 0},
       {},
       "On 3 Oct, "},
      {"reply to a stranger",
       imported_,
       ReplyKind::Reply,
       {},
       "Re: Long time",
       true,
       {"", 1, 0},
       {},
       "How are you?"},
      {"forward",
       *received_,
       ReplyKind::Forward,
       {},
       "Fwd: Field notes",
       false,
       {"", 0, 1},
       {{"notes.txt", "text/plain"}},
       "---------- Forwarded message ----------"},
      {"forward as attachment",
       *received_,
       ReplyKind::ForwardAttachment,
       {},
       "Fwd: Field notes",
       false,
       {"", 0, 0},
       {{"Field notes.eml", "message/rfc822"}},
       "---------- Forwarded message ----------"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = reply(c.id, c.kind);
    ASSERT_TRUE(r) << proto::error_code(r.error());
    EXPECT_EQ(r->left_out, c.counts.left_out);
    EXPECT_EQ(r->attachments_missing, c.counts.attachments_missing);
    auto view = reopened(r->draft_id);
    ASSERT_TRUE(view) << proto::error_code(view.error());
    EXPECT_EQ(view->id, r->draft_id);
    EXPECT_EQ(addresses(view->to), c.to);
    EXPECT_TRUE(view->cc.empty());
    EXPECT_EQ(view->subject, c.subject);
    EXPECT_EQ(view->in_reply_to.has_value(), c.in_reply);
    if (c.in_reply) {
      EXPECT_EQ(*view->in_reply_to, id_text(c.id));
    }
    EXPECT_NE(view->html.find(c.body_part), std::string::npos) << view->html;
    // A forward keeps its forward record: reopened, it is a forward.
    auto forward = shared_session_world().run(
        compose::draft_is_forward(bob_, parse_id_text(r->draft_id).value()));
    ASSERT_TRUE(forward);
    EXPECT_EQ(*forward, !c.in_reply);
    std::vector<std::pair<std::string, std::string>> names;
    for (const auto& a : view->attachments) names.emplace_back(a.name, a.mime);
    EXPECT_EQ(names, c.attachments);
  }
}

TEST_F(QuickReply, Refusals) {
  QuoteText at_limit = texts();
  at_limit.wrote = std::string(512, 'w');
  EXPECT_TRUE(reply(*received_, ReplyKind::Reply, at_limit));
  QuoteText over = texts();
  over.date_text = std::string(513, 'd');
  EXPECT_EQ(reply(*received_, ReplyKind::Reply, over).error(), proto::ErrorKind::InvalidSettings);
  EXPECT_EQ(shared_session_world().run(quick_reply(bob_, "xyz", ReplyKind::Reply, texts())).error(),
            proto::ErrorKind::NotFound);
  proto::Id16 unknown{};
  unknown.fill(0x42);
  EXPECT_EQ(reply(unknown, ReplyKind::Forward).error(), proto::ErrorKind::NotFound);
}

// A sender who asked not to be named: no forward as an attachment; a quoted forward leaves the
// sender and the recipients out, and its forward record says there is no reference.
TEST_F(QuickReply, HiddenSendersAreForwardedOnlyAsQuotedText) {
  ipc::DraftInput in;
  in.to = {testing::session_address_text(*bob_)};
  in.subject = "Anonymous tip";
  in.html = "<p>Check the bridge.</p>";
  in.hide_if_forwarded = true;
  write_and_send(ada_, in, {});
  advance(5s);
  auto id = listed_id(bob_, "inbox", in.subject);
  ASSERT_TRUE(id);
  EXPECT_EQ(reply(*id, ReplyKind::ForwardAttachment).error(), proto::ErrorKind::ForwardHidden);
  auto r = reply(*id, ReplyKind::Forward);
  ASSERT_TRUE(r) << proto::error_code(r.error());
  auto view = reopened(r->draft_id);
  ASSERT_TRUE(view);
  EXPECT_NE(view->html.find("Date: 3 Oct<br>Subject: Anonymous tip</p>"), std::string::npos)
      << view->html;
  EXPECT_EQ(view->html.find("From:"), std::string::npos);
  EXPECT_EQ(view->html.find("To:"), std::string::npos);
  const auto draft = parse_id_text(r->draft_id);
  ASSERT_TRUE(draft);
  auto record = on_store<std::optional<proto::ForwardRecord>>(
      bob_,
      [&](mail::MailState&,
          store::Store& st) -> std::optional<std::optional<proto::ForwardRecord>> {
        auto f = records::load_forward(st, *draft);
        if (!f) return std::nullopt;
        return *f;
      });
  ASSERT_TRUE(record && *record);
  EXPECT_FALSE((*record)->forward);
}

// An imported message's attachments reach the forward's draft byte for byte, each under its
// name; a part whose type the draft detects from its bytes takes that type.
TEST_F(QuickReply, ImportedAttachmentsAreForwardedWhole) {
  std::string binary;
  for (int i = 0; i < 3000; ++i) binary.push_back(static_cast<char>((i * 13) & 0xFF));
  const std::string message =
      "From: Old Friend <friend@example.org>\r\nTo: bob@example.org\r\n"
      "Message-ID: <old-friend-files@example.org>\r\nSubject: The files\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Both files.</p>\r\n"
      "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
      "filename=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      proto::base64_encode(bytes_of(binary)) +
      "\r\n--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; "
      "filename=\"note.txt\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "caf=C3=A9 at noon\r\n--b--\r\n";
  auto item = import_item_of(
      proto::ByteView(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  ASSERT_TRUE(item);
  const proto::Id16 id = item->parsed.item.id;
  std::vector<ImportItem> items;
  items.push_back(std::move(*item));
  ASSERT_TRUE(shared_session_world().run(import_mail(bob_, std::move(items), {}, 0)));

  auto r = reply(id, ReplyKind::Forward);
  ASSERT_TRUE(r) << proto::error_code(r.error());
  EXPECT_EQ(r->attachments_missing, 0u);
  auto draft = compose_on<compose::ComposeDraft>(
      bob_,
      [d = r->draft_id](compose::ComposeStore& st,
                        std::uint64_t) -> compose::ComposeResult<compose::ComposeDraft> {
        auto found = st.get_draft(*compose::read_draft_id(d));
        if (!found) return std::unexpected(proto::ErrorKind::NotFound);
        return *found;
      });
  ASSERT_TRUE(draft) << proto::error_code(draft.error());
  ASSERT_EQ(draft->attachments.size(), 2u);
  EXPECT_EQ(draft->attachments[0].name, "data.bin");
  EXPECT_EQ(draft->attachments[0].data, bytes_of(binary));
  EXPECT_EQ(draft->attachments[1].name, "note.txt");
  EXPECT_EQ(draft->attachments[1].mime, "text/plain");
  EXPECT_EQ(draft->attachments[1].data, bytes_of("caf\xC3\xA9 at noon"));
  EXPECT_NE(draft->html.find("Both files."), std::string::npos) << draft->html;
}

// A quick-reply draft reopened on the running session; every id that is no draft answers
// not_found.
TEST_F(QuickReply, DraftLoadOnTheSession) {
  auto r = reply(*received_, ReplyKind::Reply);
  ASSERT_TRUE(r);
  auto view = reopened(r->draft_id);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->subject, "Re: Field notes");
  std::string upper = r->draft_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(reopened(upper));
  const std::string not_found[] = {
      r->draft_id.substr(1),      // 31 digits
      r->draft_id + "0",          // 33 digits
      id_text(*received_),        // received mail
      id_text(imported_),         // imported mail
      std::string(32, 'e'),       // nothing
      std::string(31, '0') + "g"  // not hexadecimal
  };
  for (const auto& id : not_found) {
    auto v = reopened(id);
    ASSERT_FALSE(v) << id;
    EXPECT_EQ(v.error(), proto::ErrorKind::NotFound) << id;
  }
}

// A forward goes out naming what it forwards: Bob forwards Ada's message back to her, and the
// message she receives carries its forward record as its origin (the forwarded message's sender,
// date and id as Bob's device knows them), signed with the rest of the content.
TEST_F(QuickReply, AForwardSentCarriesWhatItForwardsToTheReceiver) {
  auto r = reply(*received_, ReplyKind::Forward);
  ASSERT_TRUE(r) << proto::error_code(r.error());
  auto view = reopened(r->draft_id);
  ASSERT_TRUE(view);
  ipc::DraftInput in = to_ada(*view);
  in.subject = "Fwd: Field notes, back to you";
  auto sent =
      compose_on<ipc::SendScheduled>(bob_, [in](compose::ComposeStore& st, std::uint64_t now) {
        return compose::build_outgoing_message(st, in, ipc::SendRequest{5, std::nullopt}, now);
      });
  ASSERT_TRUE(sent) << proto::error_code(sent.error());
  advance(5s);
  const auto arrived = listed_id(ada_, "inbox", in.subject);
  ASSERT_TRUE(arrived);

  auto source = shared_session_world().run(transfer_load_messages(bob_, *received_));
  ASSERT_TRUE(source);
  const proto::MailParty& from = stored_message_parts(*source)->content.from;
  auto got = shared_session_world().run(transfer_load_messages(ada_, *arrived));
  ASSERT_TRUE(got);
  const proto::MessageRecord* record = stored_message_parts(*got);
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(record->content.origin);
  EXPECT_EQ(record->content.origin->sender, from);
  EXPECT_EQ(record->content.origin->at, stored_message_parts(*source)->content.time);
  EXPECT_EQ(record->content.origin->message_id, *received_);
}

// Under an organisation's locked signature a quick reply is sent with the organisation's block,
// as every draft is; a forward reaches Bob's other device through the sync log and opens there
// with its quoted body, recipients and the attachment carried over.
TEST_F(QuickReply, DraftsGoOutWithTheOrganisationBlockAndReachTheOtherDevice) {
  set_organisation(true);
  const std::string block = "<div data-signature=\"org\"><p>Acme field office</p></div>";
  for (ReplyKind kind : {ReplyKind::Reply, ReplyKind::ReplyAll, ReplyKind::Forward}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto r = reply(*received_, kind);
    ASSERT_TRUE(r) << proto::error_code(r.error());
    auto view = reopened(r->draft_id);
    ASSERT_TRUE(view);
    const ipc::DraftInput in = to_ada(*view);
    auto sent = compose_on<std::string>(
        bob_,
        [in](compose::ComposeStore& st, std::uint64_t now) -> compose::ComposeResult<std::string> {
          auto scheduled = compose::build_outgoing_message(st, in, ipc::SendRequest{10, {}}, now);
          if (!scheduled) return std::unexpected(scheduled.error());
          auto d = st.get_draft(compose::read_draft_id(scheduled->id).value());
          if (!d) return std::unexpected(proto::ErrorKind::NotFound);
          const std::string body = d->html;
          (void)compose::delete_draft(st, scheduled->id);
          return body;
        });
    ASSERT_TRUE(sent) << proto::error_code(sent.error());
    EXPECT_NE(sent->find(block), std::string::npos) << *sent;
    EXPECT_EQ(sent->find(block), sent->rfind(block)) << *sent;
  }
  set_organisation(false);

  auto r = reply(*received_, ReplyKind::Forward);
  ASSERT_TRUE(r) << proto::error_code(r.error());
  auto here = reopened(r->draft_id);
  ASSERT_TRUE(here);
  const auto id = parse_id_text(r->draft_id);
  ASSERT_TRUE(id);
  const auto value = synced_draft(*id);
  ASSERT_TRUE(value && *value) << "the draft is not in the sync log";

  // The other device: its own log receives the entry, and its own-state pass takes it in.
  const char* other_name = "quick-reply-bob-other";
  shared_session_world().install_own(other_name, "bobother");
  std::shared_ptr<proto::ManualClock> other_clock;
  std::unique_ptr<Account> other_account;
  SessionHandle other = start(other_name, other_clock, other_account);
  ASSERT_TRUE(other);
  ASSERT_TRUE(open_sync_log(other, *other_account));
  auto written = shared_session_world().run(mail::engine_job(
      session_engine(*other),
      [entry = mail::DraftEntry{*id, *value}](
          mail::MailState& s, store::Store& st,
          const mail::StoreJobEnv& env) -> std::expected<void, mail::DeliveryError> {
        if (!mail::record_draft_batch(s, st, {entry}, env.now))
          return std::unexpected(mail::DeliveryError::task_failed());
        return {};
      }));
  ASSERT_TRUE(written.has_value());
  auto pass = shared_session_world().run(own_state::sync_own_state(other));
  ASSERT_TRUE(pass) << proto::error_code(pass.error());
  EXPECT_EQ(pass->drafts, 1u);
  auto there = compose_on<ipc::DraftView>(
      other, [draft = r->draft_id](compose::ComposeStore& st, std::uint64_t) {
        return compose::draft_view(st, draft);
      });
  shared_session_world().stop(other);
  ASSERT_TRUE(there) << proto::error_code(there.error());
  EXPECT_EQ(there->subject, "Fwd: Field notes");
  EXPECT_EQ(there->html, here->html);
  EXPECT_EQ(addresses(there->to), addresses(here->to));
  ASSERT_EQ(there->attachments.size(), 1u);
  EXPECT_EQ(there->attachments[0].name, "notes.txt");
  EXPECT_EQ(there->attachments[0].size, here->attachments[0].size);
}

// Without a session the drafts live in the compose state's own store: a draft saved there
// reopens, a wrong id answers not_found, and once an operation failed in the middle of its work
// (the store is poisoned) every read answers internal.
TEST(DraftLoad, WithoutASessionAndOnAPoisonedStore) {
  compose::MemoryComposeStore drafts;
  ipc::DraftInput in;
  in.subject = "Offline";
  in.html = "<p>written without a session</p>";
  auto saved = drafts.run<ipc::DraftSaved>(
      [&](compose::ComposeStore& s) { return compose::save_draft(s, in, 1'700'000'000); });
  ASSERT_TRUE(saved) << proto::error_code(saved.error());
  auto open = [&](const std::string& id) {
    return drafts.run<ipc::DraftView>(
        [&](compose::ComposeStore& s) { return compose::draft_view(s, id); });
  };
  auto view = open(saved->id);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->subject, "Offline");
  EXPECT_EQ(view->saved_at, 1'700'000'000u);
  EXPECT_EQ(open(saved->id.substr(2)).error(), proto::ErrorKind::NotFound);
  EXPECT_EQ(open(std::string(32, 'a')).error(), proto::ErrorKind::NotFound);
  auto thrown = drafts.run<int>([](compose::ComposeStore&) -> compose::ComposeResult<int> {
    throw std::runtime_error("interrupted");
  });
  EXPECT_EQ(thrown.error(), proto::ErrorKind::Internal);
  EXPECT_EQ(open(saved->id).error(), proto::ErrorKind::Internal);
}

}  // namespace
}  // namespace vantrel::api
