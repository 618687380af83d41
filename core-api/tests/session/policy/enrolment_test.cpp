/*
 * Enrols a running session in an organisation through a link and checks the result in three
 * places: the session's policy slot, its stored rows and the policy service. The fixture starts a
 * session on an account of its own for each test and publishes the organisation's anchor. A test
 * then publishes a bundle or alters the anchor, runs the enrolment to its end and compares the
 * state in memory with rows read back from the store. The last test leaves enrolment aside and
 * covers saving the service address.
 */
#include "vantrel/api/session/policy/enrolment.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../shared_world.hpp"
#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/api/records/record_jobs.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/api/session/policy/slot.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/org_world.hpp"
#include "vantrel/testing/policy_double.hpp"

namespace vantrel::api {
namespace {
namespace enrolment_tests {

// Built on first use and shared by the tests, so the organisation's id and keys stay the same
// throughout, while the service and the account are new for each test.
const testing::OrgWorld& org() {
  static const testing::OrgWorld w;
  return w;
}

// A session of an account that belongs to no organisation yet, and the organisation's policy
// service on 127.0.0.1 with its anchor published.
class OrgEnrolmentTest : public ::testing::Test {
 protected:
  static testing::SessionWorld& world() { return shared_session_world(); }

  void SetUp() override {
    service_ = std::make_unique<testing::PolicyDouble>();
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The session world is shared, so naming the account after the test keeps one test's stored
    // rows out of the next.
    account_ = std::make_unique<Account>(world().unlock("enrol-" + name));
    auto started = world().start(*account_, quiet_session_config(service_->shared_clock()));
    ASSERT_TRUE(started) << proto::error_code(started.error());
    session_ = *started;
    service_->add_org(org().org_id(), org().access());
    // An anchor is published but no bundle. Tests that need a policy publish it themselves before
    // enrolling.
    service_->publish_anchor(org().org_id(), org().anchor_bytes(1, now()));
  }
  // Runs even if SetUp stopped at its assertion, hence the check for an empty session. The session
  // is stopped while its account and service still exist.
  void TearDown() override {
    if (session_) world().stop(session_);
    session_.reset();
    account_.reset();
    service_.reset();
  }

  std::uint64_t now() const { return service_->shared_clock()->now_unix_secs(); }
  // `suffix` goes right after the service address inside the link, which lets a test add trailing
  // slashes. `expires_at` is in Unix seconds, like now().
  std::string link(std::uint64_t expires_at, const std::string& suffix = "") const {
    return org().enroll_link(service_->base_url() + suffix, expires_at);
  }
  // Runs the enrolment to completion before returning, so callers can look at the slot and the
  // rows straight away. The result is the organisation's name or the kind of error.
  KindResult<std::string> enrol(const std::string& text) {
    return world().run(enroll_device(session_, text));
  }
  // Only the test with a forged bundle passes a signer.
  void publish(std::uint64_t version, const proto::PolicyDocument& doc,
               const crypto::IdentityKey* signer = nullptr) {
    service_->publish_bundle(org().org_id(), version,
                             org().bundle_bytes(version, now(), doc, signer));
  }
  static proto::PolicyDocument limit_doc(std::uint64_t bytes) {
    proto::PolicyDocument d;
    d.content.max_attachment_bytes = bytes;
    return d;
  }
  // Reads the row in a job on the session's engine, so it shows what was stored and not what the
  // session holds in memory. A failed read also returns nullopt, the same as a missing row, so the
  // EXPECT_TRUE is what tells the two apart.
  std::optional<std::string> stored_address() {
    auto read = world().run(records::run_accessor_job(
        session_engine(*session_),
        [](mail::MailState&, store::Store& store, const mail::StoreJobEnv&)
            -> std::expected<std::optional<std::string>, mail::DeliveryError> {
          auto row = records::load_policy_address_row(store);
          if (!row) return std::unexpected(mail::DeliveryError::storage(std::move(row.error())));
          return std::move(*row);
        },
        false));
    EXPECT_TRUE(read);
    return read ? *read : std::nullopt;
  }
  // The stored counterpart of the slot's state_copy(). Tests compare the two to show that memory
  // and store agree.
  std::optional<proto::OrgPolicyState> stored_state() {
    auto read = world().run(records::run_accessor_job(
        session_engine(*session_),
        [](mail::MailState&, store::Store& store, const mail::StoreJobEnv&)
            -> std::expected<std::optional<proto::OrgPolicyState>, mail::DeliveryError> {
          auto row = records::read_policy_row(store);
          if (!row) return std::unexpected(mail::DeliveryError::storage(std::move(row.error())));
          return std::move(*row);
        },
        false));
    EXPECT_TRUE(read);
    return read ? *read : std::nullopt;
  }

  std::unique_ptr<testing::PolicyDouble> service_;
  std::unique_ptr<Account> account_;
  SessionHandle session_;
};

TEST_F(OrgEnrolmentTest, ALinkInstallsTheOrganisationAndItsCurrentPolicy) {
  // Published ahead of the enrolment so that its first policy round already finds version 4.
  publish(4, limit_doc(7777));
  // Good through its expiry second; the service address is kept without its trailing '/'.
  const auto named = enrol(link(now(), "///"));
  ASSERT_TRUE(named) << proto::error_code(named.error()) << " " << service_->last_refusal();
  EXPECT_EQ(*named, org().name);
  OrgPolicySlot slot(*session_);
  EXPECT_EQ(slot.org_id_snapshot(), org().org_id());
  EXPECT_EQ(slot.applied_policy_version(), 4u);
  EXPECT_EQ(session_policy_snapshot(*session_), limit_doc(7777));
  // The link carried the address with "///" appended, and the stored one must equal the plain base
  // address.
  EXPECT_EQ(stored_address(), service_->base_url());
  const auto stored = stored_state();
  ASSERT_TRUE(stored);
  // The slot and the row must hold the same state, applied policy included, or a restart would
  // bring back something else.
  EXPECT_EQ(stored, slot.state_copy());
  EXPECT_EQ(stored->identity, org().identity());
  // The first round sent the receipt of what it applied.
  const auto receipts = service_->receipts(org().org_id());
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].version, 4u);
  EXPECT_EQ(receipts[0].device_id, crypto::device_id(session_->identity->device_secrets));

  // Enrolling again with a link of the same organisation keeps the state and runs the rest.
  const auto held = slot.state_copy();
  const auto again = enrol(link(now() + 60));
  ASSERT_TRUE(again) << proto::error_code(again.error());
  EXPECT_EQ(*again, org().name);
  // The second link is accepted because it names the organisation already held. The applied policy
  // must come through unchanged.
  EXPECT_EQ(slot.state_copy()->applied, held->applied);
}

TEST_F(OrgEnrolmentTest, RefusedLinksAndAnchorsChangeNothing) {
  const auto good = link(now() + 600);
  const auto other_key = [] {
    crypto::Key32 k;
    std::fill(k.writable().begin(), k.writable().end(), 0x11);
    return k;
  }();
  proto::OrgId other_org = org().org_id();
  // Flipping the bits of one byte guarantees an id that differs from the real one.
  other_org[0] ^= 0xFF;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string text;
    proto::ErrorKind kind;
  };
  // The cases refused for their text or expiry come first and leave the service alone; the later
  // ones alter what it serves. In the upper-case case, substr(19) cuts off the 19 characters of
  // the lower-case prefix, so only the letter case differs from a good link.
  const std::vector<Case> cases = {
      {"padded with '='", [] {}, good + "=", proto::ErrorKind::InvalidLink},
      {"upper-case prefix", [] {}, "VANTREL-ORG-ENROLL:" + good.substr(19),
       proto::ErrorKind::InvalidLink},
      {"not a link", [] {}, "https://example.com/join", proto::ErrorKind::InvalidLink},
      {"expired a second ago", [] {}, link(now() - 1), proto::ErrorKind::InviteExpired},
      {"anchor under another shared key",
       [&] { service_->publish_anchor(org().org_id(), org().anchor_bytes(1, now(), &other_key)); },
       good, proto::ErrorKind::VerificationFailed},
      {"anchor sealed for another organisation",
       [&] {
         // Registers the other id with an access value of its own, derived from the same policy
         // key, so that the anchor itself is what gets refused.
         const auto id = org().identity();
         const auto access = crypto::policy_access_key(id.policy_key.view(), other_org);
         testing::PolicyAccess value{};
         std::copy(access.view().begin(), access.view().end(), value.begin());
         service_->add_org(other_org, value);
         // Stored under the other organisation's path although it was sealed for the first, so its
         // content doesn't match the id in the link.
         service_->publish_anchor(other_org, org().anchor_bytes(1, now()));
       },
       org().enroll_link(service_->base_url(), now() + 600, &other_org),
       proto::ErrorKind::VerificationFailed},
      {"no anchor published",
       [&] {
         // The path still holds the wrongly keyed anchor from an earlier case, so the 404 is
         // forced by a fault.
         service_->set_fault(proto::policy_anchor_path(org().org_id()),
                             testing::policy_error_reply(404, 2));
       },
       good, proto::ErrorKind::NotFound},
  };
  // All cases run on one session and one service, and the arrangements add up. Checking slot,
  // state row and address row after each refusal also proves that the next case starts from
  // nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto r = enrol(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.kind);
    EXPECT_FALSE(OrgPolicySlot(*session_).org_id_snapshot());
    EXPECT_FALSE(stored_state());
    EXPECT_FALSE(stored_address());
  }
}

TEST_F(OrgEnrolmentTest, ADeviceOfAnotherOrganisationIsRefused) {
  auto state = org().member_state(crypto::device_id(session_->identity->device_secrets), now());
  // Makes the held state belong to another organisation while the rest of it stays valid.
  state.identity.org_id[0] ^= 0xFF;
  OrgPolicySlot(*session_).set_org_state(state);
  const auto r = enrol(link(now() + 600));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), proto::ErrorKind::AlreadyEnrolled);
  EXPECT_EQ(OrgPolicySlot(*session_).state_copy(), state);
  EXPECT_FALSE(stored_address());
  // The refusal comes before any network traffic: the service has not seen a single request.
  EXPECT_EQ(service_->server().request_count(), 0u);
}

// Two enrolments started together on one session, with links of two organisations: both fetch
// their anchor before either installs a state, and only one may join; the other is refused as
// already enrolled and the state held is the winner's.
TEST_F(OrgEnrolmentTest, TwoEnrolmentsAtOnceJoinOneOrganisation) {
  static const testing::OrgWorld other;
  service_->add_org(other.org_id(), other.access());
  service_->publish_anchor(other.org_id(), other.anchor_bytes(1, now()));
  const std::string first = link(now() + 600);
  const std::string second = other.enroll_link(service_->base_url(), now() + 600);
  // Both enrolments are spawned before either is joined; awaiting the first before spawning the
  // second would run them one after the other. The coroutine uses the lambda's captures, so the
  // lambda is kept in a named variable that lives until run() returns.
  auto both = [&]() -> rt::awaitable<std::pair<KindResult<std::string>, KindResult<std::string>>> {
    auto a = rt::spawn("enrol-first", enroll_device(session_, first));
    auto b = rt::spawn("enrol-second", enroll_device(session_, second));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    // If a task can't be joined, both results become errors, and the check for exactly one success
    // then fails.
    if (!ra || !rb)
      co_return std::pair{KindResult<std::string>(std::unexpected(proto::ErrorKind::Internal)),
                          KindResult<std::string>(std::unexpected(proto::ErrorKind::Internal))};
    co_return std::pair{std::move(*ra), std::move(*rb)};
  };
  const auto [a, b] = world().run(both());
  ASSERT_NE(a.has_value(), b.has_value())
      << (a ? "" : proto::error_code(a.error())) << " " << (b ? "" : proto::error_code(b.error()));
  const auto& refused = a ? b : a;
  EXPECT_EQ(refused.error(), proto::ErrorKind::AlreadyEnrolled);
  // Either enrolment may win, so the expected id is taken from the result. Slot and stored row
  // must both name that winner.
  const proto::OrgId winner = a ? org().org_id() : other.org_id();
  EXPECT_EQ(OrgPolicySlot(*session_).org_id_snapshot(), winner);
  const auto stored = stored_state();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->identity.org_id, winner);
}

TEST_F(OrgEnrolmentTest, ARefusedFirstBundleStillEnrols) {
  const crypto::IdentityKey forger = crypto::generate_identity_key().value();
  // Signed with a key made up on the spot, which is not one of the organisation's.
  publish(2, limit_doc(1), &forger);
  const auto named = enrol(link(now() + 600));
  ASSERT_TRUE(named) << proto::error_code(named.error());
  OrgPolicySlot slot(*session_);
  EXPECT_EQ(slot.org_id_snapshot(), org().org_id());
  // Membership doesn't depend on the first bundle: the organisation is installed, the applied
  // version stays 0 and the session keeps the default policy.
  EXPECT_EQ(slot.applied_policy_version(), 0u);
  EXPECT_EQ(session_policy_snapshot(*session_), proto::PolicyDocument{});
}

TEST_F(OrgEnrolmentTest, ThePolicyAddressIsCheckedWhenSaved) {
  struct Case {
    std::string url;
    std::optional<std::string> kept;  // none: invalid_settings
  };
  const std::vector<Case> cases = {
      {"https://policy.example.com///", "https://policy.example.com"},
      {"http://127.0.0.1:8085/", "http://127.0.0.1:8085"},
      {"https://" + std::string(248, 'p'), "https://" + std::string(248, 'p')},
      {"https://" + std::string(249, 'p') + "/", std::nullopt},
      {"HTTPS://policy.example.com", std::nullopt},
      {"ftp://policy.example.com", std::nullopt},
      {"///", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Earlier cases leave their address behind, so a refusal is measured against the row as it was
    // just before. After the 257-character case, for example, the 256-character address must still
    // be stored.
    const auto before = stored_address();
    const auto r = world().run(save_policy_url(session_, c.url));
    if (c.kept) {
      ASSERT_TRUE(r) << proto::error_code(r.error());
      EXPECT_EQ(stored_address(), c.kept);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), proto::ErrorKind::InvalidSettings);
      EXPECT_EQ(stored_address(), before);
    }
  }
}

}  // namespace enrolment_tests
}  // namespace
}  // namespace vantrel::api
