// Who may bind addresses on an organisation's verified domain, between whole programs (each a
// vantrel-command-host process with its own app data folder) against the local services: the
// owner publishes her own address at acme.test; a family another account makes on the same
// domain can take neither her address nor any other there, while a family on a domain of its own
// publishes its organiser's address as before.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "org_programs_suite.hpp"
#include "vantrel/testing/command_host_client.hpp"

namespace {

using nlohmann::json;
using vantrel::testing::CommandHostClient;
using vantrel::testing::is_error_reply;

constexpr const char* kClaimsSecret = "correct horse battery";

class OrgDomainClaimsE2e : public vantrel::testing::OrgProgramsSuite<OrgDomainClaimsE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-org-domain-claims-e2e";
};

json screen_of(CommandHostClient& host, const char* command) {
  const std::string reply = host.call(command);
  return reply.starts_with("ok:") ? json::parse(reply.substr(3)) : json(reply);
}

TEST_F(OrgDomainClaimsE2e, AFamilyCannotBindAddressesOnAnOrganisationsVerifiedDomain) {
  CommandHostClient ada = program("ada");
  ASSERT_FALSE(vantrel::testing::onboarded(ada, "ada", kClaimsSecret).empty());
  ASSERT_NE(found_acme(ada), vantrel::proto::OrgId{});
  const std::string own = ada.call("business_publish_address", R"({"address":"ada@acme.test"})");
  ASSERT_TRUE(own.starts_with("ok:")) << own;
  const json business = screen_of(ada, "business_screen")["business"];
  EXPECT_EQ(business["address"], "ada@acme.test") << business;

  CommandHostClient eve = program("eve");
  ASSERT_FALSE(vantrel::testing::onboarded(eve, "eve", kClaimsSecret).empty());
  const std::string made = eve.call("family_create", R"({"domain":"acme.test"})");
  ASSERT_TRUE(made.starts_with("ok:")) << made;
  // Ada's address and a free one on her domain: the directory refuses both, and the family keeps
  // no address it could not publish.
  for (const char* name : {"ada", "eve"}) {
    const std::string taken = eve.call("family_publish_address", json{{"name", name}}.dump());
    EXPECT_TRUE(is_error_reply(taken, "handle_unavailable")) << name << ": " << taken;
  }
  const json family = screen_of(eve, "family_screen");
  EXPECT_EQ(family.dump().find("ada@acme.test"), std::string::npos) << family;
  EXPECT_EQ(family.dump().find("eve@acme.test"), std::string::npos) << family;
  // The owner's address stays hers.
  EXPECT_EQ(screen_of(ada, "business_screen")["business"]["address"], "ada@acme.test");

  // A family on a domain no organisation holds publishes its organiser's address.
  CommandHostClient otto = program("otto");
  ASSERT_FALSE(vantrel::testing::onboarded(otto, "otto", kClaimsSecret).empty());
  ASSERT_TRUE(otto.call("family_create", R"({"domain":"otto.example"})").starts_with("ok:"));
  const std::string published = otto.call("family_publish_address", R"({"name":"otto"})");
  EXPECT_TRUE(published.starts_with("ok:")) << published;
  EXPECT_NE(published.find("otto@otto.example"), std::string::npos) << published;

  otto.quit();
  eve.quit();
  ada.quit();
}

}  // namespace
