// Preparing a sign-in: the browser URLs, PKCE, the SAML AuthnRequest (inflated by python3's zlib),
// the identity provider's certificate, the error kinds, the join text, the gate and the outcome
// log.

#include "vantrel/api/sso/sign_in.hpp"

#include <gtest/gtest.h>

#include "sso/certificates.hpp"
#include "vantrel/api/sso/sso_errors.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/proto/text/form_urlencoded.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/billing_double.hpp"
#include "vantrel/testing/child_process.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;

// The text must fit in N: the result is dereferenced without a check, which suits the short
// literals the tests pass.
template <std::size_t N>
proto::BoundedString<N> bounded(std::string text) {
  return *proto::BoundedString<N>::from(std::move(text));
}

// The authorization endpoint travels in hint, apart from the provider's own settings. Port 0 asks
// for any free port; a fixed one is passed only to provoke a clash.
net::SsoSignInConfig oidc_config(std::string endpoint, std::uint16_t port = 0) {
  net::SsoSignInConfig config;
  config.idp.provider = proto::OidcConfig{bounded<512>("https://idp.example"),
                                          bounded<256>("client-1"), bounded<64>("email")};
  config.hint = bounded<2048>(std::move(endpoint));
  config.loopback_port = port;
  return config;
}

// loopback_port keeps its default, so tests that need the address ask the prepared sign-in's
// listener for its port.
net::SsoSignInConfig saml_config(std::string sso_url, std::string issuer) {
  net::SsoSignInConfig config;
  proto::SamlConfig saml;
  saml.idp_entity_id = bounded<512>("https://idp.example/saml");
  saml.sso_url = bounded<1024>(std::move(sso_url));
  saml.sp_entity_id = bounded<512>(std::move(issuer));
  config.idp.provider = saml;
  return config;
}

// Decodes what follows the first question mark. A fragment is not removed, so the caller must cut
// it off first or it ends up in the last value. Without a question mark, npos + 1 wraps to 0 and
// the whole text is decoded.
std::vector<proto::FormPair> query_of(const std::string& url) {
  const auto mark = url.find('?');
  return proto::form_decode(std::string_view(url).substr(mark + 1));
}

class SsoFlows : public ::testing::Test {
 protected:
  // Nothing runs this context: sso_prepare does its work, including binding the listener, before
  // it returns.
  rt::asio::io_context io_;
};

// Follows one OpenID Connect sign-in from the configuration to the URL, and checks that what the
// browser carries matches what is kept in pending for the callback.
TEST_F(SsoFlows, OidcBrowserUrl) {
  auto sign_in = sso_prepare(oidc_config("https://idp.example/authorize?tenant=a#frag"), 0, io_);
  ASSERT_TRUE(sign_in.has_value());
  const auto port = sign_in->listener.port();
  const auto& pending = std::get<PendingOidc>(sign_in->pending);
  EXPECT_EQ(pending.redirect_uri, "http://127.0.0.1:" + std::to_string(port) + "/sso/oidc");
  // In unpadded base64url 16 bytes take 22 characters, as 128 bits need 22 groups of six, and 32
  // bytes take 43.
  EXPECT_EQ(pending.state.size(), 22u);
  EXPECT_EQ(pending.nonce.size(), 22u);
  EXPECT_EQ(pending.verifier.size(), 43u);
  // The endpoint already has a query and a fragment. New parameters must join the query with an
  // ampersand, and the fragment must stay last, since a browser does not send what follows it.
  EXPECT_TRUE(sign_in->browser_url.starts_with("https://idp.example/authorize?tenant=a&"));
  EXPECT_TRUE(sign_in->browser_url.ends_with("#frag"));
  // Cut at the fragment, or "#frag" would be read as part of the last parameter's value.
  const auto pairs = query_of(sign_in->browser_url.substr(0, sign_in->browser_url.find('#')));
  // The endpoint's own parameter comes first, followed by the eight that are added. The checks
  // below use these positions, so a change of order has to be made in both places.
  const std::vector<std::string> names = {
      "tenant", "response_type", "client_id",      "redirect_uri",         "scope",
      "state",  "nonce",         "code_challenge", "code_challenge_method"};
  ASSERT_EQ(pairs.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(pairs[i].first, names[i]);
  EXPECT_EQ(pairs[1].second, "code");
  EXPECT_EQ(pairs[2].second, "client-1");
  EXPECT_EQ(pairs[3].second, pending.redirect_uri);
  EXPECT_EQ(pairs[4].second, "openid profile email");
  EXPECT_EQ(pairs[5].second, pending.state.view());
  EXPECT_EQ(pairs[6].second, pending.nonce.view());
  // The URL carries only the challenge. The verifier stays in pending, from which the callback's
  // outcome later hands it on.
  EXPECT_EQ(pairs[7].second, sso_pkce_challenge(pending.verifier.view()));
  EXPECT_EQ(pairs[8].second, "S256");
  EXPECT_EQ(oidc_redirect_url(53682), "http://127.0.0.1:53682/sso/oidc");
  EXPECT_EQ(saml_acs_url(1), "http://127.0.0.1:1/sso/saml");
}

// Whatever goes wrong while preparing, the caller sees the one kind SsoFailed: a bad or absent
// endpoint, a taken port or a failing random source.
TEST_F(SsoFlows, PreparationFailures) {
  struct Case {
    const char* name;
    net::SsoSignInConfig config;
  };
  // An absent hint differs from an empty one, so the helper's value is removed again with reset.
  auto no_endpoint = oidc_config("");
  no_endpoint.hint.reset();
  const std::vector<Case> cases = {
      {"no authorization endpoint", no_endpoint},
      {"endpoint of another scheme", oidc_config("ftp://idp.example/authorize")},
      {"endpoint that is no URL", oidc_config("not a url")},
      {"javascript endpoint", oidc_config("javascript:alert(1)")},
      {"SAML URL of another scheme", saml_config("file:///etc/passwd", "sp")},
  };
  for (const auto& c : cases) {
    auto sign_in = sso_prepare(c.config, 0, io_);
    ASSERT_FALSE(sign_in.has_value()) << c.name;
    EXPECT_EQ(sign_in.error(), ErrorKind::SsoFailed) << c.name;
  }
  // The configured port taken (another sign-in holds it).
  auto first = sso_prepare(oidc_config("https://idp.example/a"), 0, io_);
  // first has to stay in scope: its listener holds the port that the second attempt asks for.
  ASSERT_TRUE(first.has_value());
  auto second = sso_prepare(oidc_config("https://idp.example/a", first->listener.port()), 0, io_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), ErrorKind::SsoFailed);
  // A generator that fails fails the sign-in.
  crypto::FailingRandomSource failing;
  // Replaces the random source until the end of the scope, so steps that need random bytes must
  // come before it. failing is declared first and is therefore destroyed after the scope object
  // that refers to it.
  crypto::ScopedRandomSource scoped(failing);
  auto no_random = sso_prepare(oidc_config("https://idp.example/a"), 0, io_);
  ASSERT_FALSE(no_random.has_value());
  EXPECT_EQ(no_random.error(), ErrorKind::SsoFailed);
  EXPECT_FALSE(random_b64url(16).has_value());
}

TEST(SsoFlowsSignIn, SettingsFromTheBillingService) {
  rt::Runtime runtime{rt::workers(1)};
  testing::BillingDouble billing;
  auto client =
      net::billing_client_new(billing.base_url(), net::ServiceClientOptions{nullptr, {}, {}});
  ASSERT_TRUE(client.has_value());
  const proto::Id16 id{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  const std::string id_hex = proto::id16_to_hex(id);
  // The double stores the settings under the hex form of the id, the same form that the request
  // path carries below.
  billing.set_sso_sign_in(id_hex, saml_config("https://idp.example/sso", "urn:sp"));
  // Blocks until the coroutine finishes, so each call has been recorded, and its scripted reply
  // used, before the next check.
  const auto sign_in = [&](proto::Id16 which) {
    return rt::block_on(runtime.handle(), sso_sign_in(*client, which, 0));
  };

  auto prepared = sign_in(id);
  ASSERT_TRUE(prepared.has_value()) << proto::error_code(prepared.error());
  EXPECT_TRUE(prepared->browser_url.starts_with("https://idp.example/sso?SAMLRequest="));
  const auto calls = billing.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().method, "GET");
  EXPECT_EQ(calls.back().path, "/v1/sso/" + id_hex);
  EXPECT_EQ(calls.back().authorization, "");

  // Refusals of the settings call answer their kinds.
  struct Case {
    std::uint32_t reason;
    ErrorKind kind;
  };
  // All four refusals come with HTTP status 403 and differ only in the reason, so it is the reason
  // that selects the kind.
  for (const Case c : {Case{14, ErrorKind::NotProvisioned}, Case{2, ErrorKind::PaymentRequired},
                       Case{13, ErrorKind::SsoFailed}, Case{0, ErrorKind::ServerRejected}}) {
    billing.script("/v1/sso/" + id_hex, {testing::BillingDouble::refusal(403, c.reason)});
    auto refused = sign_in(id);
    ASSERT_FALSE(refused.has_value()) << c.reason;
    EXPECT_EQ(refused.error(), c.kind) << c.reason;
  }
  // A reply that does not decode is verification_failed.
  billing.script("/v1/sso/" + id_hex, {testing::TestReply::with_body(200, {1, 2, 3})});
  auto undecodable = sign_in(id);
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_EQ(undecodable.error(), ErrorKind::VerificationFailed);
}

TEST_F(SsoFlows, PkceChallengeIsS256) {
  // RFC 7636, appendix B.
  EXPECT_EQ(sso_pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Repeated because each pair is random. Verifier and challenge both have 43 characters: a
  // SHA-256 digest has 32 bytes, and so has a verifier of that length once decoded.
  for (int i = 0; i < 8; ++i) {
    auto pkce = sso_pkce();
    ASSERT_TRUE(pkce.has_value());
    EXPECT_EQ(pkce->verifier.size(), 43u);
    EXPECT_EQ(pkce->challenge.size(), 43u);
    EXPECT_EQ(pkce->challenge, sso_pkce_challenge(pkce->verifier.view()));
  }
}

// First checks the XML builder on fixed input, then shows that the request in the browser URL
// unpacks to exactly what that builder gives.
TEST_F(SsoFlows, AuthnRequestInflatesToTheBuiltXml) {
  EXPECT_EQ(saml_instant(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(saml_instant(1'700'000'000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(xml_escape("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d&apos;");
  // Both the destination and the issuer contain an ampersand, so escaping is tested in an
  // attribute as well as in element text.
  const std::string xml = saml_authn_request("_00ff", 0, "https://idp.example/sso?a=1&b=2",
                                             "http://127.0.0.1:9/sso/saml", "urn:sp&co");
  EXPECT_EQ(xml,
            "<samlp:AuthnRequest xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
            "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"_00ff\" Version=\"2.0\" "
            "IssueInstant=\"1970-01-01T00:00:00Z\" "
            "Destination=\"https://idp.example/sso?a=1&amp;b=2\" "
            "AssertionConsumerServiceURL=\"http://127.0.0.1:9/sso/saml\" "
            "ProtocolBinding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\">"
            "<saml:Issuer>urn:sp&amp;co</saml:Issuer><samlp:NameIDPolicy AllowCreate=\"true\"/>"
            "</samlp:AuthnRequest>");

  // The time passed here is written into the request, so the same number is needed when the
  // expected XML is built further down.
  auto sign_in =
      sso_prepare(saml_config("https://idp.example/sso", "urn:sp&co"), 1'700'000'000, io_);
  ASSERT_TRUE(sign_in.has_value());
  const auto& pending = std::get<PendingSaml>(sign_in->pending);
  EXPECT_EQ(pending.relay_state.size(), 22u);
  ASSERT_EQ(pending.request_id.size(), 33u);
  const auto pairs = query_of(sign_in->browser_url);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, "SAMLRequest");
  EXPECT_EQ(pairs[1].first, "RelayState");
  EXPECT_EQ(pairs[1].second, pending.relay_state.view());

  // A developer's machine without python3 skips the rest, but under CI that is a failure, so the
  // check cannot silently disappear there. The assertions above have run in either case.
  if (!testing::program_installed("python3")) {
    if (std::getenv("CI")) FAIL() << "python3 is missing";
    GTEST_SKIP() << "python3 is not installed";
  }
  // The window size of -15 means raw deflate without a zlib header, and validate=True rejects
  // characters outside standard base64. The flush is needed because output to a pipe is buffered,
  // and ask would otherwise wait for a line that is not sent.
  testing::ChildProcess python;
  ASSERT_TRUE(python.start({"python3", "-c",
                            "import sys, zlib, base64\n"
                            "for line in sys.stdin:\n"
                            "  print(zlib.decompress(base64.b64decode(line.strip(), validate=True),"
                            " -15).decode(), flush=True)\n"}));
  // The id is random and the port is picked by the system, so the expected text takes both from
  // the prepared sign-in.
  const std::string expected =
      saml_authn_request(pending.request_id, 1'700'000'000, "https://idp.example/sso",
                         saml_acs_url(sign_in->listener.port()), "urn:sp&co");
  EXPECT_EQ(python.ask(pairs[0].second, std::chrono::seconds(20)), expected);
  python.stop();
}

// Two steps are tested apart: idp_certificate_decode turns text into DER bytes, and
// der_certificate_key then looks for a supported key in them.
TEST(SsoFlowsCertificates, PemAndBase64AndKeyTypes) {
  if (!testing::program_installed("openssl")) {
    if (std::getenv("CI")) FAIL() << "openssl is missing";
    GTEST_SKIP() << "openssl is not installed";
  }
  const std::string rsa = make_certificate({"-newkey", "rsa:2048"});
  const std::string p256 =
      make_certificate({"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
  const std::string p384 =
      make_certificate({"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:secp384r1"});
  const std::string ed25519 = make_certificate({"-newkey", "ed25519"});
  ASSERT_FALSE(rsa.empty());

  // Armour and line breaks (with carriage returns) decode like the bare base64.
  auto from_pem = idp_certificate_decode(rsa);
  ASSERT_TRUE(from_pem.has_value());
  std::string bare;
  std::string crlf;
  // Rebuilds the certificate in two forms: bare drops the armour lines and all breaks, while crlf
  // keeps the armour and adds indentation and carriage returns. The loop relies on the text ending
  // in a newline, which make_certificate appends to every line.
  for (std::size_t at = 0; at < rsa.size();) {
    const auto nl = rsa.find('\n', at);
    const std::string line = rsa.substr(at, nl - at);
    at = nl + 1;
    crlf += "  " + line + "\r\n";
    if (!line.starts_with("-----")) bare += line;
  }
  EXPECT_EQ(idp_certificate_decode(bare), from_pem);
  EXPECT_EQ(idp_certificate_decode(crlf), from_pem);
  // Spaces, carriage returns and newlines are skipped, but a vertical tab is not among the
  // accepted blanks.
  EXPECT_EQ(idp_certificate_decode(bare + "\v"), std::unexpected(IdpCertificateError::NotBase64));
  // Without its first character the text is no longer a multiple of four long, so it cannot be
  // complete base64.
  EXPECT_EQ(idp_certificate_decode(bare.substr(1)),
            std::unexpected(IdpCertificateError::NotBase64));
  // 16,388 is a multiple of four and every character is valid, so the length is the only reason to
  // refuse it.
  EXPECT_EQ(idp_certificate_decode(std::string(16'388, 'A')),
            std::unexpected(IdpCertificateError::TooLong));

  struct Case {
    const char* name;
    const std::string* pem;
    std::optional<IdpKeyType> key;
  };
  // An empty key marks certificates that decode well but whose key type is refused: an elliptic
  // curve key passes with P-256 and not with P-384.
  const Case cases[] = {{"RSA", &rsa, IdpKeyType::Rsa},
                        {"P-256", &p256, IdpKeyType::P256},
                        {"P-384", &p384, std::nullopt},
                        {"Ed25519", &ed25519, std::nullopt}};
  for (const auto& c : cases) {
    // Decoding succeeds for all four, because the key type is judged only in the next step.
    auto der = idp_certificate_decode(*c.pem);
    ASSERT_TRUE(der.has_value()) << c.name;
    auto key = der_certificate_key(*der);
    if (c.key) {
      ASSERT_TRUE(key.has_value()) << c.name;
      EXPECT_EQ(key->type, *c.key) << c.name;
      EXPECT_FALSE(key->spki.empty()) << c.name;
    } else {
      EXPECT_EQ(key, std::unexpected(IdpCertificateError::Unsupported)) << c.name;
    }
  }
  auto der = *idp_certificate_decode(rsa);
  // The certificate itself is intact, so the refusal shows that the DER must fill the input
  // exactly.
  der.push_back(0);  // a byte after the certificate
  EXPECT_EQ(der_certificate_key(der), std::unexpected(IdpCertificateError::Unsupported));
  EXPECT_EQ(der_certificate_key(proto::Bytes(8'193, 0x30)),
            std::unexpected(IdpCertificateError::Unsupported));
}

TEST(SsoErrorKinds, BillingErrors) {
  using B = net::BillingError;
  // Varies only the reason; the status stays at 400 and has no part in what the rows expect.
  const auto rejected = [](std::uint8_t reason) { return B{B::Kind::Rejected, reason, 400}; };
  struct Case {
    B error;
    ErrorKind kind;
  };
  // Several reasons share a kind: 2 and 4 both give PaymentRequired, 6 and 11 RateLimited. Reason
  // 10 gives ServerUnreachable although the service did answer, the same kind as a failed
  // connection.
  const Case cases[] = {
      {B{B::Kind::Unreachable, 0, 0}, ErrorKind::ServerUnreachable},
      {B{B::Kind::Invalid, 0, 0}, ErrorKind::VerificationFailed},
      {B{B::Kind::Status, 0, 500}, ErrorKind::ServerRejected},
      {rejected(0), ErrorKind::ServerRejected},
      {rejected(1), ErrorKind::SsoFailed},
      {rejected(2), ErrorKind::PaymentRequired},
      {rejected(3), ErrorKind::FamilyFull},
      {rejected(4), ErrorKind::PaymentRequired},
      {rejected(5), ErrorKind::ServerRejected},
      {rejected(6), ErrorKind::RateLimited},
      {rejected(7), ErrorKind::ServerRejected},
      {rejected(9), ErrorKind::ServerRejected},
      {rejected(10), ErrorKind::ServerUnreachable},
      {rejected(11), ErrorKind::RateLimited},
      {rejected(12), ErrorKind::ServerRejected},
      {rejected(13), ErrorKind::SsoFailed},
      {rejected(14), ErrorKind::NotProvisioned},
      {rejected(15), ErrorKind::AlreadyEnrolled},
      {rejected(20), ErrorKind::ServerRejected},
  };
  for (const auto& c : cases) {
    // The casts to int make the failure message show numbers, since an 8-bit value would be
    // printed as a character.
    EXPECT_EQ(sso_error_kind(c.error), c.kind) << int(c.error.kind) << "/" << int(c.error.reason);
  }
  // Unlike sso_error_kind, this one folds different kinds into SsoFailed and leaves SsoFailed
  // itself as it is.
  for (const auto kind : {ErrorKind::ServerUnreachable, ErrorKind::Internal, ErrorKind::SsoFailed})
    EXPECT_EQ(sso_failed_kind(kind), ErrorKind::SsoFailed);
}

// Reads a link text back into its id. Blanks around it are dropped, but the prefix is compared
// with case, base64 padding is refused, and each failure is InvalidLink.
TEST(SsoErrorKinds, JoinTexts) {
  const proto::Id16 id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::string text = proto::org_sso_link_text(id);
  const std::string prefix = "vantrel-org-sso:";
  // A record whose first field is no 16-byte id: a version byte, then 15 bytes.
  proto::Bytes short_record(16, 0);
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // The two rows with a changed prefix keep the valid payload by cutting text at prefix.size(), so
  // the prefix is the only thing that can make them fail.
  const std::vector<Case> cases = {
      {"valid", text, true},
      {"spaces around", " \t" + text + " \n", true},
      {"128 characters after the prefix", prefix + std::string(128, 'A'), false},
      {"129 characters after the prefix", prefix + std::string(129, 'A'), false},
      {"padding", text + "=", false},
      {"wrong first field", prefix + proto::base64url_encode(short_record), false},
      {"wrong prefix", "vantrel-org-join:" + text.substr(prefix.size()), false},
      {"prefix in other case", "Vantrel-org-sso:" + text.substr(prefix.size()), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto read = parse_sso_join_text(c.text);
    EXPECT_EQ(read.has_value(), c.valid) << c.name;
    if (read) {
      EXPECT_EQ(*read, id) << c.name;
    } else {
      EXPECT_EQ(read.error(), ErrorKind::InvalidLink) << c.name;
    }
  }
}

// In the expected view the first value follows the required flag, the second tells whether the
// gate is open, and the third is the recorded sign-in's end, or 0 when there is none.
TEST(SsoArgumentRecords, GateTable) {
  proto::SsoGateState required;
  required.admin_sign_in_required = true;
  required.admin_sign_in = proto::AdminSignIn{bounded<254>("Ann@Example.org"), 1'000};
  // Copied after the sign-in is set, so flag_off differs from required only in the flag. The cases
  // point at these three states, which must outlive the table.
  proto::SsoGateState flag_off = required;
  flag_off.admin_sign_in_required = false;
  proto::SsoGateState flag_off_none;
  struct Case {
    const char* name;
    const proto::SsoGateState* state;
    std::optional<std::string_view> identity;
    std::uint64_t now;
    ipc::SsoGateView view;
  };
  // With the flag off the gate is open without an identity. With it on, the identity must match in
  // case once blanks are trimmed, and the end is exclusive: a sign-in ending at 1,000 holds at 999
  // and is closed at 1,000.
  const Case cases[] = {
      {"flag off, nothing recorded", &flag_off_none, std::nullopt, 10, {false, true, 0}},
      {"flag off, a sign-in recorded", &flag_off, std::nullopt, 10, {false, true, 1'000}},
      {"the recorded identity", &required, "Ann@Example.org", 999, {true, true, 1'000}},
      {"identity with spaces", &required, "  Ann@Example.org\t", 999, {true, true, 1'000}},
      {"identity in other case", &required, "ann@example.org", 999, {true, false, 1'000}},
      {"exact expiry second", &required, "Ann@Example.org", 1'000, {true, false, 1'000}},
      {"no identity presented", &required, std::nullopt, 10, {true, false, 1'000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sso_status_view_at(*c.state, c.identity, c.now), c.view) << c.name;
  }
  // At the wall clock a sign-in that ended in 1970 is closed.
  EXPECT_EQ(sso_status_view(required, "Ann@Example.org"), (ipc::SsoGateView{true, false, 1'000}));
}

// A success is logged at Info without fields, a failure at Warn with the error's code as its
// single field.
TEST(SsoArgumentRecords, OutcomeLogEvents) {
  auto capture = std::make_shared<rt::log::CaptureLayer>();
  // Replaces the logger of the whole process. The filter at info lets both levels under test
  // through to the capture.
  rt::log::replace(*rt::log::Filter::parse("info"), {capture});
  sso_outcome_log("sso_configured", {});
  sso_outcome_log("sso_admin_sign_in", std::unexpected(ErrorKind::NotProvisioned));
  // The records are copied and the logger is removed before the first assertion, because a failing
  // ASSERT returns at once and would leave the capture installed for later tests.
  const auto records = capture->records();
  rt::log::uninstall();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, rt::log::Level::Info);
  EXPECT_EQ(records[0].target, "vantrel::api::sso");
  EXPECT_EQ(records[0].event, "sso_configured");
  EXPECT_TRUE(records[0].fields.empty());
  EXPECT_EQ(records[1].level, rt::log::Level::Warn);
  EXPECT_EQ(records[1].event, "sso_admin_sign_in");
  ASSERT_EQ(records[1].fields.size(), 1u);
  EXPECT_EQ(records[1].fields[0], (std::pair<std::string, std::string>{"code", "not_provisioned"}));
}

}  // namespace
}  // namespace vantrel::api
