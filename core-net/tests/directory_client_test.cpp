/*
 * Drives the directory client against a local double and pins down what it accepts, what it
 * refuses and which error each refusal becomes. A typical test builds a client, sets a fault on
 * one path of the double, runs the call and compares the outcome. Failures are checked at two
 * levels: the DirectoryError itself, and the ErrorKind that directory_error_kind derives from it
 * for callers. Where a request must not leave the client, or must not reach another server, the
 * proof is that server's request count rather than the error alone.
 */
#include "vantrel/net/directory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "net_fixture.hpp"
#include "vantrel/net/directory_operations.hpp"
#include "vantrel/proto/deployment/endpoint_admission.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/test_ca.hpp"

namespace vantrel::net {
namespace {

using testing::DirectoryDouble;
using testing::HttpTestServer;
using testing::TestReply;
using testing::TestRequest;
using Kind = DirectoryError::Kind;
using proto::ErrorKind;
using namespace std::chrono_literals;

using test::run;

// Clears the deployment so that its host rules play no part; the tests can then use loopback
// addresses and hop between doubles on different ports.
DirectoryClientOptions no_deployment() {
  DirectoryClientOptions o;
  o.deployment = nullptr;
  return o;
}

// The client runs on the double's own clock, so both sides agree on the time.
DirectoryClient client_for(DirectoryDouble& d, DirectoryClientOptions options = no_deployment()) {
  auto c = directory_client_with(d.base_url(), d.shared_clock(), std::move(options));
  EXPECT_TRUE(c);
  return std::move(*c);
}

Bytes bytes_of(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Dereferences the encoder's result unchecked, so pass only records that can be encoded; text that
// is not UTF-8 cannot.
Bytes versioned(const auto& record) { return *proto::encode_versioned(record); }

// A record of one byte string, to fill an answer to an exact size.
struct OneByteString {
  Bytes data;
  VANTREL_FIELDS(data)
  friend bool operator==(const OneByteString&, const OneByteString&) = default;
};

// Versioned OneByteString of exactly `total` bytes (a 3-byte length varint for these sizes).
Bytes record_of_size(std::size_t total) { return versioned(OneByteString{Bytes(total - 4, 'x')}); }

TEST(DirectoryClientE2e, BaseUrlLosesTrailingSlashesAndRefusedBasesFail) {
  DirectoryDouble d;
  for (const std::string suffix : {"/", "///"}) {
    auto c = directory_client_with(d.base_url() + suffix, d.shared_clock(), no_deployment());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->base(), d.base_url());
    ASSERT_TRUE(run(fetch_config(*c)));
  }
  // A slash left on the base would show up here as "//v1/config".
  for (const auto& r : d.server().requests()) EXPECT_EQ(r.target, "/v1/config");
  auto only_slashes = directory_client_with("///", d.shared_clock(), no_deployment());
  ASSERT_TRUE(only_slashes);
  // A base made only of slashes is trimmed to nothing and still yields a client; it is not an
  // error at construction.
  EXPECT_EQ(only_slashes->base(), "");

  config::Deployment sovereign;
  sovereign.mode = config::Mode::Sovereign;
  sovereign.endpoints.directory = "https://dir.quenvale.test";
  DirectoryClientOptions options;
  // The options hold only a pointer, so the deployment must stay alive for as long as they are
  // used.
  options.deployment = &sovereign;
  // The host is checked when the client is built, before any request. The refusal is reported as
  // Transport, which callers see as an unreachable server.
  auto refused = directory_client_with("https://elsewhere.test", d.shared_clock(), options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Transport);
  EXPECT_EQ(directory_error_kind(refused.error()), ErrorKind::ServerUnreachable);
  // The trailing slash does not stop the base from matching the deployment's directory address.
  EXPECT_TRUE(directory_client_with("https://dir.quenvale.test/", d.shared_clock(), options));
}

TEST(DirectoryClientE2e, OneTableOfAnswers) {
  DirectoryDouble d;
  const DirectoryClient client = client_for(d);
  using Outcome = std::optional<DirectoryError>;  // none: success
  const auto error_body = [](std::uint32_t code) {
    return versioned(proto::DirectoryErrorBody{code, std::nullopt});
  };
  // The record itself is readable, but one byte follows it. Decoding must use up the whole body,
  // so code 9 is ignored and the status decides.
  Bytes trailing = error_body(9);
  trailing.push_back(0);
  Bytes version_one = error_body(9);
  // The first byte of a versioned record is its version. The helpers write 0, and a record marked
  // 1 must be refused even though the rest is unchanged.
  version_one[0] = 1;
  // A body without a declared length, counted as it arrives.
  const auto chunked = [](unsigned status, const Bytes& body) {
    std::string raw =
        "HTTP/1.1 " + std::to_string(status) + " X\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[32];
    // Chunk sizes are written in hexadecimal: 1,048,576 bytes become "100000" and 1,048,577 become
    // "100001".
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    raw += size;
    raw.append(body.begin(), body.end());
    raw += "\r\n0\r\n\r\n";
    return TestReply::raw_bytes(raw, TestReply::After::KeepAlive);
  };
  // Announces 1,048,577 bytes, one over 1 MiB, and then sends no body. The client can answer in
  // time only by refusing on the header alone.
  const auto declared = [](unsigned status) {
    return TestReply::raw_bytes(
        "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 1048577\r\n\r\n",
        TestReply::After::Stall);
  };

  // One answer and its expected result. A success row leaves kind at Internal, which is never
  // compared because the loop moves on before that check.
  struct Row {
    std::string name;
    TestReply reply;
    Outcome want;
    ErrorKind kind = ErrorKind::Internal;
  };
  // The rows fix the order of the checks. Size comes first, so an oversized 500 is BadAnswer and
  // not a status error. For a failed status a valid error record wins over the status, so a 404
  // with code 10 is RateLimited; without such a record the status is kept. A 200 whose record does
  // not decode exactly is BadAnswer.
  const std::vector<Row> rows = {
      {"exactly 1 MiB", TestReply::with_body(200, record_of_size(1'048'576)), std::nullopt},
      {"exactly 1 MiB, counted", chunked(200, record_of_size(1'048'576)), std::nullopt},
      {"1 MiB + 1 read, 200", chunked(200, record_of_size(1'048'577)),
       DirectoryError::of(Kind::BadAnswer), ErrorKind::VerificationFailed},
      {"1 MiB + 1 read, 500", chunked(500, record_of_size(1'048'577)),
       DirectoryError::of(Kind::BadAnswer), ErrorKind::VerificationFailed},
      {"1 MiB + 1 with a declared length, 200",
       TestReply::with_body(200, record_of_size(1'048'577)), DirectoryError::of(Kind::BadAnswer),
       ErrorKind::VerificationFailed},
      {"1 MiB + 1 declared, 200", declared(200), DirectoryError::of(Kind::BadAnswer),
       ErrorKind::VerificationFailed},
      {"1 MiB + 1 declared, 500", declared(500), DirectoryError::of(Kind::BadAnswer),
       ErrorKind::VerificationFailed},
      {"404 empty", TestReply::with_body(404, {}), DirectoryError::from_status(404),
       ErrorKind::NotFound},
      {"404 code 9", TestReply::with_body(404, error_body(9)),
       DirectoryError::from_server({9, std::nullopt}), ErrorKind::NotFound},
      {"404 code 10", TestReply::with_body(404, error_body(10)),
       DirectoryError::from_server({10, std::nullopt}), ErrorKind::RateLimited},
      {"500 error record and a trailing byte", TestReply::with_body(500, trailing),
       DirectoryError::from_status(500), ErrorKind::ServerRejected},
      {"500 version 1", TestReply::with_body(500, version_one), DirectoryError::from_status(500),
       ErrorKind::ServerRejected},
      {"200 record and a trailing byte",
       TestReply::with_body(200,
                            [] {
                              Bytes b = record_of_size(100);
                              b.push_back(0);
                              return b;
                            }()),
       DirectoryError::of(Kind::BadAnswer), ErrorKind::VerificationFailed},
      {"200 version 1",
       TestReply::with_body(200,
                            [] {
                              Bytes b = record_of_size(100);
                              b[0] = 1;
                              return b;
                            }()),
       DirectoryError::of(Kind::BadAnswer), ErrorKind::VerificationFailed},
  };
  for (const Row& row : rows) {
    d.set_fault("/t", row.reply);
    const auto start = std::chrono::steady_clock::now();
    auto got = run(directory_request<OneByteString>(client, "GET", "/t"));
    // Guards the stalled rows: a client that waited for the announced body would run past this
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << row.name;
    if (!row.want) {
      ASSERT_TRUE(got) << row.name;
      ASSERT_TRUE(got->has_value()) << row.name;
      // The total of 1,048,576 less one version byte and three length bytes leaves 1,048,572 bytes
      // of data.
      EXPECT_EQ((*got)->data.size(), 1'048'572u) << row.name;
      continue;
    }
    ASSERT_FALSE(got) << row.name;
    EXPECT_EQ(got.error(), *row.want) << row.name;
    EXPECT_EQ(directory_error_kind(got.error()), row.kind) << row.name;
  }

  // An empty configuration is BadAnswer; an acknowledgement may be 00 or empty, not 00 00.
  d.set_fault("/v1/config", TestReply::with_body(200, {}));
  auto config = run(fetch_config(client));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().kind, Kind::BadAnswer);
  struct AckRow {
    Bytes body;
    bool ok;
  };
  for (const AckRow& row :
       {AckRow{bytes_of({0}), true}, AckRow{{}, true}, AckRow{bytes_of({0, 0}), false}}) {
    d.set_fault("/v1/sponsorships/upgrade", TestReply::with_body(200, row.body));
    auto ack = run(upgrade_sponsorship(client, proto::SponsorUpgrade{}));
    EXPECT_EQ(ack.has_value(), row.ok) << row.body.size();
    if (!row.ok) {
      EXPECT_EQ(ack.error().kind, Kind::BadAnswer);
    }
  }
}

// A record whose text field can hold bytes that are not UTF-8, which the encoder refuses.
struct OneText {
  // Takes any bytes at run time, so an unencodable value can be built and handed to the client.
  std::string text;
  VANTREL_FIELDS(text)
  friend bool operator==(const OneText&, const OneText&) = default;
};

TEST(DirectoryClientE2e, BodiesAndSignaturesThatCannotBeMadeSendNothing) {
  DirectoryDouble d;
  const DirectoryClient client = client_for(d);
  // The byte 0xff occurs nowhere in valid UTF-8, so the body fails to encode before a connection
  // is needed.
  auto body =
      run(directory_request<proto::EmptyAnswer, OneText>(client, "POST", "/v1/x", OneText{"\xff"}));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, Kind::Encode);
  const auto key = crypto::identity_key_from_seeds(std::array<std::uint8_t, 64>{});
  // This call has no body, so the signature is the only thing left that can fail to encode. It
  // covers the path, which here is not UTF-8.
  auto path = run(directory_request<proto::EmptyAnswer, NoBody>(
      client, "GET", "/v1/\xff", std::nullopt, SigningIdentity{key, {}}));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().kind, Kind::Encode);
  EXPECT_EQ(directory_error_kind(path.error()), ErrorKind::ServerRejected);
  // Neither failure may cost a request, not even one without its body or signature.
  EXPECT_EQ(d.server().request_count(), 0u);
}

TEST(DirectoryClientE2e, RedirectsFollowedRefusedAndKeptOnTheirOrigin) {
  DirectoryDouble d;
  DirectoryDouble second;
  const DirectoryClient client = client_for(d);

  d.set_redirects("/v1/config", 9);
  EXPECT_TRUE(run(fetch_config(client)));
  // Nine hops are followed. The tenth redirect is not, and its 302 is returned as an ordinary
  // status error instead of a transport failure.
  d.set_redirects("/v1/config", 10);
  auto tenth = run(fetch_config(client));
  ASSERT_FALSE(tenth);
  EXPECT_EQ(tenth.error(), DirectoryError::from_status(302));
  d.clear_faults();

  // A sovereign deployment refuses a hop to a host it does not name.
  config::Deployment sovereign;
  sovereign.mode = config::Mode::Sovereign;
  sovereign.endpoints.directory = "http://dir.quenvale.test";
  DirectoryClientOptions options;
  options.deployment = &sovereign;
  // Both names resolve to loopback, so the hop to elsewhere.test could connect. Its failure
  // therefore comes from the deployment's rule and not from name lookup.
  options.fixed_resolution = {{"dir.quenvale.test", "127.0.0.1"}, {"elsewhere.test", "127.0.0.1"}};
  auto sovereign_client = directory_client_with(
      "http://dir.quenvale.test:" + std::to_string(d.server().port()), d.shared_clock(), options);
  ASSERT_TRUE(sovereign_client);
  d.set_fault("/v1/config",
              TestReply::redirect(302, second.base_url("elsewhere.test") + "/v1/config"));
  auto refused = run(fetch_config(*sovereign_client));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Transport);

  // Unsigned calls follow a hop to another origin; signed ones fail before reaching it.
  d.set_fault("/v1/config", TestReply::redirect(307, second.base_url() + "/v1/config"));
  EXPECT_TRUE(run(fetch_config(client)));
  // The count of one belongs to the unsigned hop just made. It also shows that the sovereign
  // client's refused hop never arrived, since that would make it two.
  EXPECT_EQ(second.server().request_count(), 1u);
  d.set_fault("/v1/binding-offers",
              TestReply::redirect(307, second.base_url() + "/v1/binding-offers"));
  const auto key = crypto::identity_key_from_seeds(std::array<std::uint8_t, 64>{});
  auto signed_call = run(fetch_binding_offers(client, SigningIdentity{key, {}}));
  ASSERT_FALSE(signed_call);
  EXPECT_EQ(signed_call.error().kind, Kind::Transport);
  // Still one: the signed request was stopped before it, or its signature, could reach the other
  // origin.
  EXPECT_EQ(second.server().request_count(), 1u);
}

TEST(DirectoryClientE2e, HttpsOnlyThroughTheTestRootStallsAndDripsTimeOut) {
  testing::TestCa ca;
  // The certificate covers the host name and the loopback address, so a client using either one
  // can fail only over the root.
  const auto leaf = ca.issue({"dir.quenvale.test"}, {"127.0.0.1"});
  DirectoryDouble::Options tls_options;
  tls_options.tls = testing::TestTls{leaf.cert_pem, leaf.key_pem};
  DirectoryDouble d(tls_options);
  // Signed by the same test root but issued for another name, which separates the name check from
  // the trust check.
  const auto wrong = ca.issue({"other.quenvale.test"}, {});
  DirectoryDouble::Options wrong_options;
  wrong_options.tls = testing::TestTls{wrong.cert_pem, wrong.key_pem};
  DirectoryDouble wrong_name(wrong_options);

  DirectoryClientOptions trusted = no_deployment();
  trusted.trust = net::TlsTrust::with_test_ca(ca.root_pem());
  trusted.fixed_resolution = {{"dir.quenvale.test", "127.0.0.1"}};
  // Kept short so that the stalled and dripping replies below fail quickly.
  trusted.timeout = 300ms;
  auto client = directory_client_with(d.base_url("dir.quenvale.test"), d.shared_clock(), trusted);
  ASSERT_TRUE(client);
  EXPECT_TRUE(run(fetch_config(*client)));

  // This client is not given the test root, so the chain cannot be verified and the call ends as a
  // transport error.
  auto untrusted = directory_client_with(d.base_url(), d.shared_clock(), no_deployment());
  ASSERT_TRUE(untrusted);
  auto refused = run(fetch_config(*untrusted));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Transport);
  auto other =
      directory_client_with(wrong_name.base_url("dir.quenvale.test"), d.shared_clock(), trusted);
  ASSERT_TRUE(other);
  EXPECT_FALSE(run(fetch_config(*other)));
  // The handshake fails on the name, so no HTTP request is ever sent to this server.
  EXPECT_EQ(wrong_name.server().request_count(), 0u);

  // No hop from https to http: the plain server hears nothing.
  DirectoryDouble plain;
  d.set_fault("/v1/environment", TestReply::redirect(302, plain.base_url() + "/v1/environment"));
  auto downgrade = run(fetch_environment(*client));
  ASSERT_FALSE(downgrade);
  EXPECT_EQ(downgrade.error().kind, Kind::Transport);
  EXPECT_EQ(plain.server().request_count(), 0u);

  TestReply drip = TestReply::with_body(200, bytes_of({0, 5}));
  // The 200 ms pause is shorter than the 300 ms timeout, yet the call must fail. The limit
  // therefore covers the whole exchange and does not start again with each piece that arrives.
  drip.drip = 200ms;
  for (const TestReply& reply : {TestReply::raw_bytes("", TestReply::After::Stall), drip}) {
    d.set_fault("/v1/config", reply);
    const auto start = std::chrono::steady_clock::now();
    auto r = run(fetch_config(*client));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Transport);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

TEST(DirectoryClientE2e, SupportContactRemovalAndSponsorshipQuery) {
  DirectoryDouble d;
  const DirectoryClient client = client_for(d);
  // The bounded type checks length only, so malformed addresses such as "help@localhost" can still
  // be served to the client.
  const auto mail = [](std::string s) {
    return *proto::BoundedString<proto::kMailAddressMaxLen>::from(std::move(s));
  };
  const auto user = [](std::string s) {
    return *proto::BoundedString<proto::kUserAddressMaxLen>::from(std::move(s));
  };
  const std::string sample = "sample.abcd-efgh-jkmn";

  // What the double serves, and which of the two fields should survive. Each field is judged
  // alone: a bad mail address is dropped while a good user address is kept, and the other way
  // round.
  struct Row {
    std::optional<proto::SupportContactAnswer> served;
    bool email;
    bool has_user;
  };
  for (const Row& row :
       {Row{proto::SupportContactAnswer{mail("help@support.example"), user(sample)}, true, true},
        Row{proto::SupportContactAnswer{mail("help@localhost"), user(sample)}, false, true},
        Row{proto::SupportContactAnswer{mail("help@support.example"), user("not an address")}, true,
            false},
        Row{std::nullopt, false, false}}) {
    d.set_support_contact(row.served);
    auto contact = run(directory_support_contact(client));
    ASSERT_TRUE(contact);
    EXPECT_EQ(contact->email.has_value(), row.email);
    EXPECT_EQ(contact->user.has_value(), row.has_user);
    if (row.has_user) {
      EXPECT_EQ(proto::fmt_user_address(*contact->user), sample);
    }
  }
  // An empty 404 and an empty 200 both mean that no contact is offered, which is a success with
  // both fields unset.
  for (const TestReply& empty : {TestReply::with_body(404, {}), TestReply::with_body(200, {})}) {
    d.set_fault("/v1/support-contact", empty);
    auto contact = run(directory_support_contact(client));
    ASSERT_TRUE(contact);
    EXPECT_EQ(*contact, SupportContact{});
  }
  // A server failure is not read as "no contact"; it stays an error.
  d.set_fault("/v1/support-contact", TestReply::with_body(503, {}));
  EXPECT_FALSE(run(directory_support_contact(client)));

  auto address = proto::parse_user_address(sample);
  ASSERT_TRUE(address);
  auto none = run(fetch_operator_removal(client, *address));  // the double answers 404 with code 9
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Without code 9 in the body, a 404 does not prove that no removal exists, so the same call now
  // fails with the bare status.
  d.set_fault("/v1/removal/" + sample, TestReply::with_body(404, {}));
  auto empty_404 = run(fetch_operator_removal(client, *address));
  ASSERT_FALSE(empty_404);
  EXPECT_EQ(empty_404.error(), DirectoryError::from_status(404));

  proto::Digest32 org{};
  org[0] = 1;
  ASSERT_TRUE(run(directory_sponsorships_call(client, *address, std::nullopt)));
  ASSERT_TRUE(run(directory_sponsorships_call(client, *address, org)));
  // Earlier calls are in the log too, so the two sponsorship requests are read from its end.
  const auto log = d.server().requests();
  EXPECT_EQ(log[log.size() - 2].target, "/v1/sponsorships/" + sample);
  // The organisation appears as a query parameter only when one is given; the request before it
  // has no "?" at all.
  EXPECT_EQ(log.back().target,
            "/v1/sponsorships/" + sample + "?org=" + proto::prefixed_id_text(org));

  proto::BucketSet buckets{};
  // Only the first byte is set. The set is written as 64 hex digits, so "0a" is followed by 62
  // zeros, and leading zeros are kept.
  buckets[0] = 0x0a;
  EXPECT_EQ(kt_changes_path(KtChangesRequest{buckets, 7}),
            "/v1/kt/changes?buckets=0a" + std::string(62, '0') + "&since=7");
}

TEST(DirectoryClientE2e, ErrorKindMappings) {
  struct Row {
    DirectoryError error;
    ErrorKind kind;
  };
  // Server codes without a kind of their own, such as 0 and 12, fall back to ServerRejected. Code
  // 6 maps the same way as 5 even though it carries an extra value.
  for (const Row& row :
       {Row{DirectoryError::of(Kind::Transport), ErrorKind::ServerUnreachable},
        Row{DirectoryError::from_server({5, std::nullopt}), ErrorKind::HandleUnavailable},
        Row{DirectoryError::from_server({6, 3}), ErrorKind::HandleUnavailable},
        Row{DirectoryError::from_server({13, std::nullopt}), ErrorKind::AccountDeleted},
        Row{DirectoryError::from_server({14, std::nullopt}), ErrorKind::SponsoredOnly},
        Row{DirectoryError::from_server({0, std::nullopt}), ErrorKind::ServerRejected},
        Row{DirectoryError::from_server({12, std::nullopt}), ErrorKind::ServerRejected},
        Row{DirectoryError::from_status(400), ErrorKind::ServerRejected},
        Row{DirectoryError::of(Kind::Verification), ErrorKind::VerificationFailed},
        Row{DirectoryError::of(Kind::Encode), ErrorKind::ServerRejected},
        Row{DirectoryError::of(Kind::PolicyRestricted), ErrorKind::PolicyRestricted}}) {
    EXPECT_EQ(directory_error_kind(row.error), row.kind) << directory_error_name(row.error.kind);
  }
  EXPECT_EQ(enroll_error_kind(0), ErrorKind::InvalidPairingCode);
  EXPECT_EQ(enroll_error_kind(3), ErrorKind::TooManyDevices);
  EXPECT_EQ(enroll_error_kind(9), ErrorKind::PolicyRestricted);
  EXPECT_EQ(enroll_error_kind(10), ErrorKind::CryptoFailed);
  EXPECT_EQ(enroll_error_kind(11), ErrorKind::ServerUnreachable);  // no endpoint to pair on
  // Codes 1 and 255 share the general pairing failure, unlike the codes above, which have kinds of
  // their own.
  EXPECT_EQ(enroll_error_kind(1), ErrorKind::PairingFailed);
  EXPECT_EQ(enroll_error_kind(255), ErrorKind::PairingFailed);
  // A reserved handle is well formed but cannot be had, so it is reported as unavailable. Errors
  // of length or first character make the handle itself invalid.
  EXPECT_EQ(handle_error_kind(proto::IdError::HandleReserved), ErrorKind::HandleUnavailable);
  EXPECT_EQ(handle_error_kind(proto::IdError::InvalidUserAddress), ErrorKind::InvalidUserId);
  EXPECT_EQ(handle_error_kind(proto::IdError::HandleLength), ErrorKind::InvalidHandle);
  EXPECT_EQ(handle_error_kind(proto::IdError::HandleStart), ErrorKind::InvalidHandle);
}

}  // namespace
}  // namespace vantrel::net
