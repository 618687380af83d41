/*
 * Runs the retention rule commands against a settings service whose mail host is held in memory,
 * with a manual clock that fixes the present, so each count follows from the message ages alone.
 * Adding a rule yields an id and a count, and enabling it needs that id together with a count that
 * still holds. The tests change state through the commands or through the host's own update, then
 * read it back with the rule listing. Refusals are told apart by their error kind.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vantrel/api/settings/backup_schedule.hpp"
#include "vantrel/api/settings/mail_host.hpp"
#include "vantrel/api/settings/retention.hpp"
#include "vantrel/mail/store/mailbox.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;

// Both the clock and the message dates derive from this value, so an age in days is exact and
// doesn't depend on the real time.
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::uint32_t kLabel = 7;
// The forms below name this folder as "folder:3", so the number and that text have to change
// together; "folder:4" relies on node 4 not existing.
constexpr std::uint32_t kFolderNode = 3;

// The byte n fills both ids, so each message in a mailbox needs its own n. The date is an unsigned
// subtraction: ages beyond 20,833 days would wrap to a date far in the future. No folder or label
// is set, and the inbox case further down relies on such a message counting as inbox mail.
proto::MailItem message(std::uint8_t n, std::uint64_t age_days) {
  proto::MailItem item;
  item.id.fill(n);
  item.message_id.fill(n);
  item.date = kNow - age_days * kSecondsPerDay;
  item.read = true;
  return item;
}

// Sets just the scope and the age; the other conditions keep their defaults, so a test that needs
// one adds it to the returned form.
ipc::RuleForm older_than(std::uint32_t days, ipc::RuleScope scope = ipc::scope::Mailbox{}) {
  ipc::RuleForm form;
  form.scope = std::move(scope);
  form.older_than_days = days;
  return form;
}

// A settings service whose mail host is a mailbox in memory with one label, one user folder and
// three messages of 10, 40 and 400 days.
class RetentionTest : public ::testing::Test {
 protected:
  // The host shares clock_ with the fixture, and the clock is set to kNow before any command runs,
  // so the ages seen by the commands are the 10, 40 and 400 days given here.
  void SetUp() override {
    clock_->set_unix_secs(kNow);
    proto::MailboxMeta meta;
    meta.labels[kLabel] = {"receipts", std::nullopt, std::nullopt};
    meta.folders[kFolderNode] = {"projects", std::nullopt, std::nullopt};
    service_.set_mail_host(memory_mail_host(
        clock_, mail::new_mailbox(meta, {message(1, 10), message(2, 40), message(3, 400)})));
  }
  // Goes through the host's update, so the commands see the new message in the same mailbox. A
  // failed ASSERT in this helper ends the helper and not the calling test.
  void add_message(std::uint8_t n, std::uint64_t age_days) {
    ASSERT_TRUE(
        service_.mail_host()
            ->update([&](mail::Mailbox& mailbox, mail::RetentionState&) -> KindResult<void> {
              mail::mailbox_index_insert(mailbox, message(n, age_days));
              return {};
            })
            .has_value());
  }

  std::shared_ptr<proto::ManualClock> clock_ = std::make_shared<proto::ManualClock>();
  SettingsService service_{proto::default_app_settings()};
};

TEST_F(RetentionTest, RetentionCommandsAddIsOffUntilItsCountIsConfirmed) {
  auto added = retention_add(service_, older_than(30));
  ASSERT_TRUE(added.has_value());
  ASSERT_TRUE(added->id.has_value());
  // Of 10, 40 and 400 days, two are over 30.
  EXPECT_EQ(added->count, 2u);
  auto listed = retention_rules(service_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->rules.size(), 1u);
  EXPECT_FALSE(listed->rules[0].enabled);
  EXPECT_EQ(listed->rules[0].rule, older_than(30));

  // A message that arrives between the preview and the confirmation changes the count.
  add_message(4, 90);
  // The count works as the confirmation. With the 90-day message three now match, so the 2 from
  // the preview is out of date: the call is refused and the rule stays off.
  EXPECT_EQ(retention_enable(service_, *added->id, added->count).error(),
            ErrorKind::PreviewChanged);
  EXPECT_FALSE(retention_rules(service_)->rules[0].enabled);
  auto recount = retention_preview_rule(service_, *added->id);
  ASSERT_TRUE(recount.has_value());
  EXPECT_EQ(recount->count, 3u);
  // A preview of a stored rule carries that rule's id, whereas a preview of a bare form has none.
  EXPECT_EQ(recount->id, added->id);
  ASSERT_TRUE(retention_enable(service_, *added->id, recount->count).has_value());
  EXPECT_TRUE(retention_rules(service_)->rules[0].enabled);

  ASSERT_TRUE(retention_disable(service_, *added->id).has_value());
  EXPECT_FALSE(retention_rules(service_)->rules[0].enabled);
  ASSERT_TRUE(retention_set_weekly_summary(service_, true).has_value());
  EXPECT_TRUE(retention_rules(service_)->weekly_summary);
  ASSERT_TRUE(retention_remove(service_, *added->id).has_value());
  EXPECT_TRUE(retention_rules(service_)->rules.empty());

  // Unknown ids.
  EXPECT_EQ(retention_preview_rule(service_, 999).error(), ErrorKind::NotFound);
  // The unknown id decides the error, whatever count comes with it.
  EXPECT_EQ(retention_enable(service_, 999, 0).error(), ErrorKind::NotFound);
  EXPECT_EQ(retention_disable(service_, 999).error(), ErrorKind::NotFound);
  EXPECT_EQ(retention_remove(service_, 999).error(), ErrorKind::NotFound);
}

TEST_F(RetentionTest, RetentionCommandsAHundredRulesAtMost) {
  // The ages run from 1 to 100 days, so no two rules are the same. The next one, 365 days, is a
  // valid age in itself, which leaves the number of rules as the reason for its refusal.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(retention_add(service_, older_than(1 + i)).has_value());
  EXPECT_EQ(retention_add(service_, older_than(365)).error(), ErrorKind::InvalidSettings);
  EXPECT_EQ(retention_rules(service_)->rules.size(), 100u);
}

TEST_F(RetentionTest, RetentionCommandsFormsAreCheckedAgainstTheMailbox) {
  const auto with_sender = [](std::string sender) {
    auto f = older_than(30);
    f.conditions.sender = std::move(sender);
    return f;
  };
  // Age and scope are valid here and label 8 is absent, so the refusal can come only from the
  // condition, separately from the case with a missing label as scope.
  auto missing_label_condition = older_than(30);
  missing_label_condition.conditions.label = kLabel + 1;
  struct Case {
    std::string what;
    ipc::RuleForm form;
    // A count of 0 is an accepted form that matches nothing, which is different from having no
    // count.
    std::optional<std::uint32_t> count;  // none: invalid_settings
  };
  // The ages test both ends of the range, 1 and 36,500. At 36,500 days the cutoff would be
  // 3,153,600,000 seconds back, further than kNow itself; an unsigned subtraction that wrapped
  // would match all three messages instead of none. The folder and label scopes that exist give 0
  // because the messages are in neither. Upper-case hex digits are accepted, but 31 or 33 digits
  // are not.
  const std::vector<Case> cases = {
      {"age 0", older_than(0), std::nullopt},
      {"age 1", older_than(1), 3u},
      {"age 36,500", older_than(36'500), 0u},
      {"age 36,501", older_than(36'501), std::nullopt},
      {"inbox", older_than(30, ipc::scope::Folder{"inbox"}), 2u},
      {"the user folder", older_than(30, ipc::scope::Folder{"folder:3"}), 0u},
      {"a missing user folder", older_than(30, ipc::scope::Folder{"folder:4"}), std::nullopt},
      {"the label", older_than(30, ipc::scope::Label{kLabel}), 0u},
      {"a missing label", older_than(30, ipc::scope::Label{kLabel + 1}), std::nullopt},
      {"a missing label condition", missing_label_condition, std::nullopt},
      {"32 hex digits", older_than(30, ipc::scope::Conversation{std::string(32, 'A')}), 0u},
      {"31 hex digits", older_than(30, ipc::scope::Conversation{std::string(31, 'a')}),
       std::nullopt},
      {"33 hex digits", older_than(30, ipc::scope::Conversation{std::string(33, 'a')}),
       std::nullopt},
      {"not hex", older_than(30, ipc::scope::Conversation{std::string(31, 'a') + "g"}),
       std::nullopt},
      {"empty contact", older_than(30, ipc::scope::Contact{""}), std::nullopt},
      {"sender of 256 bytes", with_sender(std::string(256, 's')), 0u},
      {"sender of 257 bytes", with_sender(std::string(257, 's')), std::nullopt},
      {"trash", older_than(30, ipc::scope::Trash{}), 0u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto preview = retention_preview(service_, c.form);
    if (!c.count) {
      ASSERT_FALSE(preview.has_value());
      EXPECT_EQ(preview.error(), ErrorKind::InvalidSettings);
      // Adding applies the same checks as previewing, so a refused form can't be stored by
      // skipping the preview.
      EXPECT_EQ(retention_add(service_, c.form).error(), ErrorKind::InvalidSettings);
      continue;
    }
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(preview->id, std::nullopt);
    EXPECT_EQ(preview->count, *c.count);
  }
  // Previews store nothing, and neither do the refused adds.
  EXPECT_TRUE(retention_rules(service_)->rules.empty());
}

// The application-level service answers from its own empty mailbox in memory.
TEST_F(RetentionTest, RetentionCommandsWithoutAnAccountUseTheMemoryMailbox) {
  // No mail host is set on this service. A count of 0 is still a valid confirmation, as long as it
  // equals what matches now.
  SettingsService app_level(proto::default_app_settings());
  auto added = retention_add(app_level, older_than(30));
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->count, 0u);
  ASSERT_TRUE(retention_enable(app_level, *added->id, 0).has_value());
  EXPECT_TRUE(retention_rules(app_level)->rules[0].enabled);
  EXPECT_EQ(retention_rules(app_level)->org_min_days, std::nullopt);
}

}  // namespace
}  // namespace vantrel::api
