// An invocation made from the host's answer function costs one allocation: the responder's block
// holds the command's name and the body beside the answer state. Answering and releasing it add
// none.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "vantrel/shell/ipc/invocation.hpp"
#include "vantrel/shell/ipc/reply.hpp"
#include "vantrel/testing/alloc_probe.hpp"

namespace vantrel::shell {
namespace {

TEST(InvocationMemory, OneAllocationForTheWholeCall) {
  // Both longer than any string kept inline.
  constexpr std::string_view command = "business_sponsor_upgrade_checkout";
  constexpr std::string_view body = R"({"plan":"a plan name longer than a short string"})";
  std::size_t answered = 0;
  std::size_t allocations = 0;
  {
    testing::AllocProbe probe;
    {
      Invocation inv(command, {"main", "main"}, body, nullptr,
                     [&answered](Reply&& r) { answered += std::get<JsonSuccess>(r).json.size(); });
      allocations = probe.allocations();
      EXPECT_TRUE(reply_null(inv));
    }
    EXPECT_EQ(probe.allocations(), allocations);
  }
  EXPECT_EQ(allocations, 1u);
  EXPECT_EQ(answered, 4u);
}

}  // namespace
}  // namespace vantrel::shell
