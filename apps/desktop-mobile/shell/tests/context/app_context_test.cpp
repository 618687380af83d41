/*
 * Checks the application context built from the embedded interface: its identity, window, access
 * rules, icon and served pages. create_context runs a builder on a named thread with a large stack
 * and ends the process if the builder throws, while app_context builds directly from an asset
 * table. The icon tests use the direct way, with small folders in place of the real interface.
 */
#include "vantrel/shell/context/app_context.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include "context_fixture.hpp"

namespace vantrel::shell {
namespace {

TEST(AppContext, IdentityWindowAndVersion) {
  const AppContext ctx = create_context(embedded_interface());
  EXPECT_EQ(ctx.config.identity.product_name, "Quenvale Trial");
  EXPECT_EQ(ctx.config.identity.version, "0.1.877");
  EXPECT_EQ(ctx.config.identity.identifier, "dev.vantrel.desktop.trial");
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  EXPECT_EQ(ctx.config.windows[0].label, "main");
  EXPECT_FALSE(ctx.config.tray_icon);
  EXPECT_FALSE(ctx.app_icon);
  EXPECT_FALSE(ctx.tray_icon);
  EXPECT_FALSE(ctx.global_scripts);
  EXPECT_EQ(ctx.ipc_pattern, IpcPattern::Direct);
  EXPECT_EQ(ctx.package.name, "Quenvale Trial");
  EXPECT_EQ(ctx.package.package_name, "vantrel-desktop");
  EXPECT_EQ(ctx.config.plugins.size(), 2u);
  // Refusals come from missing grants only: nothing is denied.
  EXPECT_TRUE(ctx.access.denied().empty());
  EXPECT_TRUE(ctx.access.app_commands_checked());
  EXPECT_TRUE(ctx.access.command_scopes().empty());

  const proto::SemVer& v = ctx.package.version;
  EXPECT_EQ(v, (proto::SemVer{0, 1, 877, {}, {}}));
  for (const char* later : {"0.1.878", "0.2.0"}) {
    EXPECT_EQ(proto::semver_precedence(v, *proto::parse_semver(later)), std::strong_ordering::less);
  }
  // Precedence compares the parts as numbers, so 877 is later than 99; compared as text, "99"
  // would come out later.
  EXPECT_EQ(proto::semver_precedence(v, *proto::parse_semver("0.1.99")),
            std::strong_ordering::greater);

  // The embedded interface is served, and the icon was decoded from it.
  ASSERT_TRUE(ctx.default_window_icon);
  // Four bytes for each pixel: a 32 by 32 icon would hold 4096.
  EXPECT_EQ(ctx.default_window_icon->rgba.size(),
            std::size_t(ctx.default_window_icon->width) * ctx.default_window_icon->height * 4);
  EXPECT_FALSE(ctx.assets->get("/no/such/file.js"));
  const auto index = ctx.serve("/", system_random());
  ASSERT_TRUE(index && index->policy);
  EXPECT_EQ(index->path, "/index.html");
}

TEST(AppContext, BuiltOnAThreadWithAnEightMebibyteStack) {
  // Stays 0 if the attributes cannot be read, so the size check fails rather than passing
  // unmeasured.
  std::size_t stack = 0;
  char name[16] = {};
  // The measuring has to happen inside the builder, since pthread_self() names the thread that
  // calls it.
  const AppContext ctx = create_context(embedded_interface(), [&](EmbeddedAssets assets) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    pthread_getname_np(pthread_self(), name, sizeof name);
    return app_context(std::move(assets));
  });
  EXPECT_EQ(stack, 8u * 1024 * 1024);
  EXPECT_STREQ(name, "context");
  EXPECT_EQ(ctx.config.windows.size(), 1u);
}

TEST(AppContextDeathTest, AThrowingBuilderEndsTheProcessWithOneLine) {
  // The threadsafe style runs the test program anew for the child instead of only forking, which
  // matters because create_context starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(create_context(embedded_interface(),
                             [](EmbeddedAssets) -> AppContext {
                               // The pattern is anchored at both ends, so the child's error output
                               // has to be this one line and nothing else.
                               throw std::runtime_error("the window label does not parse");
                             }),
              ::testing::ExitedWithCode(101),
              "^the creation of the generated context panicked: the window label does not "
              "parse\n$");
}

TEST(AppContext, AMissingOrBrokenIconLeavesNone) {
  testing::TempFolder dir;
  dir.write("index.html", "<p>no icon</p>");
  EXPECT_FALSE(app_context(testing::table_of(dir)).default_window_icon);
  // The signature is right but no image follows, so it is the decoding that fails. The table is
  // built again afterwards to take in the new file.
  dir.write("icons/icon.png", "\x89PNG\r\n\x1a\n truncated");
  const AppContext ctx = app_context(testing::table_of(dir));
  EXPECT_FALSE(ctx.default_window_icon);
  EXPECT_EQ(ctx.config.windows.size(), 1u);
}

}  // namespace
}  // namespace vantrel::shell
