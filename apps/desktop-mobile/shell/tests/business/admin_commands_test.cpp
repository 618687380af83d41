// Who administers the organisation, through the dispatcher on an unlocked account whose
// organisation keys sit on a software TPM: the running account is one administrator device, a
// second administrator (or owner) is a device of the organisation layer's own tests with a
// software key store; records, grants and rekey texts pass between them as the commands render
// and take them.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "business/org_parties.hpp"
#include "business_fixture.hpp"
#include "vantrel/api/business/org_exchange.hpp"
#include "vantrel/api/business/org_sync.hpp"
#include "vantrel/api/business/rotation.hpp"
#include "vantrel/proto/org/org_admin.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/shell/endpoints.hpp"

namespace vantrel::shell::testing {
namespace {

namespace parties = api::business::parties;
using nlohmann::json;

class BusinessAdminChanges : public BusinessCommandsTest {
 protected:
  // The running account founds Acme on the TPM.
  void found_acme(const vantrel::testing::Swtpm& tpm) {
    use_chip(tpm);
    install_and_unlock();
    ASSERT_TRUE(
        call("business_create", R"({"name":"Acme","domain":"acme.test"})").starts_with("ok:"));
  }
  proto::OrgRecord stored_record() {
    const proto::BusinessState state = stored_state();
    if (!state.org || !std::holds_alternative<proto::AdminState>(*state.org)) {
      ADD_FAILURE() << "not the administrator form";
      return {};
    }
    return std::get<proto::AdminState>(*state.org).org;
  }
  // A joined seat for `who` in the running account's record.
  void seat(const parties::Party& who) {
    proto::BusinessState state = stored_state();
    auto& record = std::get<proto::AdminState>(*state.org).org;
    proto::OrgMember m;
    m.invite_id.fill(static_cast<std::uint8_t>(record.members.size() + 1));
    m.address = proto::MailAddressText::copy(who.user.handle + "@acme.test").value();
    m.user_id = proto::AddressText::copy(who.user_text()).value();
    m.invited_at = unix_now_secs();
    m.expires_at = m.invited_at + 1'209'600;
    ASSERT_TRUE(record.members.push(std::move(m)));
    store_state(state);
  }
  // `who` asks, the running owner proposes, grants, and `who` takes the grant up.
  void make_admin(parties::Party& who, const char* role, bool in_force_at_once) {
    seat(who);
    const auto ask = parties::ask_to_administer(who, stored_record().org_id, unix_now_secs());
    const std::string reply =
        call_with("business_propose_admin", json{{"request", ask.text}, {"role", role}});
    ASSERT_EQ(reply, in_force_at_once ? "ok:true" : "ok:false");
    const std::string grant =
        text_of(call_with("business_grant", json{{"userId", who.user_text()}}));
    who.state.org = proto::OrgStanding{ask.member};
    auto accepted =
        api::business::accept_org_grant(who.state, *who.chip, "  " + grant + "\n", who.user);
    ASSERT_TRUE(accepted) << proto::error_kind_name(accepted.error());
  }
  std::string call_with(const std::string& command, const json& body) {
    return call(command, body.dump());
  }
  static std::string text_of(const std::string& reply) {
    EXPECT_TRUE(reply.starts_with("ok:\"")) << reply.substr(0, 80);
    if (!reply.starts_with("ok:\"")) return {};
    return json::parse(reply.substr(3)).get<std::string>();
  }
  // The running account's record as `to` holds it after importing its sync text.
  void sync_to(parties::Party& to) {
    const std::string text = text_of(call("business_sync_text"));
    auto imported = api::business::import_org_sync(to.state, *to.chip, text);
    ASSERT_TRUE(imported) << proto::error_kind_name(imported.error());
  }
  // `from`'s record imported by the running account: the status.
  json sync_from(parties::Party& from) {
    auto text = api::business::org_sync_text(from.state, *from.chip);
    EXPECT_TRUE(text);
    return status_of(call_with("business_import_sync", json{{"text", text.value_or("")}}));
  }
};

TEST_F(BusinessAdminChanges, ArgumentsAreReadExactlyAndRefusedBeforeAnythingRuns) {
  VANTREL_SWTPM(tpm);
  found_acme(tpm);
  auto capture = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(*rt::log::Filter::parse("info"), {capture});
  const auto before = status_of(call("business_screen"))["business"];
  const std::string user48(48, 'a');
  struct Case {
    const char* command;
    json body;
    const char* code;
    const char* event;
    bool logged = true;  // false: refused before the frame
  };
  const Case cases[] = {
      {"business_propose_admin",
       {{"request", "x"}, {"role", " owner"}},
       "invalid_settings",
       "business_admin_proposed",
       false},
      {"business_propose_admin",
       {{"request", "x"}, {"role", "Owner"}},
       "invalid_settings",
       "business_admin_proposed",
       false},
      {"business_propose_role",
       {{"userId", "x"}, {"role", "auditor "}},
       "invalid_settings",
       "business_role_proposed",
       false},
      {"business_propose_role",
       {{"userId", user48}, {"role", "auditor"}},
       "invalid_user_id",
       "business_role_proposed"},
      {"business_propose_remove_admin",
       {{"userId", "  " + user48 + " "}},
       "invalid_user_id",
       "business_admin_removal_proposed"},
      {"business_propose_remove_admin",
       {{"userId", "nobody.aaaa-bbbb-cccc"}},
       "not_found",
       "business_admin_removal_proposed"},
      {"business_propose_admin",
       {{"request", "vantrel-org-sync:AAAA"}, {"role", "owner"}},
       "invalid_link",
       "business_admin_proposed"},
      {"business_approve_change",
       {{"id", std::string(31, 'a')}},
       "not_found",
       "business_change_approved"},
      {"business_approve_change",
       {{"id", std::string(32, 'g')}},
       "not_found",
       "business_change_approved"},
      {"business_cancel_change",
       {{"id", std::string(32, '0')}},
       "not_found",
       "business_change_cancelled"},
      {"business_grant", {{"userId", own_user_id()}}, "invalid_settings", "business_grant_made"},
      {"business_grant", {{"userId", "nobody.aaaa-bbbb-cccc"}}, "not_found", "business_grant_made"},
      {"business_import_sync",
       {{"text", "vantrel-org-rekey:AAAA"}},
       "invalid_link",
       "business_record_imported"},
      {"business_import_rekey",
       {{"text", "vantrel-org-sync:AAAA"}},
       "invalid_link",
       "business_rekey_imported"},
      {"business_accept_grant",
       {{"grant", "vantrel-org-grant:AAAA"}},
       "not_found",
       "business_grant_accepted"},
      {"business_request_admin", json::object(), "not_found", "business_admin_requested"},
      {"business_rekey_text", json::object(), "not_found", "business_rekey_shared"},
      // Two approvals are needed for a rotation, and there is no second approver.
      {"business_propose_rotation", json::object(), "second_admin_required",
       "business_rotation_proposed"},
  };
  for (const Case& c : cases) {
    const std::size_t events_before = capture->named(c.event).size();
    const std::string reply = call_with(c.command, c.body);
    EXPECT_TRUE(reply.starts_with(refusal(c.code))) << c.command << " " << reply;
    const auto events = capture->named(c.event);
    ASSERT_EQ(events.size(), events_before + (c.logged ? 1 : 0)) << c.command;
    if (c.logged) {
      EXPECT_EQ(events.back().level, rt::log::Level::Warn);
      EXPECT_EQ(events.back().fields,
                (std::vector<std::pair<std::string, std::string>>{{"code", c.code}}));
    }
  }
  EXPECT_EQ(status_of(call("business_screen"))["business"], before);
  rt::log::uninstall();
}

TEST_F(BusinessAdminChanges, OneOwnerAloneDecidesAtOnceAndTwoAdministratorsNeedEachOther) {
  VANTREL_SWTPM(tpm);
  found_acme(tpm);
  parties::Party ben(0x51, "ben");
  seat(ben);

  // The owner checks Ben's request, then proposes it: in force at once with no other approver.
  auto ask = parties::ask_to_administer(ben, stored_record().org_id, unix_now_secs());
  const json checked = status_of(
      call_with("business_check_admin_request", json{{"request", "\n " + ask.text + " \t"}}));
  EXPECT_EQ(checked["user_id"], ben.user_text());
  EXPECT_EQ(checked["already_admin"], false);
  EXPECT_GE(checked["issued_at"].get<std::uint64_t>() + 5, unix_now_secs());
  // Another organisation's request does not verify.
  const auto elsewhere = parties::ask_to_administer(ben, proto::OrgId{}, unix_now_secs());
  EXPECT_TRUE(call_with("business_check_admin_request", json{{"request", elsewhere.text}})
                  .starts_with(refusal("verification_failed")));

  const std::uint64_t version = stored_record().version;
  ASSERT_EQ(
      call_with("business_propose_admin", json{{"request", ask.text}, {"role", "policy_admin"}}),
      "ok:true");
  EXPECT_EQ(stored_record().version, version + 1);
  EXPECT_TRUE(stored_record().pending.empty());
  EXPECT_EQ(status_of(call_with("business_check_admin_request",
                                json{{"request", ask.text}}))["already_admin"],
            true);
  EXPECT_TRUE(call_with("business_propose_admin", json{{"request", ask.text}, {"role", "owner"}})
                  .starts_with(refusal("already_initialized")));

  // The grant moves the secret and the record to Ben's device.
  const std::string grant = text_of(call_with("business_grant", json{{"userId", ben.user_text()}}));
  EXPECT_TRUE(grant.starts_with("vantrel-org-grant:"));
  EXPECT_LE(grant.size(), proto::kOrgStateTextMaxLen);
  ben.state.org = proto::OrgStanding{ask.member};
  ASSERT_TRUE(api::business::accept_org_grant(ben.state, *ben.chip, grant, ben.user));
  EXPECT_EQ(ben.record().admins.size(), 2u);
  EXPECT_EQ(api::business::accept_org_grant(ben.state, *ben.chip, grant, ben.user).error(),
            proto::ErrorKind::NotFound);

  // Two administrators that are not auditors: a role change waits for the other's approval.
  ASSERT_EQ(call_with("business_propose_role",
                      json{{"userId", " " + ben.user_text()}, {"role", "seat_admin"}}),
            "ok:false");
  const json waiting = status_of(call("business_screen"))["business"]["pending"];
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["kind"], "set_role");
  EXPECT_EQ(waiting[0]["user_id"], ben.user_text());
  EXPECT_EQ(waiting[0]["role"], "seat_admin");
  EXPECT_EQ(waiting[0]["proposed_by"], own_user_id());
  EXPECT_EQ(waiting[0]["approvals"], 1);
  EXPECT_EQ(waiting[0]["needed"], 2);
  EXPECT_EQ(waiting[0]["approved_by_me"], true);
  const std::string id = waiting[0]["id"];
  EXPECT_TRUE(call_with("business_approve_change", json{{"id", id}})
                  .starts_with(refusal("needs_approval")));
  EXPECT_TRUE(
      call_with("business_propose_role", json{{"userId", ben.user_text()}, {"role", "auditor"}})
          .starts_with(refusal("needs_approval")));  // the same change, another role

  // Ben approves on his device; the record comes back as a sync text; only newer ones count.
  sync_to(ben);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto approved = api::business::approve_change(ben.state, *ben.chip, upper, unix_now_secs());
  ASSERT_TRUE(approved && *approved);
  const json after = sync_from(ben)["business"];
  EXPECT_TRUE(after["pending"].empty());
  ASSERT_EQ(after["admins"].size(), 2u);
  EXPECT_EQ(after["admins"][1]["role"], "seat_admin");
  const std::string again = text_of(call("business_sync_text"));
  EXPECT_TRUE(
      call_with("business_import_sync", json{{"text", again}}).starts_with(refusal("sync_stale")));

  // A withdrawn proposal leaves the list, and the record's version grows by one.
  ASSERT_EQ(call_with("business_propose_remove_admin", json{{"userId", ben.user_text()}}),
            "ok:false");
  const json proposed = status_of(call("business_screen"))["business"];
  const json cancelled = status_of(call_with(
      "business_cancel_change", json{{"id", proposed["pending"][0]["id"].get<std::string>()}}));
  EXPECT_TRUE(cancelled["business"]["pending"].empty());
  EXPECT_EQ(cancelled["business"]["record_version"].get<std::uint64_t>(),
            proposed["record_version"].get<std::uint64_t>() + 1);
  // The only owner may not demote itself.
  EXPECT_TRUE(
      call_with("business_propose_role", json{{"userId", own_user_id()}, {"role", "auditor"}})
          .starts_with(refusal("invalid_settings")));
}

TEST_F(BusinessAdminChanges, AMemberAsksAndTakesUpTheGrantOnceWithTheLatestRequest) {
  VANTREL_SWTPM(tpm);
  use_chip(tpm);
  install_and_unlock();
  // The owner is another device; the running account holds a seat of its organisation.
  parties::Party ann(0x52, "ann");
  parties::found_acme(ann);
  proto::OrgMember seat;
  seat.invite_id.fill(9);
  seat.address = proto::MailAddressText::copy("me@acme.test").value();
  seat.user_id = proto::AddressText::copy(own_user_id()).value();
  seat.invited_at = parties::kOrgNow;
  seat.expires_at = parties::kOrgNow + 1'209'600;
  ASSERT_TRUE(ann.record().members.push(seat));
  proto::MemberState member;
  member.membership.org_id = ann.record().org_id;
  member.membership.address = seat.address;
  member.membership.invited_by = proto::AddressText::copy(ann.user_text()).value();
  proto::BusinessState state;
  state.org = member;
  store_state(state);

  // Not yet bound: not_registered, nothing kept.
  EXPECT_TRUE(call("business_request_admin").starts_with(refusal("not_registered")));
  EXPECT_EQ(stored_state(), state);
  std::get<proto::MemberState>(*state.org).membership.bound = true;
  store_state(state);

  const std::size_t keys_before = chip_.stored_keys();
  const std::string first = text_of(call("business_request_admin"));
  EXPECT_EQ(chip_.stored_keys(), keys_before + 1);
  const std::string second = text_of(call("business_request_admin"));
  ASSERT_TRUE(second.starts_with("vantrel-org-admin:"));
  // The second request's key replaced the first's, which the chip no longer holds.
  EXPECT_EQ(chip_.stored_keys(), keys_before + 1);
  const auto kept = stored_state();
  ASSERT_TRUE(std::get<proto::MemberState>(*kept.org).admin_request);
  EXPECT_TRUE(status_of(call("business_screen"))["business"]["admin_requested"]);

  // The owner adds the first request's administrator (an auditor, so that the owner alone decides
  // again): its grant does not match the kept key.
  const std::uint64_t now = unix_now_secs();
  auto old_added =
      api::business::propose_admin(ann.state, *ann.chip, first, proto::AdminRole::Auditor, now);
  ASSERT_TRUE(old_added && *old_added) << proto::error_kind_name(old_added.error());
  auto old_grant = api::business::make_org_grant(ann.state, *ann.chip, own_user_id());
  ASSERT_TRUE(old_grant);
  const std::string stale = call_with("business_accept_grant", json{{"grant", *old_grant}});
  EXPECT_TRUE(stale.starts_with("err:")) << stale;
  EXPECT_EQ(stored_state(), kept);

  // Removed again and added with the second request: the grant is taken up once.
  ASSERT_TRUE(
      api::business::propose_remove_admin(ann.state, *ann.chip, own_user_id(), now).value());
  ASSERT_TRUE(
      api::business::propose_admin(ann.state, *ann.chip, second, proto::AdminRole::SeatAdmin, now)
          .value());
  auto grant = api::business::make_org_grant(ann.state, *ann.chip, own_user_id());
  ASSERT_TRUE(grant);
  const json taken =
      status_of(call_with("business_accept_grant", json{{"grant", " " + *grant + "\n"}}));
  EXPECT_EQ(taken["business"]["role"], "admin");
  EXPECT_EQ(taken["business"]["admin_role"], "seat_admin");
  EXPECT_EQ(taken["business"]["admins"].size(), 2u);
  EXPECT_TRUE(call_with("business_accept_grant", json{{"grant", *grant}})
                  .starts_with(refusal("not_found")));
  // The new administrator's device renders the record for the others.
  EXPECT_TRUE(text_of(call("business_sync_text")).starts_with("vantrel-org-sync:"));
  // An administrator is no longer a member who can ask.
  EXPECT_TRUE(call("business_request_admin").starts_with(refusal("not_found")));
}

TEST_F(BusinessAdminChanges, ARotationWaitsForTheSecondOwnerAndItsRekeyTextMovesTheOthers) {
  VANTREL_SWTPM(tpm);
  found_acme(tpm);
  parties::Party ben(0x53, "ben");
  ASSERT_NO_FATAL_FAILURE(make_admin(ben, "owner", true));

  // A pending administrator change blocks a rotation.
  ASSERT_EQ(
      call_with("business_propose_role", json{{"userId", ben.user_text()}, {"role", "owner"}}),
      "ok:false");
  EXPECT_TRUE(call("business_propose_rotation").starts_with(refusal("needs_approval")));
  const json pending = status_of(call("business_screen"))["business"]["pending"];
  ASSERT_EQ(pending.size(), 1u);
  call_with("business_cancel_change", json{{"id", pending[0]["id"].get<std::string>()}});

  ASSERT_EQ(call("business_propose_rotation"), "ok:false");
  const json waiting = status_of(call("business_screen"))["business"]["pending"];
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["kind"], "rotate_keys");
  EXPECT_EQ(waiting[0]["needed"], 2);
  EXPECT_TRUE(call("business_rekey_text").starts_with(refusal("not_found")));

  // Ben approves on his device: the rotation takes effect there; his rekey text moves us.
  sync_to(ben);
  auto approved = api::business::approve_change(
      ben.state, *ben.chip, waiting[0]["id"].get<std::string>(), unix_now_secs());
  ASSERT_TRUE(approved && *approved) << proto::error_kind_name(approved.error());
  auto rekey = api::business::rekey_text(ben.state, *ben.chip);
  ASSERT_TRUE(rekey) << proto::error_kind_name(rekey.error());
  const json moved =
      status_of(call_with("business_import_rekey", json{{"text", "\n" + *rekey + "  "}}));
  EXPECT_TRUE(moved["business"]["pending"].empty());
  EXPECT_EQ(stored_record().rotation.epoch, 1u);
  EXPECT_EQ(moved["business"]["rotation"]["epoch"], 1);
  // The same epoch again: sync_stale; our own rekey text now renders for the others.
  EXPECT_TRUE(call_with("business_import_rekey", json{{"text", *rekey}})
                  .starts_with(refusal("sync_stale")));
  EXPECT_TRUE(text_of(call("business_rekey_text")).starts_with("vantrel-org-rekey:"));
}

}  // namespace
}  // namespace vantrel::shell::testing
