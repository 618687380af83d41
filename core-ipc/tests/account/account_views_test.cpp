// The onboarding result, the family renewals view and a contact's organisation addresses as the
// interface reads them: key order, nulls that are written rather than left out, empty lists.

#include <gtest/gtest.h>

#include <string>

#include "vantrel/ipc/account/account_views.hpp"

namespace vantrel::ipc {
namespace {

// Compares the JSON of three account views with literal texts, then reads two of them back and
// expects equal records. The literals fix the key order and show that empty optionals and empty
// lists are written. The second test uses the same writer in both cases, so the literals are what
// catches a key renamed on both sides.
TEST(AccountViewRecords, TextsKeepTheKeyOrderAndWriteNulls) {
  OrgRebindWarning warning{
      "ann@example.org",          "ann.abcd-efgh-jkmn", std::nullopt, true, false,
      "The address \"ann\" moved"};
  // Differs from warning in new_user_id alone, so the same key is seen once as null and once with
  // a value.
  OrgRebindWarning moved = warning;
  moved.new_user_id = "bob.0000-1111-2222";
  struct Case {
    std::string text;
    const char* golden;
  };
  const Case cases[] = {
      {to_json(AccountSetupView{"ann.abcd-efgh-jkmn", "passphrase", 15, true}),
       R"({"userId":"ann.abcd-efgh-jkmn","keyProtection":"passphrase","autoLockMinutes":15,)"
       R"("registered":true})"},
      {to_json(FamilyRenewalsView{}),
       R"({"ownExpiresAt":null,"ownDue":false,"ownRenewed":false,"members":[]})"},
      {to_json(
           FamilyRenewalsView{18446744073709551615ULL,
                              true,
                              false,
                              {{"kid@family.example", 7, "Renew \u00e9"}, {"b@f.example", 0, ""}}}),
       R"({"ownExpiresAt":18446744073709551615,"ownDue":true,"ownRenewed":false,"members":[)"
       R"({"address":"kid@family.example","expiresAt":7,"draft":"Renew )"
       "\u00e9"
       R"("},{"address":"b@f.example","expiresAt":0,"draft":""}]})"},
      {to_json(OrgAddressesView{}), R"({"addresses":[],"warnings":[]})"},
      {to_json(OrgAddressesView{{"ann@example.org", "a@b.example"}, {warning, moved}}),
       R"({"addresses":["ann@example.org","a@b.example"],"warnings":[)"
       R"({"address":"ann@example.org","pinned_user_id":"ann.abcd-efgh-jkmn","new_user_id":null,)"
       R"("root_key_changed":true,"org_key_changed":false,"message":"The address \"ann\" moved"},)"
       R"({"address":"ann@example.org","pinned_user_id":"ann.abcd-efgh-jkmn",)"
       R"("new_user_id":"bob.0000-1111-2222","root_key_changed":true,"org_key_changed":false,)"
       R"("message":"The address \"ann\" moved"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.golden);
}

TEST(AccountViewRecords, TextsReadBackToTheSameRecords) {
  // An expiry of 9 and one member cover a filled optional and a nested record.
  const FamilyRenewalsView view{9, false, true, {{"kid@family.example", 7, "x"}}};
  EXPECT_EQ(from_json_text<FamilyRenewalsView>(to_json(view)), view);
  const AccountSetupView setup{"u", "hardware", 0, false};
  EXPECT_EQ(from_json_text<AccountSetupView>(to_json(setup)), setup);
}

}  // namespace
}  // namespace vantrel::ipc
