// One organisation address resolved for a running session: its domain's discovery records served
// by nsd on 127.0.0.1 (a signed zone, an unsigned one and one whose TXT signature is corrupted),
// the binding answered by the account's directory service or, where SRV names it, by the
// organisation's own server over TLS; then pinned and saved, with the bound user's contact.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../own_state/own_state_fixture.hpp"
#include "vantrel/api/domains/org_addresses.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/org/org_discovery.hpp"
#include "vantrel/testing/dns_fixture.hpp"
#include "vantrel/testing/resolve_double.hpp"
#include "vantrel/testing/test_ca.hpp"

namespace vantrel::api::domains {
namespace {
namespace org_resolve_tests {

using namespace std::chrono_literals;
using proto::ErrorKind;
using vantrel::testing::DnsFixture;
using vantrel::testing::DnsZone;
using vantrel::testing::ResolveDouble;

// Closing sentence shared by both warning texts, the one for a changed user or identity key and
// the one for a changed organisation key. The tests compare whole messages, so a change of wording
// in the views has to be made here too.
constexpr const char* kReview = "Nothing is sent to this address until you review the change.";

// A member of the organisation: its identity key and the user address it derives.
struct Member {
  // The order of these two fields matters: members are initialised in declaration order, and
  // `user` is computed from `key`. Declared the other way round, the address would be derived from
  // a key not yet constructed.
  crypto::IdentityKey key;
  proto::UserAddress user;
  explicit Member(std::string handle)
      : key(crypto::generate_identity_key().value()),
        user(crypto::user_fingerprint(key.public_key().view(), handle)) {}
  // The text form of the address: resolutions and warnings report users this way, and the contacts
  // map is keyed by it.
  std::string id() const { return proto::fmt_user_address(user); }
};

// One line of zone file. The owner is relative to the zone, so "_vantrel.fed" in the zone
// signed.example publishes the record of the mail domain fed.signed.example.
std::string txt(const std::string& owner, const proto::Digest32& digest) {
  return owner + " IN TXT \"" + proto::org_discovery_record_text(digest) + "\"";
}

// `name` must be the host that SRV points to, because the client checks the certificate against
// it. options() trusts the root of the same CA.
vantrel::testing::TestTls tls_for(const vantrel::testing::TestCa& ca, const std::string& name) {
  const auto leaf = ca.issue({name}, {});
  return vantrel::testing::TestTls{leaf.cert_pem, leaf.key_pem};
}

// Two directory doubles stand behind the name server: `base_` is the account's own service,
// `org_server_` the organisation's server that SRV names. Both hold the same answers, so a test
// tells which one was asked by the request counts and not by what came back.
class OrgResolveAddress : public own_state::testing::OwnStateSession {
 protected:
  void SetUp() override {
    // A missing tool skips the tests on a developer's machine but fails them in CI, where a skip
    // would go unnoticed.
    if (auto missing = DnsFixture::missing_tools(); !missing.empty()) {
      if (vantrel::testing::in_ci()) FAIL() << "not installed: " << missing.front();
      GTEST_SKIP() << missing.front() << " is not installed (apt-get install nsd ldnsutils)";
    }
    // The base class goes first because the account and session it makes are used below. A fatal
    // assertion inside it returns from that function alone, hence the explicit check before going
    // on.
    OwnStateSession::SetUp();
    if (HasFatalFailure()) return;
    // Started before the zones are written, since its port goes into the SRV records.
    org_server_ = std::make_unique<ResolveDouble>(tls_for(ca_, "org.signed.example"));
    // The discovery records name an organisation by the BLAKE3 hash of its public key. `digest`
    // belongs to the key that signs by default, `other` to the second organisation.
    const proto::Digest32 digest = crypto::blake3_hash(org_.public_key().view());
    const proto::Digest32 other = crypto::blake3_hash(other_org_.public_key().view());
    const std::string port = std::to_string(org_server_->server().port());
    // Each name under signed.example sets up one case: "fed" has two SRV records of different
    // priority, "zero" an SRV with port 0, "moved" lists just the second organisation's key, and
    // "two" lists both keys, so that answers signed by either one verify there.
    std::vector<DnsZone> zones = {
        {"signed.example",
         {txt("_vantrel", digest), txt("_vantrel.fed", digest),
          "_vantrel._tcp.fed IN SRV 10 5 " + port + " ORG.Signed.Example.",
          "_vantrel._tcp.fed IN SRV 20 90 1 nowhere.signed.example.", txt("_vantrel.zero", digest),
          "_vantrel._tcp.zero IN SRV 10 5 0 org.signed.example.", txt("_vantrel.moved", other),
          txt("_vantrel.two", digest), txt("_vantrel.two", other), "org IN A 127.0.0.1"},
         DnsZone::Signing::Signed},
        {"plain.example", {txt("_vantrel", digest)}, DnsZone::Signing::Unsigned},
        {"bogus.example", {txt("_vantrel", digest)}, DnsZone::Signing::CorruptTxtSignature},
    };
    dns_ = std::make_unique<DnsFixture>(std::move(zones));
    ASSERT_TRUE(dns_->running()) << dns_->error();

    // The app session gets an account with fresh device keys but the fixture's user address and
    // identity key. Its server is `base_`, which is where addresses without a usable SRV record
    // are asked.
    Account own(crypto::generate_device_key_set(1'700'000'000).value(), new_event_channel());
    own.user_address = account_->user_address;
    own.identity_key = account_->identity_key;
    own.server = base_.base_url();
    // Built on the fixture's own `session_`, so what a resolution pins through `app_` can be read
    // back from `session_` and from the stored row.
    app_ = std::make_shared<AppSession>(std::move(own), session_, nullptr, nullptr, 0);
  }
  // The session is torn down while the name server still runs; the zones go last.
  void TearDown() override {
    OwnStateSession::TearDown();
    dns_.reset();
  }

  // Each call builds a new resolver that trusts the fixture's anchors. With `validate` off, a
  // resolution reports its DNSSEC state as Unchecked even for the signed zone.
  net::DnsResolver resolver(bool validate = true) {
    net::DnsResolverSettings settings;
    settings.servers = {*net::parse_dns_server(dns_->server())};
    settings.query_timeout = 2s;
    settings.validate = validate;
    auto made = net::DnsResolver::with_anchors(settings, dns_->anchors());
    EXPECT_TRUE(made) << made.error();
    return std::move(*made);
  }
  // The test root is needed for the TLS connection to `org_server_`, whose certificate no public
  // root vouches for. The sovereign test replaces the null deployment.
  OrgResolveOptions options() const {
    OrgResolveOptions o;
    o.http.deployment = nullptr;
    o.http.trust = net::TlsTrust::with_test_ca(ca_.root_pem());
    return o;
  }

  // The answer for `local`@`domain`, bound to `member` by `signer` from `from` on.
  proto::OrgAddressAnswer answer(const std::string& address, const Member& member,
                                 std::uint64_t from, const crypto::IdentityKey* signer = nullptr) {
    // Without a `signer` the answer comes from `org_`, the key most zones name. Passing
    // `other_org_` gives an answer that is well formed but signed by a different organisation.
    const crypto::IdentityKey& org = signer ? *signer : org_;
    auto mail = proto::parse_mail_address(address).value();
    // A binding runs for 30 days, 2,592,000 seconds from `from`. One that starts 60 seconds ago is
    // current; one that starts 31 days ago ended a day ago.
    auto binding =
        crypto::sign_org_binding(org, mail, member.user, from, from + 86'400 * 30).value();
    proto::OrgAddressAnswer a;
    // Two signatures are made in order: the organisation's over address, user and period, then the
    // member's over the result. The member's public key travels with the answer.
    a.binding = crypto::countersign_org_binding(member.key, member.user, binding).value();
    a.member_key = member.key.public_key();
    return a;
  }
  // Served under the query form of the address by the base service (and the organisation's own
  // server, which SRV names for "fed").
  void serve(const std::string& address, const proto::OrgAddressAnswer& a) {
    std::string query = address;
    query.replace(query.find('@'), 1, "%40");
    base_.set_answer(query, a);
    org_server_->set_answer(query, a);
  }
  KindResult<ipc::OrgAddressResolution> resolve(std::string address, bool validate = true) {
    return run(resolve_org_address(app_, resolver(validate), std::move(address), options()));
  }
  // Validity periods are set relative to the session's clock and not to a fixed date.
  std::uint64_t now() const { return session_now_secs(*session_); }

  vantrel::testing::TestCa ca_;
  ResolveDouble base_;
  std::unique_ptr<ResolveDouble> org_server_;
  std::unique_ptr<DnsFixture> dns_;
  // Googletest constructs the fixture anew for each test, so the organisation and member keys are
  // fresh each time and no test can lean on a pin left by another.
  crypto::IdentityKey org_ = crypto::generate_identity_key().value();
  crypto::IdentityKey other_org_ = crypto::generate_identity_key().value();
  Member ann_{"ann"};
  Member bob_{"bob"};
};

// The answers served in this test start 60, 10 and 5 seconds ago, so each one is newer than the
// one before it. That lets the renewal count as the same pin moved on and the last answer as a
// real change.
TEST_F(OrgResolveAddress, FirstUseThenUnchangedThenAnotherUserAwaitsReview) {
  serve("ann@signed.example", answer("ann@signed.example", ann_, now() - 60));
  auto first = resolve("  Ann@Signed.Example ");
  ASSERT_TRUE(first) << proto::error_code(first.error());
  EXPECT_EQ(*first, (ipc::OrgAddressResolution{
                        "ann@signed.example", ann_.id(), ipc::AddressBindOutcome::FirstUse,
                        ipc::AddressHosting::Hosted, ipc::DnssecState::Secure, std::nullopt, false,
                        std::nullopt}));
  EXPECT_EQ(base_.server().request_count(), 1u);
  // Row 0xA3 holds the encoded organisation pins. Reading the raw row shows that the pin was saved
  // and not merely kept in memory.
  const auto stored = raw_row(0xA3);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(mail::decode_org_pins(*stored)->addresses.contains("ann@signed.example"));

  // The same answer, then a renewal of the same user and key: unchanged both times.
  EXPECT_EQ(resolve("ann@signed.example")->outcome, ipc::AddressBindOutcome::Unchanged);
  serve("ann@signed.example", answer("ann@signed.example", ann_, now() - 10));
  EXPECT_EQ(resolve("ann@signed.example")->outcome, ipc::AddressBindOutcome::Unchanged);

  // Bound to Bob now: held for review, Ann stays pinned; and Bob a contact by name.
  run([](SessionHandle s, std::string bob) -> rt::awaitable<void> {
    auto state = co_await s->contact_records->state.write();
    proto::ContactRecord record;
    record.card.display_name = *decltype(record.card.display_name)::from("Bob B.");
    state->contacts.emplace(std::move(bob), std::move(record));
  }(session_, bob_.id()));
  serve("ann@signed.example", answer("ann@signed.example", bob_, now() - 5));
  // Asked twice because seeing the same answer again must not settle the change: the second round
  // has to report the same pending state and warning as the first.
  for (int round = 0; round < 2; ++round) {
    auto moved = resolve("ann@signed.example");
    ASSERT_TRUE(moved) << proto::error_code(moved.error());
    EXPECT_EQ(moved->outcome, ipc::AddressBindOutcome::RebindPending);
    EXPECT_EQ(moved->user_id, bob_.id());
    // Contact and display name describe the user the new answer names, not the one still pinned.
    EXPECT_TRUE(moved->contact);
    EXPECT_EQ(moved->display_name, "Bob B.");
    // The warning carries the pinned user first, then the pending one. Both flags stay false,
    // since it is the user that differs and not just a key.
    EXPECT_EQ(moved->warning,
              (ipc::OrgRebindWarning{"ann@signed.example", ann_.id(), bob_.id(), false, false,
                                     std::string("ann@signed.example now belongs to a different "
                                                 "key. ") +
                                         kReview}));
  }
  // The stored pin still names Ann after both rounds; a pending change is kept beside the pin and
  // does not replace it.
  EXPECT_EQ(mail::decode_org_pins(*raw_row(0xA3))->addresses.at("ann@signed.example").binding.user,
            ann_.id());
}

TEST_F(OrgResolveAddress, HostingAndProofFollowTheDomainsRecords) {
  // `org_server_requests` is what proves the route: 1 means that the organisation's server was
  // asked, 0 that the account's directory answered.
  struct Case {
    std::string address;
    bool validate;
    ipc::AddressHosting hosting;
    ipc::DnssecState dnssec;
    std::size_t org_server_requests;
  };
  for (const Case& c : {
           // SRV with priority 10 beats 20 despite its weight; its upper-case target with a
           // trailing dot is asked in lower case over the pinned TLS client.
           Case{"ann@fed.signed.example", true, ipc::AddressHosting::Federated,
                ipc::DnssecState::Secure, 1},
           Case{"ann@zero.signed.example", true, ipc::AddressHosting::Hosted,
                ipc::DnssecState::Secure, 0},  // port 0: no service record
           Case{"ann@plain.example", true, ipc::AddressHosting::Hosted, ipc::DnssecState::Insecure,
                0},
           Case{"ann@signed.example", false, ipc::AddressHosting::Hosted,
                ipc::DnssecState::Unchecked, 0},
       }) {
    SCOPED_TRACE(c.address);
    // The server lives through all the cases, so its log is cleared to make the count below that
    // of a single case.
    org_server_->server().clear_log();
    serve(c.address, answer(c.address, ann_, now() - 60));
    auto found = resolve(c.address, c.validate);
    ASSERT_TRUE(found) << proto::error_code(found.error());
    EXPECT_EQ(found->hosting, c.hosting);
    EXPECT_EQ(found->dnssec, c.dnssec);
    EXPECT_EQ(org_server_->server().request_count(), c.org_server_requests);
    if (c.org_server_requests > 0) {
      // The Host header shows the normalised target: "ORG.Signed.Example." from the SRV record
      // becomes "org.signed.example", followed by the port.
      EXPECT_EQ(org_server_->server().requests()[0].header("Host"),
                "org.signed.example:" + std::to_string(org_server_->server().port()));
    }
  }
}

// A sovereign deployment asks its own directory even where SRV names the organisation's server,
// and still reports the address as served by the organisation.
TEST_F(OrgResolveAddress, ASovereignDeploymentAsksItsDirectoryDespiteSrv) {
  config::Deployment sovereign;
  sovereign.mode = config::Mode::Sovereign;
  sovereign.endpoints.directory = base_.base_url();
  OrgResolveOptions o = options();
  // The options keep a pointer to this local deployment, which therefore has to outlive the
  // resolution. run() returns after the coroutine has finished, so it does.
  o.http.deployment = &sovereign;
  serve("ann@fed.signed.example", answer("ann@fed.signed.example", ann_, now() - 60));
  auto found = run(resolve_org_address(app_, resolver(), "ann@fed.signed.example", o));
  ASSERT_TRUE(found) << proto::error_code(found.error());
  // Hosting is read from the SRV record, not from the server that was asked. The two counts below
  // show that the directory answered.
  EXPECT_EQ(found->hosting, ipc::AddressHosting::Federated);
  EXPECT_EQ(org_server_->server().request_count(), 0u);
  EXPECT_EQ(base_.server().request_count(), 1u);
}

TEST_F(OrgResolveAddress, FailuresAnswerTheirKindAndLeaveThePinsAndTheirRowAlone) {
  // One address is pinned first, so that the failures below have an existing row and in-memory
  // state they could damage.
  serve("ann@signed.example", answer("ann@signed.example", ann_, now() - 60));
  ASSERT_TRUE(resolve("ann@signed.example"));
  const auto row = raw_row(0xA3);
  ASSERT_TRUE(row);
  const proto::Bytes held = session_->own_addresses;

  // moved.signed.example lists the second organisation's key alone, while this answer is signed by
  // `org_`. The signed.example case below is the reverse: DNS names `org_` and the other
  // organisation signs.
  serve("bob@moved.signed.example", answer("bob@moved.signed.example", bob_, now() - 60));
  serve("bob@bogus.example", answer("bob@bogus.example", bob_, now() - 60));
  serve("bob@signed.example", answer("bob@signed.example", bob_, now() - 60, &other_org_));
  auto expired = answer("eve@signed.example", bob_, now() - 86'400 * 31);
  serve("eve@signed.example", expired);
  auto wrong_case = answer("dan@signed.example", bob_, now() - 60);
  // The address is overwritten after both signatures were made, so the binding differs from what
  // was signed as well as from the address asked for.
  wrong_case.binding.mail_address =
      *decltype(wrong_case.binding.mail_address)::from("Dan@signed.example");
  serve("dan@signed.example", wrong_case);
  // A correctly signed binding for a different address, served in reply to a query for fay: the
  // answer has to be checked against the question, not just its signatures.
  serve("fay@signed.example", answer("someone@signed.example", bob_, now() - 60));
  struct Case {
    std::string address;
    ErrorKind kind;
  };
  // Three kinds are kept apart: text that does not parse as an address, an address nobody vouches
  // for (no discovery record, or no answer set in the service), and an answer or DNS proof that
  // exists but does not hold.
  for (const Case& c : {
           Case{"not an address", ErrorKind::InvalidAddress},
           Case{"bob@nothing.signed.example", ErrorKind::NotOnVantrel},  // no record
           Case{"bob@bogus.example", ErrorKind::VerificationFailed},     // a bogus proof
           Case{"bob@signed.example", ErrorKind::VerificationFailed},    // a key DNS does not name
           Case{"bob@moved.signed.example", ErrorKind::VerificationFailed},
           Case{"eve@signed.example", ErrorKind::VerificationFailed},  // expired
           Case{"dan@signed.example", ErrorKind::VerificationFailed},  // another case
           Case{"fay@signed.example", ErrorKind::VerificationFailed},  // another address
           Case{"gus@signed.example", ErrorKind::NotOnVantrel},        // the service's "no"
       }) {
    SCOPED_TRACE(c.address);
    auto r = resolve(c.address);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.kind) << proto::error_code(r.error());
  }
  // Memory and stored row are compared separately, as a failed resolution could change one without
  // the other.
  EXPECT_EQ(session_->own_addresses, held);
  EXPECT_EQ(raw_row(0xA3), row);
}

TEST_F(OrgResolveAddress, WarningsAreHeldUntilDecided) {
  EXPECT_EQ(org_rebind_warning_views(*session_).value(), std::vector<ipc::OrgRebindWarning>{});
  serve("ann@signed.example", answer("ann@signed.example", ann_, now() - 60));
  ASSERT_TRUE(resolve("ann@signed.example"));

  // Nothing pending: not_found, nothing written; a text that is no address: invalid_address.
  const auto row = raw_row(0xA3);
  // Deciding needs a pending change. Ann is pinned with nothing pending, so even an acceptance is
  // NotFound.
  EXPECT_EQ(run(decide_org_rebind(session_, "ann@signed.example", true)).error(),
            ErrorKind::NotFound);
  EXPECT_EQ(run(decide_org_rebind(session_, "no address", false)).error(),
            ErrorKind::InvalidAddress);
  EXPECT_EQ(raw_row(0xA3), row);
  EXPECT_EQ(contact_org_addresses_view(*session_, ann_.id())->addresses,
            std::vector<std::string>{"ann@signed.example"});
  // "nobody" does not parse as a user address, which is an error; a valid user without pins gets
  // an empty list instead.
  EXPECT_EQ(contact_org_addresses_view(*session_, "nobody").error(), ErrorKind::InvalidUserId);

  // Bob's binding refused, then seen again: the same warning comes back.
  serve("ann@signed.example", answer("ann@signed.example", bob_, now() - 50));
  const auto pending = resolve("ann@signed.example");
  ASSERT_TRUE(pending && pending->warning);
  EXPECT_EQ(org_rebind_warning_views(*session_).value(),
            std::vector<ipc::OrgRebindWarning>{*pending->warning});
  // While the change is pending the address belongs to neither view: Bob's lists the warning but
  // no address, and Ann's no longer shows hers, although her pin is still there.
  const auto of_bob = contact_org_addresses_view(*session_, bob_.id()).value();
  EXPECT_TRUE(of_bob.addresses.empty());
  EXPECT_EQ(of_bob.warnings, std::vector<ipc::OrgRebindWarning>{*pending->warning});
  EXPECT_TRUE(contact_org_addresses_view(*session_, ann_.id())->addresses.empty());
  ASSERT_TRUE(run(decide_org_rebind(session_, "ann@signed.example", false)));
  EXPECT_TRUE(org_rebind_warning_views(*session_)->empty());
  // A refusal clears the warning but is not remembered against the binding, so the same answer
  // raises an equal warning again.
  EXPECT_EQ(resolve("ann@signed.example")->warning, pending->warning);

  // Accepted: Bob is pinned, stored, and the next answer is unchanged.
  ASSERT_TRUE(run(decide_org_rebind(session_, "ANN@signed.example", true)));
  EXPECT_EQ(mail::decode_org_pins(*raw_row(0xA3))->addresses.at("ann@signed.example").binding.user,
            bob_.id());
  EXPECT_EQ(resolve("ann@signed.example")->outcome, ipc::AddressBindOutcome::Unchanged);

  // The domain's key changes: accepting pins the new key for every address of the domain.
  serve("ann@two.signed.example", answer("ann@two.signed.example", ann_, now() - 60));
  // This address has no pin of its own yet. It is still held for review, because Ann's first use
  // tied the domain to `org_` and this answer is signed by `other_org_`.
  serve("bob@two.signed.example", answer("bob@two.signed.example", bob_, now() - 60, &other_org_));
  ASSERT_EQ(resolve("ann@two.signed.example")->outcome, ipc::AddressBindOutcome::FirstUse);
  const auto rekeyed = resolve("bob@two.signed.example");
  ASSERT_TRUE(rekeyed && rekeyed->warning);
  EXPECT_TRUE(rekeyed->warning->org_key_changed);
  EXPECT_EQ(rekeyed->warning->message,
            std::string("The organization key for bob@two.signed.example changed. ") + kReview);
  ASSERT_TRUE(run(decide_org_rebind(session_, "bob@two.signed.example", true)));
  EXPECT_EQ(resolve("bob@two.signed.example")->outcome, ipc::AddressBindOutcome::Unchanged);
}

// A contact's addresses: the bindings its card holds are checked against their domains and
// pinned (one at a bogus domain, one of another user and one an unlisted key signed are not);
// without a resolver the pins alone answer.
TEST_F(OrgResolveAddress, AContactsCardBindingsArePinnedWhereTheirDomainVouches) {
  // Just the first binding should be pinned. The others fail one check each: a domain with a
  // corrupted signature, a signer that plain.example does not list, and a binding that belongs to
  // Ann but sits on Bob's card.
  std::vector<proto::OrgBinding> bindings = {
      answer("bob@signed.example", bob_, now() - 60).binding,
      answer("bob@bogus.example", bob_, now() - 60).binding,
      answer("bob@plain.example", bob_, now() - 60, &other_org_).binding,
      answer("ann@plain.example", ann_, now() - 60).binding,
  };
  run([](SessionHandle s, std::string bob, proto::HybridPublicKey key,
         std::vector<proto::OrgBinding> bindings) -> rt::awaitable<void> {
    auto state = co_await s->contact_records->state.write();
    proto::ContactRecord record;
    record.card.identity_key = key;
    for (const auto& b : bindings) {
      (void)record.card.bindings.push(
          proto::CardBinding::from(proto::encode_versioned(b).value()).value());
    }
    state->contacts.emplace(std::move(bob), std::move(record));
  }(session_, bob_.id(), bob_.key.public_key(), bindings));

  // Run before the call with a resolver: holding bindings on a card is not enough for an address
  // to show, as long as no domain has been asked.
  EXPECT_TRUE(run(contact_org_addresses(session_, std::nullopt, bob_.id()))->addresses.empty());
  auto view = run(contact_org_addresses(session_, resolver(), bob_.id(), options()));
  ASSERT_TRUE(view) << proto::error_code(view.error());
  EXPECT_EQ(view->addresses, std::vector<std::string>{"bob@signed.example"});
  EXPECT_TRUE(view->warnings.empty());
  EXPECT_TRUE(mail::decode_org_pins(*raw_row(0xA3))->addresses.contains("bob@signed.example"));
  // Ann is no contact: her pins (none) answer.
  EXPECT_TRUE(
      run(contact_org_addresses(session_, resolver(), ann_.id(), options()))->addresses.empty());
}

// The refresh of the own addresses: a session gone ends it at once; an account the directory
// does not know yet asks nothing and writes no pins.
TEST_F(OrgResolveAddress, TheOwnAddressRefreshEndsQuietly) {
  run(own_addresses_refresh(std::weak_ptr<AppSession>()));
  run(own_addresses_refresh(app_));
  // The row must not exist at all; an empty pin set written here would also fail.
  EXPECT_FALSE(raw_row(0xA3));
  EXPECT_EQ(base_.server().request_count(), 0u);
}

// The resolver and the server both work here, so the zero count shows that the account is checked
// before the directory is asked.
TEST_F(OrgResolveAddress, WithoutAnAccountNothingIsAsked) {
  EXPECT_EQ(run(resolve_org_address(nullptr, resolver(), "ann@signed.example", options())).error(),
            ErrorKind::NotInitialized);
  EXPECT_EQ(base_.server().request_count(), 0u);
}

// A plain TEST without the fixture: these views need no name server, so they run even where nsd is
// not installed.
TEST(OrgAddressViews, MessagesAndContactMatches) {
  EXPECT_EQ(org_address_message("a@x.example", true),
            std::string("The organization key for a@x.example changed. ") + kReview);
  // The same user with a new identity key: there is no pending user and the key flag is set. The
  // text is the one used for a change of user.
  const mail::RebindNotice notice{"a@x.example", "ann.1111-2222-3333", std::nullopt, true, false};
  EXPECT_EQ(rebind_warning_view(notice),
            (ipc::OrgRebindWarning{
                "a@x.example", "ann.1111-2222-3333", std::nullopt, true, false,
                std::string("a@x.example now belongs to a different key. ") + kReview}));

  const Member ann{"ann"};
  const Member bob{"bob"};
  mail::ContactsState contacts;
  proto::ContactRecord named;
  named.card.display_name = *decltype(named.card.display_name)::from("Ann A.");
  contacts.contacts.emplace(ann.id(), named);
  contacts.contacts.emplace(bob.id(), proto::ContactRecord{});
  // Bob stays in the contact map but is marked deleted in the book, and that mark has to win
  // wherever contacts are matched or named.
  contacts.book.deleted.emplace(bob.id(), 1);
  const ContactMatches found = contacts_for_address(contacts, ann.id());
  ASSERT_TRUE(found.first);
  EXPECT_EQ(*found.first, (ContactMatch{ann.id(), "Ann A."}));
  EXPECT_EQ(found.all.size(), 1u);
  EXPECT_FALSE(contacts_for_address(contacts, bob.id()).first);  // deleted
  EXPECT_FALSE(contacts_for_address(contacts, "not a user").first);

  ipc::ConversationView view;
  ipc::ConversationMessageView message;
  message.from = ipc::RecipientView{ann.id(), "old name", std::nullopt};
  message.to = {ipc::RecipientView{bob.id(), "Bob?", std::nullopt}};
  view.messages.push_back(message);
  fill_conversation_names(contacts, view);
  EXPECT_EQ(view.messages[0].from.display_name, "Ann A.");
  // A name the contacts cannot confirm is cleared, not left as it was: "Bob?" becomes empty
  // because Bob is deleted, while Ann's "old name" above is replaced by her current one.
  EXPECT_EQ(view.messages[0].to[0].display_name, "");
}

}  // namespace org_resolve_tests
}  // namespace
}  // namespace vantrel::api::domains
