// Arrival handling: the spam features and model, the filter rules' outcome, and what a running
// session does with mail from a contact (Ada writes, Bob receives): support mail filed in
// Support, a reported sender's spam filed quietly in Spam, a matching rule's label and mark-read
// applied quietly, and everything else left loud in the inbox.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "transfer_fixture.hpp"
#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/mail/mail_source.hpp"
#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/api/records/record_checks.hpp"
#include "vantrel/api/session/arrivals.hpp"
#include "vantrel/api/session/auto_reply.hpp"
#include "vantrel/api/session/mail_jobs.hpp"
#include "vantrel/api/session/mail_state_jobs.hpp"
#include "vantrel/api/session/session_index.hpp"
#include "vantrel/api/session/spam_filter.hpp"
#include "vantrel/api/support/support_contact.hpp"
#include "vantrel/mail/delivery/blocking_jobs.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/mailbox/spam.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/sync/synced_records.hpp"
#include "vantrel/proto/support/ticket_part.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/scan/html/conversion.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/testing/directory_double.hpp"

namespace vantrel::api {
namespace {

using namespace std::chrono_literals;
using namespace transfer_testing;

std::uint32_t hash_of(std::string_view prefix, std::string_view value) {
  const std::string text = std::string(prefix) + std::string(value);
  return mail::fnv1a32({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}
bool has(const std::vector<std::uint32_t>& features, std::string_view prefix,
         std::string_view value) {
  return std::binary_search(features.begin(), features.end(), hash_of(prefix, value));
}

TEST(SpamFeatures, TheTableOfSignals) {
  struct Case {
    const char* name;
    std::string subject;
    std::string body;
    const char* prefix;
    std::string value;
    bool present;
  };
  const std::string word25(25, 'q');
  const std::string word24(24, 'q');
  const std::vector<Case> cases = {
      {"two shouted words", "FREE MONEY", "x", "r:", "caps_subject", true},
      {"one shouted word of four letters", "FREE", "x", "r:", "caps_subject", false},
      {"two bangs", "Hello!!", "x", "r:", "bang_subject", false},
      {"three bangs", "Hello!!!", "x", "r:", "bang_subject", true},
      {"a plain, a secure and a bare link", "s",
       "see http://a.example and https://b.example or www.c.example", "r:", "links3", true},
      {"no link", "s", "nothing here", "r:", "links0", true},
      {"www inside a plain link counts twice", "s", "http://www.a.example", "r:", "links1", true},
      {"two such links count four", "s", "http://www.a.example http://www.b.example",
       "r:", "links3", true},
      {"a phrase in the subject alone, in capitals", "CLICK HERE", "nothing", "p:", "click here",
       true},
      {"a one-character word", "s", "a b c", "w:", "a", false},
      {"a 25-character word", "s", word25, "w:", word25, false},
      {"a 24-character word", "s", word24, "w:", word24, true},
      {"an apostrophe inside a word", "s", "Don't wait", "w:", "don't", true},
      {"a dollar amount", "s", "win $100 now", "w:", "$100", true},
      {"subject words", "Quarterly Report", "x", "s:", "quarterly", true},
      {"a phrase in capitals beside Cyrillic", "s", "Привет, CLICK HERE", "p:", "click here", true},
      {"a Cyrillic word lowered", "s", "ПРИВЕТ мир", "w:", "привет", true},
      {"a link among non-Latin text", "s", "日本 HTTPS://a.example 日本", "r:", "links1", true},
      {"an empty body", "s", " \n\t ", "r:", "empty_body", true},
      {"a body with text", "s", "hi there", "r:", "empty_body", false},
  };
  for (const Case& c : cases) {
    const auto f = spam_features("ada.abcd-efgh-jkmn", c.subject, c.body);
    EXPECT_TRUE(std::is_sorted(f.begin(), f.end())) << c.name;
    EXPECT_TRUE(has(f, "f:", "ada.abcd-efgh-jkmn")) << c.name;
    EXPECT_EQ(has(f, c.prefix, c.value), c.present) << c.name;
  }
}

TEST(SpamFeatures, ALongBodyStopsAt512) {
  std::string body;
  for (int i = 0; i < 600; ++i) body += "word" + std::to_string(i) + " ";
  const auto f = spam_features("ada.abcd-efgh-jkmn", "s", body);
  EXPECT_EQ(f.size(), mail::kSpamSampleTokensMax);
  EXPECT_TRUE(std::adjacent_find(f.begin(), f.end(), std::greater_equal<>()) == f.end());
  // Ill-formed bytes and mixed scripts are words like any other, never a fault.
  const auto odd = spam_features("x", "\xff\xfe", "Привет мир \xc3 日本語テキスト");
  EXPECT_TRUE(has(odd, "w:", "привет"));
}

records::SpamRecords samples_of(std::vector<mail::SpamSample> samples) {
  records::SpamRecords out;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    store::RowId row{};
    row[0] = static_cast<std::uint8_t>(i);
    out.emplace_back(row, std::move(samples[i]));
  }
  return out;
}

mail::SpamSample sample(bool spam, std::uint64_t at, std::vector<std::uint32_t> tokens) {
  return mail::make_spam_sample(spam, at, "ada.abcd-efgh-jkmn", std::move(tokens));
}

TEST(SpamModel, ScoresAgainstHandComputedValues) {
  // Two spam samples ({1, 2}, {1}) and one ham ({2, 3}). By hand: token 1 p' = 2.5/3, token 2
  // p = 1/3, p' = (2/3 + 0.5)/3, token 3 p' = 0.5/2; the log-odds sum ln 5 + ln(7/11) + ln(1/3)
  // = ln(35/33), the score 35/68.
  const auto model = build_spam_model(
      samples_of({sample(true, 10, {1, 2}), sample(true, 11, {1}), sample(false, 12, {2, 3})}));
  EXPECT_EQ(model.spam_total, 2u);
  EXPECT_EQ(model.not_spam_total, 1u);
  const std::uint32_t tokens[] = {1, 2, 3, 99};
  EXPECT_NEAR(mail::spam_score(model, tokens), 35.0 / 68.0, 1e-12);
  const std::uint32_t spammy[] = {1};
  EXPECT_NEAR(mail::spam_score(model, spammy), 1.0 / (1.0 + 1.0 / 5.0), 1e-12);
  // The sender was reported; one never reported is never spam.
  EXPECT_TRUE(mail::sender_has_spam_reports(model, "ada.abcd-efgh-jkmn"));
  EXPECT_FALSE(mail::is_spam(model, "bob.abcd-efgh-jkmn", spammy));

  // Without ham, features seen only in spam score close to 1.
  std::vector<std::uint32_t> many(20);
  for (std::uint32_t i = 0; i < 20; ++i) many[i] = 100 + i;
  const auto no_ham = build_spam_model(
      samples_of({sample(true, 1, many), sample(true, 2, many), sample(true, 3, many)}));
  EXPECT_GT(mail::spam_score(no_ham, many), 0.999999);
  EXPECT_TRUE(mail::is_spam(no_ham, "ada.abcd-efgh-jkmn", many));
}

TEST(SpamModel, OnlyTheNewest5000Count) {
  std::vector<mail::SpamSample> list;
  list.push_back(sample(true, 0, {7}));  // the oldest
  for (std::uint64_t at = 1; at <= 5'000; ++at) list.push_back(sample(false, at, {8}));
  const auto model = build_spam_model(samples_of(std::move(list)));
  EXPECT_EQ(model.spam_total, 0u);
  EXPECT_EQ(model.not_spam_total, 5'000u);
  EXPECT_FALSE(model.token_counts.contains(7));
  // Equal times keep row order: of 5,001 samples at one time, the last row is dropped.
  std::vector<mail::SpamSample> same;
  for (int i = 0; i < 5'000; ++i) same.push_back(sample(false, 5, {8}));
  same.push_back(sample(true, 5, {9}));
  EXPECT_FALSE(build_spam_model(samples_of(std::move(same))).token_counts.contains(9));
}

proto::FilterRule rule(std::function<void(proto::FilterRule&)> set) {
  proto::FilterRule r;
  r.enabled = true;
  set(r);
  return r;
}

TEST(MailFilterRules, OutcomesOfTheRules) {
  FilterMessage m;
  m.sender_address = "alice.abcd-efgh-jkmn";
  m.sender_name = "ALICE SMITH";
  m.subject = "Invoice 7";
  m.body = "Please pay.";
  m.automated = true;
  struct Case {
    const char* name;
    std::vector<proto::FilterRule> rules;
    FilterOutcome want;
    bool quiet;
  };
  const auto label = [](const char* l) {
    return [l](proto::FilterRule& r) {
      r.subject = "invoice";
      r.add_label = l;
    };
  };
  const std::vector<Case> cases = {
      {"only automated",
       {rule([](auto& r) {
         r.automated = true;
         r.star = true;
       })},
       {{}, std::nullopt, 1, true, false, false, false},
       false},
      {"only addLabel never matches", {rule([](auto& r) { r.add_label = "Bills"; })}, {}, false},
      {"disabled rule",
       {[] {
         auto r = rule([](auto& r) { r.subject = "invoice"; });
         r.enabled = false;
         return r;
       }()},
       {},
       false},
      {"padded from against a capitalised name",
       {rule([](auto& r) {
         r.from = "  alice ";
         r.mark_read = true;
       })},
       {{}, std::nullopt, 1, false, true, false, false},
       true},
      {"archive then a user folder",
       {rule([](auto& r) {
          r.subject = "invoice";
          r.move_to = "archive";
        }),
        rule([](auto& r) {
          r.body = "pay";
          r.move_to = "folder:3";
        })},
       {{}, std::string("folder:3"), 2, false, false, false, false},
       true},
      {"archive with stop",
       {rule([](auto& r) {
          r.subject = "invoice";
          r.move_to = "archive";
          r.stop = true;
        }),
        rule([](auto& r) {
          r.body = "pay";
          r.move_to = "folder:3";
        })},
       {{}, std::string("archive"), 1, false, false, false, false},
       true},
      {"one label twice", {rule(label("Bills")), rule(label("Bills"))}, {{"Bills"}, {}, 2}, false},
      {"notify beside mark read",
       {rule([](auto& r) {
          r.subject = "invoice";
          r.mark_read = true;
        }),
        rule([](auto& r) {
          r.from = "alice";
          r.notify = true;
        })},
       {{}, std::nullopt, 2, false, true, false, true},
       false},
      {"match any with one held condition",
       {rule([](auto& r) {
         r.match_any = true;
         r.subject = "nothing like it";
         r.body = "PAY";
         r.trash = true;
       })},
       {{}, std::nullopt, 1, false, false, true, false},
       true},
  };
  for (const Case& c : cases) {
    const FilterOutcome got = filter_rules_apply(c.rules, m);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(filter_outcome_quiet(got), c.quiet) << c.name;
  }
}

TEST(AutoReplyMemory, TheOldestSenderIsForgottenNeverTheNewest) {
  proto::MailFilters f;
  for (int i = 0; i < 10'000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "m%05d.abcd-efgh-jkmn", i);
    f.replied.emplace(name, 1'000 + static_cast<std::uint64_t>(i));
  }
  // The smallest text, answered now: kept; the sender answered longest ago goes.
  records::bounded_map_insert(f, "a.abcd-efgh-jkmn", 50'000);
  EXPECT_EQ(f.replied.size(), records::kRepliedMax);
  EXPECT_TRUE(f.replied.contains("a.abcd-efgh-jkmn"));
  EXPECT_FALSE(f.replied.contains("m00000.abcd-efgh-jkmn"));
  EXPECT_TRUE(f.replied.contains("m00001.abcd-efgh-jkmn"));
  // One written with an older time than all is still the one kept.
  records::bounded_map_insert(f, "z.abcd-efgh-jkmn", 5);
  EXPECT_TRUE(f.replied.contains("z.abcd-efgh-jkmn"));
  EXPECT_FALSE(f.replied.contains("m00001.abcd-efgh-jkmn"));
  // Equal times: the smallest text goes first.
  f.replied.clear();
  for (int i = 0; i < 10'000; ++i) f.replied.emplace("s" + std::to_string(10'000 + i), 7);
  records::bounded_map_insert(f, "t", 7);
  EXPECT_FALSE(f.replied.contains("s10000"));
  EXPECT_TRUE(f.replied.contains("t"));
  EXPECT_EQ(f.replied.size(), records::kRepliedMax);
}

// The reply's subject: the configured one, else the arrived one as a reply's, one "Re: " and
// at most 998 bytes cut between characters.
TEST(AutoReplySubject, TheConfiguredSubjectElseTheArrivedOneAsAReply) {
  std::string long_subject;
  for (int i = 0; i < 600; ++i) long_subject += "\xc3\xa9";  // 1,200 bytes of two-byte letters
  struct Case {
    const char* name;
    std::string configured;
    std::string arrived;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"configured", "Away until Monday", "Plans", "Away until Monday"},
      {"blank configured", "  ", "Hello", "Re: Hello"},
      {"already a reply in capitals", "", "RE: x", "RE: x"},
      {"padded reply", "", "  re:y  ", "re:y"},
      {"cut on a character boundary", "", long_subject, "Re: " + long_subject.substr(0, 994)},
  };
  for (const Case& c : cases) {
    proto::AutoReply reply;
    reply.subject = c.configured;
    const ipc::DraftInput in = filter_reply_input(reply, {"ada.abcd-efgh-jkmn", c.arrived, {}});
    EXPECT_EQ(in.subject, c.want) << c.name;
    EXPECT_LE(in.subject.size(), 998u) << c.name;
  }
}

// The same arrived message gives the same reply id on every device; two messages never share one.
TEST(AutoReplyId, DependsOnTheArrivedMessageAlone) {
  proto::Id16 one{};
  one.fill(1);
  proto::Id16 two{};
  two.fill(2);
  EXPECT_EQ(auto_reply_id(one), auto_reply_id(proto::Id16(one)));
  EXPECT_NE(auto_reply_id(one), auto_reply_id(two));
  EXPECT_NE(auto_reply_id(one), one);
}

// Arrivals between two running sessions.
class ArrivalProcessing : public TwoSessions<ArrivalProcessing> {
 public:
  static constexpr const char* kAdaAccount = "arrivals-ada";
  static constexpr const char* kBobAccount = "arrivals-bob";

 protected:
  void SetUp() override {
    support::support_contact_reset();
    capture_ = std::make_shared<rt::log::CaptureLayer>();
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {capture_});
  }
  void TearDown() override {
    rt::log::uninstall();
    support::support_contact_reset();
    bob_->spam_filter.store(true);
    save_filters(proto::MailFilters{});
  }

  // Through the session's writer, so the next arrival reads the record saved.
  static void save_filters(const proto::MailFilters& f) {
    ASSERT_TRUE(shared_session_world().run(api::save_filters(bob_, f)));
  }

  // Ada sends; Bob's arrival outcome for it, and where Bob's copy lies.
  struct Arrived {
    ArrivalOutcome outcome;
    std::optional<proto::MailItem> item;
  };
  static std::optional<Arrived> send_and_wait(const std::string& subject, const std::string& body) {
    auto changes = bob_->changes.subscribe();
    ipc::DraftInput in;
    in.to = {testing::session_address_text(*bob_)};
    in.subject = subject;
    in.html = scan::html::plain_text_to_html(body);
    write_and_send(ada_, in, {});
    advance(6s);
    std::optional<ArrivalOutcome> got;
    if (!testing::eventually(
            [&] {
              auto r = changes.try_recv();
              if (r) got = *r;
              return got.has_value();
            },
            60s))
      return std::nullopt;
    Arrived a{*got, on_store<proto::MailItem>(bob_, [&](mail::MailState& s, store::Store&) {
                const proto::MailItem* i = mail::mailbox_find(s.mailbox, got->item);
                return i ? std::optional<proto::MailItem>(*i) : std::nullopt;
              })};
    return a;
  }

  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& r : capture_->records()) {
      if (r.target == kArrivalsLogTarget || r.target == kSpamLogTarget) out.push_back(r.event);
    }
    return out;
  }

  std::size_t auto_replies() const {
    std::lock_guard lock(bob_->auto_reply_mutex);
    return bob_->auto_reply_table.size();
  }
  static std::optional<std::uint64_t> answered(const std::string& sender) {
    auto f = shared_session_world().run(load_filters(bob_));
    if (!f) return std::nullopt;
    const auto it = f->replied.find(sender);
    if (it == f->replied.end()) return std::nullopt;
    return it->second;
  }

  std::shared_ptr<rt::log::CaptureLayer> capture_;
  testing::DirectoryDouble directory_;
};

TEST_F(ArrivalProcessing, PlainMailStaysLoudInTheInbox) {
  auto a = send_and_wait("Plain hello", "Nothing special.");
  ASSERT_TRUE(a && a->item);
  EXPECT_EQ(a->outcome.flag, 0);
  EXPECT_EQ(a->item->folder.number, proto::FolderRef::kInbox);
  EXPECT_TRUE(events().empty());
  // A message that is gone: loud, and nothing logged.
  proto::Id16 gone{};
  gone.fill(0x5A);
  const ArrivalOutcome o = shared_session_world().run(handle_arrival(bob_, gone));
  EXPECT_EQ(o, (ArrivalOutcome{0, gone}));
  EXPECT_FALSE(shared_session_world().run(load_arrival_view(bob_, gone)));
  EXPECT_TRUE(events().empty());
}

TEST_F(ArrivalProcessing, AMatchingRuleLabelsAndMarksReadQuietly) {
  auto created = shared_session_world().run(label_create_job(
      mail::engine_job_context(session_engine(*bob_)), "Bills", std::nullopt, std::nullopt));
  ASSERT_TRUE(created.outcome && created.outcome->outcome);
  const std::string key = *created.outcome->outcome;
  proto::MailFilters f;
  f.rules.push_back(rule([](auto& r) {
    r.id = 1;
    r.name = "bills";
    r.subject = " INVOICE ";
    r.add_label = "Bills";
    r.mark_read = true;
  }));
  // A second rule whose label is gone: skipped, the first rule's actions still apply.
  f.rules.push_back(rule([](auto& r) {
    r.id = 2;
    r.name = "gone";
    r.subject = "invoice";
    r.add_label = "label:4000";
  }));
  save_filters(f);

  auto a = send_and_wait("Your invoice 7", "Due on Friday.");
  ASSERT_TRUE(a && a->item);
  EXPECT_EQ(a->outcome.flag, 1);
  EXPECT_TRUE(a->item->read);
  EXPECT_EQ(a->item->labels.size(), 1u);
  EXPECT_EQ("label:" + std::to_string(*a->item->labels.begin()), key);
  EXPECT_EQ(events(), (std::vector<std::string>{"filter_action_skipped", "filter_matched"}));
  const auto matched = capture_->named("filter_matched");
  ASSERT_EQ(matched.size(), 1u);
  EXPECT_EQ(matched[0].fields, (std::vector<std::pair<std::string, std::string>>{{"rules", "2"}}));

  // No rule matches: loud, untouched.
  capture_->clear();
  auto other = send_and_wait("Lunch", "At noon?");
  ASSERT_TRUE(other && other->item);
  EXPECT_EQ(other->outcome.flag, 0);
  EXPECT_FALSE(other->item->read);
  EXPECT_TRUE(events().empty());
}

// A message with a text body is read, matched and labelled in the arrival's one store job; one
// with HTML only has its text made outside the store's lock first. The rules meet the same text.
TEST_F(ArrivalProcessing, RulesMeetTheTextOfPlainAndHtmlOnlyMailAlike) {
  auto created = shared_session_world().run(label_create_job(
      mail::engine_job_context(session_engine(*bob_)), "Dues", std::nullopt, std::nullopt));
  ASSERT_TRUE(created.outcome && created.outcome->outcome);
  proto::MailFilters f;
  f.rules.push_back(rule([](auto& r) {
    r.id = 1;
    r.body = "INVOICE";
    r.add_label = "Dues";
    r.mark_read = true;
  }));
  save_filters(f);
  const auto engine = session_engine(*bob_);
  struct Case {
    const char* name;
    std::uint8_t n;
    std::string text, html;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"text", 1, "Pay the Invoice by Friday.", "", true},
      {"html only", 2, "", "<p>Pay the <b>invoice</b> by Friday.</p>", true},
      {"html only, no match", 3, "", "<p>Lunch at <b>noon</b>?</p>", false},
      {"text, no match", 4, "Lunch at noon?", "<p>An invoice only in the markup</p>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::Id16 id{};
    id.fill(0xA0);
    id[15] = c.n;
    auto put = shared_session_world().run(mail::mailbox_call(engine, [id](mail::Mailbox& m) {
      proto::MailItem it;
      it.id = id;
      it.message_id = id;
      it.date = 1'000;
      it.origin = proto::MailOrigin::Received;
      it.sender = testing::session_address_text(*ada_);
      mail::put_item(m, it);
    }));
    ASSERT_TRUE(put);
    auto stored = shared_session_world().run(mail::engine_job(
        engine,
        [id, &c](mail::MailState& state, store::Store& store,
                 const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
          proto::MessageRecord record;
          record.message_id = id;
          record.content.message_id = id;
          record.content.subject = *proto::MailSubject::copy("Friday");
          record.content.text_body = *proto::MailBody::copy(c.text);
          record.content.html_body = *proto::MailBody::copy(c.html);
          auto r = mail::store_message_content(state.mailbox, store, std::move(record));
          return r.has_value() && *r;
        }));
    ASSERT_TRUE(stored && *stored);
    capture_->clear();
    const ArrivalOutcome o = shared_session_world().run(handle_arrival(bob_, id));
    EXPECT_EQ(o, (ArrivalOutcome{static_cast<std::uint8_t>(c.matches ? 1 : 0), id}));
    const auto item = on_store<proto::MailItem>(bob_, [&](mail::MailState& s, store::Store&) {
      const proto::MailItem* i = mail::mailbox_find(s.mailbox, id);
      return i ? std::optional<proto::MailItem>(*i) : std::nullopt;
    });
    ASSERT_TRUE(item);
    EXPECT_EQ(item->labels.size(), c.matches ? 1u : 0u);
    EXPECT_EQ(item->read, c.matches);
    EXPECT_EQ(events(),
              c.matches ? std::vector<std::string>{"filter_matched"} : std::vector<std::string>{});
  }
}

// Mail is automated when the sender's contact entry lists a device of kind Gateway or a later
// kind: the "automated" condition matches it, and the look-up is false for every other case.
TEST_F(ArrivalProcessing, MailFromASenderWithAGatewayDeviceIsAutomated) {
  const std::string ada = testing::session_address_text(*ada_);
  const std::string handle = proto::parse_user_address(ada)->handle;
  // Ada's entry in Bob's key book with her first device of the given kind.
  const auto with_kind = [&](mail::ContactKeyBook book, std::uint32_t kind) {
    auto& entry = book.at(handle);
    auto devices = std::move(entry.device_list.devices).into_vector();
    devices.front().kind = proto::device_kind_from_wire(kind);
    entry.device_list.devices = *proto::DeviceEntries::from(std::move(devices));
    return book;
  };
  const mail::ContactKeyBook before = *bob_->key_records->keys.read_blocking();
  ASSERT_TRUE(before.contains(handle));
  struct Case {
    const char* name;
    std::uint32_t kind;
    std::string text;
    bool automated;
  };
  const std::vector<Case> cases = {
      {"a desktop", 0, ada, false},
      {"an archive", 4, ada, false},
      {"a gateway", 5, ada, true},
      {"a later kind", 6, ada, true},
      {"the largest kind", 0xFFFF'FFFFu, ada, true},
      {"a text that does not read", 5, "not an address", false},
      {"an address not in the book", 5, "zed." + ada.substr(ada.find('.') + 1), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(known_state_check(with_kind(before, c.kind), c.text), c.automated) << c.name;
  }
  // The selection keeps the texts that pass, in their order, repeats included (a padded text
  // reads as the address it holds).
  const std::string zed = "zed." + ada.substr(ada.find('.') + 1);
  const std::string padded = " " + ada;
  const std::vector<std::string_view> texts = {"not an address", ada, zed, padded, ada};
  EXPECT_EQ(known_state_select(with_kind(before, 5), texts),
            (std::vector<std::string_view>{ada, padded, ada}));
  EXPECT_TRUE(known_state_select(with_kind(before, 4), texts).empty());

  proto::MailFilters f;
  f.rules.push_back(rule([](auto& r) {
    r.id = 1;
    r.name = "programs";
    r.automated = true;
    r.mark_read = true;
  }));
  save_filters(f);
  auto person = send_and_wait("From a person", "Hello.");
  ASSERT_TRUE(person && person->item);
  EXPECT_EQ(person->outcome.flag, 0);
  EXPECT_FALSE(person->item->read);
  EXPECT_FALSE(shared_session_world().run(load_arrival_view(bob_, person->item->id))->automated);

  struct Restore {
    const mail::ContactKeyBook& book;
    ~Restore() { *bob_->key_records->keys.write_blocking() = book; }
  } restore{before};
  *bob_->key_records->keys.write_blocking() = with_kind(before, 5);
  EXPECT_TRUE(session_mail_source(*bob_)->is_automated_sender(ada));
  auto program = send_and_wait("From a gateway", "Your order shipped.");
  ASSERT_TRUE(program && program->item);
  EXPECT_EQ(program->outcome.flag, 1);
  EXPECT_TRUE(program->item->read);
  EXPECT_TRUE(shared_session_world().run(load_arrival_view(bob_, program->item->id))->automated);

  // The filter screen's run over the Inbox reads the senders the same way: the earlier message
  // from Ada, unread until now, matches the rule as well.
  const auto ran = shared_session_world().run(run_filters(bob_));
  ASSERT_TRUE(ran.has_value());
  EXPECT_GE(*ran, 2u);
  EXPECT_EQ(on_store<bool>(bob_,
                           [&](mail::MailState& state, store::Store&) {
                             const proto::MailItem* i =
                                 mail::mailbox_find(state.mailbox, person->item->id);
                             return std::optional<bool>(i != nullptr && i->read);
                           }),
            std::optional<bool>(true));
}

TEST_F(ArrivalProcessing, AReportedSendersSpamIsFiledQuietlyUnlessTheSwitchIsOff) {
  const std::string ada = testing::session_address_text(*ada_);
  const std::string subject = "WIN FREE MONEY NOW!!!";
  const std::string body = "Click here: http://a.example http://b.example http://c.example";
  // Bob reported Ada's mail of this kind before, and a ham sample of other words.
  const auto spam = mail::make_spam_sample(true, 1, ada, spam_features(ada, subject, body));
  const auto ham = mail::make_spam_sample(
      false, 2, "carol.abcd-efgh-jkmn",
      spam_features("carol.abcd-efgh-jkmn", "Minutes", "The minutes of Monday."));
  ASSERT_TRUE(on_store<bool>(bob_, [&](mail::MailState&, store::Store& st) {
                std::vector<SpamRowEntry> rows;
                store::RowId one{};
                one.fill(1);
                store::RowId two{};
                two.fill(2);
                rows.emplace_back(one, *mail::encode_spam_sample(spam));
                rows.emplace_back(two, *mail::encode_spam_sample(ham));
                return std::optional<bool>(spam_rows_put(st, rows).has_value());
              }).value_or(false));
  spam_model_cache_clear(*bob_);

  auto a = send_and_wait(subject, body);
  ASSERT_TRUE(a && a->item);
  EXPECT_EQ(a->outcome.flag, 1);
  EXPECT_EQ(a->item->folder.number, proto::FolderRef::kSpam);
  EXPECT_EQ(events(), std::vector<std::string>{"spam_filed"});
  EXPECT_TRUE(spam_model_cached(*bob_));

  // The same sender scoring low goes on to the filters and stays loud.
  capture_->clear();
  auto low = send_and_wait("Minutes", "The minutes of Monday.");
  ASSERT_TRUE(low && low->item);
  EXPECT_EQ(low->outcome.flag, 0);
  EXPECT_EQ(low->item->folder.number, proto::FolderRef::kInbox);

  // With the switch off the same message lands in the inbox.
  bob_->spam_filter.store(false);
  auto off = send_and_wait(subject, body);
  ASSERT_TRUE(off && off->item);
  EXPECT_EQ(off->outcome.flag, 0);
  EXPECT_EQ(off->item->folder.number, proto::FolderRef::kInbox);
  EXPECT_TRUE(events().empty());
}

TEST_F(ArrivalProcessing, SavedFiltersAreStoredAndSyncedAndAStoredRecordIsRenumbered) {
  auto stored = shared_session_world().run(load_filters(bob_));
  ASSERT_TRUE(stored);
  proto::MailFilters next;
  next.rules.push_back(rule([](auto& r) { r.subject = "report"; }));
  next.auto_reply.enabled = true;
  next.auto_reply.resend_after_days = 3;
  ASSERT_TRUE(records::replace_filters(*stored, next));
  ASSERT_EQ(stored->rules.size(), 1u);
  EXPECT_NE(stored->rules[0].id, 0u);
  ASSERT_TRUE(shared_session_world().run(api::save_filters(bob_, *stored)));
  auto back = shared_session_world().run(load_filters(bob_));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *stored);
  // Bob has no other device, so no sync log records the record; the sync write still succeeds.
  auto synced =
      shared_session_world().run(mail::sync_read_account_value(session_engine(*bob_), "filters"));
  ASSERT_TRUE(synced);
  if (*synced) {
    EXPECT_EQ(**synced, *proto::encode_filters(*stored));
  }
  EXPECT_TRUE(capture_->named("filters_sync_failed").empty());
}

TEST_F(ArrivalProcessing, SupportMailIsFiledInSupportAndNeverFiltered) {
  proto::SupportContactAnswer answer;
  answer.address =
      proto::BoundedString<proto::kUserAddressMaxLen>::copy(testing::session_address_text(*ada_))
          .value();
  directory_.set_support_contact(answer);
  shared_session_world().run(support::fetch_support_contact(directory_.base_url()));
  ASSERT_TRUE(support::support_contact_account());
  // A rule that would match: support mail never meets it.
  proto::MailFilters f;
  f.rules.push_back(rule([](auto& r) {
    r.subject = "ticket";
    r.trash = true;
  }));
  save_filters(f);

  proto::TicketPart part;
  part.ticket = proto::TicketId{7};
  proto::OpenStep open;
  open.subject = "Ticket one";
  part.step = open;
  auto armoured = proto::render_support_armour("We are looking into it.", part);
  ASSERT_TRUE(armoured);
  auto a = send_and_wait("Ticket one", *armoured);
  ASSERT_TRUE(a && a->item);
  EXPECT_EQ(a->outcome.flag, 0);
  EXPECT_EQ(a->item->folder.number, proto::FolderRef::kSupport);
  EXPECT_EQ(events(), std::vector<std::string>{"support_mail_filed"});

  // A reply from the support account without a block is ordinary mail: the rule trashes it.
  capture_->clear();
  auto plain = send_and_wait("Ticket two", "No block here.");
  ASSERT_TRUE(plain && plain->item);
  EXPECT_EQ(plain->outcome.flag, 1);
  EXPECT_EQ(plain->item->folder.number, proto::FolderRef::kTrash);
  EXPECT_EQ(events(), std::vector<std::string>{"filter_matched"});
}

// Bob is away: Ada's first message gets the reply, and it reaches her inbox; her next one within
// the period gets none. Directly: answered 23 hours ago no reply, 24 hours ago one; outside the
// dates, to the own address and to a sender who is no contact none, the memory unchanged.
TEST_F(ArrivalProcessing, TheAutomaticReplyAnswersEachSenderOncePerPeriod) {
  const std::string ada = testing::session_address_text(*ada_);
  proto::MailFilters f;
  f.rules.push_back(rule([](auto& r) {
    r.subject = "nothing like it";
    r.star = true;
  }));
  f.auto_reply.enabled = true;
  f.auto_reply.html = "<p>Away until Monday.</p>";
  f.auto_reply.resend_after_days = 1;
  save_filters(f);
  const std::size_t before = auto_replies();

  auto a = send_and_wait("Plans", "Shall we meet?");
  ASSERT_TRUE(a && a->item);
  EXPECT_EQ(a->outcome.flag, 0);
  EXPECT_EQ(events(), std::vector<std::string>{"auto_reply_queued"});
  ASSERT_EQ(auto_replies(), before + 1);
  {
    std::lock_guard lock(bob_->auto_reply_mutex);
    bool found = false;
    for (const auto& [queued, id] : bob_->auto_reply_table) {
      found = found || id == auto_reply_id(a->outcome.item);
    }
    EXPECT_TRUE(found);
  }
  const auto first = answered(ada);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, session_now_secs(*bob_));
  advance(6s);
  EXPECT_TRUE(listed_id(ada_, "inbox", "Re: Plans"));

  capture_->clear();
  auto again = send_and_wait("Plans again", "Or tomorrow?");
  ASSERT_TRUE(again && again->item);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(auto_replies(), before + 1);
  EXPECT_EQ(answered(ada), first);

  // The timing and the senders, straight through the reply step.
  auto stored = shared_session_world().run(load_filters(bob_));
  ASSERT_TRUE(stored);
  const std::uint64_t now = session_now_secs(*bob_);
  ArrivalView view;
  view.subject = "Hello";
  struct Case {
    const char* name;
    std::string sender;
    std::optional<std::uint64_t> answered_at;
    std::optional<std::uint64_t> start;
    std::optional<std::uint64_t> end;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"answered 23 hours ago", ada, now - 23 * 3'600, {}, {}, false},
      {"starting tomorrow", ada, now - 2 * 86'400, now + 86'400, {}, false},
      {"ended yesterday", ada, now - 2 * 86'400, {}, now - 86'400, false},
      {"the own address", testing::session_address_text(*bob_), {}, {}, {}, false},
      {"no contact", "carol.abcd-efgh-jkmn", {}, {}, {}, false},
      {"answered 24 hours ago", ada, now - 86'400, {}, {}, true},
  };
  for (const Case& c : cases) {
    proto::MailFilters record = *stored;
    record.auto_reply.start = c.start;
    record.auto_reply.end = c.end;
    if (c.answered_at) record.replied[c.sender] = *c.answered_at;
    save_filters(record);
    const std::size_t queued = auto_replies();
    view.sender_address = c.sender;
    auto r = shared_session_world().run(send_auto_reply(bob_, record, view, a->outcome.item));
    ASSERT_TRUE(r) << c.name << ": " << proto::error_code(r.error());
    EXPECT_EQ(auto_replies(), queued + (c.sent ? 1 : 0)) << c.name;
    EXPECT_EQ(answered(c.sender), c.sent ? std::optional<std::uint64_t>(now) : c.answered_at)
        << c.name;
  }
}

// The record an arrival reads is the one the last writer stored: the interface's save and a
// change through the lock are each seen by the next message, with no stale record kept.
TEST_F(ArrivalProcessing, EachWriteOfTheFiltersIsSeenByTheNextArrival) {
  auto warm = send_and_wait("Parcel news", "Nothing yet.");
  ASSERT_TRUE(warm && warm->item);
  EXPECT_EQ(warm->outcome.flag, 0);

  proto::MailFilters next;
  next.rules.push_back(rule([](auto& r) {
    r.subject = "parcel";
    r.mark_read = true;
  }));
  ASSERT_TRUE(shared_session_world().run(update_filters(bob_, next)));
  auto saved = send_and_wait("Parcel shipped", "On its way.");
  ASSERT_TRUE(saved && saved->item);
  EXPECT_EQ(saved->outcome.flag, 1);
  EXPECT_TRUE(saved->item->read);

  FiltersChange off = [](proto::MailFilters& f) -> KindResult<void> {
    for (auto& r : f.rules) r.enabled = false;
    return {};
  };
  ASSERT_TRUE(shared_session_world().run(change_filters(bob_, std::move(off))));
  auto changed = send_and_wait("Parcel delivered", "At the door.");
  ASSERT_TRUE(changed && changed->item);
  EXPECT_EQ(changed->outcome.flag, 0);
  EXPECT_FALSE(changed->item->read);
}

// Writers of the filters record one after another: twenty concurrent changes all stay.
TEST_F(ArrivalProcessing, ConcurrentFilterChangesAreNeverLost) {
  auto many = []() -> rt::awaitable<bool> {
    std::vector<rt::TaskHandle<KindResult<proto::MailFilters>>> tasks;
    for (int i = 0; i < 20; ++i) {
      FiltersChange note = [i](proto::MailFilters& f) -> KindResult<void> {
        f.replied["s" + std::to_string(i)] = 100 + static_cast<std::uint64_t>(i);
        return {};
      };
      tasks.push_back(rt::spawn("filters_change", change_filters(bob_, std::move(note))));
    }
    bool ok = true;
    for (auto& t : tasks) {
      auto r = co_await t.join();
      ok = ok && r && *r;
    }
    co_return ok;
  };
  ASSERT_TRUE(shared_session_world().run(many()));
  auto f = shared_session_world().run(load_filters(bob_));
  ASSERT_TRUE(f);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(f->replied.contains("s" + std::to_string(i))) << i;
  // The interface's save keeps them and numbers its new rule.
  proto::MailFilters next;
  next.rules.push_back(rule([](auto& r) { r.subject = "report"; }));
  auto updated = shared_session_world().run(update_filters(bob_, next));
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->replied.size(), 20u);
  ASSERT_EQ(updated->rules.size(), 1u);
  EXPECT_NE(updated->rules[0].id, 0u);
  // A refused record stores nothing.
  next.auto_reply.resend_after_days = 31;
  auto refused = shared_session_world().run(update_filters(bob_, next));
  ASSERT_FALSE(refused);
  auto kept = shared_session_world().run(load_filters(bob_));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, *updated);
}

// Reports train the filter and move the mail: a report of Ada's message (named twice) counts
// two, keeps one sample and files it in Spam; her next message of the kind arrives in Spam;
// "not spam" moves it back and turns the sample into ham. Bad id lists are refused first.
TEST_F(ArrivalProcessing, ReportsTrainTheFilterAndMoveTheMail) {
  const std::string subject = "Cheap watches, limited time";
  const std::string body = "Act now: cheap watches and bitcoin offers";
  auto a = send_and_wait(subject, body);
  ASSERT_TRUE(a && a->item);
  ASSERT_EQ(a->item->folder.number, proto::FolderRef::kInbox);
  const std::string id = proto::id16_to_hex(a->outcome.item);
  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  const auto train = [](std::vector<std::string> ids, bool spam) {
    return shared_session_world().run(train_spam_filter(bob_, std::move(ids), spam));
  };
  const std::string unknown(32, 'e');
  const std::vector<std::pair<std::vector<std::string>, proto::ErrorKind>> refused = {
      {{}, proto::ErrorKind::InvalidSetting},
      {std::vector<std::string>(201, id), proto::ErrorKind::InvalidSetting},
      {{id, id.substr(1)}, proto::ErrorKind::NotFound},
      {{unknown}, proto::ErrorKind::NotFound},
  };
  for (const auto& [ids, kind] : refused) {
    auto r = train(ids, true);
    ASSERT_FALSE(r) << ids.size();
    EXPECT_EQ(r.error(), kind) << ids.size();
  }
  const auto rows = [] {
    return on_store<records::SpamRecords>(bob_, [](mail::MailState&, store::Store& st) {
      auto r = records::spam_records(st);
      return r ? std::optional<records::SpamRecords>(std::move(*r)) : std::nullopt;
    });
  };
  const auto folder_of = [](const proto::Id16& item) {
    return on_store<std::uint32_t>(bob_, [&](mail::MailState& s, store::Store&) {
      const proto::MailItem* i = mail::mailbox_find(s.mailbox, item);
      return i ? std::optional<std::uint32_t>(i->folder.number) : std::nullopt;
    });
  };
  ASSERT_TRUE(rows());
  const std::size_t rows_before = rows()->size();

  capture_->clear();
  auto reported = train({id, upper}, true);
  ASSERT_TRUE(reported) << proto::error_code(reported.error());
  EXPECT_EQ(*reported, 2u);
  EXPECT_EQ(folder_of(a->outcome.item), proto::FolderRef::kSpam);
  ASSERT_EQ(rows()->size(), rows_before + 1);
  EXPECT_FALSE(spam_model_cached(*bob_));
  const auto trained = capture_->named("spam_trained");
  ASSERT_EQ(trained.size(), 1u);
  EXPECT_EQ(trained[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"count", "2"}, {"spam", "true"}}));

  auto next = send_and_wait(subject, body + " Today only.");
  ASSERT_TRUE(next && next->item);
  EXPECT_EQ(next->outcome.flag, 1);
  EXPECT_EQ(next->item->folder.number, proto::FolderRef::kSpam);

  auto back = train({id}, false);
  ASSERT_TRUE(back) << proto::error_code(back.error());
  EXPECT_EQ(*back, 1u);
  EXPECT_EQ(folder_of(a->outcome.item), proto::FolderRef::kInbox);
  auto after = rows();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), rows_before + 1);
  std::size_t ham = 0;
  for (const auto& [row, sample] : *after) ham += sample.spam ? 0 : 1;
  EXPECT_GE(ham, 1u);
  // Bob's own sent mail is not a report's message.
  ipc::DraftInput in;
  in.to = {testing::session_address_text(*ada_)};
  in.subject = "From Bob";
  in.html = "<p>hi</p>";
  write_and_send(bob_, in, {});
  advance(6s);
  const auto sent = listed_id(bob_, "sent", "From Bob");
  ASSERT_TRUE(sent);
  auto own = train({proto::id16_to_hex(*sent)}, true);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), proto::ErrorKind::NotFound);
}

// A rule's move or trash, and a spam report's move, write the message's search document again
// from the mailbox as it is after the move, so the index names the new folder. The document is
// taken out of the index first: only the rewrite can bring it back.
TEST_F(ArrivalProcessing, MovesRewriteTheSearchDocument) {
  const auto index = session_index(*bob_);
  ASSERT_NE(index, nullptr);
  bob_->spam_filter.store(false);  // the arrivals stay in the Inbox whatever was reported before
  const auto found = [&](const std::string& word) {
    auto ids = index->matching_ids(word, {}, 10);
    EXPECT_TRUE(ids.has_value());
    return ids ? *ids : std::vector<proto::Id16>{};
  };
  struct Case {
    const char* word;
    std::uint32_t folder;
    std::function<bool(const proto::Id16&)> move;
  };
  const auto rule_outcome = [](FilterOutcome outcome) {
    return [outcome](const proto::Id16& id) {
      return shared_session_world().run(filter_actions_job(bob_, id, outcome)).has_value();
    };
  };
  FilterOutcome archive;
  archive.move_to = "archive";
  FilterOutcome trash;
  trash.trash = true;
  const std::vector<Case> cases = {
      {"wombatcello", proto::FolderRef::kArchive, rule_outcome(archive)},
      {"quokkaviola", proto::FolderRef::kTrash, rule_outcome(trash)},
      {"numbatoboe", proto::FolderRef::kSpam,
       [](const proto::Id16& id) {
         auto r =
             shared_session_world().run(train_spam_filter(bob_, {proto::id16_to_hex(id)}, true));
         return r.has_value() && *r == 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    auto a =
        send_and_wait(std::string("About the ") + c.word, "The word is " + std::string(c.word));
    ASSERT_TRUE(a && a->item);
    const proto::Id16 id = a->outcome.item;
    ASSERT_TRUE(testing::eventually([&] { return found(c.word) == std::vector{id}; }, 30s));
    ASSERT_TRUE(index->delete_message(id));
    ASSERT_TRUE(index->write_messages());
    ASSERT_TRUE(found(c.word).empty());

    ASSERT_TRUE(c.move(id));
    const auto item = on_store<proto::MailItem>(bob_, [&](mail::MailState& s, store::Store&) {
      const proto::MailItem* i = mail::mailbox_find(s.mailbox, id);
      return i ? std::optional<proto::MailItem>(*i) : std::nullopt;
    });
    ASSERT_TRUE(item);
    EXPECT_EQ(item->folder.number, c.folder);
    EXPECT_TRUE(testing::eventually([&] { return found(c.word) == std::vector{id}; }, 30s));
  }
}

// The run over the Inbox reads stored contents in batches. Whatever the batch (one message, four,
// or a byte bound that closes each batch after one record), the same messages match, in the same
// order, with the same effects: a message removed between batches is passed over and the run goes
// on, and one whose content is on no device is passed over too. Without a hook between batches
// the next batch is read while one is judged on the pool: an Inbox of several large batches gives
// what one message at a time gives.
TEST(FilterRun, BatchesGiveWhatOneMessageAtATimeGives) {
  auto& world = shared_session_world();
  constexpr std::uint32_t kCount = 12;
  constexpr std::uint32_t kRemoved = 6;    // an invoice, removed once four messages were read
  constexpr std::uint32_t kNoContent = 7;  // listed, its content on no device
  const auto id_of = [](std::uint32_t n) {
    proto::Id16 id{};
    id.fill(0x61);
    id[14] = static_cast<std::uint8_t>(0x61 + (n >> 8));
    id[15] = static_cast<std::uint8_t>(n);
    return id;
  };
  const auto subject_of = [](std::uint32_t n) -> std::string {
    if (n == 5) return "Please move me";
    return n % 3 == 0 ? "Invoice " + std::to_string(n) : "Notes " + std::to_string(n);
  };
  struct Seen {
    std::uint32_t folder = 0;
    std::set<std::uint32_t> labels;
    bool read = false;
    bool starred = false;
    bool operator==(const Seen&) const = default;
  };
  struct Run {
    std::uint32_t matched = 0;
    std::vector<std::size_t> reads;          // what the hook saw after each batch
    std::vector<std::optional<Seen>> items;  // by number; none once removed
  };
  const auto run_with = [&](const std::string& account_name, std::size_t batch, std::size_t bytes,
                            std::uint32_t count, bool hooked) -> std::optional<Run> {
    auto account = world.unlock(account_name);
    auto started = world.start(account, world.config(true));
    if (!started) return std::nullopt;
    const SessionHandle session = *started;
    const auto engine = session_engine(*session);
    auto created = world.run(
        label_create_job(mail::engine_job_context(engine), "Bills", std::nullopt, std::nullopt));
    EXPECT_TRUE(created.outcome && created.outcome->outcome);
    auto put = world.run(mail::mailbox_call(engine, [&](mail::Mailbox& m) {
      for (std::uint32_t n = 0; n < count; ++n) {
        proto::MailItem it;
        it.id = id_of(n);
        it.message_id = it.id;
        it.date = 1'000 + n;
        it.origin = proto::MailOrigin::Received;
        it.sender = "peer.abcd-efgh-jkmn";
        mail::put_item(m, it);
      }
    }));
    EXPECT_TRUE(put.has_value());
    auto stored = world.run(mail::engine_job(
        engine,
        [&](mail::MailState& state, store::Store& store, const mail::StoreJobEnv&) -> Job<bool> {
          for (std::uint32_t n = 0; n < count; ++n) {
            if (n == kNoContent) continue;
            proto::MessageRecord record;
            record.message_id = id_of(n);
            record.content.message_id = record.message_id;
            record.content.subject = *proto::MailSubject::copy(subject_of(n));
            const std::string body = n % 4 == 0 ? "This is urgent." : "Nothing to do.";
            // Every other message carries HTML only: the rules read its text.
            if (n % 2 == 0) {
              record.content.text_body = *proto::MailBody::copy(body);
            } else {
              record.content.html_body = *proto::MailBody::copy("<p>" + body + "</p>");
            }
            auto r = mail::store_message_content(state.mailbox, store, std::move(record));
            if (!r || !*r) return false;
          }
          return true;
        }));
    EXPECT_TRUE(stored && *stored);
    proto::MailFilters filters;
    filters.rules.push_back(rule([](auto& r) {
      r.id = 1;
      r.subject = "invoice";
      r.add_label = "Bills";
      r.star = true;
    }));
    filters.rules.push_back(rule([](auto& r) {
      r.id = 2;
      r.body = "urgent";
      r.mark_read = true;
    }));
    filters.rules.push_back(rule([](auto& r) {
      r.id = 3;
      r.subject = "move me";
      r.move_to = "archive";
    }));
    EXPECT_TRUE(world.run(save_filters(session, filters)).has_value());

    Run out;
    FilterRunOptions options;
    options.batch_messages = batch;
    options.batch_bytes = bytes;
    if (hooked)
      options.after_batch = [&](std::size_t read) -> rt::awaitable<void> {
        if (out.reads.empty() || out.reads.back() < 4) {
          if (read >= 4) {
            const proto::Id16 gone = id_of(kRemoved);
            auto remove = mail::mailbox_call(engine, [gone](mail::Mailbox& m) {
              return mail::remove_items(m, std::span(&gone, 1)).size();
            });
            auto removed = co_await std::move(remove);
            EXPECT_TRUE(removed && *removed == 1);
          }
        }
        out.reads.push_back(read);
      };
    auto matched = world.run(run_filters(session, options));
    EXPECT_TRUE(matched.has_value());
    if (matched) out.matched = *matched;
    out.items = *on_store<std::vector<std::optional<Seen>>>(
        session, [&](mail::MailState& state, store::Store&) {
          std::vector<std::optional<Seen>> items;
          for (std::uint32_t n = 0; n < count; ++n) {
            const proto::MailItem* i = mail::mailbox_find(state.mailbox, id_of(n));
            if (i == nullptr) {
              items.emplace_back();
            } else {
              items.push_back(Seen{i->folder.number, i->labels, i->read, i->starred});
            }
          }
          return std::optional(items);
        });
    world.stop(session);
    return out;
  };

  const auto one = run_with("filter-run-one", 1, std::size_t{8} << 20, kCount, true);
  ASSERT_TRUE(one);
  std::vector<std::size_t> each(kCount);
  std::iota(each.begin(), each.end(), std::size_t{1});
  EXPECT_EQ(one->reads, each);
  // Invoices 0, 3 and 9 (6 was removed), urgent 4 and 8, and 5 moved.
  EXPECT_EQ(one->matched, 6u);
  ASSERT_EQ(one->items.size(), kCount);
  ASSERT_TRUE(one->items[0] && one->items[3] && one->items[4] && one->items[5]);
  EXPECT_TRUE(one->items[0]->starred && one->items[0]->read);
  EXPECT_EQ(one->items[0]->labels.size(), 1u);
  EXPECT_TRUE(one->items[3]->starred && !one->items[3]->read);
  EXPECT_TRUE(one->items[4]->read && !one->items[4]->starred && one->items[4]->labels.empty());
  EXPECT_EQ(one->items[5]->folder, proto::FolderRef::kArchive);
  EXPECT_FALSE(one->items[kRemoved]);
  ASSERT_TRUE(one->items[kNoContent]);
  EXPECT_EQ(*one->items[kNoContent], (Seen{proto::FolderRef::kInbox, {}, false, false}));

  struct Case {
    const char* account;
    std::size_t batch;
    std::size_t bytes;
    std::vector<std::size_t> reads;
  };
  const std::vector<Case> cases = {
      {"filter-run-four", 4, std::size_t{8} << 20, {4, 8, 12}},
      // A record closes its batch at once; the removed message and the one without content
      // hold no bytes, so one batch reads messages 6, 7 and 8.
      {"filter-run-bytes", 512, 1, {1, 2, 3, 4, 5, 6, 9, 10, 11, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    const auto batched = run_with(c.account, c.batch, c.bytes, kCount, true);
    ASSERT_TRUE(batched);
    EXPECT_EQ(batched->reads, c.reads);
    EXPECT_EQ(batched->matched, one->matched);
    EXPECT_EQ(batched->items, one->items);
  }

  // Three batches of 256 and a short one, each judged in slices on the pool while the next is
  // read; the rules match in every batch, and message 7's content is still read on its own.
  constexpr std::uint32_t kLarge = 900;
  std::uint32_t expected = 0;
  for (std::uint32_t n = 0; n < kLarge; ++n) {
    expected += n != kNoContent && (n % 3 == 0 || n % 4 == 0 || n == 5);
  }
  const auto single = run_with("filter-run-large-one", 1, std::size_t{8} << 20, kLarge, false);
  const auto large = run_with("filter-run-large", 256, std::size_t{8} << 20, kLarge, false);
  ASSERT_TRUE(single && large);
  EXPECT_EQ(single->matched, expected);
  EXPECT_EQ(large->matched, expected);
  EXPECT_EQ(large->items, single->items);
  EXPECT_TRUE(large->reads.empty());
}

}  // namespace
}  // namespace vantrel::api
