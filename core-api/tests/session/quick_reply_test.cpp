// Reply and forward drafts made in one call on a running session, from mail Bob received from
// Ada (two attachments, one of which his device lost) and from an imported message of a stranger;
// each draft reopened through the compose store.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transfer_fixture.hpp"
#include "vantrel/api/actions/quote.hpp"
#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/api/session/transfer.hpp"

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
  static KindResult<ipc::DraftView> reopened(const std::string& id) {
    return compose_on<ipc::DraftView>(bob_, [id](compose::ComposeStore& st, std::uint64_t) {
      return compose::draft_view(st, id);
    });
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
