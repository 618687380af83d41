/*
 * Runs the organisation lookup end to end against a local DNS server and HTTP doubles, then tests
 * its settings, record readers and domain check directly. A lookup takes the organisation keys
 * from the TXT records at _vantrel under the domain, then asks for the address at the server named
 * by the SRV records at _vantrel._tcp, or at the base service when there are none. A sovereign
 * deployment asks the base service in either case. The HTTP servers start before the DNS server
 * because a port of theirs is written into its zones, so what a test can expect rests on the
 * records in SetUp and the answers it sets.
 */
#include "vantrel/net/discovery/org_discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "net_fixture.hpp"
#include "vantrel/proto/org/org_discovery.hpp"
#include "vantrel/testing/dns_fixture.hpp"
#include "vantrel/testing/fixed_identity.hpp"
#include "vantrel/testing/resolve_double.hpp"
#include "vantrel/testing/test_ca.hpp"

namespace vantrel::net {
namespace {

using testing::DnsFixture;
using testing::DnsZone;
using testing::ResolveDouble;
using testing::TestReply;
using namespace std::chrono_literals;

// Every byte is n, so a test can tell from key[0] alone which record a key came from.
proto::Digest32 org_key(std::uint8_t n) {
  proto::Digest32 k{};
  k.fill(n);
  return k;
}

std::string txt(const std::string& owner, const std::string& text) {
  return owner + " IN TXT \"" + text + "\"";
}
std::string discovery_txt(const std::string& owner, std::uint8_t n, bool upper = false) {
  std::string text = proto::org_discovery_record_text(org_key(n));
  if (upper) {
    // Skips the four characters of "org=" so that only the key is upper-cased and the version part
    // and the field name stay as they were.
    const auto at = text.find("org=") + 4;
    std::transform(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(),
                   text.begin() + static_cast<std::ptrdiff_t>(at),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  return txt(owner, text);
}

// The member key comes from the next identity, so the two keys in an answer differ, and answers
// made from different fill values differ as a whole.
proto::OrgAddressAnswer sample_answer(std::uint8_t fill) {
  proto::OrgAddressAnswer a;
  a.binding.org_key = testing::fixed_identity(fill).public_key();
  a.member_key = testing::fixed_identity(static_cast<std::uint8_t>(fill + 1)).public_key();
  return a;
}

// The certificate is issued for this one name only, which is what lets the tests provoke a name
// mismatch.
testing::TestTls tls_for(const testing::TestCa& ca, const std::string& name) {
  const auto leaf = ca.issue({name}, {});
  return testing::TestTls{leaf.cert_pem, leaf.key_pem};
}

OrgHttpOptions options_with(const testing::TestCa& ca) {
  OrgHttpOptions options;
  options.deployment = nullptr;
  options.trust = TlsTrust::with_test_ca(ca.root_pem());
  return options;
}

// One signed zone with the TXT and SRV cases, one whose TXT signature is corrupted, one unsigned;
// the organisation's HTTPS server (named by SRV) and the base service.
struct DiscoveryE2e : ::testing::Test {
  // Must stay above org_server: members are initialised in the order they are declared, and
  // org_server's initialiser already issues a certificate from this CA.
  testing::TestCa ca;
  ResolveDouble org_server{tls_for(ca, "org.signed.example")};
  ResolveDouble base_service;
  // Built in SetUp and not here, because the zones need the port org_server has been given.
  std::unique_ptr<DnsFixture> dns;

  void SetUp() override {
    // Both the failure and the skip return from SetUp and keep the test body from running, so no
    // test gets to use dns while it is still null.
    if (auto missing = DnsFixture::missing_tools(); !missing.empty()) {
      if (testing::in_ci()) FAIL() << "not installed: " << missing.front();
      GTEST_SKIP() << missing.front() << " is not installed (apt-get install nsd ldnsutils)";
    }
    const std::string port = std::to_string(org_server.server().port());
    // SRV data reads priority, weight, port, target. For srv the third record is the one to use:
    // priority 10 goes before 20, and at equal priority weight 5 goes before 1. The wrongtls name
    // resolves to the same address and port as the real server, so only the certificate name is at
    // odds there, while nowhere has no address record at all. The two domain publishes one key in
    // two letter cases next to a foreign text, and must yield that key once.
    std::vector<std::string> signed_records = {
        "org IN A 127.0.0.1",
        "wrong IN A 127.0.0.1",
        "v6 IN AAAA ::1",
        discovery_txt("_vantrel.two", 1),
        discovery_txt("_vantrel.two", 1, true),
        txt("_vantrel.two", "hello, not ours"),
        discovery_txt("_vantrel.base", 3),
        discovery_txt("_vantrel.srv", 4),
        "_vantrel._tcp.srv IN SRV 20 100 1 wrong.signed.example.",
        "_vantrel._tcp.srv IN SRV 10 1 2 wrong.signed.example.",
        "_vantrel._tcp.srv IN SRV 10 5 " + port + " org.signed.example.",
        discovery_txt("_vantrel.wrongtls", 5),
        "_vantrel._tcp.wrongtls IN SRV 10 5 " + port + " wrong.signed.example.",
        discovery_txt("_vantrel.noaddr", 6),
        "_vantrel._tcp.noaddr IN SRV 10 5 " + port + " nowhere.signed.example.",
        "notxt IN A 127.0.0.1",
        // Records that are skipped beside one good one: a padded key, two "org" parts, not UTF-8.
        txt("_vantrel.skips", "v=vantrel1; org=" + std::string(52, 'a') + "===="),
        txt("_vantrel.skips",
            proto::org_discovery_record_text(org_key(21)) + "; org=" + std::string(52, 'a')),
        txt("_vantrel.skips", "v=vantrel1; org=\\255\\254"),
        discovery_txt("_vantrel.skips", 22),
    };
    // Ten keys, 10 to 19, two more than the eight a lookup keeps.
    for (std::uint8_t n = 10; n < 20; ++n)
      signed_records.push_back(discovery_txt("_vantrel.ten", n));
    std::vector<DnsZone> zones = {
        {"signed.example", signed_records, DnsZone::Signing::Signed},
        {"bogus.example",
         {discovery_txt("_vantrel", 7), discovery_txt("_vantrel", 8)},
         DnsZone::Signing::CorruptTxtSignature},
        {"plain.example", {discovery_txt("_vantrel", 9)}, DnsZone::Signing::Unsigned},
    };
    dns = std::make_unique<DnsFixture>(std::move(zones));
    ASSERT_TRUE(dns->running()) << dns->error();
  }

  // Points the resolver at the fixture's server alone. The short timeout bounds how long a lost
  // answer can hold up a test.
  DnsResolverSettings settings(bool validate = true) const {
    DnsResolverSettings s;
    s.servers = {*parse_dns_server(dns->server())};
    s.query_timeout = 2s;
    s.validate = validate;
    return s;
  }
  OrgClient client(bool validate = true, OrgHttpOptions options = {}) {
    // Options without a test CA are replaced as a whole, so a caller who sets something else, such
    // as a deployment, has to start from options_with or its setting is lost.
    if (!options.trust.test_ca_pem()) options = options_with(ca);
    // The zones are signed locally, so validation has to start from the fixture's own anchors; the
    // public root key would not vouch for them.
    auto resolver = DnsResolver::with_anchors(settings(validate), dns->anchors());
    EXPECT_TRUE(resolver) << resolver.error();
    // The added slash checks that a base URL ending in one still gives a request target of
    // /v1/resolve and not //v1/resolve.
    auto c = org_client_new(std::move(*resolver), base_service.base_url() + "/", options);
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  // The local part is always alice, so an answer set on a double must be filed under alice%40 and
  // the domain, where %40 is the encoded @.
  std::expected<OrgResolution, OrgLookupError> resolve(const OrgClient& c, std::string domain) {
    return test::run(org_resolve(c, proto::MailAddress{"alice", std::move(domain)}));
  }
};

TEST_F(DiscoveryE2e, KeysFromTheTxtRecords) {
  const OrgClient c = client();
  base_service.set_answer("alice%40ten.signed.example", sample_answer(1));
  auto ten = resolve(c, "ten.signed.example");
  ASSERT_TRUE(ten) << int(ten.error().tag) << " " << ten.error().detail;
  EXPECT_EQ(ten->keys.size(), 8u);
  EXPECT_EQ(ten->proof, OrgProofSummary::AllSecure);
  EXPECT_EQ(ten->answer, sample_answer(1));
  EXPECT_EQ(base_service.server().requests().back().target,
            "/v1/resolve?address=alice%40ten.signed.example");

  // Three TXT records end up as one key: the upper-case copy decodes to the same bytes and the
  // foreign text is passed over.
  base_service.set_answer("alice%40two.signed.example", sample_answer(2));
  auto two = resolve(c, "two.signed.example");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->keys, std::vector<proto::Digest32>{org_key(1)});

  // The first name exists with only an address record and the second does not exist at all. Both
  // must mean the same to the caller.
  auto none = resolve(c, "notxt.signed.example");
  EXPECT_EQ(none.error().tag, OrgLookupError::kNotOnVantrel);
  auto nxdomain = resolve(c, "nothing.signed.example");
  EXPECT_EQ(nxdomain.error().tag, OrgLookupError::kNotOnVantrel);
}

// Shows how the state of a zone and the validate setting decide the proof. An unsigned zone still
// resolves, marked as not all secure, while a broken signature fails the lookup instead of
// lowering the proof.
TEST_F(DiscoveryE2e, ProofSummaries) {
  base_service.set_answer("alice%40plain.example", sample_answer(3));
  base_service.set_answer("alice%40base.signed.example", sample_answer(3));
  const OrgClient validating = client();
  auto unsigned_zone = resolve(validating, "plain.example");
  ASSERT_TRUE(unsigned_zone) << unsigned_zone.error().detail;
  EXPECT_EQ(unsigned_zone->proof, OrgProofSummary::NotAllSecure);
  EXPECT_EQ(unsigned_zone->keys, std::vector<proto::Digest32>{org_key(9)});

  auto bogus = resolve(validating, "bogus.example");
  ASSERT_FALSE(bogus);
  EXPECT_EQ(bogus.error().tag, OrgLookupError::kDnsBogus) << bogus.error().detail;
  EXPECT_EQ(org_lookup_error_kind(bogus.error()), proto::ErrorKind::VerificationFailed);

  const OrgClient plain = client(false);
  // The zone is properly signed, yet the proof is NotValidated: the summary tells what this
  // resolver checked, not what the zone offers.
  auto not_validated = resolve(plain, "base.signed.example");
  ASSERT_TRUE(not_validated);
  EXPECT_EQ(not_validated->proof, OrgProofSummary::NotValidated);
  // Without validation the corrupted signature goes unnoticed.
  auto unchecked = resolve(plain, "bogus.example");
  // The double has no answer set for this domain, so an error is expected here too, only not the
  // one for a bad signature.
  EXPECT_NE(unchecked.error().tag, OrgLookupError::kDnsBogus);
}

TEST_F(DiscoveryE2e, TheServerNamedBySrvIsAskedOverPinnedTls) {
  org_server.set_answer("alice%40srv.signed.example", sample_answer(4));
  const OrgClient c = client();
  auto found = resolve(c, "srv.signed.example");
  ASSERT_TRUE(found) << int(found.error().tag) << " " << found.error().detail;
  EXPECT_EQ(found->answer, sample_answer(4));
  // One request there and none at the base service show that the SRV target was asked directly,
  // not after a first try elsewhere.
  EXPECT_EQ(org_server.server().request_count(), 1u);
  EXPECT_EQ(base_service.server().request_count(), 0u);
  // The Host header carries the SRV name and the port, even though the connection goes to
  // 127.0.0.1.
  EXPECT_EQ(org_server.server().requests()[0].header("Host"),
            "org.signed.example:" + std::to_string(org_server.server().port()));

  // The certificate must be for the name SRV gave.
  auto wrong = resolve(c, "wrongtls.signed.example");
  ASSERT_FALSE(wrong);
  // DNS succeeds and the server is reachable, so the transport error comes from the TLS name
  // check. Comparing whole errors also shows that no HTTP status was recorded.
  EXPECT_EQ(wrong.error(),
            OrgLookupError::of_directory(DirectoryError::of(DirectoryError::Kind::Transport)));
  // A target without addresses.
  auto noaddr = resolve(c, "noaddr.signed.example");
  // An SRV target that cannot be resolved ends the lookup as a DNS failure; it is not treated like
  // a domain without SRV records.
  EXPECT_EQ(noaddr.error().tag, OrgLookupError::kDnsFailed);

  // No SRV: the base service.
  base_service.set_answer("alice%40base.signed.example", sample_answer(5));
  auto base = resolve(c, "base.signed.example");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->answer, sample_answer(5));
}

TEST_F(DiscoveryE2e, SovereignDeploymentsAskTheBaseDespiteSrv) {
  config::Deployment sovereign;
  sovereign.mode = config::Mode::Sovereign;
  sovereign.endpoints.directory = base_service.base_url();
  OrgHttpOptions options = options_with(ca);
  // This is a plain pointer, so the deployment is declared ahead of the client and outlives it.
  options.deployment = &sovereign;
  const OrgClient c = client(true, options);
  EXPECT_TRUE(c.sovereign());
  base_service.set_answer("alice%40srv.signed.example", sample_answer(6));
  auto found = resolve(c, "srv.signed.example");
  ASSERT_TRUE(found) << int(found.error().tag);
  EXPECT_EQ(found->answer, sample_answer(6));
  // The same domain sends a client without a deployment to org_server, so zero requests here show
  // that the SRV records were not followed.
  EXPECT_EQ(org_server.server().request_count(), 0u);

  auto resolver = DnsResolver::create(settings());
  ASSERT_TRUE(resolver);
  // A sovereign client may only be built for the directory its deployment names. Another base URL
  // is refused at construction, before any lookup is made.
  auto refused = org_client_new(*resolver, "http://elsewhere.example", options);
  EXPECT_EQ(refused.error().tag, OrgLookupError::kUnbuildable);
}

TEST_F(DiscoveryE2e, ServerAnswers) {
  const OrgClient c = client();
  const std::string path = "/v1/resolve";
  // Two codes from the directory get tags of their own: 12 means the organisation is not on the
  // service, 9 that the address was not found. Other failures stay wrapped as directory errors, as
  // the cases below show.
  base_service.set_error_code("alice%40base.signed.example", 12);
  EXPECT_EQ(resolve(c, "base.signed.example").error().tag, OrgLookupError::kNotOnVantrel);
  base_service.set_error_code("alice%40base.signed.example", 9);
  EXPECT_EQ(resolve(c, "base.signed.example").error().tag, OrgLookupError::kNotFound);
  using DKind = DirectoryError::Kind;
  struct Case {
    TestReply reply;
    DirectoryError error;
  };
  auto record = [](std::uint32_t code) {
    return *proto::encode_versioned(proto::DirectoryErrorBody{code, std::nullopt});
  };
  // An error body that decodes gives the server's code, and one that does not falls back to the
  // status. Size goes before status: a 404 with kOrgAnswerMax bytes is still a 404, but one byte
  // more makes it a bad answer. The last reply announces 65537 bytes and then stalls, so it has to
  // be refused on the announced length, without waiting for a body. The redirect is reported as
  // status 302 and not followed.
  const Case cases[] = {
      {TestReply::with_body(404, {}), DirectoryError::from_status(404)},
      {TestReply::with_body(400, record(1)),
       DirectoryError::from_server(proto::DirectoryErrorBody{1, std::nullopt})},
      {TestReply::redirect(302, base_service.base_url() + "/elsewhere"),
       DirectoryError::from_status(302)},
      {TestReply::with_body(200, {}), DirectoryError::of(DKind::BadAnswer)},
      {TestReply::with_body(404, Bytes(kOrgAnswerMax, 1)), DirectoryError::from_status(404)},
      {TestReply::with_body(404, Bytes(kOrgAnswerMax + 1, 1)),
       DirectoryError::of(DKind::BadAnswer)},
      {TestReply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n",
                            TestReply::After::Stall),
       DirectoryError::of(DKind::BadAnswer)},
  };
  for (const Case& c2 : cases) {
    // The fault covers the whole path and takes the place of the error code set above for this
    // address.
    base_service.set_fault(path, c2.reply);
    auto r = resolve(c, "base.signed.example");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), OrgLookupError::of_directory(c2.error))
        << int(r.error().tag) << " status " << r.error().directory.status;
  }
  // Searching back from position 0 can match only at the start, so npos means the target does not
  // begin with /elsewhere.
  EXPECT_EQ(base_service.server().requests().back().target.rfind("/elsewhere", 0),
            std::string::npos);
}

TEST_F(DiscoveryE2e, FailedLookups) {
  // Outside the served zones nsd refuses, which the resolver reports as SERVFAIL.
  const OrgClient c = client();
  auto refused = resolve(c, "elsewhere.example");
  EXPECT_EQ(refused.error().tag, OrgLookupError::kDnsFailed) << refused.error().detail;

  // Takes queries and sends nothing back, so the lookup can end only by its timeout.
  testing::SilentUdpPort silent;
  DnsResolverSettings quiet;
  quiet.servers = {*parse_dns_server(silent.server())};
  quiet.query_timeout = 300ms;
  auto resolver = DnsResolver::with_anchors(quiet, dns->anchors());
  ASSERT_TRUE(resolver);
  auto mute = org_client_new(*resolver, base_service.base_url(), options_with(ca));
  ASSERT_TRUE(mute);
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = resolve(*mute, "base.signed.example");
  EXPECT_EQ(timed_out.error().tag, OrgLookupError::kDnsFailed);
  // With a 300 ms query timeout this leaves room for several attempts, but not for the 5 s
  // default, so it also shows that the setting is used.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(org_lookup_error_kind(timed_out.error()), proto::ErrorKind::ServerUnreachable);
}

TEST_F(DiscoveryE2e, ConcurrentLookupsShareOneResolver) {
  const OrgClient c = client();
  base_service.set_answer("alice%40base.signed.example", sample_answer(7));
  auto many = [](OrgClient client) -> rt::awaitable<int> {
    std::vector<rt::TaskHandle<bool>> tasks;
    for (int i = 0; i < 16; ++i) {
      // Both coroutine lambdas capture nothing and take the client as a parameter. Parameters are
      // copied into the coroutine's frame, whereas captures would stay in the lambda object, and
      // this one is gone at the end of each loop pass while its task may still be running.
      auto one = [](OrgClient cl) -> rt::awaitable<bool> {
        proto::MailAddress address{"alice", "base.signed.example"};
        auto resolving = org_resolve(std::move(cl), std::move(address));
        auto r = co_await std::move(resolving);
        co_return r.has_value();
      };
      tasks.push_back(rt::spawn("lookup", one(client)));
    }
    int ok = 0;
    for (auto& t : tasks) {
      auto joining = t.join();
      auto joined = co_await std::move(joining);
      // Two things must hold: the task itself was joined without an error, and the lookup inside
      // it returned a value.
      if (joined && *joined) ++ok;
    }
    co_return ok;
  };
  EXPECT_EQ(test::run(many(c)), 16);
}

TEST(OrgDiscoverySettings, DefaultsServersAndErrorKinds) {
  const auto d = org_resolver_settings_default();
  EXPECT_TRUE(d.servers.empty());
  EXPECT_EQ(d.query_timeout, 5s);
  EXPECT_TRUE(d.validate);

  struct ServerCase {
    const char* text;
    std::optional<DnsServer> server;
  };
  // Brackets are required around an IPv6 address and refused around an IPv4 one, since ::1:53
  // could be read as an address without a port. Port 70000 does not fit 16 bits and must be
  // refused rather than wrap to 4464. Host names are refused because a resolver cannot look up its
  // own server.
  for (const ServerCase& c : {
           ServerCase{"127.0.0.1:53", DnsServer{"127.0.0.1", 53}},
           ServerCase{"[::1]:5353", DnsServer{"::1", 5353}},
           ServerCase{"127.0.0.1", std::nullopt},
           ServerCase{"::1:53", std::nullopt},
           ServerCase{"[127.0.0.1]:53", std::nullopt},
           ServerCase{"host.example:53", std::nullopt},
           ServerCase{"127.0.0.1:70000", std::nullopt},
           ServerCase{"127.0.0.1:", std::nullopt},
       }) {
    EXPECT_EQ(parse_dns_server(c.text), c.server) << c.text;
  }
  // Pieces that are no socket address are dropped; the others keep their order.
  auto list = parse_dns_server_list(" 127.0.0.1:53 , [::1]:54, 127.0.0.2 ,,host.example:53");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<DnsServer>{{"127.0.0.1", 53}, {"::1", 54}}));
  // An empty text is a valid list with no servers, not an error.
  EXPECT_EQ(parse_dns_server_list(""), std::vector<DnsServer>{});

  ::setenv("VANTREL_DNS_SERVERS", "127.0.0.1:5300", 1);
  auto from_env = dns_servers();
  ::unsetenv("VANTREL_DNS_SERVERS");
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->servers, (std::vector<DnsServer>{{"127.0.0.1", 5300}}));
  EXPECT_EQ(from_env->query_timeout, 5s);
  // The variable was removed right after the first call, so this one must fall back to the
  // defaults. It also shows that the environment is read anew on each call.
  auto unset = dns_servers();
  ASSERT_TRUE(unset);
  EXPECT_TRUE(unset->servers.empty());
  // The system configuration and the root key build a resolver.
  EXPECT_TRUE(DnsResolver::create(*unset));

  using proto::ErrorKind;
  using DKind = DirectoryError::Kind;
  struct KindCase {
    OrgLookupError error;
    ErrorKind kind;
  };
  // A wrapped directory error is sorted by what it holds: no connection means unreachable, a 404
  // means not found, and an unusable answer counts as failed verification.
  for (const KindCase& c : {
           KindCase{OrgLookupError::of_directory(DirectoryError::of(DKind::Transport)),
                    ErrorKind::ServerUnreachable},
           KindCase{OrgLookupError::of_directory(DirectoryError::from_status(404)),
                    ErrorKind::NotFound},
           KindCase{OrgLookupError::of_directory(DirectoryError::of(DKind::BadAnswer)),
                    ErrorKind::VerificationFailed},
           KindCase{OrgLookupError::of_tag(9), ErrorKind::NotOnVantrel},
           KindCase{OrgLookupError::of_tag(10), ErrorKind::NotOnVantrel},
           KindCase{OrgLookupError::of_tag(12), ErrorKind::ServerUnreachable},
           KindCase{OrgLookupError::of_tag(13), ErrorKind::VerificationFailed},
           KindCase{OrgLookupError::of_tag(16), ErrorKind::Internal},
       }) {
    EXPECT_EQ(org_lookup_error_kind(c.error), c.kind) << int(c.error.tag);
  }
  using LKind = DnsLookupError::Kind;
  // Having no records is an answer and not a failure, so it maps to no error. The others give tag
  // 12 or 13, which the table above turns into ServerUnreachable and VerificationFailed.
  EXPECT_EQ(org_error_kind({LKind::NoRecords, 3, {}}), std::nullopt);
  EXPECT_EQ(org_error_kind({LKind::ErrorResponse, 2, {}}), 12);
  EXPECT_EQ(org_error_kind({LKind::TimedOut, 0, {}}), 12);
  EXPECT_EQ(org_error_kind({LKind::Transport, 0, {}}), 12);
  EXPECT_EQ(org_error_kind({LKind::Bogus, 0, {}}), 13);
}

TEST(OrgDiscoverySettings, RecordReaders) {
  // TXT data is a row of strings, each led by its length: 2 covers "ab" and 1 covers "c", joined
  // without a separator. A length of 3 with one byte left runs past the end and is refused.
  EXPECT_EQ(txt_strings_joined(Bytes{2, 'a', 'b', 1, 'c'}), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(txt_strings_joined(Bytes{}), Bytes{});
  EXPECT_FALSE(txt_strings_joined(Bytes{3, 'a'}));
  // Three big-endian 16-bit numbers come first: 10, 5 and 0x1f90, which is 31 * 256 + 144 = 8080.
  // The name follows as length-led labels closed by a zero byte; cutting off that zero must make
  // the record invalid.
  const Bytes srv{0, 10, 0, 5, 0x1f, 0x90, 3, 'o', 'r', 'g', 2, 'e', 'x', 0};
  EXPECT_EQ(parse_srv_record(srv), (SrvRecord{10, 5, 8080, "org.ex"}));
  EXPECT_FALSE(parse_srv_record(Bytes(srv.begin(), srv.end() - 1)));
  EXPECT_FALSE(parse_srv_record(Bytes{0, 1, 0, 1, 0, 1, 0xc0, 0x0c}));  // no compression
}

// The domain check on its own, as organisation addresses are verified against it.
struct OrgDomainVerify : DiscoveryE2e {
  DnsResolver resolver(bool validate = true) {
    auto r = DnsResolver::with_anchors(settings(validate), dns->anchors());
    EXPECT_TRUE(r) << r.error();
    return std::move(*r);
  }
  // Asks for the domain's keys without an OrgClient or a directory request. With no page given,
  // DNS is the only source.
  std::expected<OrgDomainKeys, OrgLookupError> keys(std::string domain, bool validate = true,
                                                    std::optional<OrgDomainPage> page = {}) {
    return test::run(org_domain_keys_or_page(resolver(validate), std::move(page), domain));
  }
};

TEST_F(OrgDomainVerify, SecureInsecureUncheckedAndABogusAnswerFailsTheDomain) {
  struct Case {
    const char* domain;
    bool validate;
    std::vector<proto::Digest32> keys;
    OrgProofSummary proof;
  };
  // Domains without a key succeed here with an empty list, whereas org_resolve reports them as not
  // on the service. Their proof is NotAllSecure even inside the signed zone. For skips only key 22
  // remains, as each of the other three records is malformed and is passed over without spoiling
  // the good one.
  const Case cases[] = {
      {"base.signed.example", true, {org_key(3)}, OrgProofSummary::AllSecure},
      {"two.signed.example", true, {org_key(1)}, OrgProofSummary::AllSecure},
      {"skips.signed.example", true, {org_key(22)}, OrgProofSummary::AllSecure},
      {"plain.example", true, {org_key(9)}, OrgProofSummary::NotAllSecure},
      {"notxt.signed.example", true, {}, OrgProofSummary::NotAllSecure},
      {"nothing.signed.example", true, {}, OrgProofSummary::NotAllSecure},
      {"base.signed.example", false, {org_key(3)}, OrgProofSummary::NotValidated},
  };
  for (const auto& c : cases) {
    auto found = keys(c.domain, c.validate);
    ASSERT_TRUE(found) << c.domain << " " << found.error().detail;
    EXPECT_EQ(found->keys, c.keys) << c.domain;
    EXPECT_EQ(found->proof, c.proof) << c.domain;
    EXPECT_FALSE(found->from_page) << c.domain;
  }
  // Ten keys published: the first eight of the answer (whose order DNS does not fix), distinct.
  auto ten = keys("ten.signed.example");
  ASSERT_TRUE(ten);
  ASSERT_EQ(ten->keys.size(), 8u);
  for (const auto& key : ten->keys) {
    EXPECT_GE(key[0], 10);
    EXPECT_LT(key[0], 20);
    EXPECT_EQ(std::count(ten->keys.begin(), ten->keys.end(), key), 1);
  }
  EXPECT_EQ(org_proof_name(OrgProofSummary::AllSecure), "secure");
  EXPECT_EQ(org_proof_name(OrgProofSummary::NotAllSecure), "insecure");
  EXPECT_EQ(org_proof_name(OrgProofSummary::NotValidated), "unchecked");

  // A failed signature must surface as an error; an empty key list would look like a domain that
  // publishes nothing.
  auto bogus = keys("bogus.example");
  ASSERT_FALSE(bogus);
  EXPECT_EQ(bogus.error().tag, OrgLookupError::kDnsBogus);
}

TEST_F(OrgDomainVerify, TheWellKnownPageOverTlsSpeaksOnlyWhenDnsNamesNoKey) {
  // The server's handler captures this by reference, so assigning to it later changes the page
  // that is served.
  std::string body = proto::org_discovery_record_text(org_key(30)) + "\n";
  testing::HttpTestServer page_server(
      [&](const testing::TestRequest& r) {
        if (r.target != "/.well-known/vantrel") return TestReply::with_body(404, {});
        return TestReply::with_body(200, testing::ByteString(body.begin(), body.end()));
      },
      tls_for(ca, "notxt.signed.example"));
  auto page_for = [&](const std::string& host) {
    // The host is paired with a fixed address, so the client connects to the local server while
    // TLS still checks the certificate against the host name.
    auto http = org_http_client(std::pair{host, std::string("127.0.0.1")}, options_with(ca));
    EXPECT_TRUE(http);
    return OrgDomainPage{std::move(*http), page_server.port()};
  };
  EXPECT_EQ(org_well_known_url("example.com"), "https://example.com/.well-known/vantrel");

  auto from_page = keys("notxt.signed.example", true, page_for("notxt.signed.example"));
  ASSERT_TRUE(from_page) << from_page.error().detail;
  EXPECT_EQ(from_page->keys, std::vector<proto::Digest32>{org_key(30)});
  // The page was fetched over verified TLS, but that does not raise the proof, which speaks of DNS
  // only.
  EXPECT_EQ(from_page->proof, OrgProofSummary::NotAllSecure);
  EXPECT_TRUE(from_page->from_page);

  // DNS names a key: the page is not asked. A bogus domain stays failed.
  const auto asked = page_server.requests().size();
  auto dns_first = keys("base.signed.example", true, page_for("base.signed.example"));
  ASSERT_TRUE(dns_first);
  EXPECT_EQ(dns_first->keys, std::vector<proto::Digest32>{org_key(3)});
  EXPECT_EQ(page_server.requests().size(), asked);
  // The page would offer a good record, but it may only fill in for a domain without keys, not for
  // one whose DNS answer failed validation.
  EXPECT_FALSE(keys("bogus.example", true, page_for("bogus.example")));

  // A page that is not one record, and a certificate for another name, leave no key.
  for (const std::string& bad : {std::string("v=vantrel1; org=short\n"), std::string(2000, 'v')}) {
    body = bad;
    auto none = keys("notxt.signed.example", true, page_for("notxt.signed.example"));
    // A bad page is no error of the lookup: the domain simply has no key, as if no page had been
    // given.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->keys.empty());
  }
  // The good body is put back so that only the certificate, issued for notxt.signed.example, can
  // be the reason why no key is found for the other host.
  body = proto::org_discovery_record_text(org_key(30)) + "\n";
  auto wrong_name = keys("nothing.signed.example", true, page_for("nothing.signed.example"));
  ASSERT_TRUE(wrong_name);
  EXPECT_TRUE(wrong_name->keys.empty());
}

}  // namespace
}  // namespace vantrel::net
