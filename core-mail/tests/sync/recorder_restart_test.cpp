// A device killed right after its store jobs returned keeps every operation they recorded: the
// device host records through ten jobs, is killed with SIGKILL, and its directory is reopened.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>

#include "support/sync_fixture.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/mail/sync/local_ops.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;
using testing::kSyncNow;

TEST(SyncRecorderRestart, KilledAfterItsJobsKeepsEveryOperation) {
  const auto keys = testing::own_keys();
  const proto::DeviceId own = crypto::device_id(*keys);
  const auto dir = store::testing::make_temp_dir();
  // The configuration lies beside the store directory, not in it, and borrows its unique name so
  // that parallel runs do not collide.
  const auto conf = dir.parent_path() / (dir.filename().string() + ".conf");
  const crypto::Key32 master = store::testing::key_of(0x47);
  {
    // This scope closes both the store and the file stream before the host starts, so the host
    // finds the directory free and the configuration fully written.
    auto st = store::open_store(dir, master.view());
    ASSERT_TRUE(st.has_value());
    auto secrets = crypto::encode_device_secrets(*keys);
    ASSERT_TRUE(secrets.has_value());
    std::ofstream out(conf);
    out << "master " << vantrel::testing::to_hex(master.view()) << "\n"
        << "secrets " << vantrel::testing::to_hex(*secrets) << "\n"
        << "address alice@example.org\n"
        << "digest " << std::string(64, 'a') << "\n"
        << "time " << kSyncNow << "\n"
        << "sync 1\n";
  }
  vantrel::testing::ChildProcess host;
  ASSERT_TRUE(host.start(
      {vantrel::testing::beside_test(VANTREL_DEVICE_HOST), dir.string(), conf.string()}, true));
  auto ready = host.read_line(20s);
  ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0) << ready.value_or("(none)");
  for (int i = 0; i < 10; ++i) {
    const std::string name = "r" + std::to_string(i);
    // The value is sent as two hex digits: for i = 7 the line is "sync_write r7 07", read back
    // below as the single byte 7. This works because i stays below 10.
    ASSERT_TRUE(host.write_line("sync_write " + name + " 0" + std::to_string(i)));
    std::optional<std::string> line;
    // Skips other output of the host. A timeout yields no line, which ends the loop and fails the
    // check below. Waiting for each reply ensures that every job has returned before the kill.
    do {
      line = host.read_line(20s);
    } while (line && line->rfind("wrote ", 0) != 0);
    ASSERT_EQ(line, "wrote " + name + " 1");
  }
  host.kill();

  auto st = store::open_store(dir, master.view());
  ASSERT_TRUE(st.has_value());
  auto state = open_mail_state(*st);
  ASSERT_TRUE(state.has_value());
  auto opened = open_sync_state(*st, keys, {}, nullptr);
  ASSERT_TRUE(opened.has_value());
  // The sync state has to be attached before account_value can find anything in it.
  attach_sync(*state, std::move(*opened));
  std::set<sync::OpStamp> stamps;
  for (int i = 0; i < 10; ++i) {
    const auto value = account_value(*state, "r" + std::to_string(i));
    ASSERT_EQ(value, proto::Bytes{static_cast<std::uint8_t>(i)}) << i;
    const sync::SyncOpRef op = sync::sync_state_get(
        *state->sync, sync::key::PathValue{*sync::SyncText::copy("account/r" + std::to_string(i))});
    ASSERT_TRUE(op);
    stamps.insert(sync::op_stamp(*op));
  }
  // Stamps are collected in a set, so a stamp used twice would leave fewer than ten.
  ASSERT_EQ(stamps.size(), 10u);

  ASSERT_EQ(set_account_value(*state, *st, "after", proto::Bytes{0xAF}, kSyncNow), true);
  const auto after = testing::own_stamp(*state->sync, own);
  ASSERT_TRUE(after.has_value());
  // The set is ordered, so its last element is the highest stamp from before the kill. A counter
  // that fell back on restart would give a stamp at or below it.
  EXPECT_GT(*after, *stamps.rbegin());
  // With an error code passed in, a failed cleanup neither throws nor fails the test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::remove(conf, ec);
}

}  // namespace
}  // namespace vantrel::mail
