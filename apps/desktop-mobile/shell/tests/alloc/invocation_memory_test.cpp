// An invocation made from the host's answer function costs at most one allocation: the
// responder's block holds the command's name and the body beside the answer state. Answering and
// releasing it add none, and the next call on the same thread reuses the released block.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

#include "vantrel/shell/ipc/invocation.hpp"
#include "vantrel/shell/ipc/reply.hpp"
#include "vantrel/testing/alloc_probe.hpp"

namespace vantrel::shell {
namespace {

struct CallCost {
  std::size_t allocations = 0;  // while making the invocation
  std::size_t released = 0;     // while answering null and releasing it
  std::string plan;             // the argument as the invocation read it
};

// One call that reads its "plan" argument and answers null.
CallCost one_call(std::string_view command, std::string_view body) {
  CallCost cost;
  testing::AllocProbe probe;
  std::size_t before_release = 0;
  bool answered = false;
  {
    Invocation inv(command, {"main", "main"}, body, nullptr,
                   [&answered](Reply&& r) { answered = std::get<JsonSuccess>(r).json == "null"; });
    cost.allocations = probe.allocations();
    // The parse and the argument's string are the command's reading, not the call's.
    cost.plan = inv.read<std::string>("plan").value_or("unreadable");
    before_release = probe.allocations();
    EXPECT_TRUE(reply_null(inv));
  }
  cost.released = probe.allocations() - before_release;
  EXPECT_TRUE(answered);
  return cost;
}

TEST(InvocationMemory, OneAllocationForTheFirstCallOfAThreadNoneForTheNext) {
  // Both longer than any string kept inline.
  constexpr std::string_view command = "business_sponsor_upgrade_checkout";
  const std::string body = R"({"plan":"a plan name longer than a short string"})";
  // A body too long for the block a thread keeps: one allocation every time.
  const std::string long_plan(4096, 'p');
  const std::string long_body = R"({"plan":")" + long_plan + R"("})";

  // On a fresh thread, so that no block is kept yet.
  std::thread([&] {
    const CallCost first = one_call(command, body);
    EXPECT_EQ(first.allocations, 1u);
    EXPECT_EQ(first.released, 0u);
    EXPECT_EQ(first.plan, "a plan name longer than a short string");

    // The second call gets the first's block, and its own texts in it.
    const CallCost second = one_call("account_delete", R"({"plan":"second"})");
    EXPECT_EQ(second.allocations, 0u);
    EXPECT_EQ(second.released, 0u);
    EXPECT_EQ(second.plan, "second");

    for (int i = 0; i < 2; ++i) {
      const CallCost large = one_call(command, long_body);
      EXPECT_EQ(large.allocations, 1u);
      EXPECT_EQ(large.plan, long_plan);
    }
    // The large blocks were freed, the kept one is still there.
    EXPECT_EQ(one_call(command, body).allocations, 0u);
  }).join();
}

}  // namespace
}  // namespace vantrel::shell
