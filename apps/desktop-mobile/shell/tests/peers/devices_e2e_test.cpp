// Adding a device and joining an account through the commands of two whole programs: an
// unlocked account in one vantrel-command-host and a fresh app data folder in another, against
// the local service stack on 127.0.0.1 (the enrolment itself runs over QUIC between the two
// processes). The crash cases stop a host at a named step (VANTREL_HOST_PAUSE) and kill it there
// with SIGKILL.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "programs_suite.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/proto/directory/directory_records.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/testing/command_host_client.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/hex.hpp"

namespace {

using namespace std::chrono_literals;
using vantrel::testing::CommandHostClient;
using vantrel::testing::is_error_reply;
using vantrel::testing::ok_reply_json;
using vantrel::testing::start_paused;
using vantrel::testing::text_member;

constexpr const char* kSecret = "correct horse battery";
// The enrolling host's wait for each message when its peer is killed mid-exchange (the
// program's own is 60 s), and the bound on its answer after the kill: the wait, the Abort's
// flush and the close, with room for a loaded machine; well under the 60 s.
constexpr auto kEnrolWait = 5s;
constexpr auto kAnswerAfterKill = 30s;
// A joining device's app lock: a password of 12 characters.
constexpr const char* kJoinArgs =
    R"({"method":"password","secret":"twelve chars","autoLockMinutes":15})";

// The device ids a devices_list reply names, in its order.
std::vector<std::string> listed_ids(const std::string& reply) {
  std::vector<std::string> out;
  auto v = ok_reply_json(reply);
  if (!v) return out;
  for (std::uint32_t i = 0; i < v->root().size(); ++i)
    out.emplace_back(v->root().element(i).find("device_id").as_string());
  return out;
}

class DevicesE2e : public vantrel::testing::ProgramsSuite<DevicesE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-devices-e2e";

 protected:
  static std::string onboard(CommandHostClient& host, const std::string& handle) {
    const auto r = vantrel::testing::onboard_with_password(host, handle, kSecret);
    EXPECT_TRUE(r.finish.starts_with("ok:")) << r.finish;
    return r.finish.starts_with("ok:") ? r.user_id : std::string();
  }
  // A join begun on `host`: the pairing code's text, checked as the reply shows it.
  static std::string join_begin(CommandHostClient& host) {
    const std::uint64_t before = vantrel::proto::system_clock_new()->now_unix_secs();
    const std::string begun = host.call("onboarding_join_begin", kJoinArgs);
    auto v = ok_reply_json(begun);
    EXPECT_TRUE(v) << begun;
    if (!v) return {};
    const auto code = v->root().find("code");
    const std::string text(code.find("text").as_string());
    EXPECT_TRUE(text.starts_with("vantrel://device#")) << text;
    const std::uint64_t expires = code.find("expires_at").as_uint();
    const std::uint64_t after = vantrel::proto::system_clock_new()->now_unix_secs();
    EXPECT_GE(expires, before + 600);
    EXPECT_LE(expires, after + 600);
    const auto qr = code.find("qr");
    const std::uint64_t size = qr.find("size").as_uint();
    EXPECT_GE(size, 21u);
    EXPECT_EQ(qr.find("modules").as_string().size(), size * size);
    return text;
  }
  // `a` onboarded as `handle` and a join begun on `n` (both started): the user id and the code.
  static std::pair<std::string, std::string> account_and_code(CommandHostClient& a,
                                                              CommandHostClient& n,
                                                              const std::string& handle) {
    std::string user_id = onboard(a, handle);
    std::string code = user_id.empty() ? std::string() : join_begin(n);
    return {std::move(user_id), std::move(code)};
  }
  static std::string add_args(const std::string& code) {
    std::string args = R"({"code":)";
    vantrel::ipc::append_json_string(args, code);
    return args + "}";
  }
  static std::uint64_t directory_version(const std::string& user_id) {
    auto account = services_->directory().account(user_id);
    return account ? account->device_list.version : 0;
  }
};

TEST_F(DevicesE2e, ADeviceAddedByItsCodeJoinsListsBothAndIsRemovedAgain) {
  CommandHostClient a = program("add-a");
  CommandHostClient n = program("add-n");
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(n.start());
  const auto [user_id, code] = account_and_code(a, n, "dana");
  ASSERT_FALSE(code.empty());
  const auto own = listed_ids(a.call("devices_list"));
  ASSERT_EQ(own.size(), 1u);

  auto waited = std::async(std::launch::async, [&n] { return n.call("onboarding_join_wait"); });
  const std::uint64_t added_from = vantrel::proto::system_clock_new()->now_unix_secs();
  const std::string added = a.call("devices_add", add_args(code));
  const std::uint64_t added_until = vantrel::proto::system_clock_new()->now_unix_secs();
  const std::string joined = waited.get();
  ASSERT_TRUE(added.starts_with("ok:")) << added;
  ASSERT_TRUE(joined.starts_with("ok:")) << joined;

  // A's list: version 2 with the new device last, added at the enrolment's time.
  auto view = ok_reply_json(added);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->root().find("device_list_version").as_uint(), 2u);
  const std::string new_id(view->root().find("device").find("device_id").as_string());
  const std::uint64_t added_at = view->root().find("device").find("added_at").as_uint();
  EXPECT_GE(added_at, added_from);
  EXPECT_LE(added_at, added_until);
  EXPECT_EQ(listed_ids(a.call("devices_list")), (std::vector<std::string>{own[0], new_id}));

  // N is unlocked on the same account and lists the same two devices.
  auto finished = ok_reply_json(joined);
  ASSERT_TRUE(finished);
  EXPECT_EQ(text_member(*finished, "userId"), user_id);
  EXPECT_EQ(n.call("onboarding_status"),
            R"(ok:{"accountExists":true,"hardwareAvailable":false,"unlocked":true})");
  EXPECT_EQ(listed_ids(n.call("devices_list")), (std::vector<std::string>{own[0], new_id}));

  // The directory holds that list and N's pre-keys.
  auto held = services_->directory().account(user_id);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->device_list.version, 2u);
  ASSERT_EQ(held->device_list.devices.size(), 2u);
  bool new_keys = false;
  for (const auto& bundle : held->prekeys)
    new_keys = new_keys || vantrel::testing::to_hex(bundle.device_id) == new_id;
  EXPECT_TRUE(new_keys);

  // A message from a third account now reaches both devices of the account.
  CommandHostClient c = program("add-c");
  ASSERT_TRUE(c.start());
  ASSERT_FALSE(onboard(c, "cleo").empty());
  auto invite = ok_reply_json(a.call("contacts_create_invite", R"({"validSecs":86400})"));
  ASSERT_TRUE(invite);
  ASSERT_TRUE(c.deep_link(text_member(*invite, "app_url")));
  ASSERT_TRUE(c.call("contacts_invite_screen").starts_with("ok:"));
  const std::string requested = c.call("contacts_send_invite_request", R"({"note":"hi"})");
  ASSERT_TRUE(requested.starts_with("ok:")) << requested;
  EXPECT_TRUE(c.saw_event("contacts_changed", R"("kind":"contact_added")"));
  const std::string draft = R"({"to":[")" + user_id + R"("],"subject":"Both","html":"<p>hi</p>"})";
  const auto draft_id = c.save_draft(draft);
  ASSERT_TRUE(draft_id);
  const std::string sent = c.send_draft(*draft_id, draft, 5);
  EXPECT_TRUE(sent.starts_with("ok:")) << sent;
  EXPECT_TRUE(a.saw_event("mail_changed", R"("reason":"received")", 60s));
  const std::string inbox = a.call("mail_list", R"({"folder":"inbox","offset":0,"limit":50})");
  EXPECT_NE(inbox.find(R"("subject":"Both")"), std::string::npos) << inbox;
  EXPECT_NE(inbox.find(R"("preview":"hi")"), std::string::npos) << inbox;
  // The joined device holds the message in its inbox too, from the same sender, whole.
  const std::string sender = R"("participantIds":[")" + std::string("cleo.");
  std::string joined_inbox;
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] {
        joined_inbox = n.call("mail_list", R"({"folder":"inbox","offset":0,"limit":50})");
        return joined_inbox.find(sender) != std::string::npos &&
               joined_inbox.find(R"("subject":"Both")") != std::string::npos &&
               joined_inbox.find(R"("preview":"hi")") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << joined_inbox;
  c.quit();

  // N may not remove itself; A removes N, and N learns it at its next fetch of the list.
  EXPECT_TRUE(is_error_reply(n.call("devices_remove", R"({"deviceId":")" + new_id + R"("})"),
                             "invalid_settings"));
  const std::string removed = a.call("devices_remove", R"({"deviceId":")" + new_id + R"("})");
  ASSERT_TRUE(removed.starts_with("ok:")) << removed;
  EXPECT_NE(removed.find(R"("device_list_version":3)"), std::string::npos) << removed;
  EXPECT_EQ(directory_version(user_id), 3u);
  EXPECT_EQ(listed_ids(a.call("devices_list")), (std::vector<std::string>{own[0]}));
  EXPECT_TRUE(is_error_reply(n.call("devices_remove", R"({"deviceId":")" + own[0] + R"("})"),
                             "device_removed"));
  a.quit();
  n.quit();
}

TEST_F(DevicesE2e, AJoiningDeviceKilledBeforeItConfirmsLeavesTheListAsItWas) {
  CommandHostClient a = program("kill-n-a");
  CommandHostClient n = program("kill-n-n");
  ::setenv("VANTREL_HOST_ENROL_WAIT", std::to_string(kEnrolWait.count()).c_str(), 1);
  const bool a_started = a.start();
  ::unsetenv("VANTREL_HOST_ENROL_WAIT");
  ASSERT_TRUE(a_started);
  ASSERT_TRUE(start_paused(n, "join_received"));
  const auto [user_id, code] = account_and_code(a, n, "emil");
  ASSERT_FALSE(code.empty());
  const pid_t joining = n.pid();
  auto waited = std::async(std::launch::async, [&n] { return n.call("onboarding_join_wait"); });
  auto added =
      std::async(std::launch::async, [&a, &code] { return a.call("devices_add", add_args(code)); });
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] { return std::filesystem::exists(*root_ / "kill-n-n" / "paused-join_received"); },
      std::chrono::seconds(60)));
  ASSERT_EQ(::kill(joining, SIGKILL), 0);
  const auto killed_at = std::chrono::steady_clock::now();
  // The killed host answers nothing: its output ends ("gone", or "timeout" when the end of its
  // output is read before the process can be reaped).
  const std::string unanswered = waited.get();
  EXPECT_FALSE(unanswered.starts_with("ok:") || unanswered.starts_with("error:")) << unanswered;
  // The adding host gives up once its enrolment wait has passed with no Confirm.
  const std::string answer = added.get();
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, kAnswerAfterKill);
  EXPECT_TRUE(is_error_reply(answer, "pairing_failed")) << answer;
  EXPECT_EQ(listed_ids(a.call("devices_list")).size(), 1u);
  EXPECT_EQ(directory_version(user_id), 1u);

  // A second join, with a new code from a fresh installation, succeeds.
  CommandHostClient again = program("kill-n-n2");
  ASSERT_TRUE(again.start());
  const std::string second = join_begin(again);
  auto joined =
      std::async(std::launch::async, [&again] { return again.call("onboarding_join_wait"); });
  const std::string added_again = a.call("devices_add", add_args(second));
  EXPECT_TRUE(added_again.starts_with("ok:")) << added_again;
  EXPECT_TRUE(joined.get().starts_with("ok:"));
  EXPECT_EQ(listed_ids(a.call("devices_list")).size(), 2u);
  EXPECT_EQ(directory_version(user_id), 2u);
  a.quit();
  again.quit();
}

TEST_F(DevicesE2e, AnAddingDeviceKilledBeforeItSavesTheListAdoptsThePublishedOneAfterRestart) {
  CommandHostClient a = program("kill-a-a");
  CommandHostClient n = program("kill-a-n");
  ASSERT_TRUE(start_paused(a, "enrol_confirmed"));
  ASSERT_TRUE(n.start());
  const auto [user_id, code] = account_and_code(a, n, "fern");
  ASSERT_FALSE(code.empty());
  const pid_t adding = a.pid();
  auto added =
      std::async(std::launch::async, [&a, &code] { return a.call("devices_add", add_args(code)); });
  const std::string joined = n.call("onboarding_join_wait");
  EXPECT_TRUE(joined.starts_with("ok:")) << joined;
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] { return std::filesystem::exists(*root_ / "kill-a-a" / "paused-enrol_confirmed"); },
      std::chrono::seconds(60)));
  ASSERT_EQ(::kill(adding, SIGKILL), 0);
  const std::string unanswered = added.get();
  EXPECT_FALSE(unanswered.starts_with("ok:") || unanswered.starts_with("error:")) << unanswered;
  a.crash();
  EXPECT_EQ(directory_version(user_id), 2u);

  // After the restart A holds its old list until it fetches the directory's; the fetch (here
  // the one a removal makes before it looks for the device) adopts the published list.
  CommandHostClient back = program("kill-a-a");
  ASSERT_TRUE(back.start());
  const std::string unlocked =
      back.call("session_unlock", std::string(R"({"secret":")") + kSecret + "\"}");
  ASSERT_TRUE(unlocked.starts_with("ok:")) << unlocked;
  EXPECT_TRUE(is_error_reply(
      back.call("devices_remove", R"({"deviceId":")" + std::string(32, 'c') + R"("})"),
      "not_found"));
  EXPECT_EQ(listed_ids(back.call("devices_list")), listed_ids(n.call("devices_list")));
  EXPECT_EQ(listed_ids(back.call("devices_list")).size(), 2u);
  back.quit();
  n.quit();
}

TEST_F(DevicesE2e, PreKeysRefusedToTheJoiningDeviceTakeItOutOfThePublishedList) {
  CommandHostClient a = program("refuse-a");
  CommandHostClient n = program("refuse-n");
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(n.start());
  const auto [user_id, code] = account_and_code(a, n, "gale");
  ASSERT_FALSE(code.empty());
  auto refused_body =
      vantrel::proto::encode_versioned(vantrel::proto::DirectoryErrorBody{5, std::nullopt});
  ASSERT_TRUE(refused_body);
  services_->directory().set_fault("/v1/prekeys",
                                   vantrel::testing::TestReply::with_body(409, *refused_body));
  auto waited = std::async(std::launch::async, [&n] { return n.call("onboarding_join_wait"); });
  const std::string added = a.call("devices_add", add_args(code));
  const std::string joined = waited.get();
  services_->directory().clear_faults();
  EXPECT_TRUE(is_error_reply(added, "pairing_failed")) << added;
  EXPECT_TRUE(joined.starts_with("error:")) << joined;
  // N declined and left no account behind; the list it had published is published again
  // without it.
  EXPECT_EQ(n.call("onboarding_status"),
            R"(ok:{"accountExists":false,"hardwareAvailable":false,"unlocked":false})");
  auto held = services_->directory().account(user_id);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->device_list.devices.size(), 1u);
  EXPECT_EQ(held->device_list.version, 3u);
  EXPECT_EQ(listed_ids(a.call("devices_list")).size(), 1u);
  a.quit();
  n.quit();
}

}  // namespace
