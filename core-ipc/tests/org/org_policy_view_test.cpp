// The organisation policy view a member's device shows, written as the interface reads it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "vantrel/ipc/org/org.hpp"

namespace vantrel::ipc {
namespace {
namespace org_policy_view_tests {

// Base time, in seconds, from which the tests count `now`: adding 8 * 86'400 is eight days later,
// while adding 3'600 is one hour and still reads as day 0.
constexpr std::uint64_t kConfirmed = 1'800'000'000;

// Leaves `applied` unset, so a test that needs a policy in force must set it itself. The key epoch
// is given a non-zero value so that the view can be seen to carry it.
proto::OrgPolicyState member_state() {
  proto::OrgIdentity id;
  id.name = "Example Ltd";
  proto::DeviceId device;
  device.fill(0x11);
  proto::OrgPolicyState s = proto::policy_state_new(std::move(id), device, kConfirmed);
  s.key_epoch = 4;
  return s;
}

// Goes through the written text and parses it back, so the writer is tested along with the view.
// Comparing parsed values ignores the order of object members, but array order still counts.
nlohmann::json view_json(const proto::OrgPolicyState& s, std::string_view viewer,
                         std::uint64_t now) {
  return nlohmann::json::parse(to_json(build_org_policy_view(s, viewer, now)));
}

TEST(PolicyReadersView, DefaultDocumentWhileNothingIsApplied) {
  const auto j = view_json(member_state(), "ann-bo-cy", kConfirmed + 8 * 86'400);
  EXPECT_EQ(j["org"], "Example Ltd");
  EXPECT_EQ(j["version"], 0);
  // Eight days exceed the seven that the default document allows, so the view is both out of date
  // and locked for that reason.
  EXPECT_EQ(j["compliance"], "out_of_date");
  EXPECT_EQ(j["lock"], "out_of_date");
  EXPECT_EQ(j["days_since_confirmed"], 8);
  EXPECT_EQ(j["key_epoch"], 4);
  // With nothing applied the list is not empty: the default document's own rule is shown, with its
  // day count written as a string.
  EXPECT_EQ(
      j["policies"],
      nlohmann::json::parse(R"([{"area":"security","key":"lock_when_out_of_date","value":"7"}])"));
  EXPECT_EQ(j["flags"], nlohmann::json::parse(
                            R"({"block_screenshots":false,"allow_print":true,"allow_export":true,)"
                            R"("theme_locked":false,"hide_if_forwarded_default":false,)"
                            R"("disarm_always":false,"threat_intel_fixed":null})"));
}

TEST(PolicyReadersView, AppliedDocumentForTheViewer) {
  proto::OrgPolicyState s = member_state();
  proto::AppliedPolicy a;
  a.version = 6;
  auto& d = a.document;
  d.retention.legal_hold =
      proto::AddressList::from({proto::AddressText::copy("ann-bo-cy").value()}).value();
  d.security.block_screenshots = true;
  // Switching this default rule off removes its row, so the expected list below has no
  // `lock_when_out_of_date` entry.
  d.security.lock_when_out_of_date = false;
  // A minimum far above this client's version.
  d.security.min_app_version = proto::AppVersion{65'535, 0, 0};
  d.content.print = false;
  d.content.threat_intel = proto::PolicyToggle::On;
  s.applied = a;
  // One above the applied version 6: the view goes on showing 6 and reports the newer one as
  // `update_pending`.
  s.newest_seen = 7;

  const auto j = view_json(s, "ann-bo-cy", kConfirmed + 3'600);
  EXPECT_EQ(j["version"], 6);
  EXPECT_EQ(j["compliance"], "update_pending");
  EXPECT_EQ(j["lock"], "app_too_old");
  EXPECT_EQ(j["days_since_confirmed"], 0);
  // Row order is part of the contract. `threat_intel` comes before `print` although the test sets
  // them the other way round.
  EXPECT_EQ(j["policies"],
            nlohmann::json::parse(R"([{"area":"retention","key":"legal_hold","value":"you"},)"
                                  R"({"area":"security","key":"block_screenshots","value":"on"},)"
                                  R"({"area":"security","key":"min_app_version",)"
                                  R"("value":"65535.0.0"},)"
                                  R"({"area":"content","key":"threat_intel","value":"on"},)"
                                  R"({"area":"content","key":"print","value":"off"}])"));
  EXPECT_EQ(j["flags"]["block_screenshots"], true);
  EXPECT_EQ(j["flags"]["allow_print"], false);
  EXPECT_EQ(j["flags"]["threat_intel_fixed"], true);

  // Another viewer is not on legal hold; the rest is the same.
  const auto other = view_json(s, "dee-eve-fay", kConfirmed + 3'600);
  // Five rows less the viewer's own `legal_hold` row leaves four, and `block_screenshots` moves up
  // to index 0.
  EXPECT_EQ(other["policies"].size(), 4u);
  EXPECT_EQ(other["policies"][0]["key"], "block_screenshots");
}

}  // namespace org_policy_view_tests
}  // namespace
}  // namespace vantrel::ipc
