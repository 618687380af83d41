/*
 * Checks which events a directive string lets through, what a captured event holds and how an
 * event prints as a line. The filter tests parse text, or read it from VANTREL_LOG, and ask the
 * resulting filter directly. The event tests set a filter and a capture layer, log through
 * VANTREL_EVENT and read the records back. The installed logger and the environment variable
 * outlive a single test, so the tests that set them also clear them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vantrel/runtime/log.hpp"

namespace vantrel::rt::log {
namespace {

struct FilterCase {
  const char* directives;
  const char* target;
  Level level;
  bool enabled;
};

TEST(LogFilter, DirectivesMatchAtPathBoundariesAndTheLongestWins) {
  // With "info,vantrel::net=debug", vantrel::net::transport gets debug, while vantrel::network
  // shares only letters and stays at info. Without a bare level an unmatched target is off even
  // for errors, as core_api::sessions shows. The longest match wins even when it is the stricter
  // one: keys=error refuses a warning that session=trace would pass.
  const FilterCase cases[] = {
      {"warn", "vantrel::net", Level::Warn, true},
      {"warn", "vantrel::net", Level::Info, false},
      {"warn", "anything", Level::Error, true},
      {"info,vantrel::net=debug", "vantrel::net", Level::Debug, true},
      {"info,vantrel::net=debug", "vantrel::net::transport", Level::Debug, true},
      {"info,vantrel::net=debug", "vantrel::network", Level::Debug, false},
      {"info,vantrel::net=debug", "vantrel::network", Level::Info, true},
      {"info,vantrel::net=debug", "vantrel::store", Level::Trace, false},
      {"core_api::session=trace", "core_api::session", Level::Trace, true},
      {"core_api::session=trace", "core_api::session::keys", Level::Trace, true},
      {"core_api::session=trace", "core_api::sessions", Level::Error, false},
      {"core_api=warn,core_api::session=trace,core_api::session::keys=error",
       "core_api::session::keys", Level::Warn, false},
      {"core_api=warn,core_api::session=trace,core_api::session::keys=error",
       "core_api::session::own_state", Level::Trace, true},
      {"core_api=warn,core_api::session=trace", "core_api::other", Level::Info, false},
      {" debug , vantrel::rt = off ", "vantrel::rt", Level::Error, false},
      {"TRACE", "x", Level::Trace, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.directives) + " @ " + c.target);
    auto f = Filter::parse(c.directives);
    // Must be an ASSERT: the next line dereferences the result.
    ASSERT_TRUE(f);
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled);
  }
}

// One bad directive refuses the whole text: "info,vantrel::net=verbose" fails although its first
// part is valid.
TEST(LogFilter, BadTextIsRefusedAndTheEnvironmentFallsBackToWarn) {
  for (const char* bad :
       {"", "loud", "info,vantrel::net=verbose", "=debug", "info,,x=", "vantrel net=info"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Filter::parse(bad));
  }
  // nullptr means the variable is unset. The element type is spelled out because it cannot be
  // deduced from string literals mixed with nullptr.
  for (const char* value :
       std::initializer_list<const char*>{"nonsense", "info,bad=level", nullptr}) {
    if (value)
      setenv("VANTREL_LOG", value, 1);
    else
      unsetenv("VANTREL_LOG");
    Filter f = Filter::from_env();
    EXPECT_TRUE(f.enabled(Level::Warn, "vantrel::rt"));
    EXPECT_FALSE(f.enabled(Level::Info, "vantrel::rt"));
  }
  setenv("VANTREL_LOG", "debug", 1);
  EXPECT_TRUE(Filter::from_env().enabled(Level::Debug, "x"));
  // Leaves no level behind for a later from_env in this process.
  unsetenv("VANTREL_LOG");
}

int evaluations = 0;
// Returns its argument and leaves a trace of the call, so an assertion can tell whether a field
// expression ran.
std::uint64_t counted(std::uint64_t v) {
  ++evaluations;
  return v;
}

TEST(LogEvents, FieldsComeInCallOrderAfterTheEventAndCodeIsTheKindsCode) {
  auto capture = std::make_shared<CaptureLayer>();
  // The first event passes through its own info directive and the second through the general warn.
  // The third is info on a target with no directive of its own, so two records remain.
  replace(*Filter::parse("warn,core_api::session::policy=info"), {capture});
  VANTREL_EVENT(Level::Info, "core_api::session::policy", "policy_applied",
                {"version", std::uint64_t{7}});
  VANTREL_EVENT(Level::Warn, "core_api::session::own_state", "draft_sync_failed",
                code(proto::ErrorKind::StorageFailed), {"rules", 3u}, {"flag", true});
  VANTREL_EVENT(Level::Info, "core_api::session::arrivals", "filter_matched",
                {"rules", counted(1)});
  auto all = capture->records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].event, "policy_applied");
  EXPECT_EQ(all[0].fields, (std::vector<std::pair<std::string, std::string>>{{"version", "7"}}));
  EXPECT_EQ(all[1].event, "draft_sync_failed");
  EXPECT_EQ(all[1].target, "core_api::session::own_state");
  EXPECT_EQ(all[1].fields, (std::vector<std::pair<std::string, std::string>>{
                               {"code", "storage_failed"}, {"rules", "3"}, {"flag", "true"}}));
  EXPECT_NE(all[1].file.find("log_test.cpp"), std::string::npos);
  EXPECT_GT(all[1].line, 0);
  EXPECT_EQ(evaluations, 0);  // the filtered-out event evaluated none of its fields
  uninstall();
}

TEST(LogEvents, InstallHappensOnceAndTheLineFormIsKeyValue) {
  // An ASSERT that fails in an earlier test returns before that test's uninstall, and install
  // succeeds only when nothing is installed.
  uninstall();
  auto a = std::make_shared<CaptureLayer>();
  auto b = std::make_shared<CaptureLayer>();
  EXPECT_TRUE(install(Filter::level(Level::Info), {a}));
  // The refused call must change nothing: the debug event below stays hidden under the first
  // filter, and b receives no records.
  EXPECT_FALSE(install(Filter::level(Level::Trace), {b}));
  static const Callsite site{Level::Info, "vantrel::rt", "task_failed", __FILE__, __LINE__};
  Field fields[] = {{"task", "say \"hi\""}, {"n", -3}};
  EXPECT_EQ(format_line(Event{site, fields, site.event}),
            "info vantrel::rt event=task_failed task=\"say \\\"hi\\\"\" n=-3");
  VANTREL_EVENT(Level::Debug, "vantrel::rt", "hidden");
  VANTREL_EVENT(Level::Info, "vantrel::rt", "shown");
  EXPECT_EQ(a->records().size(), 1u);
  EXPECT_TRUE(b->records().empty());
  uninstall();
}

// A helper that takes the event's name, as the outcome helpers of the commands do.
void log_outcome(std::string_view name, int code) {
  // The name is a run-time argument, so this one call site must not keep the first name it saw.
  VANTREL_EVENT(Level::Warn, "vantrel::rt", name, Field("code", code));
}

TEST(LogEvents, OneHelperLogsEachNameItIsGiven) {
  uninstall();
  auto capture = std::make_shared<CaptureLayer>();
  replace(Filter::level(Level::Info), {capture});
  // Built at run time, so the name is not a string literal with static storage.
  const std::string built = std::string("built_") + "name";
  log_outcome("first_name", 1);
  log_outcome("second_name", 2);
  log_outcome(built, 3);
  auto all = capture->records();
  ASSERT_EQ(all.size(), 3u);
  const char* expected[] = {"first_name", "second_name", "built_name"};
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].event, expected[i]);
    EXPECT_EQ(all[i].fields,
              (std::vector<std::pair<std::string, std::string>>{{"code", std::to_string(i + 1)}}));
    EXPECT_EQ(all[i].line, all[0].line);  // one call site
  }
  uninstall();
}

}  // namespace
}  // namespace vantrel::rt::log
