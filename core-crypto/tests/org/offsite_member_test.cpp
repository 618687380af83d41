/*
 * Checks which members an enforced offsite configuration covers, and that the default section,
 * rule and path template are valid. enforced_folder builds a full configuration out of the
 * defaults and listed builds an explicit member scope; the cases pair a scope with a user id and
 * look at whether a configuration comes back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/crypto/org/policy_validation.hpp"
#include "vantrel/testing/org_records.hpp"

namespace vantrel::crypto {
namespace {

// Fills in a folder destination, one default rule and the default path template, which is enough
// for offsite_policy_check to accept the section that holds it.
proto::OffsitePolicy enforced_folder() {
  proto::OffsitePolicy p;
  p.destination = proto::FolderDestination{proto::BoundedString<1024>::copy("/srv/mail").value()};
  (void)p.settings.rules.push(offsite_rule_default());
  p.settings.path_template =
      proto::BoundedString<proto::kPathTemplateMaxLen>::copy(offsite_path_template()).value();
  return p;
}

// An empty vector gives a list that names nobody, which is the opposite of AllAccounts and not a
// way to write it.
proto::ListedAccounts listed(std::vector<std::string_view> users) {
  proto::ListedAccounts l;
  for (auto u : users) (void)l.users.push(testing::user_text(u));
  return l;
}

TEST(OffsitePolicyMember, WhichMembersTheEnforcedConfigurationCovers) {
  const std::string_view ann = testing::kOwnerUser;
  const std::string_view cat = testing::kMemberUser;
  struct Case {
    std::string name;
    std::optional<proto::AddressScope> members;  // none: nothing enforced
    std::string_view user;
    bool applies;
  };
  // In the listed case ann comes second, so looking at the first entry alone would not pass. In
  // the last case the upper-case id is not folded before it is compared.
  const std::vector<Case> cases = {
      {"nothing enforced", std::nullopt, ann, false},
      {"every member", proto::AllAccounts{}, ann, true},
      {"listed", listed({cat, ann}), ann, true},
      {"not listed", listed({cat}), ann, false},
      {"an empty list applies to nobody", listed({}), ann, false},
      {"compared byte for byte", listed({ann}), "ANN.0123-4567-89AB", false},
  };
  for (const auto& c : cases) {
    proto::OffsiteSection section = offsite_policy_default();
    if (c.members) {
      section.enforced = enforced_folder();
      // Has to come after the assignment above, which replaces the whole configuration, its
      // members included.
      section.enforced->members = *c.members;
    }
    const auto got = offsite_policy_for_member(section, c.user);
    EXPECT_EQ(got.has_value(), c.applies) << c.name;
    if (got) {
      // A covered member gets the enforced configuration unchanged, member list included.
      EXPECT_EQ(*got, *section.enforced) << c.name;
    }
  }
}

TEST(OffsitePolicyMember, DefaultsPassTheirChecks) {
  const proto::OffsiteSection section = offsite_policy_default();
  EXPECT_FALSE(section.enforced);
  EXPECT_TRUE(section.users_may_configure);
  // A section with nothing enforced is valid, so the check does not demand a configuration.
  EXPECT_TRUE(offsite_policy_check(section, false));
  const proto::OffsiteRule rule = offsite_rule_default();
  EXPECT_TRUE(std::holds_alternative<proto::AllItems>(rule.select));
  EXPECT_TRUE(rule.sent && rule.received && rule.attachments);
  EXPECT_TRUE(offsite_rule_check(rule));
  EXPECT_EQ(offsite_path_template(), "{year}/{month}/{folder}");
  // An enforced configuration built from the defaults passes the section's check.
  proto::OffsiteSection enforced = section;
  enforced.enforced = enforced_folder();
  EXPECT_TRUE(offsite_policy_check(enforced, false));

  // The user id list: canonical texts pass, anything else is "user id".
  const std::vector<proto::AddressText> good = {testing::user_text(testing::kOwnerUser)};
  EXPECT_TRUE(user_id_list_check(good));
  // An empty list passes: the check is on the form of the ids, not on there being one.
  EXPECT_TRUE(user_id_list_check({}));
  const std::vector<proto::AddressText> bad = {testing::user_text("ANN.0123-4567-89AB")};
  EXPECT_EQ(user_id_list_check(bad).error(), PolicyError::invalid("user id"));
}

}  // namespace
}  // namespace vantrel::crypto
