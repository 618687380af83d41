// Seeds of the sign-in listener's request reader: an OpenID Connect callback with a code, one with
// an error, a SAML form post with and without its relay state, and requests the reader refuses or
// waits on (another path, a cut body, a doubled parameter, a transfer encoding). Each seed is
// read here once, and must give the answer it was written for.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "corpora.hpp"
#include "vantrel/api/sso/loopback.hpp"

namespace vantrel::fuzz_seeds {

namespace {

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:4711\r\n\r\n";
}

std::string post(std::string_view path, std::string_view body, bool cut = false) {
  std::string head = "POST " + std::string(path) +
                     " HTTP/1.1\r\nHost: 127.0.0.1:4711\r\nContent-Type: "
                     "application/x-www-form-urlencoded; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  return head + std::string(cut ? body.substr(0, body.size() / 2) : body);
}

}  // namespace

void sso_request_seeds(Corpora& c) {
  using api::SsoParseStatus;
  const std::string t = "fuzz-sso-http-request";
  const std::string oidc(api::kSsoOidcPath);
  const std::string saml(api::kSsoSamlPath);
  const std::string form = "SAMLResponse=PHNhbWxwOlJlc3BvbnNlLz4%3D&RelayState=r%2B1";
  const struct {
    const char* name;
    std::string request;
    SsoParseStatus status;
  } seeds[] = {
      {"oidc-code", get(oidc + "?code=4%2F0Adeu5B&state=c2Fsd-Hk&scope=openid"),
       SsoParseStatus::Callback},
      {"oidc-error", get(oidc + "?error=access_denied&state=c2Fsd-Hk"), SsoParseStatus::Callback},
      {"oidc-doubled-state", get(oidc + "?code=a&state=b&state=c"), SsoParseStatus::Malformed},
      {"saml-post", post(saml, form), SsoParseStatus::Callback},
      {"saml-post-no-relay", post(saml, "SAMLResponse=PHNhbWxwOlJlc3BvbnNlLz4"),
       SsoParseStatus::Callback},
      {"saml-post-cut", post(saml, form, true), SsoParseStatus::Incomplete},
      {"other-path", get("/favicon.ico"), SsoParseStatus::NotFound},
      {"chunked", "POST " + saml + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       SsoParseStatus::TransferEncoding},
      {"head-only", "GET " + oidc + "?code=a&state=b HTTP/1.1\r\nHost: 127.0.0.1",
       SsoParseStatus::Incomplete},
  };
  for (const auto& s : seeds) {
    const auto parsed = api::sso_http_parse(
        ByteView(reinterpret_cast<const std::uint8_t*>(s.request.data()), s.request.size()));
    if (parsed.status != s.status) {
      std::fprintf(stderr, "make-fuzz-seeds: %s/%s reads as status %d\n", t.c_str(), s.name,
                   static_cast<int>(parsed.status));
      std::exit(1);
    }
    c.add_text(t, s.name, s.request);
  }
}

}  // namespace vantrel::fuzz_seeds
