// Sponsorship screening on a running session: the directory and billing doubles on 127.0.0.1
// answer the counterpart's sponsorship and the sponsor service key; the session's sponsor record
// shows what was kept.

#include "vantrel/api/business/sponsorship.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../session/shared_world.hpp"
#include "sponsor_parties.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/testing/billing_double.hpp"
#include "vantrel/testing/directory_double.hpp"

namespace vantrel::api::business {
namespace {

using test::public_of;
using test::SponsorParties;

const SponsorParties& parties() {
  static const SponsorParties p;
  return p;
}

class SponsorshipScreening : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name =
        std::string("ada-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    world().install_own(name, "ada");
    account_.emplace(world().unlock(name));
    auto started = world().start(*account_);
    ASSERT_TRUE(started) << proto::error_code(started.error());
    ada_ = *started;
    auto client = net::directory_client_new(directory_.base_url());
    ASSERT_TRUE(client);
    client_.emplace(std::move(*client));
  }
  void TearDown() override {
    if (ada_) world().stop(ada_);
  }
  static testing::SessionWorld& world() { return shared_session_world(); }

  std::uint64_t now() const { return session_now_secs(*ada_); }
  SponsorServices services(std::optional<proto::Digest32> pin = std::nullopt) const {
    return SponsorServices{*client_, billing_.base_url(), pin};
  }
  void set_member(bool member) {
    proto::BusinessState business;
    if (member) business = parties().member_state(proto::fmt_user_address(ada_->own_address));
    ASSERT_TRUE(world().run(records::save_business_state(session_engine(*ada_), business)));
  }
  void set_sponsor_state(proto::SponsorState state) {
    ASSERT_TRUE(world().run(records::save_sponsor_state(session_engine(*ada_), std::move(state))));
  }
  proto::SponsorState sponsor_state() {
    auto state = world().run(records::load_sponsor_state(session_engine(*ada_)));
    EXPECT_TRUE(state);
    return state ? *state : proto::SponsorState{};
  }
  void publish(const crypto::IdentityKey& issuer, proto::SponsorGrant grant) {
    ASSERT_TRUE(world().run(
        net::publish_sponsorship(*client_, SponsorParties::published(issuer, std::move(grant)))));
  }
  KindResult<void> screen(const proto::UserAddress& who,
                          std::optional<proto::Digest32> pin = std::nullopt) {
    return world().run(refresh_sponsorship(ada_, services(pin), who, now()));
  }

  std::optional<Account> account_;
  SessionHandle ada_;
  testing::DirectoryDouble directory_;
  testing::BillingDouble billing_;
  std::optional<net::DirectoryClient> client_;
};

TEST_F(SponsorshipScreening, OnlyTheOrganisationsOwnCheckedGrantAdmitsASponsoredCounterpart) {
  const auto& p = parties();
  const std::uint64_t t = now();
  const proto::Digest32 service_pin = crypto::blake3_hash(public_of(p.service).view());
  enum class Grant { None, Valid, InGrace, Ended, ForgedSignature, OtherOrg, ImpostorCosign };
  struct Case {
    const char* name;
    Grant grant;
    bool member;                         // this account is a member of the organisation
    const crypto::IdentityKey* served;   // the key the billing service serves
    std::optional<proto::Digest32> pin;  // the deployment's pin
    bool admitted;
    const crypto::IdentityKey* kept;  // the service key kept afterwards (none: nothing)
  };
  const std::vector<Case> cases{
      {"not sponsored", Grant::None, true, &p.service, std::nullopt, true, nullptr},
      {"a valid grant", Grant::Valid, true, &p.service, std::nullopt, true, &p.service},
      {"a grant in its grace", Grant::InGrace, true, &p.service, std::nullopt, true, &p.service},
      {"an ended grant", Grant::Ended, true, &p.service, std::nullopt, false, &p.service},
      {"a forged organisation signature", Grant::ForgedSignature, true, &p.service, std::nullopt,
       false, &p.service},
      {"another organisation's grant", Grant::OtherOrg, true, &p.service, std::nullopt, false,
       &p.service},
      {"a co-signature of another key", Grant::ImpostorCosign, true, &p.service, std::nullopt,
       false, &p.service},
      {"no organisation of this account", Grant::Valid, false, &p.service, std::nullopt, false,
       nullptr},
      // The impostor's key fails the pin: neither kept nor used, so it cannot refuse a grant
      // the real service co-signed; the grant is checked on the organisation's signature.
      {"a served key that fails the pin", Grant::Valid, true, &p.impostor, service_pin, true,
       nullptr},
      {"the same key without a pin", Grant::Valid, true, &p.impostor, std::nullopt, false,
       &p.impostor},
      {"a served key that matches the pin", Grant::ImpostorCosign, true, &p.service, service_pin,
       false, &p.service},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto who = proto::parse_user_address("sender" + std::to_string(++n) + ".aaaa-bbbb-cccc");
    ASSERT_TRUE(who);
    set_member(c.member);
    set_sponsor_state(proto::SponsorState{});
    billing_.set_sponsor_key(public_of(*c.served));
    switch (c.grant) {
      case Grant::None:
        break;
      case Grant::Valid:
        publish(p.org, SponsorParties::grant(p.org, p.service, *who, t - 60, t + 86'400));
        break;
      case Grant::InGrace:
        publish(p.org, SponsorParties::grant(p.org, p.service, *who, t - 86'400, t - 10));
        break;
      case Grant::Ended:
        publish(p.org, SponsorParties::grant(p.org, p.service, *who, t - 2'700'000,
                                             t - proto::kSponsorGraceSecs - 1));
        break;
      case Grant::ForgedSignature: {
        auto forged = SponsorParties::grant(p.org, p.service, *who, t - 60, t + 86'400);
        forged.grant_signature.bytes[10] ^= 1;
        publish(p.org, forged);
        break;
      }
      case Grant::OtherOrg:
        publish(p.other_org,
                SponsorParties::grant(p.other_org, p.service, *who, t - 60, t + 86'400));
        break;
      case Grant::ImpostorCosign:
        publish(p.org, SponsorParties::grant(p.org, p.impostor, *who, t - 60, t + 86'400));
        break;
    }

    auto screened = screen(*who, c.pin);
    const proto::SponsorState state = sponsor_state();
    if (c.admitted) {
      EXPECT_TRUE(screened) << proto::error_code(screened.error());
    } else {
      ASSERT_FALSE(screened);
      EXPECT_EQ(screened.error(), proto::ErrorKind::SponsoredOnly);
    }
    // An admitted sponsored counterpart's grant is remembered under the organisation's key.
    const bool remembered = c.admitted && c.grant != Grant::None;
    ASSERT_EQ(state.grants.size(), remembered ? 1u : 0u);
    if (remembered) {
      EXPECT_EQ(state.grants[0].user_address.view(), proto::fmt_user_address(*who));
      EXPECT_EQ(state.issuing_key, public_of(p.org));
    } else {
      EXPECT_FALSE(state.issuing_key.has_value());
    }
    if (c.grant == Grant::None) {
      EXPECT_FALSE(state.service_key.has_value());
    } else if (c.kept == nullptr) {
      EXPECT_FALSE(state.service_key.has_value());
    } else {
      EXPECT_EQ(state.service_key, public_of(*c.kept));
    }
  }
  // Only the grants that could be checked needed the key: not the unsponsored counterpart, nor
  // the grant for an account of no organisation.
  for (const auto& call : billing_.calls()) EXPECT_EQ(call.path, testing::kBillingSponsorKeyPath);
  EXPECT_EQ(billing_.calls().size(), cases.size() - 2);
}

TEST_F(SponsorshipScreening, TheServiceKeyIsKeptOnlyWhileItMatchesThePin) {
  const auto& p = parties();
  const proto::Digest32 pin = crypto::blake3_hash(public_of(p.service).view());
  auto fetch = [&](proto::SponsorState& state, std::optional<proto::Digest32> with_pin) {
    return world().run(fetch_sponsor_key(state, billing_.base_url(), with_pin));
  };

  // A served key that fails the pin is refused and never kept: the next call asks again.
  billing_.set_sponsor_key(public_of(p.impostor));
  proto::SponsorState state;
  for (int i = 0; i < 2; ++i) {
    auto refused = fetch(state, pin);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), proto::ErrorKind::VerificationFailed);
    EXPECT_FALSE(state.service_key.has_value());
  }
  EXPECT_EQ(billing_.calls().size(), 2u);

  // The pinned key is kept and then answered without a call; without a pin any kept key is.
  billing_.set_sponsor_key(public_of(p.service));
  EXPECT_EQ(fetch(state, pin), public_of(p.service));
  EXPECT_EQ(state.service_key, public_of(p.service));
  EXPECT_EQ(fetch(state, pin), public_of(p.service));
  EXPECT_EQ(fetch(state, std::nullopt), public_of(p.service));
  EXPECT_EQ(billing_.calls().size(), 3u);

  // A kept key that fails a pin (the deployment changed) is dropped, and the fetch's failure
  // leaves nothing kept.
  billing_.set_sponsor_key(std::nullopt);
  proto::Digest32 other_pin = pin;
  other_pin[0] ^= 1;
  auto missing = fetch(state, other_pin);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), proto::ErrorKind::ServerRejected);
  EXPECT_FALSE(state.service_key.has_value());

  // Nothing listens on a stopped service's port.
  const std::string gone = billing_.base_url();
  billing_.server().stop();
  auto unreachable = world().run(fetch_sponsor_key(state, gone, std::nullopt));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), proto::ErrorKind::ServerUnreachable);
}

}  // namespace
}  // namespace vantrel::api::business
