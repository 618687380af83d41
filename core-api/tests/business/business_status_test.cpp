// The organisation status against the billing double: what each standing asks the service, how
// the seat and subscription answers become the status, and that failures only mark it offline.

#include "vantrel/api/business/business_status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "org_parties.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/testing/billing_double.hpp"

namespace vantrel::api::business {
namespace {

using parties::kOrgNow;
using parties::Party;
using vantrel::testing::BillingDouble;

// Each test gets its own billing double, so the recorded calls start out empty and belong to that
// test alone.
class BusinessStatusTest : public ::testing::Test {
 protected:
  net::BillingClient client() {
    return net::billing_client_new(billing_.base_url(), net::ServiceClientOptions{nullptr, {}, {}})
        .value();
  }
  // Runs business_seats to its end on the one-worker runtime. A null store and with_client = false
  // each take away one thing the status needs, so a test can tell the two offline causes apart.
  ipc::BusinessStatusView status(const proto::BusinessState& state, platform::SecureChip* store,
                                 bool with_client = true, std::uint64_t now = kOrgNow) {
    return rt::block_on(
        runtime_.handle(),
        business_seats(state, store, with_client ? std::optional(client()) : std::nullopt, now));
  }
  // The organisation's Authorization at the billing service.
  std::string org_auth(Party& owner) {
    // The bearer header is derived from the sponsorship key in the owner's state and chip. The
    // double files the subscription under this value, and the status calls must present the same
    // one to find it.
    auto keys = platform::admin_signing_key(owner.state, *owner.chip).value();
    return *net::billing_auth_header(
        net::BillingAuth::bearer(crypto::Key32(keys.sponsorship_key.view())));
  }

  rt::Runtime runtime_{rt::workers(1)};
  BillingDouble billing_;
};

// The standings build up on one double: the first three must send nothing, so the calls looked at
// later come from the founder's status alone.
TEST_F(BusinessStatusTest, WhatEachStandingAsksAndShows) {
  Party owner(1, "ada");
  // No organisation: role "none", nothing asked, not offline.
  auto none = status(owner.state, owner.chip.get());
  EXPECT_EQ(none.business.role, "none");
  EXPECT_TRUE(none.hardware);
  EXPECT_TRUE(none.software_keys);
  EXPECT_TRUE(none.dns.empty());
  EXPECT_FALSE(none.status || none.billing || none.members || none.offline);
  EXPECT_TRUE(billing_.calls().empty());

  // A member without a key store: offline, no status, nothing sent (though the seat call needs
  // no key).
  proto::BusinessState member;
  // A default MemberState is enough, as the role comes from which state is held.
  member.org = proto::MemberState{};
  auto keyless = status(member, nullptr);
  EXPECT_EQ(keyless.business.role, "member");
  EXPECT_TRUE(keyless.offline);
  EXPECT_FALSE(keyless.status);
  EXPECT_FALSE(keyless.hardware);
  EXPECT_TRUE(billing_.calls().empty());
  // No billing client: offline too.
  EXPECT_TRUE(status(member, owner.chip.get(), false).offline);

  // The founder: its subscription as the organisation; "expired" before paid_until is active.
  parties::found_acme(owner);
  // The state says Expired, yet paid_until lies 10 after the given time and grace_until 20 after
  // it. The phase must follow the dates, so at kOrgNow the plan is active and sending is allowed.
  proto::SubscriptionStatus sub;
  sub.state = proto::SubscriptionState::Expired;
  sub.plan = proto::PlanTier::Business;
  sub.max_users = 0;
  sub.paid_until = kOrgNow + 10;
  sub.grace_until = kOrgNow + 20;
  // Must come after found_acme, since the header needs the organisation's keys.
  billing_.set_subscription(org_auth(owner), sub);
  auto admin = status(owner.state, owner.chip.get());
  EXPECT_TRUE(admin.is_admin);
  EXPECT_FALSE(admin.offline);
  ASSERT_TRUE(admin.status);
  EXPECT_EQ(admin.status->mode, ipc::PlanPhase::Active);
  EXPECT_TRUE(admin.status->can_send);
  ASSERT_TRUE(admin.billing);
  // 0 seats and an empty seat list: one seat in use, the administrator's.
  EXPECT_EQ(admin.billing->seats, 0u);
  EXPECT_EQ(admin.billing->seats_used, 1u);
  EXPECT_EQ(admin.billing->seat_cents, 600u);
  EXPECT_EQ(admin.billing->min_seats, 3u);
  // An empty list is not the same as no list: the service answered and named no seats. When it
  // cannot be reached, members is not set at all.
  ASSERT_TRUE(admin.members);
  EXPECT_TRUE(admin.members->empty());
  ASSERT_EQ(admin.dns.size(), 1u);
  EXPECT_EQ(admin.dns[0].domain, "acme.test");
  // Each recorded call must carry the organisation's header, so nothing is asked without it or
  // under another identity.
  for (const auto& c : billing_.calls()) EXPECT_EQ(c.authorization, org_auth(owner)) << c.path;

  // The service unreachable: the status still arrives, offline, without the billing parts.
  // (port 9 on the loopback: nothing listens there).
  auto offline = rt::block_on(
      runtime_.handle(),
      business_seats(
          owner.state, owner.chip.get(),
          net::billing_client_new("http://127.0.0.1:9", net::ServiceClientOptions{nullptr, {}, {}})
              .value(),
          kOrgNow));
  EXPECT_TRUE(offline.offline);
  EXPECT_FALSE(offline.status || offline.billing || offline.members);
  // The name comes from the device's own record, so it is there without the service.
  EXPECT_EQ(offline.business.name, "Acme");
}

// One row is made by joining the device's member record with the service's seat of the same id.
// The cases fix which of the two wins when they disagree.
TEST(BusinessStatusRows, SeatStatesFromTheRecordAndTheSeatList) {
  // The expiry is fixed at kOrgNow and each case moves `now` around it, one before, equal or one
  // after. A member counts as joined when user_id is set.
  auto entry = [](std::uint8_t id, bool joined, std::uint64_t removed_at) {
    proto::OrgMember m;
    m.invite_id.fill(id);
    m.address = proto::MailAddressText::copy("m" + std::to_string(id) + "@acme.test").value();
    if (joined) m.user_id = proto::AddressText::copy("ben.0dct-35r3-wbdj").value();
    m.invited_at = kOrgNow - 100;
    m.expires_at = kOrgNow;
    m.removed_at = removed_at;
    return m;
  };
  // Filled with the same byte as the member's invite_id, which is how the seat and the member find
  // each other.
  auto seat = [](std::uint8_t id, bool claimed, std::uint64_t released) {
    proto::Id16 sid;
    sid.fill(id);
    return proto::SeatEntry{sid, claimed, released, 0};
  };
  using S = ipc::MemberInviteStatus;
  struct Case {
    proto::OrgMember member;
    std::optional<proto::SeatEntry> seat;
    std::uint64_t now;
    S status;
  };
  // The order of precedence is removal on either side, then joining in the record, then a claimed
  // seat, and the expiry last. Case 1 is joined, claimed and unexpired, yet released = 5 makes it
  // Removed. Cases 4 and 5 differ by one: now = expires_at is Expired, now = expires_at - 1 is
  // still Invited.
  const Case cases[] = {
      {entry(1, true, 0), seat(1, true, 5), kOrgNow - 1, S::Removed},  // released there
      {entry(2, true, 0), std::nullopt, kOrgNow + 1, S::Approved},     // joined, any expiry
      {entry(3, false, 0), seat(3, true, 0), kOrgNow + 1, S::Joined},  // claimed, any expiry
      {entry(4, false, 0), seat(4, false, 0), kOrgNow, S::Expired},    // expiry is inclusive
      {entry(5, false, 0), std::nullopt, kOrgNow - 1, S::Invited},
      {entry(6, false, 7), seat(6, true, 0), kOrgNow - 1, S::Removed},  // removed here
  };
  for (const Case& c : cases) {
    // A record of one member gives one row, so rows[0] is surely the case's own.
    proto::OrgRecord one;
    ASSERT_TRUE(one.members.push(c.member));
    proto::FamilySeatsReply list;
    if (c.seat) {
      ASSERT_TRUE(list.seats.push(*c.seat));
    }
    const auto rows = member_seat_rows(one, list, c.now);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, c.status) << rows[0].address;
    EXPECT_EQ(rows[0].address, c.member.address.view());
    // The row repeats the record's own removal time. In case 1 it therefore stays 0, although the
    // release at the service makes the status Removed.
    EXPECT_EQ(rows[0].removed_at, c.member.removed_at);
  }
}

// Fixes the key order and the difference between null and an empty list, both of which a reader of
// the JSON can see.
TEST(BusinessStatusJson, MembersInOrderAndReadBack) {
  ipc::BusinessStatusView view;
  view.business.role = "admin";
  view.business.name = "Acme";
  view.is_admin = true;
  view.dns = {ipc::DomainProofView{"acme.test", "fp", "_vantrel.acme.test.", "v=vantrel1; org=fp",
                                   "https://acme.test/.well-known/vantrel",
                                   "v=vantrel1; org=fp\n"}};
  // Set but empty, so it must be written as []. The unset status and billing are written as null
  // and their keys still appear.
  view.members = std::vector<ipc::MemberInviteView>{};
  view.elsewhere = ipc::MembershipElsewhere{"Laptop (linux)", ipc::OrgMembershipView{}};
  view.handover_asks = {ipc::HandoverAskView{std::string(32, 'a'), "Phone (android)", 9}};
  const std::string text = ipc::business_status_ser(view);
  // ordered_json keeps the keys in the order of the text. The plain json type sorts them by name
  // and would hide a change of order.
  const auto json = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"business", "is_admin", "hardware", "software_keys",
                                            "dns", "status", "billing", "members", "offline",
                                            "elsewhere", "handover_pending", "handover_asks"}));
  EXPECT_TRUE(json["status"].is_null());
  EXPECT_TRUE(json["billing"].is_null());
  EXPECT_TRUE(json["members"].is_array());
  // The line break at the end has to survive escaping and parsing, as it is part of the body.
  EXPECT_EQ(json["dns"][0]["well_known_body"], "v=vantrel1; org=fp\n");
  EXPECT_EQ(json["elsewhere"]["device"], "Laptop (linux)");
  EXPECT_EQ(json["handover_asks"][0]["requested_at"], 9);
  // Without an organisation `members` is null, every list still a list.
  const auto none = nlohmann::json::parse(ipc::business_status_ser({}));
  EXPECT_TRUE(none["members"].is_null());
  EXPECT_TRUE(none["dns"].is_array() && none["handover_asks"].is_array());
  EXPECT_EQ(none["business"]["role"], "none");
}

}  // namespace
}  // namespace vantrel::api::business
