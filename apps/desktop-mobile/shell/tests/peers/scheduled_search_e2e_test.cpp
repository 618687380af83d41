// Scheduled drafts found by search in the whole program (vantrel-command-host against the local
// services), on an install whose search goes through its full-text index: Ada schedules two
// drafts to Bob and keeps a third unscheduled; "is:scheduled", alone and with a word, finds
// exactly the two, and the "scheduled" view counts them. One is then sent at its due time (Bob
// receives it) and the other's send is taken back: the hits and the count follow each step.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "programs_suite.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/testing/command_host_client.hpp"
#include "vantrel/testing/eventually.hpp"

namespace scheduled_search_e2e {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::CommandHostClient;

constexpr const char* kSecret = "correct horse battery";
constexpr auto kLimit = std::chrono::seconds(120);

std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A draft to `to` with `subject` and a body, as the compose commands read one (`id` empty: new).
std::string draft_json(const std::string& id, const std::string& to, const std::string& subject) {
  std::string out = R"({"id":)";
  out += id.empty() ? std::string("null") : "\"" + id + "\"";
  out += R"(,"inReplyTo":null,"to":[")" + to + R"("],"cc":[],"bcc":[],"subject":)";
  vantrel::ipc::append_json_string(out, subject);
  out += R"(,"html":"<p>Harbour business.</p>","hideIfForwarded":false,"readReceipt":false,)"
         R"("disappearAfterSecs":null})";
  return out;
}

// The id of the draft a save or a send answered, or "".
std::string answered_id(const std::string& reply) {
  auto v = vantrel::testing::ok_reply_json(reply);
  return v ? std::string(v->root().find("id").as_string()) : std::string();
}

// `request` sent for the draft: its id.
std::string send_draft(CommandHostClient& host, const std::string& draft,
                       const std::string& request) {
  const std::string sent =
      host.call("compose_send", R"({"draft":)" + draft + R"(,"request":)" + request + "}");
  EXPECT_TRUE(sent.starts_with("ok:")) << sent;
  return answered_id(sent);
}

// The member `field` of each of `query`'s hits, sorted; none when the search fails.
std::optional<std::vector<std::string>> hit_fields(CommandHostClient& host,
                                                   const std::string& query,
                                                   const char* field = "messageId") {
  std::string args = R"({"request":{"query":)";
  vantrel::ipc::append_json_string(args, query);
  const std::string reply = host.call("search_messages", args + "}}");
  auto v = vantrel::testing::ok_reply_json(reply);
  if (!v) {
    ADD_FAILURE() << query << ": " << reply;
    return std::nullopt;
  }
  std::vector<std::string> out;
  const auto list = v->root().find("hits");
  for (std::uint32_t i = 0; i < list.size(); ++i)
    out.emplace_back(list.element(i).find(field).as_string());
  std::sort(out.begin(), out.end());
  return out;
}

// The message ids of `query`'s hits, sorted.
std::optional<std::vector<std::string>> hits(CommandHostClient& host, const std::string& query) {
  return hit_fields(host, query);
}

// The total of the folder pane's "scheduled" view, or -1.
long long scheduled_count(CommandHostClient& host) {
  auto v = vantrel::testing::ok_reply_json(host.call("mail_folders"));
  if (!v) return -1;
  const auto views = v->root().find("views");
  for (std::uint32_t i = 0; i < views.size(); ++i) {
    const auto view = views.element(i);
    if (view.find("id").as_string() == "scheduled")
      return static_cast<long long>(view.find("total").as_uint());
  }
  return -1;
}

std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

class ScheduledSearchE2e : public vantrel::testing::ProgramsSuite<ScheduledSearchE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-scheduled-search";
};

TEST_F(ScheduledSearchE2e, IsScheduledThroughTheIndexFindsTheScheduledDraftsAndFollowsTheirSends) {
  CommandHostClient ada = program("ada");
  CommandHostClient bob = program("bob");
  auto ids = vantrel::testing::two_contacts(*services_, ada, bob, kSecret);
  ASSERT_TRUE(ids);

  // Two drafts scheduled a day and two days ahead, one kept as a plain draft; all three hold the
  // word "harbour".
  const std::uint64_t now = now_secs();
  const std::string dues =
      send_draft(ada, draft_json("", ids->bob_id, "Harbour dues"),
                 R"({"undoSecs":5,"sendAt":)" + std::to_string(now + 86'400) + "}");
  const std::string tides =
      send_draft(ada, draft_json("", ids->bob_id, "Harbour tides"),
                 R"({"undoSecs":5,"sendAt":)" + std::to_string(now + 172'800) + "}");
  const std::string notes = answered_id(ada.call(
      "compose_save_draft", R"({"draft":)" + draft_json("", ids->bob_id, "Harbour notes") + "}"));
  ASSERT_FALSE(dues.empty() || tides.empty() || notes.empty());

  EXPECT_EQ(hits(ada, "is:scheduled"), sorted({dues, tides}));
  EXPECT_EQ(hits(ada, "is:scheduled harbour"), sorted({dues, tides}));
  EXPECT_EQ(hits(ada, "harbour is:scheduled"), sorted({dues, tides}));
  EXPECT_EQ(hits(ada, "is:scheduled lighthouse"), std::vector<std::string>{});
  EXPECT_EQ(hits(ada, "-is:scheduled in:drafts"), std::vector<std::string>{notes});
  EXPECT_EQ(hits(ada, "in:drafts harbour"), sorted({dues, notes, tides}));
  // A draft's hit shows its own subject.
  EXPECT_EQ(hit_fields(ada, "is:scheduled", "subject"),
            (std::vector<std::string>{"Harbour dues", "Harbour tides"}));
  EXPECT_EQ(scheduled_count(ada), 2);

  // The tides are sent now instead: sent again with the shortest undo window, the session's
  // dispatch takes the draft at its due time and Bob receives the message.
  EXPECT_EQ(send_draft(ada, draft_json(tides, ids->bob_id, "Harbour tides"),
                       R"({"undoSecs":5,"sendAt":null})"),
            tides);
  std::string bob_hits;
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] {
        bob_hits = bob.call("search_messages", R"({"request":{"query":"tides"}})");
        return bob_hits.find(R"("subject":"Harbour tides")") != std::string::npos;
      },
      kLimit))
      << bob_hits;
  EXPECT_TRUE(vantrel::testing::eventually([&] { return scheduled_count(ada) == 1; }, kLimit))
      << scheduled_count(ada);
  EXPECT_EQ(hits(ada, "is:scheduled"), std::vector<std::string>{dues});
  EXPECT_EQ(hits(ada, "is:scheduled harbour"), std::vector<std::string>{dues});

  // The dues' send is taken back: it stays a draft with no due time.
  const std::string undone = ada.call("compose_undo_send", R"({"id":")" + dues + R"("})");
  EXPECT_NE(undone.find(R"("dueAt":null)"), std::string::npos) << undone;
  EXPECT_EQ(scheduled_count(ada), 0);
  EXPECT_EQ(hits(ada, "is:scheduled"), std::vector<std::string>{});
  EXPECT_EQ(hits(ada, "-is:scheduled in:drafts"), sorted({dues, notes}));

  // Ada's search is the index's: the sent copy is found by its whole word once indexed, never by
  // a part of one, which the scanning search would match.
  std::optional<std::vector<std::string>> sent_hits;
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] {
        sent_hits = hits(ada, "tides");
        return sent_hits && sent_hits->size() == 1;
      },
      kLimit));
  EXPECT_EQ(hits(ada, "tide"), std::vector<std::string>{});
  ada.quit();
  bob.quit();
}

}  // namespace
}  // namespace scheduled_search_e2e
