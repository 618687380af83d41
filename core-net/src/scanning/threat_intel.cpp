/*
 * Fetches threat data and rule packs over HTTP. Both services follow one path: a setting is
 * resolved to a URL, a client is built unless the deployment refuses that endpoint, and a
 * coroutine sends the request. Threat lookups turn a prefix into a path and split the answer into
 * fixed-length entries, with a blocking wrapper for synchronous callers. Rule packs are fetched
 * conditionally, using the entity tag of an earlier download.
 */
#include "vantrel/net/scanning/threat_intel.hpp"

#include "vantrel/proto/deployment/endpoint_admission.hpp"
#include "vantrel/proto/deployment/endpoint_resolution.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::net {
namespace {

// Lets a path that starts with a slash be appended without doubling it. The result points into the
// argument's characters and must not outlive them.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// A value of nothing but white space counts as unset. The parameter is taken by value, so the
// trimmed view stays valid until it is copied out.
std::optional<std::string> trimmed_setting(std::string value) {
  const std::string_view trimmed = proto::trim_white_space(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<std::string> threat_intel_base_url(const config::Deployment* installed) {
  auto value = trimmed_setting(config::resolve_service_url(
      installed, config::ServiceKind::ThreatIntel, config::kThreatIntelDefault.variable,
      config::kThreatIntelDefault.local_default));
  if (!value) return std::nullopt;
  return std::string(without_trailing_slashes(*value));
}
std::optional<std::string> threat_intel_base_url() {
  return threat_intel_base_url(config::installed_deployment());
}

std::optional<std::string> rule_pack_url(const config::Deployment* installed) {
  return trimmed_setting(config::resolve_service_url(installed, config::ServiceKind::RulePacks,
                                                     config::kRulePackDefault.variable,
                                                     config::kRulePackDefault.local_default));
}
std::optional<std::string> rule_pack_url() { return rule_pack_url(config::installed_deployment()); }

std::optional<ThreatIntelClient> threat_intel_client_new(std::string_view base,
                                                         ServiceClientOptions options) {
  // Reads options.deployment, so it has to come before options is moved into the HTTP client.
  if (config::endpoint_refused(options.deployment, base)) return std::nullopt;
  auto http = service_http_client(
      std::move(options),
      {kThreatIntelConnectTimeout, kThreatIntelTimeout, kThreatIntelAnswerMax, kScanningRedirects});
  if (!http) return std::nullopt;
  // The base may come from a caller other than threat_intel_base_url, so the slashes are stripped
  // here too.
  return ThreatIntelClient(std::string(without_trailing_slashes(base)), std::move(*http));
}

// Writes two lowercase digits per byte, high half first, and keeps leading zeros: bytes 0x0a, 0xff
// end the path with 0aff.
std::string threat_intel_path(const ThreatIntelPrefix& prefix) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "/v1/ti/";
  for (std::uint8_t b : prefix) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

// A transport failure and a status outside 200 to 299 both give no value, while a successful
// answer with an empty body gives empty bytes. client is taken by value so that it lives in the
// coroutine for the whole request.
Task<std::optional<Bytes>> threat_intel_refresh(ThreatIntelClient client,
                                                ThreatIntelPrefix prefix) {
  HttpRequest request;
  request.url = client.base() + threat_intel_path(prefix);
  request.timeout = kThreatIntelTimeout;
  auto send = client.http().send(std::move(request));
  auto answer = co_await std::move(send);
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  co_return std::move(answer->body);
}

// Accepts only whole entries: a body of three entry lengths gives three entries, one byte more
// gives no value. The count is checked before the vector is allocated. An empty body is valid and
// gives an empty list, which callers must keep apart from a failed lookup.
std::optional<std::vector<ThreatIntelEntry>> threat_intel_entries(ByteView body) {
  if (body.size() % kThreatIntelEntryLen != 0 ||
      body.size() / kThreatIntelEntryLen > kThreatIntelEntriesMax) {
    return std::nullopt;
  }
  std::vector<ThreatIntelEntry> entries(body.size() / kThreatIntelEntryLen);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(i * kThreatIntelEntryLen),
                kThreatIntelEntryLen, entries[i].begin());
  }
  return entries;
}

// Blocks the calling thread until the request has finished. No value means the request failed or
// the body was malformed, not that the prefix has no entries.
std::optional<std::vector<ThreatIntelEntry>> ThreatIntelLookup::threat_intel_lookup(
    const ThreatIntelPrefix& prefix) const {
  auto body = rt::block_on_in_runtime(runtime_, threat_intel_refresh(client_, prefix));
  if (!body) return std::nullopt;
  return threat_intel_entries(*body);
}

std::shared_ptr<const ThreatIntelLookup> threat_intel_lookup_new(rt::Handle runtime,
                                                                 ServiceClientOptions options) {
  const auto base = threat_intel_base_url(options.deployment);
  // An unset service gives null silently, whereas a client that could not be built also logs a
  // warning. Callers have to handle null in both cases.
  if (!base) return nullptr;
  auto client = threat_intel_client_new(*base, std::move(options));
  if (!client) {
    VANTREL_EVENT(rt::log::Level::Warn, "vantrel::net::threat_intel", "threat_intel_refused");
    return nullptr;
  }
  return std::make_shared<const ThreatIntelLookup>(std::move(runtime), std::move(*client));
}
std::shared_ptr<const ThreatIntelLookup> threat_intel_lookup_new(rt::Handle runtime) {
  return threat_intel_lookup_new(std::move(runtime), ServiceClientOptions{});
}

std::optional<RulePackClient> rule_pack_client_new(std::string_view url,
                                                   ServiceClientOptions options) {
  if (config::endpoint_refused(options.deployment, url)) return std::nullopt;
  auto http = service_http_client(std::move(options), {kRulePackConnectTimeout, kRulePackTimeout,
                                                       kRulePackMax, kScanningRedirects});
  if (!http) return std::nullopt;
  return RulePackClient(std::string(url), std::move(*http));
}

// Allows tab and the printable ASCII bytes 32 to 126. Line breaks are thereby excluded, which
// matters because an accepted tag can go back out as a header value. An empty tag passes.
bool entity_tag_usable(std::string_view tag) noexcept {
  if (tag.size() > kEntityTagMax) return false;
  for (char c : tag) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return false;
  }
  return true;
}

Task<RulePackFetch> rule_pack_fetch_future(RulePackClient client,
                                           std::optional<std::string> entity_tag) {
  HttpRequest request;
  request.url = client.url();
  request.timeout = kRulePackTimeout;
  if (entity_tag) request.headers.push_back({"If-None-Match", std::move(*entity_tag)});
  auto send = client.http().send(std::move(request));
  auto answer = co_await std::move(send);
  // Any failure, a declared or read body over the cap among them, is Failed.
  if (!answer) co_return RulePackFetch(RulePackFailed{});
  // Tested before the range check, which would otherwise report 304 as a failure.
  if (answer->status == 304) co_return RulePackFetch(RulePackNotModified{});
  if (answer->status < 200 || answer->status > 299) co_return RulePackFetch(RulePackFailed{});
  std::optional<std::string> tag;
  // An unusable tag is dropped but the download is kept; without a tag the next request is simply
  // unconditional.
  if (auto value = answer->header("ETag"); value && entity_tag_usable(*value))
    tag = std::string(*value);
  co_return RulePackFetch(RulePackDownloaded{std::move(answer->body), std::move(tag)});
}

}  // namespace vantrel::net
