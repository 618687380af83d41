/*
 * Finds an organisation's keys and the server that answers for a mail address. org_resolve drives
 * it: keys from TXT records, then the server from SRV and address records or the configured base
 * URL, then one HTTP fetch. DNS, directory and HTTP failures all become an OrgLookupError, where a
 * missing record is kept apart from a failed lookup because it selects a fallback or a different
 * tag. Answers marked Bogus end the resolution wherever they turn up. org_domain_keys_or_page adds
 * a well-known page as a second source of keys.
 */
#include "vantrel/net/discovery/org_discovery.hpp"

#include <utility>  // before Asio

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstdlib>

#include "vantrel/proto/deployment/endpoint_admission.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/org/org_discovery.hpp"

namespace vantrel::net {

namespace {

template <class T>
using Result = std::expected<T, OrgLookupError>;

std::unexpected<OrgLookupError> tag(std::uint8_t t, std::string detail = {}) {
  return std::unexpected(OrgLookupError::of_tag(t, std::move(detail)));
}
std::unexpected<OrgLookupError> directory(DirectoryError::Kind kind) {
  return std::unexpected(OrgLookupError::of_directory(DirectoryError::of(kind)));
}

// A failed lookup as the tag it ends the resolution with (none: no records).
std::optional<OrgLookupError> lookup_failure(const DnsLookupError& failure) {
  // The tag table lives in org_error_kind; an empty result lets callers go on as if the answer had
  // been an empty list.
  const auto t = org_error_kind(failure);
  if (!t) return std::nullopt;
  return OrgLookupError::of_tag(*t, failure.detail);
}

// The server SRV names: lowest priority, then highest weight, then the first in the answer; its
// target lower-cased. A chosen record with port 0 or the target "." names no service: none.
std::optional<SrvRecord> choose_srv(const std::vector<Bytes>& records) {
  std::optional<SrvRecord> best;
  for (const Bytes& rdata : records) {
    auto srv = parse_srv_record(rdata);
    // A malformed record is passed over and does not spoil the others.
    if (!srv) continue;
    // Given priority and weight pairs (10, 5), (10, 20) and (20, 100), the second wins. Equal
    // pairs keep the earlier record because both comparisons are strict.
    if (!best || srv->priority < best->priority ||
        (srv->priority == best->priority && srv->weight > best->weight)) {
      best = std::move(srv);
    }
  }
  // Tested after the choice, so an unusable winner is not replaced by the runner-up.
  if (!best || best->port == 0 || best->target.empty()) return std::nullopt;
  for (char& c : best->target) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return best;
}

// The length alone decides the family, 4 bytes for IPv4 and 16 for IPv6; other lengths yield
// nothing.
std::optional<std::string> address_text(const Bytes& rdata) {
  if (rdata.size() == 4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy(rdata.begin(), rdata.end(), b.begin());
    return boost::asio::ip::address_v4(b).to_string();
  }
  if (rdata.size() == 16) {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(rdata.begin(), rdata.end(), b.begin());
    return boost::asio::ip::address_v6(b).to_string();
  }
  return std::nullopt;
}

// The first address of the target: its A records, then its AAAA records.
Task<Result<std::string>> server_address(DnsResolver resolver, std::string host) {
  for (const std::uint16_t type : {kDnsTypeA, kDnsTypeAaaa}) {
    // The closing dot marks the name as fully qualified.
    auto query = resolver.lookup(host + ".", type);
    auto answer = co_await std::move(query);
    if (!answer) {
      // Only a lack of records leads on to the next type. A time-out or server error for the A
      // records ends the search without asking for AAAA.
      if (auto failure = lookup_failure(answer.error()))
        co_return Result<std::string>(std::unexpected(std::move(*failure)));
      continue;
    }
    if (answer->proof == DnsProof::Bogus)
      co_return Result<std::string>(tag(OrgLookupError::kDnsBogus, "bogus address of " + host));
    for (const Bytes& rdata : answer->records) {
      if (auto text = address_text(rdata)) co_return Result<std::string>(std::move(*text));
    }
  }
  co_return Result<std::string>(tag(OrgLookupError::kDnsFailed, "no address for " + host));
}

}  // namespace

OrgResolverSettings org_resolver_settings_default() { return OrgResolverSettings{}; }

// Maps a lookup error to the general kind. Tags below 9 carry a directory error and take their
// kind from it; the tags named in the switch stand for themselves.
proto::ErrorKind org_lookup_error_kind(const OrgLookupError& error) noexcept {
  using proto::ErrorKind;
  if (error.tag < 9) return directory_error_kind(error.directory);
  switch (error.tag) {
    case OrgLookupError::kNotOnVantrel:
    case OrgLookupError::kNotFound:
      return ErrorKind::NotOnVantrel;
    case OrgLookupError::kDnsFailed:
      return ErrorKind::ServerUnreachable;
    case OrgLookupError::kDnsBogus:
      return ErrorKind::VerificationFailed;
    default:
      return ErrorKind::Internal;
  }
}

// Splits at commas, trims each entry and drops those that do not parse: "[::1]:53, x" yields one
// server. An empty list makes the resolver read the system's resolv.conf.
std::expected<std::vector<DnsServer>, OrgLookupError> parse_dns_server_list(std::string_view text) {
  std::vector<DnsServer> servers;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view entry = proto::trim_white_space(text.substr(0, comma));
    if (auto server = parse_dns_server(entry)) servers.push_back(std::move(*server));
    // Without a further comma, substr above has already taken the whole rest, so this was the last
    // entry.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return servers;
}

// Starts from the defaults and replaces the server list only if the environment variable is set.
std::expected<OrgResolverSettings, OrgLookupError> dns_servers() {
  OrgResolverSettings settings = org_resolver_settings_default();
  if (const char* value = std::getenv("VANTREL_DNS_SERVERS")) {
    auto servers = parse_dns_server_list(value);
    if (!servers) return std::unexpected(servers.error());
    settings.servers = std::move(*servers);
  }
  return settings;
}

// Gives the tag for a failed lookup, or nothing when the name merely has no records, which is not
// a failure.
std::optional<std::uint8_t> org_error_kind(const DnsLookupError& failure) noexcept {
  using Kind = DnsLookupError::Kind;
  switch (failure.kind) {
    case Kind::NoRecords:
      return std::nullopt;
    case Kind::Bogus:
      return OrgLookupError::kDnsBogus;
    case Kind::ErrorResponse:
    case Kind::TimedOut:
    case Kind::Transport:
      return OrgLookupError::kDnsFailed;
  }
  // Reached only with a value outside the enumeration; having no default in the switch lets the
  // compiler point out a kind added later.
  return OrgLookupError::kDnsFailed;
}

// Builds a client with the limits for organisation fetches. The optional pair is a host and the
// address already looked up for it, so the URL can keep the host name.
std::expected<HttpClient, OrgLookupError> org_http_client(
    std::optional<std::pair<std::string, std::string>> fixed, const OrgHttpOptions& options) {
  HttpSettings settings;
  settings.request_timeout = kOrgFetchTimeout;
  settings.answer_cap = kOrgAnswerMax;
  settings.redirect_limit = 0;  // a redirect answer comes back as it is
  settings.deployment = options.deployment;
  settings.trust = options.trust;
  if (fixed) settings.fixed_resolution.emplace(std::move(fixed->first), std::move(fixed->second));
  auto http = HttpClient::create(std::move(settings));
  if (!http) return tag(OrgLookupError::kUnbuildable, http.error().detail);
  return std::move(*http);
}

// Checks the base URL against the deployment before anything is built, and works out once whether
// the deployment is sovereign, which org_resolve consults later.
std::expected<OrgClient, OrgLookupError> org_client_new(DnsResolver resolver,
                                                        std::string_view base_url,
                                                        OrgHttpOptions options) {
  if (config::endpoint_refused(options.deployment, base_url))
    return tag(OrgLookupError::kUnbuildable, "base URL not permitted");
  const bool sovereign = options.deployment && options.deployment->mode == config::Mode::Sovereign;
  // Closing slashes are cut off because org_resolve appends the path directly to the base.
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  auto http = org_http_client(std::nullopt, options);
  if (!http) return std::unexpected(http.error());
  return OrgClient(std::move(resolver), std::string(base), std::move(*http), sovereign,
                   std::move(options));
}

// Fetches and decodes one answer. Statuses 200 to 299 must hold an address answer; all others,
// redirects included, are read as an error record.
Task<Result<proto::OrgAddressAnswer>> org_fetch(HttpClient client, std::string url) {
  using R = Result<proto::OrgAddressAnswer>;
  // Checked again here because a URL built from an SRV record never passed through org_client_new.
  if (config::endpoint_refused(client.settings().deployment, url))
    co_return R(directory(DirectoryError::Kind::Transport));
  HttpRequest request;
  request.url = std::move(url);
  auto send = client.send(std::move(request));
  auto answer = co_await std::move(send);
  if (!answer) {
    // An answer over the size cap did arrive, so it counts as a bad answer and not as a transport
    // failure.
    co_return R(directory(answer.error().kind == HttpErrorKind::TooLarge
                              ? DirectoryError::Kind::BadAnswer
                              : DirectoryError::Kind::Transport));
  }
  if (answer->status >= 200 && answer->status <= 299) {
    auto decoded = proto::decode_org_address_answer(answer->body);
    if (!decoded) co_return R(directory(DirectoryError::Kind::BadAnswer));
    co_return R(std::move(*decoded));
  }
  // With no readable error record the HTTP status alone decides the error.
  auto record = proto::decode_directory_error(answer->body);
  if (!record)
    co_return R(
        std::unexpected(OrgLookupError::of_directory(DirectoryError::from_status(answer->status))));
  // Codes 9 and 12 get tags of their own, so callers can tell them from a general directory error.
  if (record->code == 9) co_return R(tag(OrgLookupError::kNotFound));
  if (record->code == 12) co_return R(tag(OrgLookupError::kNotOnVantrel));
  co_return R(std::unexpected(OrgLookupError::of_directory(DirectoryError::from_server(*record))));
}

std::string_view org_proof_name(OrgProofSummary proof) noexcept {
  switch (proof) {
    case OrgProofSummary::AllSecure:
      return "secure";
    case OrgProofSummary::NotAllSecure:
      return "insecure";
    case OrgProofSummary::NotValidated:
      break;
  }
  return "unchecked";
}

// Collects the distinct keys from a domain's TXT records. Finding none is a success with an empty
// list; only a failed or bogus lookup is an error.
Task<Result<OrgDomainKeys>> org_domain_keys(DnsResolver resolver, std::string domain) {
  using R = Result<OrgDomainKeys>;
  auto txt_query = resolver.lookup(proto::discovery_dns_name(domain), kDnsTypeTxt);
  auto txt = co_await std::move(txt_query);
  OrgDomainKeys found;
  bool all_secure = true;
  std::size_t parsed = 0;
  if (!txt) {
    if (auto failure = lookup_failure(txt.error())) co_return R(std::unexpected(*failure));
  } else {
    if (txt->proof == DnsProof::Bogus)
      co_return R(tag(OrgLookupError::kDnsBogus, "bogus TXT record"));
    for (const Bytes& rdata : txt->records) {
      auto joined = txt_strings_joined(rdata);
      // A domain's TXT records serve many purposes, so text that is not a key record is skipped
      // without an error.
      if (!joined || !proto::is_valid_utf8(ByteView(*joined))) continue;
      const std::string_view text(reinterpret_cast<const char*>(joined->data()), joined->size());
      auto key = proto::parse_org_discovery_record(text);
      if (!key || !*key) continue;
      // Counted before the duplicate and limit tests. Two records with the same key give parsed 2
      // but one entry in keys.
      ++parsed;
      all_secure = all_secure && txt->proof == DnsProof::Secure;
      if (found.keys.size() < kOrgKeysMax &&
          std::find(found.keys.begin(), found.keys.end(), **key) == found.keys.end()) {
        found.keys.push_back(**key);
      }
    }
  }
  // Without validation a missing Secure mark says nothing, so this case is kept apart from
  // NotAllSecure.
  if (!resolver.validates()) {
    found.proof = OrgProofSummary::NotValidated;
  } else {
    found.proof =
        parsed > 0 && all_secure ? OrgProofSummary::AllSecure : OrgProofSummary::NotAllSecure;
  }
  co_return R(std::move(found));
}

// Leaves out the default port: 443 adds nothing to the host, 8443 adds ":8443".
std::string org_well_known_url(std::string_view domain, std::uint16_t port) {
  std::string url = "https://" + std::string(domain);
  if (port != 443) url += ":" + std::to_string(port);
  return url + "/.well-known/vantrel";
}

// Tries DNS first and asks the page only if DNS worked but gave no key. Every problem with the
// page returns the empty DNS result, so a broken page looks the same as no page.
Task<Result<OrgDomainKeys>> org_domain_keys_or_page(DnsResolver resolver,
                                                    std::optional<OrgDomainPage> page,
                                                    std::string domain) {
  using R = Result<OrgDomainKeys>;
  auto dns = org_domain_keys(resolver, domain);
  auto found = co_await std::move(dns);
  // A failed lookup is returned as it is; the page must not cover up a bogus or unreachable DNS
  // answer.
  if (!found || !found->keys.empty() || !page) co_return found;
  std::string url = org_well_known_url(domain, page->port);
  if (config::endpoint_refused(page->http.settings().deployment, url)) co_return found;
  HttpRequest request;
  request.url = std::move(url);
  auto send = page->http.send(std::move(request));
  auto answer = co_await std::move(send);
  if (!answer || answer->status < 200 || answer->status > 299 ||
      answer->body.size() > kOrgWellKnownMax)
    co_return found;
  std::string_view text(reinterpret_cast<const char*>(answer->body.data()), answer->body.size());
  // One line ending is removed at most, so a second one stays in the text given to the parser.
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with("\n")) {
    text.remove_suffix(1);
  }
  if (!proto::is_valid_utf8(ByteView(answer->body))) co_return found;
  auto key = proto::parse_org_discovery_record(text);
  if (!key || !*key) co_return found;
  found->keys.push_back(**key);
  found->from_page = true;  // no DNS record was found, so the proof is already not secure
  co_return R(std::move(*found));
}

// Resolves a mail address in order: keys, server, answer. A domain without keys stops at the first
// step, before the SRV query or any HTTP request.
Task<Result<OrgResolution>> org_resolve(OrgClient client, proto::MailAddress address) {
  using R = Result<OrgResolution>;
  // Refers to the coroutine's own parameter, which lives through every wait below.
  const std::string& domain = address.domain;

  // The organisation's keys from its TXT records.
  auto keys_query = org_domain_keys(client.resolver(), domain);
  auto keys = co_await std::move(keys_query);
  if (!keys) co_return R(std::unexpected(keys.error()));
  OrgResolution resolution;
  resolution.keys = std::move(keys->keys);
  resolution.proof = keys->proof;
  if (resolution.keys.empty())
    co_return R(tag(OrgLookupError::kNotOnVantrel, "no organisation record"));

  const std::string path = proto::resolve_address_path(address);
  auto srv_query = client.resolver().lookup(proto::discovery_srv_name(domain), kDnsTypeSrv);
  auto srv = co_await std::move(srv_query);
  std::optional<std::string> url;
  std::optional<HttpClient> pinned;
  std::optional<SrvRecord> target;
  if (!srv) {
    if (auto failure = lookup_failure(srv.error())) co_return R(std::unexpected(*failure));
  } else if (srv->proof == DnsProof::Bogus) {
    co_return R(tag(OrgLookupError::kDnsBogus, "bogus SRV record"));
  } else {
    target = choose_srv(srv->records);
  }
  // Records that a usable SRV target exists, even when a sovereign deployment then uses the base
  // all the same.
  resolution.federated = target.has_value();
  if (!target || client.sovereign()) {
    url = client.base() + path;  // no usable SRV record, or a sovereign deployment: the base
  } else {
    auto find = server_address(client.resolver(), target->target);
    auto found = co_await std::move(find);
    if (!found) co_return R(std::unexpected(found.error()));
    // Ties the target's name to the address just found, so this client is separate from the shared
    // one and serves this resolution only.
    auto http = org_http_client(std::pair{target->target, *found}, client.options());
    if (!http) co_return R(std::unexpected(http.error()));
    pinned = std::move(*http);
    url = client.scheme() + "://" + target->target + ":" + std::to_string(target->port) + path;
  }

  // Both branches above have set the URL; pinned is filled only on the SRV path, and otherwise the
  // client's shared HttpClient is used.
  auto fetch = org_fetch(pinned ? *pinned : client.http(), std::move(*url));
  auto answer = co_await std::move(fetch);
  if (!answer) co_return R(std::unexpected(answer.error()));
  resolution.answer = std::move(*answer);
  co_return R(std::move(resolution));
}

}  // namespace vantrel::net
