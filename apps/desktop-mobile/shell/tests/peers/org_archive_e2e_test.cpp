// A member's mail under its organisation's policy, between three whole programs (an owner, a
// second owner and a member, each a vantrel-command-host process with its own app data folder)
// against the local services, the organisation's archive node in a process of its own and nsd
// serving the organisation domain's signed discovery record. The archive is switched on with both
// owners' approval; the member's device starts copying to it as soon as it takes up its binding,
// and the mail it sends names its organisation address.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "org_programs_suite.hpp"
#include "vantrel/proto/org/org_discovery.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/command_host_client.hpp"
#include "vantrel/testing/dns_fixture.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/scoped_env.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vantrel::testing::answer;
using vantrel::testing::CommandHostClient;
using vantrel::testing::one_text_arg;

constexpr const char* kArchiveSecret = "correct horse battery";

class OrgArchiveE2e : public vantrel::testing::OrgProgramsSuite<OrgArchiveE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-org-archive-e2e";
};

// The archive node host: "ready <port> <card text>" once it listens, then one
// "copy <seq> <signature 0|1> <opened 0|1> <answer>" line per copy it read in full.
class ArchiveNode {
 public:
  // The node's card text, "" when the host did not start.
  std::string start(const vantrel::proto::OrgId& org) {
    const std::vector<std::string> argv{vantrel::testing::beside_test(VANTREL_ARCHIVE_NODE_HOST),
                                        vantrel::testing::to_hex(org), "0"};
    if (!host_.start(argv, true)) return {};
    auto ready = host_.read_line(20s);
    if (!ready || !ready->starts_with("ready ")) return {};
    return ready->substr(ready->find(' ', 6) + 1);
  }
  // The next copy's fields, none within `deadline`.
  std::optional<std::vector<std::string>> next_copy(std::chrono::milliseconds deadline) {
    while (auto line = host_.read_line(deadline)) {
      if (!line->starts_with("copy ")) continue;
      std::vector<std::string> fields;
      std::istringstream in(line->substr(5));
      for (std::string f; in >> f;) fields.push_back(f);
      return fields;
    }
    return std::nullopt;
  }
  ~ArchiveNode() {
    host_.write_line("quit");
    host_.stop();
  }

 private:
  vantrel::testing::ChildProcess host_;
};

json reply_json(CommandHostClient& host, const std::string& command, const std::string& args = {}) {
  const std::string reply = args.empty() ? host.call(command) : host.call(command, args);
  return reply.starts_with("ok:") ? json::parse(reply.substr(3)) : json(reply);
}

// The inbox message of `host` whose subject holds `subject`, as its conversation shows it.
std::optional<json> received(CommandHostClient& host, const std::string& subject) {
  const json listed = reply_json(host, "mail_list", R"({"folder":"inbox","offset":0,"limit":50})");
  if (!listed.is_object()) return std::nullopt;
  for (const json& item : listed["items"]) {
    if (item["subject"].get<std::string>().find(subject) == std::string::npos) continue;
    const std::string id = item["id"];
    const json conversation = reply_json(host, "mail_conversation", json{{"id", id}}.dump());
    if (!conversation.is_object()) return std::nullopt;
    for (const json& m : conversation["messages"])
      if (m["id"] == id) return m;
  }
  return std::nullopt;
}

std::string send(CommandHostClient& from, const std::string& to, const std::string& subject) {
  const json args = {{"draft",
                      {{"id", nullptr},
                       {"inReplyTo", nullptr},
                       {"to", {to}},
                       {"cc", json::array()},
                       {"bcc", json::array()},
                       {"subject", subject},
                       {"html", "<p>Figures attached.</p>"},
                       {"hideIfForwarded", false},
                       {"readReceipt", false},
                       {"disappearAfterSecs", nullptr}}},
                     {"request", {{"undoSecs", 5}, {"sendAt", nullptr}}}};
  return from.call("compose_send", args.dump());
}

TEST_F(OrgArchiveE2e, TheTakenUpBindingStartsTheArchiveAndSentMailNamesTheOrgAddress) {
  CommandHostClient ada = program("ada");
  ASSERT_FALSE(vantrel::testing::onboarded(ada, "ada", kArchiveSecret).empty());
  // A domain the resolver looks up (it answers names under "test." itself).
  const vantrel::proto::OrgId org = found_acme(ada, "acme.example");
  ASSERT_NE(org, vantrel::proto::OrgId{});

  // acme.example's signed discovery record names the organisation; the members' programs, started
  // after it, look the domain up there.
  const std::vector<vantrel::testing::DnsZone> zones{
      {"acme.example",
       {"_vantrel IN TXT \"" + vantrel::proto::org_discovery_record_text(org) + "\""},
       vantrel::testing::DnsZone::Signing::Signed}};
  VANTREL_DNS_FIXTURE(dns, zones);
  const auto anchors = *root_ / "dns-anchors";
  {
    std::ofstream out(anchors);
    for (const auto& anchor : dns.anchors()) out << anchor << '\n';
  }
  const vantrel::testing::ScopedEnv dns_servers("VANTREL_DNS_SERVERS", dns.server().c_str());
  const vantrel::testing::ScopedEnv dns_anchors("VANTREL_DNS_TRUST_ANCHORS", anchors.c_str());

  CommandHostClient ben = program("ben");
  const std::string ben_id = vantrel::testing::onboarded(ben, "ben", kArchiveSecret);
  ASSERT_FALSE(ben_id.empty());
  CommandHostClient cara = program("cara");
  const std::string cara_id = vantrel::testing::onboarded(cara, "cara", kArchiveSecret);
  ASSERT_FALSE(cara_id.empty());
  const std::string ben_approval = join_and_approve(ada, ben, "ben@acme.example");
  const std::string cara_approval = join_and_approve(ada, cara, "cara@acme.example");
  ASSERT_NO_FATAL_FAILURE(register_org(cara_approval));
  const std::string ben_link = link_of(ben_approval);
  answer(ben.call("business_accept_binding",
                  json{{"binding", ben_approval.substr(0, ben_approval.find(ben_link))}}.dump()));
  ASSERT_NO_FATAL_FAILURE(make_admin(ada, ben, ben_id, "owner"));

  // The archive names the node; with two owners it waits for Ben's approval, then Ada publishes.
  ArchiveNode node;
  const std::string card = node.start(org);
  ASSERT_FALSE(card.empty());
  const json archive = {
      {"settings",
       {{"enabled", true}, {"node", card}, {"keep_days", 30}, {"confirm_within_hours", 24}}}};
  ASSERT_EQ(ada.call("business_set_archive", archive.dump()), "ok:false");
  ASSERT_NO_FATAL_FAILURE(approve_elsewhere(ada, ben));
  const json settings = reply_json(ada, "business_archive_settings");
  ASSERT_EQ(settings["enabled"], true) << settings;
  const json published = reply_json(ada, "business_publish_policy");
  ASSERT_EQ(published["enrolled"], true) << published;
  json status;
  const auto key_held = [&status](CommandHostClient& host) {
    return vantrel::testing::eventually(
        [&] {
          status = reply_json(host, "archive_status");
          return status.is_object() && status["covered"] == true && status["key_held"] == true;
        },
        60s);
  };

  // Ada's device follows the policy it published; the binding of her own address is her archive
  // proof, and her device holds the archive's key.
  EXPECT_EQ(reply_json(ada, "archive_status")["key_held"], false);
  const std::string own = ada.call("business_publish_address", R"({"address":"ada@acme.example"})");
  ASSERT_TRUE(own.starts_with("ok:")) << own;
  EXPECT_TRUE(key_held(ada)) << status;

  // Cara takes up her binding with its link: the binding is her archive proof, her device enrols
  // and holds the archive's key with nothing paused.
  const json bound =
      reply_json(cara, "business_accept_binding", json{{"binding", cara_approval}}.dump());
  ASSERT_EQ(bound["business"]["bound"], true) << bound;
  EXPECT_TRUE(key_held(cara)) << status;
  EXPECT_FALSE(status.contains("paused") && !status["paused"].is_null()) << status;
  EXPECT_EQ(status["keep_days"], 30) << status;

  // Her organisation address passes the domain check; mail she sends Ben names it, and its copy
  // reaches the archive, signed by her device and opened by the node, which confirms it.
  EXPECT_EQ(cara.call("org_own_addresses"), R"(ok:["cara@acme.example"])")
      << cara.call("org_resolve_address", json{{"address", "cara@acme.example"}}.dump());
  ASSERT_EQ(cara.call("discovery_send_id_request", json{{"userId", ben_id}, {"note", ""}}.dump()),
            R"(ok:"request_sent")");
  ASSERT_TRUE(ben.saw_event("contacts_changed", R"("kind":"request_received")", 60s));
  ASSERT_EQ(ben.call("contacts_accept_request", json{{"userId", cara_id}}.dump()), "ok:null");
  ASSERT_TRUE(cara.saw_event("contacts_changed", R"("kind":"contact_added")", 60s));
  ASSERT_TRUE(send(cara, ben_id, "Quarterly figures").starts_with("ok:"));
  const auto copy = node.next_copy(120s);
  ASSERT_TRUE(copy) << reply_json(cara, "archive_status");
  ASSERT_EQ(copy->size(), 4u);
  EXPECT_EQ((*copy)[1], "1") << "the copy's signature under Cara's device key";
  EXPECT_EQ((*copy)[2], "1") << "the copy opened with the node's keys";
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] {
        status = reply_json(cara, "archive_status");
        return status.is_object() && status["confirmed"].get<std::uint64_t>() >= 1;
      },
      60s))
      << status;

  std::optional<json> message;
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] { return (message = received(ben, "Quarterly figures")).has_value(); }, 90s));
  EXPECT_EQ((*message)["from"]["userId"], cara_id) << *message;
  EXPECT_EQ((*message)["from"]["orgAddress"], "cara@acme.example") << *message;

  cara.quit();
  ben.quit();
  ada.quit();
}

}  // namespace
