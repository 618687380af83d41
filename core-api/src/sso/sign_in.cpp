/*
 * Builds the browser address that starts an OIDC or SAML sign-in and turns the answer into an
 * assertion for the billing service. `sso_sign_in` fetches the settings and hands them to
 * `sso_prepare`, which binds the loopback listener first because its port goes into the address
 * the provider answers to. Listener and expected values travel together in a `PendingSignIn`,
 * which `sso_await_answer` consumes; the outcome then passes through `sso_assertion_of` into the
 * enroll or the admin call. Apart from that flow, the certificate functions decode an identity
 * provider's certificate and extract its public key.
 */
#include "vantrel/api/sso/sign_in.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <cstdio>
#include <memory>

#include "vantrel/api/sso/sso_errors.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/primitives/sha2.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/proto/text/civil.hpp"
#include "vantrel/proto/text/form_urlencoded.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/proto/text/url.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;

std::unexpected<ErrorKind> sign_in_failed() { return std::unexpected(ErrorKind::SsoFailed); }

std::string loopback_url(std::uint16_t port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

constexpr std::size_t kCertificateTextMax = 16'384;
// The tighter of the two limits: 16,384 base64 characters can hold 12,288 bytes, while 8,192 bytes
// need only 10,924 characters.
constexpr std::size_t kCertificateDerMax = 8'192;

bool certificate_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::unexpected<IdpCertificateError> cert_error(IdpCertificateError e) {
  return std::unexpected(e);
}

}  // namespace

std::string oidc_redirect_url(std::uint16_t port) { return loopback_url(port, kSsoOidcPath); }
std::string saml_acs_url(std::uint16_t port) { return loopback_url(port, kSsoSamlPath); }

// Returns `n` random bytes as base64url text; 32 bytes give 43 characters before any padding. The
// raw bytes are wiped on each way out and the intermediate string by hand, which leaves the
// `SsoText` as the copy that lives on.
std::expected<SsoText, ErrorKind> random_b64url(std::size_t n) {
  proto::Bytes raw(n);
  const proto::WipeOnExit wipe{raw};
  if (!crypto::random_fill(raw)) return sign_in_failed();
  std::string text = proto::base64url_encode(raw);
  SsoText out(text);
  proto::wipe_bytes(text.data(), text.size());
  return out;
}

// Hashes the verifier's text as sent, not the random bytes it encodes, because the S256 method of
// PKCE is defined over the text.
std::string sso_pkce_challenge(std::string_view verifier) {
  return proto::base64url_encode(crypto::sha256(proto::as_bytes(verifier)));
}

// Only the challenge goes into the browser address. The verifier stays in the pending sign-in
// until the answer is exchanged.
std::expected<SsoPkce, ErrorKind> sso_pkce() {
  auto verifier = random_b64url(32);
  if (!verifier) return std::unexpected(verifier.error());
  std::string challenge = sso_pkce_challenge(verifier->view());
  return SsoPkce{std::move(*verifier), std::move(challenge)};
}

// Makes text fit for double-quoted attributes and for element content. It is a single pass over
// the input, so the ampersand that an escape introduces is not escaped again.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string saml_instant(std::uint64_t unix_seconds) {
  // The clamp runs on the unsigned value, before the cast, so a huge input cannot turn negative,
  // and the year keeps to four digits. An input of 0 gives 1970-01-01T00:00:00Z.
  const auto t = proto::civil::civil_time_of(static_cast<std::int64_t>(
      std::min<std::uint64_t>(unix_seconds, 253'402'300'799)));  // through 9999-12-31T23:59:59Z
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ",
                static_cast<long long>(t.date.year), t.date.month, t.date.day, t.hour, t.minute,
                t.second);
  return buf;
}

// The text arguments share one type, so the compiler does not notice if `destination`, `acs` and
// `issuer` are swapped. Each of them is escaped here and must be passed in unescaped.
std::string saml_authn_request(std::string_view request_id, std::uint64_t now,
                               std::string_view destination, std::string_view acs,
                               std::string_view issuer) {
  std::string xml =
      "<samlp:AuthnRequest xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\""
      " xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"";
  xml += xml_escape(request_id);
  xml += "\" Version=\"2.0\" IssueInstant=\"";
  xml += saml_instant(now);
  xml += "\" Destination=\"";
  xml += xml_escape(destination);
  xml += "\" AssertionConsumerServiceURL=\"";
  xml += xml_escape(acs);
  xml += "\" ProtocolBinding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\"><saml:Issuer>";
  xml += xml_escape(issuer);
  xml += "</saml:Issuer><samlp:NameIDPolicy AllowCreate=\"true\"/></samlp:AuthnRequest>";
  return xml;
}

// Encodes the request as the SAML redirect binding wants it: raw DEFLATE, then base64. Escaping
// for the query string is left to `url_with_query`, so the result must not be pasted into an
// address as it is.
std::optional<std::string> saml_request_param(std::string_view authn_request) {
  z_stream z{};
  // Raw DEFLATE: negative window bits leave out the zlib header and trailer.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // `deflateBound` gives the worst-case size, which lets the single `Z_FINISH` call below complete
  // without a loop that grows the output.
  proto::Bytes out(deflateBound(&z, authn_request.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(authn_request.data()));
  z.avail_in = static_cast<uInt>(authn_request.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  const std::size_t written = out.size() - z.avail_out;
  // Runs before the status is looked at, so zlib's state is freed on failure as well.
  deflateEnd(&z);
  if (status != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return proto::base64_encode(out);
}

std::optional<std::string> url_with_query(
    std::string_view base,
    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  auto url = proto::Url::parse(base);
  if (!url) return std::nullopt;
  const std::string& href = url->href();
  const std::string_view hash = url->hash();
  // The fragment is cut off and put back after the new pairs, since a query placed behind it would
  // belong to the fragment. For a base ending in /a?x=1#f, the pairs are added after /a?x=1 and #f
  // follows them.
  std::string out = href.substr(0, href.size() - hash.size());
  const auto query = url->query();
  // An address that already has a query keeps it, and no second question mark is added.
  if (!query) out.push_back('?');
  for (const auto& [name, value] : pairs) proto::form_append_pair(out, name, value);
  out += hash;
  return out;
}

// The SAML address is part of the provider settings, while the OIDC one comes from the optional
// hint, so the result is empty for OIDC without a hint.
std::string sso_provider_url(const net::SsoSignInConfig& config) {
  if (const auto* saml = std::get_if<proto::SamlConfig>(&config.idp.provider))
    return saml->sso_url.str();
  return config.hint ? config.hint->str() : std::string();
}

// Does everything that can be done before the browser opens. On an error the local listener copies
// go out of scope, so a failed attempt does not keep the port.
std::expected<PendingSignIn, ErrorKind> sso_prepare(const net::SsoSignInConfig& config,
                                                    std::uint64_t now, rt::asio::io_context& io) {
  auto listener = SsoListener::bind(io, config.loopback_port);
  if (!listener) return std::unexpected(listener.error());
  const std::uint16_t port = listener->port();
  // The empty `PendingOidc` is a placeholder; both branches below overwrite it.
  PendingSignIn sign_in{{}, *listener, PendingOidc{}};

  if (const auto* saml = std::get_if<proto::SamlConfig>(&config.idp.provider)) {
    proto::Id16 id_bytes{};
    if (!crypto::random_fill(id_bytes)) return sign_in_failed();
    // An XML ID may not begin with a digit, which a hex number can, hence the underscore in front.
    std::string request_id = "_" + proto::id16_to_hex(id_bytes);
    const std::string xml = saml_authn_request(request_id, now, saml->sso_url.view(),
                                               saml_acs_url(port), saml->sp_entity_id.view());
    auto relay = random_b64url(16);
    if (!relay) return std::unexpected(relay.error());
    auto encoded = saml_request_param(xml);
    if (!encoded) return sign_in_failed();
    auto url = url_with_query(saml->sso_url.view(),
                              {{"SAMLRequest", *encoded}, {"RelayState", relay->view()}});
    if (!url) return sign_in_failed();
    sign_in.browser_url = std::move(*url);
    // The moves come last because the XML and the address were built from these same values. The
    // answer is later checked against them.
    sign_in.pending = PendingSaml{std::move(*relay), std::move(request_id)};
  } else {
    const auto& oidc = std::get<proto::OidcConfig>(config.idp.provider);
    // For OIDC the hint is the address the browser is sent to, so without it there is nowhere to
    // start.
    if (!config.hint) return sign_in_failed();
    auto state = random_b64url(16);
    if (!state) return std::unexpected(state.error());
    auto nonce = random_b64url(16);
    if (!nonce) return std::unexpected(nonce.error());
    auto pkce = sso_pkce();
    if (!pkce) return std::unexpected(pkce.error());
    // Kept as well as sent: OIDC wants the same redirect address again when the code is exchanged,
    // and `sso_assertion_of` takes it from the outcome.
    std::string redirect = oidc_redirect_url(port);
    auto url = url_with_query(config.hint->view(), {{"response_type", "code"},
                                                    {"client_id", oidc.client_id.view()},
                                                    {"redirect_uri", redirect},
                                                    {"scope", kOidcScope},
                                                    {"state", state->view()},
                                                    {"nonce", nonce->view()},
                                                    {"code_challenge", pkce->challenge},
                                                    {"code_challenge_method", "S256"}});
    if (!url) return sign_in_failed();
    sign_in.browser_url = std::move(*url);
    sign_in.pending = PendingOidc{std::move(*state), std::move(*nonce), std::move(pkce->verifier),
                                  std::move(redirect)};
  }
  // Checked on the finished address, so it covers both branches: a provider address with another
  // scheme may parse as a URL, but must not reach the browser opener.
  if (!sign_in.browser_url.starts_with("https://") && !sign_in.browser_url.starts_with("http://"))
    return sign_in_failed();  // the listener closes with the last copy
  return sign_in;
}

// `now` only ends up in the issue time of a SAML request; an OIDC sign-in does not use it.
rt::awaitable<std::expected<PendingSignIn, ErrorKind>> sso_sign_in(net::BillingClient client,
                                                                   proto::Id16 sso_id,
                                                                   std::uint64_t now) {
  auto config = co_await net::sso_sign_in_config_call(std::move(client), sso_id);
  if (!config) co_return std::unexpected(sso_error_kind(config.error()));
  // The listener needs the runtime's `io_context`, so outside a running runtime the sign-in fails
  // here.
  auto handle = rt::Handle::current();
  if (!handle) co_return sign_in_failed();
  co_return sso_prepare(*config, now, handle->io_context());
}

// Consumes the pending sign-in: the expected values move into the checker and the listener into
// the flow, so one `PendingSignIn` serves one wait.
rt::awaitable<std::expected<SsoOutcome, ErrorKind>> sso_await_answer(
    PendingSignIn sign_in, std::chrono::steady_clock::duration timeout,
    std::string success_message) {
  auto checker = sso_checker(std::move(sign_in.pending));
  co_return co_await sso_loopback_flow<SsoOutcome>(std::move(sign_in.listener), std::move(checker),
                                                   timeout, std::move(success_message));
}

// Copies the proof out and leaves `outcome` as it was. The OIDC proof takes code, verifier and
// redirect address, the SAML one the response and the ID of the request it answers.
net::SsoAssertion sso_assertion_of(const SsoOutcome& outcome) {
  if (const auto* oidc = std::get_if<sso_outcome::Oidc>(&outcome)) {
    return net::SsoAssertion{proto::SsoProof::Oidc{
        std::string(oidc->code.view()), std::string(oidc->verifier.view()), oidc->redirect_uri}};
  }
  const auto& saml = std::get<sso_outcome::Saml>(outcome);
  return net::SsoAssertion{
      proto::SsoProof::Saml{std::string(saml.response.view()), saml.request_id}};
}

rt::awaitable<std::expected<net::SsoEnrollReply, ErrorKind>> sso_enroll_exchange(
    net::BillingClient client, proto::Id16 sso_id, SsoOutcome outcome) {
  auto reply = co_await net::sso_enroll_call(std::move(client), sso_id, sso_assertion_of(outcome));
  if (!reply) co_return std::unexpected(sso_error_kind(reply.error()));
  co_return std::move(*reply);
}

rt::awaitable<std::expected<net::SsoAdminReply, ErrorKind>> sso_admin_exchange(
    net::BillingClient client, proto::Id16 sso_id, SsoOutcome outcome) {
  auto reply = co_await net::sso_admin_call(std::move(client), sso_id, sso_assertion_of(outcome));
  if (!reply) co_return std::unexpected(sso_error_kind(reply.error()));
  co_return std::move(*reply);
}

// ---- certificates

std::expected<proto::Bytes, IdpCertificateError> idp_certificate_decode(std::string_view text) {
  // Takes PEM or bare base64: armour lines are skipped, white space is dropped and the rest is
  // joined. Lines of MIIB and AQ== become MIIBAQ==.
  std::string joined;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline. Then `nl` is `npos`, and `nl + 1` would wrap to 0 and hand
    // back the same text for ever, so the rest is set to empty instead.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (proto::trim_white_space(line).starts_with("-----")) continue;  // armour
    for (const char c : line)
      if (!certificate_space(c)) joined.push_back(c);
    // Checked after each line, which stops a long input early, before the decoder sees it.
    if (joined.size() > kCertificateTextMax) return cert_error(IdpCertificateError::TooLong);
  }
  auto der = proto::base64_decode(joined);
  if (!der) return cert_error(IdpCertificateError::NotBase64);
  return std::move(*der);
}

// Accepts a DER certificate with an RSA key or an EC key on P-256, and returns the key type with
// the encoded public key. Nothing here judges validity dates, issuer or signature.
std::expected<IdpPublicKey, IdpCertificateError> der_certificate_key(proto::ByteView der) {
  const auto unsupported = cert_error(IdpCertificateError::Unsupported);
  if (der.size() > kCertificateDerMax) return unsupported;
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  // `d2i_X509` moves `p` past what it parsed, so `p` short of the end means extra bytes after the
  // certificate, and those are refused.
  if (!cert || p != der.data() + der.size()) return unsupported;
  // Borrowed from `cert`: it must not be freed here and is valid only while `cert` lives.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (!key) return unsupported;
  IdpPublicKey out;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      out.type = IdpKeyType::Rsa;
      break;
    case EVP_PKEY_EC: {
      char curve[64] = {};
      std::size_t curve_len = 0;
      if (EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &curve_len) != 1 ||
          std::string_view(curve, curve_len) != "prime256v1")
        return unsupported;
      unsigned char point[133];
      std::size_t point_len = 0;
      // Only the uncompressed form passes: one byte 0x04, then two coordinates of 32 bytes, 65 in
      // total.
      if (EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", point, sizeof point,
                                          &point_len) != 1 ||
          point_len != 65 || point[0] != 0x04)
        return unsupported;
      out.type = IdpKeyType::P256;
      break;
    }
    default:
      return unsupported;
  }
  unsigned char* spki = nullptr;
  // Given a null pointer, `i2d_PUBKEY` allocates the output itself, which is why it is copied and
  // then released with `OPENSSL_free`.
  const int len = i2d_PUBKEY(key, &spki);
  if (len <= 0) return unsupported;
  out.spki.assign(spki, spki + len);
  OPENSSL_free(spki);
  return out;
}

}  // namespace vantrel::api
