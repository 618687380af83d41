// The filter screen's commands and the spam reports on a running session: the stored rules and
// automatic reply read, checked, numbered and saved; the rules run over the Inbox's received
// mail; reports moving mail and keeping one sample per message.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/mail_fixture.hpp"
#include "mail/mail_session_suite.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/records/spam_jobs.hpp"
#include "vantrel/api/session/arrivals.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mailbox.hpp"

namespace vantrel::shell {
namespace {

using proto::FolderRef;
using testing::kInvalidSetting;
using testing::kNotFound;
using testing::mail_id;
using testing::mail_item;

// Sends filter and report commands by name with JSON bodies and compares the raw reply text, then
// looks at the stored filters, the mailbox items or the spam records to see what really changed.
// Replies are mostly matched byte for byte, so member order, null members and message wording all
// count. The session and its mailbox outlive a single test: the filters are reset after each one,
// while messages and labels stay. That is why ids come from a running counter and sample counts
// are measured against a starting value.
const std::string kDefaults =
    R"(ok:{"rules":[],"autoReply":{"enabled":false,"subject":"","html":"","start":null,"end":null,"resendAfterDays":4}})";

// gtest builds a new fixture object for each test, so a plain counter member would restart at 1
// and repeat the ids of messages that earlier tests left in the shared mailbox.
class MailFilterCommands : public testing::MailSessionSuite {
 protected:
  // gtest calls this after a fatal ASSERT too, so a test that stops halfway does not hand its
  // rules to the next.
  void TearDown() override {
    // Every test starts from an account that never saved filters.
    world_->run(api::save_filters(session_, proto::MailFilters{}));
  }
  // `filters` is the JSON text of the whole object and goes in unescaped, which lets a test send
  // members of the wrong type. The reply carries the record as saved, so its text after "ok:" can
  // be sent straight back.
  std::string set(const std::string& filters) {
    return w.invoke("mail_set_filters", R"({"filters":)" + filters + "}");
  }
  std::string stored() { return w.invoke("mail_filters", "{}"); }
  // A received Inbox message with a body.
  proto::Id16 put(const std::string& text, FolderRef where = FolderRef::of(FolderRef::kInbox)) {
    // The id doubles as the thread, so the message stands alone with no reply references. The
    // counter moves on before the date is computed: the first message has number 1 and date 5002.
    const auto id = mail_id(next_++, 0xE7);
    change([&](mail::Mailbox& m) { mail::put_item(m, mail_item(id, id, 5'000 + next_, where)); });
    testing::store_text(*world_, session_, id, text);
    return id;
  }
  // Across the suite's tests: the session and its mailbox are the suite's.
  static inline std::uint32_t next_ = 1;
};

TEST_F(MailFilterCommands, DefaultsAndRuleIds) {
  EXPECT_EQ(stored(), kDefaults);
  const std::string rule = R"({"name":"bills","enabled":true,"subject":"invoice"})";
  // What the saved rule looks like in full: members left out of `rule` come back as null or false,
  // and the missing id is assigned.
  const std::string one =
      R"({"id":1,"name":"bills","enabled":true,"from":null,"to":null,"subject":"invoice","body":null,"hasAttachments":null,"addLabel":null,"moveTo":null,"star":false,"markRead":false,"stop":false,"matchAny":false,"trash":false,"notify":false,"automated":null})";
  const std::string reply =
      R"("autoReply":{"enabled":false,"subject":"","html":"","start":null,"end":null,"resendAfterDays":4})";
  const std::string saved = set(R"({"rules":[)" + rule + R"(],"autoReply":{"resendAfterDays":4}})");
  EXPECT_EQ(saved, R"(ok:{"rules":[)" + one + "]," + reply + "}");
  EXPECT_EQ(stored(), saved);
  // Saved again as answered: the id stays.
  EXPECT_EQ(set(saved.substr(3)), saved);
  // The first rule deleted, a new one saved: the next id, never 1 again.
  const std::string second =
      set(R"({"rules":[)" + rule + R"(],"autoReply":{"resendAfterDays":4}})");
  // The saved list replaces the old one, so a rule sent without an id is new even if its text is
  // the same. The number cannot come from the ids still in the list, as that would give 1 again.
  EXPECT_NE(second.find(R"("id":2)"), std::string::npos) << second;
}

TEST_F(MailFilterCommands, RefusedInputsStoreNothing) {
  const auto label = w.invoke("mail_label_create", R"({"name":"Kept"})");
  ASSERT_EQ(label.substr(0, 3), "ok:") << label;
  // Takes the bare number out of the reply. For ok:"label:7" the search from index 4 finds the
  // colon at 9, and one character from index 10 is left: 7.
  const std::string number =
      label.substr(label.find(':', 4) + 1, label.size() - label.find(':', 4) - 2);
  const std::string good =
      R"({"rules":[{"name":"keep","enabled":true,"subject":"x"}],"autoReply":{"resendAfterDays":4}})";
  // The baseline for the loop below: after each refusal the stored filters must still equal this
  // text.
  const std::string kept = set(good);
  ASSERT_EQ(kept.substr(0, 3), "ok:");
  std::string many = R"({"rules":[)";
  for (int i = 0; i < 201; ++i) many += std::string(i ? "," : "") + R"({"subject":"x"})";
  many += R"(],"autoReply":{"resendAfterDays":4}})";
  // The tested members follow a rule that already has a condition, so a refusal is not about an
  // empty rule.
  const auto with_rule = [](const std::string& members) {
    return R"({"rules":[{"enabled":true,"subject":"x",)" + members +
           R"(}],"autoReply":{"resendAfterDays":4}})";
  };
  const auto with_reply = [](const std::string& members) {
    return R"({"rules":[],"autoReply":{)" + members + "}}";
  };
  // A refused record names the part the screen shows the refusal beside.
  const auto refused = [](std::string_view part) {
    return R"(err:{"code":"invalid_settings","message":"That setting is not valid.","part":")" +
           std::string(part) + "\"}";
  };
  struct Case {
    const char* name;
    std::string filters;
    std::string answer;  // the whole answer, or its first bytes for the argument texts
  };
  // The first five fail while the arguments are being read, so just "err:" is expected. Values
  // that can be read but break a rule get a fixed answer: 70000 does not fit 16 bits and fails
  // early, while 31 fits and is refused by the range check, which names its part.
  const std::vector<Case> cases = {
      {"an unknown member", with_rule(R"("subjects":"y")"), "err:"},
      {"a negative id", with_rule(R"("id":-1)"), "err:"},
      {"a fractional id", with_rule(R"("id":1.5)"), "err:"},
      {"resendAfterDays past 16 bits", with_reply(R"("resendAfterDays":70000)"), "err:"},
      {"enabled null", with_rule(R"("enabled":null)"), "err:"},
      {"201 rules", many, refused("rules")},
      {"a blank from", with_rule(R"("from":"   ")"), refused("rules")},
      {"a tab in the name", with_rule(R"("name":"a\tb")"), refused("rules")},
      {"a 999-byte reply subject",
       with_reply(R"("resendAfterDays":4,"subject":")" + std::string(999, 's') + "\""),
       refused("subject")},
      {"a reply text over 65,536 bytes",
       with_reply(R"("resendAfterDays":4,"html":")" + std::string(65'537, 'h') + "\""),
       refused("html")},
      {"resendAfterDays 0", with_reply(R"("resendAfterDays":0)"), refused("resendAfterDays")},
      {"resendAfterDays 31", with_reply(R"("resendAfterDays":31)"), refused("resendAfterDays")},
      {"start equal to end", with_reply(R"("resendAfterDays":4,"start":5,"end":5)"),
       refused("end")},
      {"a label that is not there", with_rule(R"("addLabel":"label:4000")"), kNotFound},
      {"a label by its name", with_rule(R"("addLabel":"Kept")"), kNotFound},
      {"a label with a sign", with_rule(R"("addLabel":"label:-)" + number + "\""), kNotFound},
      {"a move to drafts", with_rule(R"("moveTo":"drafts")"), kInvalidSetting},
      {"a move to a view", with_rule(R"("moveTo":"unread")"), kNotFound},
      {"a move to no folder", with_rule(R"("moveTo":"folder:4000")"), kNotFound},
  };
  for (const Case& c : cases) {
    const std::string got = set(c.filters);
    // Cutting the reply to the expected length lets one check serve both kinds: four bytes for
    // "err:", the full text for the others.
    EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << c.name << ": " << got;
    // Checked inside the loop so that a partly applied save is pinned to the case that caused it.
    EXPECT_EQ(stored(), kept) << c.name;
  }
  // Accepted: a label with '+', archive and trash, null hasAttachments, a start without an end.
  for (const std::string& members :
       {R"("addLabel":"label:+)" + number + "\"", std::string(R"("moveTo":"archive")"),
        std::string(R"("moveTo":"trash")"), std::string(R"("hasAttachments":null)")}) {
    // From here each accepted save replaces the baseline filters.
    const std::string got = set(with_rule(members));
    EXPECT_EQ(got.substr(0, 3), "ok:") << members << ": " << got;
  }
  // An open-ended period is fine; the same start with an equal end was refused above.
  EXPECT_EQ(set(with_reply(R"("resendAfterDays":4,"start":5)")).substr(0, 3), "ok:");
  // An automatic reply that leaves the days out is saved with 4.
  const std::string away = set(with_reply(R"("enabled":true,"subject":"Away")"));
  EXPECT_NE(away.find(R"("subject":"Away","html":"","start":null,"end":null,"resendAfterDays":4})"),
            std::string::npos)
      << away;
  EXPECT_EQ(stored(), away);
}

TEST_F(MailFilterCommands, SwitchingTheReplyOnForgetsTheAnsweredSenders) {
  // A failed load gives 99, which cannot pass for the expected 0 or 1.
  auto answered = [&] {
    auto f = world_->run(api::load_filters(session_));
    return f ? f->replied.size() : 99u;
  };
  // Edits the record in place to add an answered sender, so no automatic reply has to be sent
  // first.
  api::FiltersChange note = [](proto::MailFilters& f) -> api::KindResult<void> {
    f.replied["ada.abcd-efgh-jkmn"] = 10;
    return {};
  };
  ASSERT_TRUE(world_->run(api::change_filters(session_, note)));
  ASSERT_EQ(answered(), 1u);
  const std::string on =
      R"({"rules":[],"autoReply":{"enabled":true,"html":"<p>Away</p><script>x()</script>","resendAfterDays":4}})";
  const std::string saved = set(on);
  ASSERT_EQ(saved.substr(0, 3), "ok:") << saved;
  EXPECT_EQ(saved.find("script"), std::string::npos) << saved;
  // The reply went from off to on, which empties the list of answered senders.
  EXPECT_EQ(answered(), 0u);
  ASSERT_TRUE(world_->run(api::change_filters(session_, note)));
  ASSERT_EQ(set(on).substr(0, 3), "ok:");
  // This save found the reply already on, so the sender noted just before is kept. Clearing on
  // every save would give 0 here.
  EXPECT_EQ(answered(), 1u);
}

TEST_F(MailFilterCommands, RunningTheRulesOverTheInbox) {
  EXPECT_EQ(w.invoke("mail_run_filters", "{}"), R"(ok:{"matched":0})");
  const auto label = w.invoke("mail_label_create", R"({"name":"Bills"})");
  ASSERT_EQ(label.substr(0, 3), "ok:") << label;
  const std::string key = label.substr(4, label.size() - 5);  // ok:"label:N"
  const auto bill = put("Your invoice is due");
  const auto note = put("Lunch at noon");
  // Body matches outside the Inbox: this one and the sent one must stay where they are, leaving
  // `bill` as the one message the rules can match.
  const auto archived = put("another invoice", FolderRef::of(FolderRef::kArchive));
  const auto sent = put("my invoice", FolderRef::of(FolderRef::kSent));
  // Only disabled rules: nothing matched.
  ASSERT_EQ(
      set(R"({"rules":[{"enabled":false,"body":"invoice","star":true}],"autoReply":{"resendAfterDays":4}})")
          .substr(0, 3),
      "ok:");
  EXPECT_EQ(w.invoke("mail_run_filters", "{}"), R"(ok:{"matched":0})");
  // The sender in mixed case with spaces; two rules adding one label; the later move wins; a
  // stop keeps the last rule (trash) from running.
  const std::string rules =
      R"({"rules":[)"
      R"({"enabled":true,"from":"  PEER.Example ","body":"invoice","addLabel":")" +
      key +
      R"(","moveTo":"archive"},)"
      R"({"enabled":true,"body":"INVOICE","addLabel":")" +
      key +
      R"(","moveTo":"trash","markRead":true,"stop":true},)"
      R"({"enabled":true,"body":"invoice","star":true}],)"
      R"("autoReply":{"resendAfterDays":4}})";
  ASSERT_EQ(set(rules).substr(0, 3), "ok:");
  // Counts messages, not rule hits: two rules matched the one message.
  EXPECT_EQ(w.invoke("mail_run_filters", "{}"), R"(ok:{"matched":1})");
  const auto b = item(bill);
  EXPECT_EQ(b.folder.number, FolderRef::kTrash);
  EXPECT_TRUE(b.read);
  EXPECT_FALSE(b.starred);
  EXPECT_EQ(b.labels.size(), 1u);
  EXPECT_EQ(item(note).folder.number, FolderRef::kInbox);
  EXPECT_EQ(item(archived).folder.number, FolderRef::kArchive);
  EXPECT_EQ(item(sent).folder.number, FolderRef::kSent);
}

TEST_F(MailFilterCommands, SpamReportsMoveTheMailAndKeepOneSample) {
  // A failed read gives 999, so it does not look like an empty store.
  const auto samples = [&] {
    auto r = world_->run(
        api::records::spam_records_job(mail::engine_job_context(api::session_engine(*session_))));
    return r.outcome ? r.outcome->size() : 999u;
  };
  const std::size_t before = samples();
  const auto a = put("Cheap watches, act now");
  // A message of the user's own, with origin Sent because `mail_item` derives that from the
  // folder.
  const auto own = mail_id(next_++, 0xE7);
  change([&](mail::Mailbox& m) {
    mail::put_item(m, mail_item(own, own, 9'000, FolderRef::of(FolderRef::kSent)));
  });
  const std::string id = api::id_text(a);
  std::string ids201 = "[";
  // One id repeated 201 times: the limit applies to entries, not to distinct messages.
  for (int i = 0; i < 201; ++i) ids201 += std::string(i ? "," : "") + "\"" + id + "\"";
  ids201 += "]";
  EXPECT_EQ(w.invoke("mail_report_spam", R"({"ids":[]})"), kInvalidSetting);
  EXPECT_EQ(w.invoke("mail_report_spam", R"({"ids":)" + ids201 + "}"), kInvalidSetting);
  // The second id lacks its first character. One bad id refuses the whole request, so the valid
  // one beside it is not moved, as the checks below confirm.
  EXPECT_EQ(w.invoke("mail_report_spam", R"({"ids":[")" + id + R"(",")" + id.substr(1) + "\"]}"),
            kNotFound);
  // Alone, an own message is an error; beside a reportable one it is passed over without being
  // counted.
  EXPECT_EQ(w.invoke("mail_report_spam", R"({"ids":[")" + api::id_text(own) + "\"]}"), kNotFound);
  EXPECT_EQ(w.invoke("mail_report_spam", R"({"ids":[1]})").substr(0, 4), "err:");
  EXPECT_EQ(item(a).folder.number, FolderRef::kInbox);
  EXPECT_EQ(samples(), before);

  // Named twice with the own message beside: counted twice, one sample, only it moves.
  EXPECT_EQ(w.invoke("mail_report_spam",
                     R"({"ids":[")" + id + R"(",")" + id + R"(",")" + api::id_text(own) + "\"]}"),
            "ok:2");
  EXPECT_EQ(item(a).folder.number, FolderRef::kSpam);
  EXPECT_EQ(item(own).folder.number, FolderRef::kSent);
  EXPECT_EQ(samples(), before + 1);
  EXPECT_EQ(w.invoke("mail_not_spam", R"({"ids":[")" + id + "\"]}"), "ok:1");
  EXPECT_EQ(item(a).folder.number, FolderRef::kInbox);
  // Taking the report back moves the mail but leaves the sample in place.
  EXPECT_EQ(samples(), before + 1);
  // 200 ids proceed.
  std::string ids200 = "[";
  for (int i = 0; i < 200; ++i) ids200 += std::string(i ? "," : "") + "\"" + id + "\"";
  ids200 += "]";
  // The largest accepted list, one entry below the refused one. The answer counts entries, so a
  // single message gives 200.
  EXPECT_EQ(w.invoke("mail_report_spam", R"({"ids":)" + ids200 + "}"), "ok:200");
}

}  // namespace
}  // namespace vantrel::shell
