/*
 * Turns deployment text into a checked Deployment. parse_deployment drives the work: it reads the
 * raw file, then goes section by section, trimming, normalizing and bounding values as it copies
 * them into the result, and applies the mode rules last. The first failure ends the parse with an
 * error that often names the entry, so a partly checked Deployment is never returned. The key
 * parsers and the host test can also be called on their own.
 */
#include "vantrel/proto/deployment/deployment_validation.hpp"

#include <algorithm>

#include "vantrel/proto/deployment/deployment_file.hpp"
#include "vantrel/proto/deployment/service_url.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/proto/text/hex_digit.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/proto/text/mail_address.hpp"

namespace vantrel::config {
namespace {

using Kind = DeploymentError::Kind;
using proto::EndpointKind;
using proto::trim_white_space;

std::unexpected<DeploymentError> fail(Kind kind) {
  return std::unexpected(DeploymentError::of(kind));
}
std::unexpected<DeploymentError> fail(Kind kind, std::string_view entry) {
  return std::unexpected(DeploymentError::with_entry(kind, entry));
}

bool is_lower_alnum(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char c) noexcept { return is_ascii_alpha(c) || (c >= '0' && c <= '9'); }
// Changes only A to Z, so the result does not depend on the locale and bytes of non-ASCII
// characters pass through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Lower-case letters, digits and hyphens only: "acme-eu1" passes, "Acme" and "acme_eu" do not.
bool valid_name(std::string_view name) {
  return !name.empty() && name.size() <= kDeploymentNameMaxLen &&
         std::all_of(name.begin(), name.end(),
                     [](char c) { return is_lower_alnum(c) || c == '-'; });
}

// An optional URL through the endpoint URL rule, into `out`.
std::expected<void, DeploymentError> check_url(const std::optional<std::string>& text,
                                               EndpointKind kind, bool allow_plain,
                                               std::string_view entry,
                                               std::optional<std::string>& out) {
  // An absent URL is a success that leaves out untouched; whether the URL is required is decided
  // elsewhere.
  if (!text) return {};
  auto url = proto::validate_endpoint_url(*text, kind, allow_plain, entry);
  if (!url) return std::unexpected(url.error());
  out = std::move(*url);
  return {};
}

bool is_guid(std::string_view s) noexcept {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The dashes split the 36 characters into groups of 8, 4, 4, 4 and 12 hex digits, so a form
    // with braces or without dashes is refused.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !proto::is_hex_digit(s[i])) return false;
  }
  return true;
}

bool valid_resource_group(std::string_view s) {
  // The test for empty comes first because back() needs a character. "rg.prod" passes, "rg.prod."
  // fails on its last dot.
  return !s.empty() && s.size() <= 90 && s.back() != '.' &&
         std::all_of(s.begin(), s.end(), [](char c) {
           return is_ascii_alnum(c) || c == '(' || c == ')' || c == '-' || c == '.' || c == '_';
         });
}

bool valid_key_vault(std::string_view s) {
  // The length test guards front() and back(). "kv-prod-1" passes; "1kv" fails on its first
  // character, "kv-" on its last and "kv--prod" on the double hyphen.
  return s.size() >= 3 && s.size() <= 24 && is_ascii_alpha(s.front()) && is_ascii_alnum(s.back()) &&
         s.find("--") == std::string_view::npos &&
         std::all_of(s.begin(), s.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

bool valid_secret_name(std::string_view s) {
  return s.size() <= 127 &&
         std::all_of(s.begin(), s.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

bool valid_api_scope(std::string_view s) { return proto::check_api_scope(s); }

std::expected<Operations, DeploymentError> check_operations(const RawOperations& raw) {
  Operations ops;
  const std::string_view tenant = trim_white_space(raw.tenant);
  if (!is_guid(tenant)) return fail(Kind::InvalidOperations, "tenant");
  ops.tenant = ascii_lower(tenant);
  // These two go through locals so that an absent key leaves the value already in ops as it is.
  std::optional<std::string> token_secret;
  std::optional<std::string> stripe_secret;
  // The optional fields in their order: each trimmed, checked, and kept (lower-cased when asked).
  const struct {
    const std::optional<std::string>& in;
    bool (*rule)(std::string_view);
    bool lower;
    std::string_view entry;
    std::optional<std::string>& out;
  } fields[] = {
      {raw.client_id, is_guid, true, "client_id", ops.client_id},
      {raw.subscription, is_guid, true, "subscription", ops.subscription},
      {raw.resource_group, valid_resource_group, false, "resource_group", ops.resource_group},
      {raw.key_vault, valid_key_vault, true, "key_vault", ops.key_vault},
      {raw.operator_token_secret, valid_secret_name, false, "operator_token_secret", token_secret},
      {raw.stripe_key_secret, valid_secret_name, false, "stripe_key_secret", stripe_secret},
      {raw.operator_api_scope, valid_api_scope, false, "operator_api_scope",
       ops.operator_api_scope},
  };
  // The rows hold references into raw and ops, so writing f.out fills ops directly. Their order
  // decides which entry is reported when several are bad.
  for (const auto& f : fields) {
    if (!f.in) continue;
    const std::string_view v = trim_white_space(*f.in);
    if (!f.rule(v)) return fail(Kind::InvalidOperations, f.entry);
    // Lower-casing lets two files that differ only in the letter case of these values give equal
    // operations, which matters when a second deployment is compared with the installed one.
    f.out = f.lower ? ascii_lower(v) : std::string(v);
  }
  if (token_secret) ops.operator_token_secret = std::move(*token_secret);
  if (stripe_secret) ops.stripe_key_secret = std::move(*stripe_secret);
  return ops;
}

std::optional<proto::Digest32> parse_org_key(std::string_view text) {
  return proto::decode_base32_key(trim_white_space(text));
}

}  // namespace

// Goes from cheap to costly: text length, then decoding, then the exact record size, then the
// versioned decode, and last the caller's own check of the keys. A failure at any step gives the
// same empty result.
std::optional<KtKeys> parse_kt_keys(std::string_view text, const DeploymentKeyChecks& checks) {
  const std::string_view t = trim_white_space(text);
  if (t.empty() || t.size() > kKtKeysTextMaxLen) return std::nullopt;
  auto bytes = proto::base64url_decode(t);
  if (!bytes || bytes->size() != kKtKeysRecordLen) return std::nullopt;
  auto keys = proto::decode_versioned<KtKeys>(*bytes);
  if (!keys || !checks.kt_keys_valid(*keys)) return std::nullopt;
  return *keys;
}

// The text is base64 around a small text file, which holds an optional comment line and one key
// line that is base64 again. Only validity is reported; the caller keeps the text itself.
bool parse_update_pubkey(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t.empty() || t.size() > kUpdateKeyTextMaxLen) return false;
  auto file = proto::base64_decode(t);
  if (!file || !proto::is_valid_utf8(*file)) return false;
  const std::string_view content(reinterpret_cast<const char*>(file->data()), file->size());
  std::vector<std::string_view> lines;
  // The <= lets the last line be read without a newline after it. For "a\nb" start goes 0, 2, 4
  // and the loop ends at 4, past the size of 3.
  for (std::size_t start = 0; start <= content.size();) {
    const std::size_t end = std::min(content.find('\n', start), content.size());
    const std::string_view line = trim_white_space(content.substr(start, end - start));
    // Blank lines are dropped, so a newline at the end does not count as an extra line.
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  constexpr std::string_view kComment = "untrusted comment:";
  std::size_t first = 0;
  if (!lines.empty() && lines[0].starts_with(kComment)) first = 1;
  // Exactly one line must remain after the optional comment: two lines with it, one without. This
  // also refuses an empty file, so lines[first] below is in range.
  if (lines.size() != first + 1) return false;
  auto key = proto::base64_decode(lines[first]);
  return key && key->size() == 42 && (*key)[0] == 'E' && (*key)[1] == 'd';
}

// True for the public service domain itself and for hosts below it. Trailing dots are removed
// first and case is ignored, so other spellings of the same host give the same answer.
bool is_public_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::string h = ascii_lower(host);
  if (h.size() < kPublicServiceDomain.size()) return false;
  if (h == kPublicServiceDomain) return true;
  // The dot test keeps out names that merely end in the same letters: "api." before the domain
  // matches, "my" directly before it does not. The strict size comparison keeps the index from
  // going below zero.
  return h.size() > kPublicServiceDomain.size() && h.ends_with(kPublicServiceDomain) &&
         h[h.size() - kPublicServiceDomain.size() - 1] == '.';
}

std::vector<NamedUrl> named_endpoint_urls(const Deployment& d) {
  const Endpoints& e = d.endpoints;
  std::vector<NamedUrl> urls;
  // Room for the six single endpoints, the relays, and the portal and update URLs.
  urls.reserve(6 + e.relays.size() + 2);
  const auto add = [&](const std::optional<std::string>& url, std::string_view entry) {
    // Unset URLs are left out, so the list holds only what the deployment really names.
    if (url) urls.push_back({*url, entry});
  };
  add(e.directory, "directory");
  add(e.presence, "presence");
  add(e.billing, "billing");
  add(e.policy, "policy");
  add(e.threat_intel, "threat_intel");
  add(e.rule_packs, "rule_packs");
  // Relays share one entry name, so an error about one of them does not tell which.
  for (const auto& relay : e.relays) urls.push_back({relay, "relays"});
  if (d.portal) add(d.portal->url, "portal");
  if (d.updates) add(d.updates->url, "updates");
  return urls;
}

std::string_view mode_name(Mode mode) noexcept {
  switch (mode) {
    case Mode::Public:
      return "public";
    case Mode::Federated:
      return "federated";
    case Mode::Sovereign:
      return "sovereign";
  }
  // Reached only by a value outside the enumerators.
  return "public";
}

// Judges the finished Deployment, so it must run after the sections are filled in. A directory is
// needed before the mode is even looked at.
std::expected<void, DeploymentError> check_mode_rules(const Deployment& d) {
  const Endpoints& e = d.endpoints;
  if (!e.directory) return fail(Kind::MissingEndpoint, "directory");
  switch (d.mode) {
    case Mode::Public:
      // Public mode is not something a deployment may describe, so it is refused outright.
      return fail(Kind::NotValid);
    case Mode::Federated:
      // Counted after duplicates were removed, so one domain written twice still counts as one.
      if (d.federation.domains.size() != 1) return fail(Kind::InvalidOrgDomain);
      return {};
    case Mode::Sovereign:
      break;
  }
  // A sovereign deployment must also bring its own presence endpoint and at least one relay, and
  // the hosts tested below may not be public ones.
  if (!e.presence) return fail(Kind::MissingEndpoint, "presence");
  if (e.relays.empty()) return fail(Kind::MissingEndpoint, "relays");
  for (const auto& [url, entry] : named_endpoint_urls(d)) {
    auto host = proto::url_host(url);
    // A URL whose host cannot be read is refused like a public one, since nothing shows that it is
    // not.
    if (!host || host->empty() || is_public_host(*host))
      return fail(Kind::SovereignPublicHost, entry);
  }
  for (const auto& host : d.federation.allowed_hosts) {
    if (is_public_host(host)) return fail(Kind::SovereignPublicHost, "allowed_hosts");
  }
  return {};
}

std::expected<Deployment, DeploymentError> parse_deployment(std::string_view text,
                                                            const DeploymentKeyChecks& checks) {
  // Size and encoding, the file format, the version.
  if (text.size() > kDeploymentTextMaxLen || !proto::is_valid_utf8(text)) {
    return fail(Kind::TooLargeOrNotUtf8);
  }
  auto raw = read_raw_file(text);
  if (!raw) return fail(Kind::NotValid);
  // Tested before the other values are checked, so a file of another version gets this error and
  // not one about its contents. Its keys must still be known to the reader, or it has already
  // failed as not valid.
  if (raw->version != 1) return fail(Kind::UnsupportedVersion);

  // The name.
  Deployment d;
  const std::string_view name = trim_white_space(raw->name);
  if (!valid_name(name)) return fail(Kind::InvalidName);
  d.name = std::string(name);
  d.mode = raw->mode;
  d.insecure_local_transport = raw->insecure_local_transport;
  d.allow_software_org_keys = raw->allow_software_org_keys;
  // Handed to the URL checks below as their allow_plain argument, so this one setting governs them
  // all.
  const bool plain = raw->insecure_local_transport;

  // Endpoints: the relay count before any URL.
  const RawEndpoints& re = raw->endpoints;
  if (re.relays.size() > kMaxRelays) return fail(Kind::TooManyEntries, "relays");
  if (auto r =
          check_url(re.directory, EndpointKind::Web, plain, "directory", d.endpoints.directory);
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r =
          check_url(re.presence, EndpointKind::Websocket, plain, "presence", d.endpoints.presence);
      !r) {
    return std::unexpected(r.error());
  }
  for (const auto& relay : re.relays) {
    // Called directly and not through check_url because a relay entry is a plain string, never
    // absent.
    auto url = proto::validate_endpoint_url(relay, EndpointKind::Web, plain, "relays");
    if (!url) return std::unexpected(url.error());
    d.endpoints.relays.push_back(std::move(*url));
  }
  // The tuples hold references, so check_url writes its result straight into d.endpoints through
  // out, although the loop variable is const.
  const std::tuple<const std::optional<std::string>&, std::optional<std::string>&, std::string_view>
      services[] = {{re.billing, d.endpoints.billing, "billing"},
                    {re.policy, d.endpoints.policy, "policy"},
                    {re.threat_intel, d.endpoints.threat_intel, "threat_intel"},
                    {re.rule_packs, d.endpoints.rule_packs, "rule_packs"}};
  for (const auto& [in, out, entry] : services) {
    if (auto r = check_url(in, EndpointKind::Web, plain, entry, out); !r)
      return std::unexpected(r.error());
  }

  // Federation.
  const RawFederation& rf = raw->federation;
  // The limits count the entries as written, before duplicates are removed, and so bound the work
  // of the loops below.
  if (rf.domains.size() > kMaxFederationDomains) return fail(Kind::TooManyEntries, "domains");
  if (rf.allowed_hosts.size() > kMaxAllowedHosts)
    return fail(Kind::TooManyEntries, "allowed_hosts");
  d.federation.enabled = rf.enabled;
  for (const auto& domain : rf.domains) {
    auto normalized = proto::normalize_domain(domain);
    if (!normalized) return fail(Kind::InvalidOrgDomain);
    auto& kept = d.federation.domains;
    // Compared after normalizing, so two spellings with one normal form are kept once, in the
    // place of the first.
    if (std::find(kept.begin(), kept.end(), *normalized) == kept.end())
      kept.push_back(std::move(*normalized));
  }
  if (auto r = check_url(rf.upstream, EndpointKind::Web, plain, "upstream", d.federation.upstream);
      !r) {
    return std::unexpected(r.error());
  }
  for (const auto& host : rf.allowed_hosts) {
    auto normalized = proto::normalize_host_name(host);
    if (!normalized) return fail(Kind::InvalidFederation);
    d.federation.allowed_hosts.push_back(std::move(*normalized));
  }
  // An upstream or allowed hosts make no sense with federation off. Domains are not part of this
  // test, because federated mode needs one whatever the enabled flag says.
  if (!rf.enabled && (rf.upstream || !rf.allowed_hosts.empty()))
    return fail(Kind::InvalidFederation);

  // Trust.
  const RawTrust& rt = raw->trust;
  if (rt.org_keys.size() > kMaxOrgKeys) return fail(Kind::TooManyEntries, "org_keys");
  if (rt.rule_pack_keys.size() > kMaxRulePackKeys)
    return fail(Kind::TooManyEntries, "rule_pack_keys");
  for (const auto& text_key : rt.org_keys) {
    auto key = parse_org_key(text_key);
    if (!key) return fail(Kind::InvalidTrustAnchor, "org_keys");
    d.trust.org_keys.push_back(*key);
  }
  if (rt.kt_keys) {
    // An absent key is fine, but one that is present and cannot be parsed fails the file instead
    // of leaving the deployment quietly without it.
    d.trust.kt_keys = parse_kt_keys(*rt.kt_keys, checks);
    if (!d.trust.kt_keys) return fail(Kind::InvalidTrustAnchor, "kt_keys");
  }
  for (const auto& text_key : rt.rule_pack_keys) {
    // The caller's checks object decides what a rule pack key looks like; it gets the text as
    // written, without trimming here.
    auto key = checks.rule_pack_key(text_key);
    if (!key) return fail(Kind::InvalidTrustAnchor, "rule_pack_keys");
    d.trust.rule_pack_keys.push_back(*key);
  }
  if (rt.sponsor_key) {
    d.trust.sponsor_key = parse_org_key(*rt.sponsor_key);
    if (!d.trust.sponsor_key) return fail(Kind::InvalidTrustAnchor, "sponsor_key");
  }

  // Portal.
  if (raw->portal) {
    // Created as soon as the table appears, so an empty portal table still gives a portal, just
    // without a URL.
    Portal& portal = d.portal.emplace();
    if (auto r = check_url(raw->portal->url, EndpointKind::Web, plain, "portal", portal.url); !r) {
      return std::unexpected(r.error());
    }
    portal.checkout = raw->portal->checkout;
  }

  // Updates.
  if (raw->updates) {
    const RawUpdates& ru = *raw->updates;
    Updates& updates = d.updates.emplace();
    if (auto r = check_url(ru.url, EndpointKind::Web, plain, "updates", updates.url); !r) {
      return std::unexpected(r.error());
    }
    if (ru.pubkey) {
      if (!parse_update_pubkey(*ru.pubkey)) return fail(Kind::InvalidUpdates, "pubkey");
      updates.pubkey = std::string(trim_white_space(*ru.pubkey));
    }
    // URL and key come as a pair or not at all, and the error names the missing half. With
    // neither, the table can still set the update mode.
    if (ru.url && !ru.pubkey) return fail(Kind::InvalidUpdates, "pubkey");
    if (ru.pubkey && !ru.url) return fail(Kind::InvalidUpdates, "url");
    updates.mode = ru.mode;
  }

  // Support.
  if (raw->support) {
    const std::string_view user_id = trim_white_space(raw->support->user_id);
    // The default applies only when the key is absent; an explicit 0 is refused by the range test
    // below.
    const std::uint32_t per_day =
        raw->support->requests_per_day.value_or(kDefaultSupportRequestsPerDay);
    // The length is tested before the address is parsed, so overlong text never gets that far.
    if (user_id.size() > proto::kUserAddressMaxLen || per_day < 1 ||
        per_day > kMaxSupportRequestsPerDay) {
      return fail(Kind::InvalidSupportAccount);
    }
    auto address = proto::parse_user_address(user_id);
    if (!address) return fail(Kind::InvalidSupportAccount);
    d.support = SupportAccount{std::move(*address), per_day};
  }

  // Operations.
  if (raw->operations) {
    auto ops = check_operations(*raw->operations);
    if (!ops) return std::unexpected(ops.error());
    d.operations = std::move(*ops);
  }

  // The invite link base.
  if (raw->contacts) {
    if (auto r = check_url(raw->contacts->invite_link_base, EndpointKind::Web, plain,
                           "invite_link_base", d.invite_link_base);
        !r) {
      return std::unexpected(r.error());
    }
  }

  // Key-transparency anchors.
  const auto& anchors = raw->environment.kt_anchors;
  if (anchors.size() > kMaxKtAnchors)
    return fail(Kind::InvalidTrustAnchor, "environment.kt_anchors");
  for (const auto& anchor : anchors) {
    auto keys = parse_kt_keys(anchor, checks);
    if (!keys) return fail(Kind::InvalidTrustAnchor, "environment.kt_anchors");
    d.kt_anchors.push_back(*keys);
  }

  // The mode rules.
  if (auto r = check_mode_rules(d); !r) return std::unexpected(r.error());
  return d;
}

}  // namespace vantrel::config
