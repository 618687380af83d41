// The session in a process of its own (vantrel-session-host): stopped by command, or killed with
// SIGKILL by its PID while a store job writes.

#include <gtest/gtest.h>

#include "shared_world.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/mail/store/app_state.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/child_process.hpp"

namespace vantrel::api {
namespace {

using namespace std::chrono_literals;

testing::SessionWorld& e2e_world() { return shared_session_world(); }

class SessionE2e : public ::testing::Test {
 protected:
  std::string ask(const std::string& line) {
    EXPECT_TRUE(host_.write_line(line));
    auto reply = host_.read_line(30s);
    return reply ? *reply : "(no answer)";
  }
  void open_in_host(const std::string& name) {
    e2e_world().install(name);
    ASSERT_TRUE(host_.start({vantrel::testing::beside_test(VANTREL_SESSION_HOST)}));
    const auto reply = ask("open " + e2e_world().dir(name).string() + " " +
                           std::string(testing::SessionWorld::kSecret));
    ASSERT_TRUE(reply.starts_with("ok ")) << reply;
    EXPECT_EQ(reply, "ok " + std::to_string(host_.pid()));
  }
  // The account opens here and its session starts.
  void starts_here(const std::string& name, std::optional<proto::Bytes>* row = nullptr) {
    auto account = e2e_world().unlock(name);
    if (row != nullptr) {
      auto r = with_account_store(account,
                                  [](store::Store& st) -> KindResult<std::optional<proto::Bytes>> {
                                    auto v = mail::read_raw_row(st, mail::app_state_row(0xD3));
                                    if (!v) return std::unexpected(proto::ErrorKind::StorageFailed);
                                    return std::move(*v);
                                  });
      ASSERT_TRUE(r);
      *row = std::move(*r);
    }
    auto session = e2e_world().start(account);
    ASSERT_TRUE(session) << proto::error_code(session.error());
    e2e_world().stop(*session);
  }

  testing::ChildProcess host_;
};

TEST_F(SessionE2e, AStoppedHostReleasesTheStore) {
  open_in_host("stopped");
  EXPECT_EQ(ask("stop"), "ok");
  starts_here("stopped");
  EXPECT_TRUE(host_.write_line("quit"));
}

TEST_F(SessionE2e, AHostKilledWhileAStoreJobWritesLeavesOneWholeValue) {
  open_in_host("killed");
  ASSERT_EQ(ask("write-loop"), "ok");
  host_.kill();
  ASSERT_FALSE(host_.running());
  // A new host opens the same account (its store is not held by the killed one) and stops.
  open_in_host("killed");
  EXPECT_EQ(ask("stop"), "ok");
  EXPECT_TRUE(host_.write_line("quit"));
  host_.stop();
  std::optional<proto::Bytes> row;
  starts_here("killed", &row);
  // The row holds the value of one finished job: 4,096 equal bytes.
  ASSERT_TRUE(row.has_value());
  ASSERT_EQ(row->size(), 4096u);
  EXPECT_TRUE(std::all_of(row->begin(), row->end(), [&](auto b) { return b == row->front(); }));
}

}  // namespace
}  // namespace vantrel::api
