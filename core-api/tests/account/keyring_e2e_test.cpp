// A keyring rewrite in vantrel-account-host killed with SIGKILL by its PID on either side of the
// rename of master.tmp over master.key: master.key then opens with the old slots or with the new
// ones, never with neither. (The next write replacing a leftover master.tmp is a case of the
// keyring tests.)

#include <gtest/gtest.h>

#include "keyring_fixture.hpp"
#include "vantrel/api/account/keyring.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/child_process.hpp"

namespace vantrel::api {
namespace {

using namespace std::chrono_literals;
using proto::ErrorKind;
using testing::keyring_bytes;
using testing::kKeyringPass;

constexpr std::string_view kNewSecret = "after-the-change-7";

class KeyringE2e : public testing::KeyringFixture {};

TEST_F(KeyringE2e, KilledRewriteLeavesTheOldOrTheNewKeyring) {
  struct Case {
    const char* pause;
    bool tmp_left;
    std::string_view opens;
    std::string_view refused;
  };
  const Case cases[] = {
      {"master_tmp_written", true, kKeyringPass, kNewSecret},
      {"master_key_renamed", false, kNewSecret, kKeyringPass},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pause);
    const std::string name = "acct" + std::to_string(n++);
    {
      auto account = open_copy(name);
      auto made = ensure_unlock_keyring(account, keyring_bytes(kKeyringPass));
      ASSERT_TRUE(made) << proto::error_code(made.error());
    }
    testing::ChildProcess host;
    ASSERT_TRUE(host.start({vantrel::testing::beside_test(VANTREL_ACCOUNT_HOST)}));
    const auto ask = [&](const std::string& line) { return host.ask(line, 60s); };
    ASSERT_EQ(ask(std::string("pause ") + c.pause), "ok");
    ASSERT_EQ(ask("change-secret " + dir(name).string() + " " + std::string(kKeyringPass) + " " +
                  std::string(kNewSecret)),
              std::string("paused ") + c.pause);
    host.kill();
    ASSERT_FALSE(host.running());
    EXPECT_EQ(std::filesystem::exists(dir(name) / "master.tmp"), c.tmp_left);

    EXPECT_TRUE(open_master_key_file(dir(name), keyring_bytes(c.opens)));
    auto refused = open_master_key_file(dir(name), keyring_bytes(c.refused));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ErrorKind::UnlockFailed);
  }
}

}  // namespace
}  // namespace vantrel::api
