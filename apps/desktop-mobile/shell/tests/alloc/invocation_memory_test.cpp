// An invocation made from the host's answer function keeps its texts and its answer's holder
// inside itself: a short call costs no allocation, longer texts one, and the first copy of its
// responder one (the holder moved to the heap, where copies share it). Moving the invocation,
// answering it and releasing it add none.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/shell/ipc/invocation.hpp"
#include "vantrel/shell/ipc/reply.hpp"
#include "vantrel/testing/alloc_probe.hpp"

namespace vantrel::shell {
namespace {

TEST(InvocationMemory, AllocationsOfOneCall) {
  const std::string long_plan(200, 'p');
  const std::string long_body = R"({"plan":")" + long_plan + R"("})";
  struct Case {
    const char* what;
    std::string_view body;
    bool copy_responder;
    std::size_t allocations;
  };
  const Case cases[] = {
      {"short texts", R"({"plan":"a plan name longer than a short string"})", false, 0},
      {"texts longer than the invocation's room", long_body, false, 1},
      {"short texts, the responder copied", R"({"plan":"x"})", true, 1},
      {"long texts, the responder copied", long_body, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t answered = 0;
    std::size_t made = 0;
    std::size_t kept = 0;
    {
      testing::AllocProbe probe;
      {
        // Longer than any string kept inline.
        Invocation first(
            "business_sponsor_upgrade_checkout", {"main", "main"}, c.body, nullptr,
            [&answered](Reply&& r) { answered += std::get<JsonSuccess>(r).json.size(); });
        std::optional<Responder> copy;
        if (c.copy_responder) copy.emplace(first.responder());
        made = probe.allocations();
        Invocation inv = std::move(first);
        EXPECT_EQ(inv.command(), "business_sponsor_upgrade_checkout");
        EXPECT_TRUE(reply_null(inv));
        kept = probe.allocations();
      }
      EXPECT_EQ(probe.allocations(), kept);
    }
    EXPECT_EQ(made, c.allocations);
    EXPECT_EQ(kept, c.allocations);
    EXPECT_EQ(answered, 4u);
  }
}

}  // namespace
}  // namespace vantrel::shell
