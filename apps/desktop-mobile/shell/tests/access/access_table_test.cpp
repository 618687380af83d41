// Which window label may invoke which key: one table of labels and keys, each cell admitted or
// refused.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "vantrel/shell/access/authority.hpp"

namespace vantrel::shell::access {
namespace {

// Besides the real shapes, the list holds near misses: other letter case, a missing hyphen, an
// extra digit, and "compose-" with nothing after the hyphen. The order is fixed, because each
// cells string is read by position.
constexpr std::array<std::string_view, 9> kLabels = {"main",      "compose-1", "compose-",
                                                     "compose-x", "Main",      "main1",
                                                     "compose",   "Compose-1", "checkout"};

// Each cells string needs one character per label. In ".yyy....." the main window is refused, the
// three labels starting with "compose-" are admitted, and the rest are refused, "compose" and
// "Compose-1" among them.
struct KeyRow {
  std::string_view key;
  // One character per label of kLabels: 'y' admitted, '.' refused.
  std::string_view cells;
};

// Labels:                    main c-1 c- c-x Main main1 compose C-1 checkout
constexpr std::array<KeyRow, 15> kKeys = {{
    {"compose_send", "yyyy....."},
    {"compose_save_group", "y........"},
    {"compose_save_snippet", "y........"},
    {"compose_delete_group", "y........"},
    {"compose_delete_snippet", "y........"},
    {"window_compose_open", "y........"},
    {"window_compose_close", ".yyy....."},
    {"window_compose_draft", ".yyy....."},
    {"window_compose_saved", ".yyy....."},
    {"plugin:event|listen", "y........"},
    {"plugin:window|close", "y........"},
    {"plugin:window|set_title", "........."},
    {"account_delete", "y........"},
    {"ACCOUNT_DELETE", "........."},
    {"app_info", "y........"},
}};

// The authority is built once for the suite and shared by its tests, so a test must not change it.
class AccessTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { authority_ = new AccessAuthority(AccessAuthority::for_program()); }
  static void TearDownTestSuite() { delete authority_; }
  static AccessAuthority* authority_;
};
AccessAuthority* AccessTableTest::authority_ = nullptr;

TEST_F(AccessTableTest, EveryCellOfTheTable) {
  for (const KeyRow& row : kKeys) {
    for (std::size_t i = 0; i < kLabels.size(); ++i) {
      // The label is passed as both window and webview name, and the origin is local, so the
      // outcome turns on the label and key alone.
      const auto r = authority_->check(row.key, kLabels[i], kLabels[i], Origin::local());
      EXPECT_EQ(r.has_value(), row.cells[i] == 'y') << row.key << " from " << kLabels[i];
      if (!r) {
        // A refusal must carry the standard text for its key, whichever label asked.
        EXPECT_EQ(r.error().text(), not_allowed_text(row.key));
      }
    }
  }
}

// A key open to two kinds of window holds two grants, in a fixed order. The check returns just
// those that match the caller, so compose-1 gets one of them.
TEST_F(AccessTableTest, ComposeGrantComesFirst) {
  const auto from_compose =
      authority_->check("compose_send", "compose-1", "compose-1", Origin::local());
  ASSERT_TRUE(from_compose);
  ASSERT_EQ(from_compose->count, 1);
  EXPECT_EQ(from_compose->grants[0]->windows[0].text(), "compose-*");
  const auto* entry = authority_->allowed().find("compose_send");
  ASSERT_NE(entry, nullptr);
  // Fatal on mismatch, because the lines below index both grants.
  ASSERT_EQ(entry->grants.size(), 2u);
  EXPECT_EQ(entry->grants[0].windows[0].text(), "compose-*");
  EXPECT_EQ(entry->grants[1].windows[0].text(), "main");
  const auto from_main = authority_->check("compose_send", "main", "main", Origin::local());
  ASSERT_TRUE(from_main);
  // Compared by address: the result points at the grants in the authority's own table instead of
  // copying them, so it must not outlive the authority.
  EXPECT_EQ(from_main->grants[0], &entry->grants[1]);
}

// The same key from the same window is admitted with a local origin in the table above; here the
// origin alone causes the refusal.
TEST_F(AccessTableTest, RemotePageIsRefused) {
  const auto r =
      authority_->check("app_info", "main", "main", Origin::remote("https://pages.invalid/app"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Command app_info not allowed by ACL");
}

// A known key sent from the wrong window and a key that does not exist get the same wording, with
// the key repeated unchanged.
TEST_F(AccessTableTest, RefusalNamesTheKeyAsSent) {
  const auto shell_key =
      authority_->check("plugin:window|close", "compose-1", "compose-1", Origin::local());
  ASSERT_FALSE(shell_key);
  EXPECT_EQ(shell_key.error().text(), "Command plugin:window|close not allowed by ACL");
  const auto unknown = authority_->check("no_such_command", "main", "main", Origin::local());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Command no_such_command not allowed by ACL");
}

// The program's own authority relies on allow grants alone. Each grant is tied to local pages and
// names no webview, so a change that adds a remote, webview-bound or scoped grant fails here.
TEST_F(AccessTableTest, AuthorityHoldsEmptyDeniedAndScopeTables) {
  EXPECT_TRUE(authority_->denied().empty());
  EXPECT_TRUE(authority_->command_scopes().empty());
  EXPECT_TRUE(authority_->app_commands_checked());
  for (const auto& e : authority_->allowed().entries()) {
    for (const CommandGrant& g : e.grants) {
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_EQ(g.context.kind, ExecutionContext::Kind::Local);
      EXPECT_FALSE(g.scope);
    }
  }
}

// The "*" grant would admit both windows. The deny entry covers main only, so main is refused
// although an allow grant matches it, while compose-1 still passes.
TEST(AccessTableDenied, DeniedTableIsConsultedFirst) {
  CommandAccessTable allowed;
  CommandAccessTable denied;
  std::vector<CommandGrant> grants(1);
  grants[0].windows.emplace_back("*");
  allowed.insert("app_info", grants);
  std::vector<CommandGrant> deny(1);
  deny[0].windows.emplace_back("main");
  denied.insert("app_info", std::move(deny));
  const AccessAuthority a({}, std::move(allowed), std::move(denied));
  EXPECT_FALSE(a.check("app_info", "main", "main", Origin::local()));
  EXPECT_TRUE(a.check("app_info", "compose-1", "compose-1", Origin::local()));
}

// A star matches any run of characters, the empty one included, and the whole label must be
// covered. In "a*bc" against "abcbc", stopping at the first "bc" would leave two characters over,
// so the matcher has to reach the later one. "acb" fails "a*b*c" because no c follows the b.
TEST(WindowPatternMatch, LiteralsAndStars) {
  struct Case {
    std::string_view pattern, label;
    bool match;
  };
  for (const Case& c : std::initializer_list<Case>{{"main", "main", true},
                                                   {"main", "mai", false},
                                                   {"main", "main1", false},
                                                   {"compose-*", "compose-", true},
                                                   {"compose-*", "compose-12", true},
                                                   {"compose-*", "compose", false},
                                                   {"*-*", "a-b", true},
                                                   {"*-*", "ab", false},
                                                   {"a*b*c", "axxbyyc", true},
                                                   {"a*b*c", "acb", false},
                                                   {"a*bc", "abcbc", true},
                                                   {"**", "", true}}) {
    EXPECT_EQ(WindowPattern(c.pattern).matches(c.label), c.match) << c.pattern << " " << c.label;
  }
}

}  // namespace
}  // namespace vantrel::shell::access
