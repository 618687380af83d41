#pragma once
// Organisation discovery: which account an address of an organisation's own domain stands for.
// The domain's TXT record "_vantrel.<domain>." names the organisation's key (DNSSEC-checked),
// its SRV record "_vantrel._tcp.<domain>." the organisation's resolution server; the address is
// then asked of that server over HTTPS, pinned to the address found in DNS, or of the base
// service when there is no SRV record or the deployment is sovereign. Redirects are never
// followed. Comparing the answer with the keys found is the caller's step.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/net/directory.hpp"
#include "vantrel/net/discovery/dns_resolver.hpp"
#include "vantrel/net/http.hpp"
#include "vantrel/proto/directory/directory_records.hpp"
#include "vantrel/proto/text/mail_address.hpp"

namespace vantrel::net {

inline constexpr std::size_t kOrgAnswerMax = 65536;
inline constexpr Millis kOrgFetchTimeout{15'000};
inline constexpr std::size_t kOrgKeysMax = 8;

// The resolver settings of organisation discovery (5 s per query, validation on, and the
// system's DNS servers unless servers are named).
using OrgResolverSettings = DnsResolverSettings;
OrgResolverSettings org_resolver_settings_default();

// The directory errors (tags 0 to 8, as their kinds) and discovery's own tags.
struct OrgLookupError {
  static constexpr std::uint8_t kNotOnVantrel = 9;  // no organisation record, or code 12
  static constexpr std::uint8_t kNotFound = 10;     // the server's code 9
  static constexpr std::uint8_t kDnsFailed = 12;    // lookup failed, or no server address
  static constexpr std::uint8_t kDnsBogus = 13;     // DNSSEC validation failed
  static constexpr std::uint8_t kUnbuildable = 16;  // resolver, client or base refused

  std::uint8_t tag = kUnbuildable;
  DirectoryError directory;  // for tags below 9
  std::string detail;        // for logs and tests

  static OrgLookupError of_directory(DirectoryError e) {
    return OrgLookupError{static_cast<std::uint8_t>(e.kind), e, {}};
  }
  static OrgLookupError of_tag(std::uint8_t tag, std::string detail = {}) {
    return OrgLookupError{tag, {}, std::move(detail)};
  }
  friend bool operator==(const OrgLookupError& a, const OrgLookupError& b) {
    return a.tag == b.tag && (a.tag >= 9 || a.directory == b.directory);
  }
};

// Tags 0 to 8 as directory_error_kind; 9 and 10 not_on_vantrel; 12 server_unreachable; 13
// verification_failed; 16 (and any other) internal.
proto::ErrorKind org_lookup_error_kind(const OrgLookupError& error) noexcept;

// The defaults with the servers of VANTREL_DNS_SERVERS (comma-separated "ip:port" or
// "[v6]:port", each trimmed) when it is set. A piece that is none of these (a bare address, a
// host name, an empty piece) is dropped; when none is left the system's configuration serves.
std::expected<OrgResolverSettings, OrgLookupError> dns_servers();
std::expected<std::vector<DnsServer>, OrgLookupError> parse_dns_server_list(std::string_view text);

// Reading one failed lookup: none for "no records of that type"; else the tag it ends with.
std::optional<std::uint8_t> org_error_kind(const DnsLookupError& failure) noexcept;

struct OrgHttpOptions {
  const config::Deployment* deployment = config::installed_deployment();
  TlsTrust trust = TlsTrust::system();
};

// 15 s for the whole request, no redirects, and with `fixed` the host connected to at that
// address. Tag 16 when it cannot be built.
std::expected<HttpClient, OrgLookupError> org_http_client(
    std::optional<std::pair<std::string, std::string>> fixed, const OrgHttpOptions& options = {});

// One resolution fetch: the answer, or Transport (refused URL, sending, reading), BadAnswer (over
// 65,536 bytes, or a 2xx body that does not decode), tag 10 for the code 9, tag 9 for code 12,
// Server for other codes, Status without a readable error record.
Task<std::expected<proto::OrgAddressAnswer, OrgLookupError>> org_fetch(HttpClient client,
                                                                       std::string url);

class OrgClient {
 public:
  const DnsResolver& resolver() const noexcept { return resolver_; }
  const std::string& base() const noexcept { return base_; }
  const std::string& scheme() const noexcept { return scheme_; }
  const HttpClient& http() const noexcept { return http_; }
  bool sovereign() const noexcept { return sovereign_; }
  const OrgHttpOptions& options() const noexcept { return options_; }

 private:
  friend std::expected<OrgClient, OrgLookupError> org_client_new(DnsResolver, std::string_view,
                                                                 OrgHttpOptions);
  OrgClient(DnsResolver resolver, std::string base, HttpClient http, bool sovereign,
            OrgHttpOptions options)
      : resolver_(std::move(resolver)),
        base_(std::move(base)),
        http_(std::move(http)),
        sovereign_(sovereign),
        options_(std::move(options)) {}

  DnsResolver resolver_;
  std::string base_;
  std::string scheme_ = "https";
  HttpClient http_;
  bool sovereign_ = false;
  OrgHttpOptions options_;
};

// Tag 16 when the deployment refuses the base or the HTTP client cannot be built.
std::expected<OrgClient, OrgLookupError> org_client_new(DnsResolver resolver,
                                                        std::string_view base_url,
                                                        OrgHttpOptions options = {});

enum class OrgProofSummary : std::uint8_t { AllSecure = 0, NotAllSecure = 1, NotValidated = 2 };

// "secure", "insecure" or "unchecked", as the interface shows a domain's DNSSEC state.
std::string_view org_proof_name(OrgProofSummary proof) noexcept;

// What a domain says of the organisations that speak for it: the distinct keys of its discovery
// records (at most 8, in record order) and how they were proven. No record at all is no key and
// NotAllSecure (NotValidated without validation).
struct OrgDomainKeys {
  std::vector<proto::Digest32> keys;
  OrgProofSummary proof = OrgProofSummary::NotValidated;
  bool from_page = false;  // the keys came from the well-known page
  friend bool operator==(const OrgDomainKeys&, const OrgDomainKeys&) = default;
};

// The TXT records at "_vantrel." + domain + ".": a record of another system, not UTF-8 or not a
// well-formed discovery record (a padded or short key, two "org" parts) is skipped; a bogus answer
// fails the whole domain (tag 13); a failed lookup its tag (none found is not a failure).
Task<std::expected<OrgDomainKeys, OrgLookupError>> org_domain_keys(DnsResolver resolver,
                                                                   std::string domain);

// The well-known page a domain may serve its discovery record at, over HTTPS with the client's
// trust: "https://" + domain + "/.well-known/vantrel" (the port written only when it is not 443).
struct OrgDomainPage {
  HttpClient http;
  std::uint16_t port = 443;
};
std::string org_well_known_url(std::string_view domain, std::uint16_t port = 443);
inline constexpr std::size_t kOrgWellKnownMax = 1026;  // a record's 1,024 bytes and a line end

// The DNS keys, and when DNS names none, those of the well-known page: a 2xx answer of at most
// 1,026 bytes whose text, without its final line end, is one discovery record. The page's keys
// are never proven (NotAllSecure, NotValidated without validation); a page that cannot be read
// or does not hold a record leaves the domain without keys.
Task<std::expected<OrgDomainKeys, OrgLookupError>> org_domain_keys_or_page(
    DnsResolver resolver, std::optional<OrgDomainPage> page, std::string domain);

struct OrgResolution {
  proto::OrgAddressAnswer answer;
  std::vector<proto::Digest32> keys;  // at most 8, distinct, in record order
  OrgProofSummary proof = OrgProofSummary::NotValidated;
  bool federated = false;  // a usable SRV record names the organisation's own server
};

// The whole resolution of one address. An SRV record chosen with port 0 or the target "." is no
// service record: the base is asked, as without one.
Task<std::expected<OrgResolution, OrgLookupError>> org_resolve(OrgClient client,
                                                               proto::MailAddress address);

}  // namespace vantrel::net
