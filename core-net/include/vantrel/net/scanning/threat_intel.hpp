#pragma once
// The two anonymous clients of content scanning. The threat-intelligence client asks for the
// 32-byte entries the service keeps under a 4-byte prefix; the rule-pack client downloads the
// rule pack, conditionally on the entity tag of the copy already held. Neither signs anything or
// sends account data, and every failure is the absence of an answer, never an error kind: with
// no endpoint configured the feature is simply off.

#include <utility>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel/net/directory.hpp"
#include "vantrel/net/http.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::net {

inline constexpr std::size_t kThreatIntelEntryLen = 32;
inline constexpr std::size_t kThreatIntelEntriesMax = 4096;
inline constexpr std::size_t kThreatIntelAnswerMax = kThreatIntelEntryLen * kThreatIntelEntriesMax;
inline constexpr Millis kThreatIntelConnectTimeout{5'000};
inline constexpr Millis kThreatIntelTimeout{5'000};
inline constexpr std::size_t kRulePackMax = 16'842'752;  // 16 MiB and 64 KiB
inline constexpr Millis kRulePackConnectTimeout{15'000};
inline constexpr Millis kRulePackTimeout{120'000};
inline constexpr std::size_t kEntityTagMax = 256;
inline constexpr unsigned kScanningRedirects = 10;

using ThreatIntelPrefix = std::array<std::uint8_t, 4>;
using ThreatIntelEntry = std::array<std::uint8_t, kThreatIntelEntryLen>;

// The service's base URL (deployment, else VANTREL_THREAT_INTEL_URL, no default), trimmed of
// white space at both ends, trailing "/" removed; none when blank.
std::optional<std::string> threat_intel_base_url(const config::Deployment* installed);
std::optional<std::string> threat_intel_base_url();
// The rule pack's URL (deployment, else VANTREL_RULE_PACK_URL), trimmed of white space at both
// ends, a trailing "/" kept; none when blank.
std::optional<std::string> rule_pack_url(const config::Deployment* installed);
std::optional<std::string> rule_pack_url();

class ThreatIntelClient {
 public:
  const std::string& base() const noexcept { return base_; }
  const HttpClient& http() const noexcept { return http_; }

 private:
  friend std::optional<ThreatIntelClient> threat_intel_client_new(std::string_view,
                                                                  ServiceClientOptions);
  ThreatIntelClient(std::string base, HttpClient http)
      : base_(std::move(base)), http_(std::move(http)) {}
  std::string base_;
  HttpClient http_;
};

// None when the deployment refuses the base or the HTTP client cannot be built.
std::optional<ThreatIntelClient> threat_intel_client_new(std::string_view base,
                                                         ServiceClientOptions options = {});

// "/v1/ti/" and the prefix as eight lower-case hex digits.
std::string threat_intel_path(const ThreatIntelPrefix& prefix);
// The answer body for a prefix (at most 131,072 bytes); none on any failure or non-2xx status.
Task<std::optional<Bytes>> threat_intel_refresh(ThreatIntelClient client, ThreatIntelPrefix prefix);
// A body cut into entries: none unless it is a whole number of entries, at most 4,096.
std::optional<std::vector<ThreatIntelEntry>> threat_intel_entries(ByteView body);

// What the session hands to the scanner: the client with the runtime it runs on.
class ThreatIntelLookup {
 public:
  ThreatIntelLookup(rt::Handle runtime, ThreatIntelClient client)
      : runtime_(std::move(runtime)), client_(std::move(client)) {}
  // Blocks the calling thread (a plain thread or a worker of the runtime) until the lookup ends
  // or its 5 s pass.
  std::optional<std::vector<ThreatIntelEntry>> threat_intel_lookup(
      const ThreatIntelPrefix& prefix) const;
  const ThreatIntelClient& client() const noexcept { return client_; }

 private:
  rt::Handle runtime_;
  ThreatIntelClient client_;
};

// None when no base URL is configured; none, with the event "threat_intel_refused", when the
// client cannot be built.
std::shared_ptr<const ThreatIntelLookup> threat_intel_lookup_new(rt::Handle runtime);
std::shared_ptr<const ThreatIntelLookup> threat_intel_lookup_new(rt::Handle runtime,
                                                                 ServiceClientOptions options);

class RulePackClient {
 public:
  const std::string& url() const noexcept { return url_; }
  const HttpClient& http() const noexcept { return http_; }

 private:
  friend std::optional<RulePackClient> rule_pack_client_new(std::string_view, ServiceClientOptions);
  RulePackClient(std::string url, HttpClient http) : url_(std::move(url)), http_(std::move(http)) {}
  std::string url_;
  HttpClient http_;
};

// None when the deployment refuses the URL or the HTTP client cannot be built; the URL is kept
// as it is.
std::optional<RulePackClient> rule_pack_client_new(std::string_view url,
                                                   ServiceClientOptions options = {});

struct RulePackDownloaded {
  Bytes body;
  std::optional<std::string> entity_tag;  // only a usable one
  friend bool operator==(const RulePackDownloaded&, const RulePackDownloaded&) = default;
};
struct RulePackNotModified {
  friend bool operator==(const RulePackNotModified&, const RulePackNotModified&) = default;
};
struct RulePackFailed {
  friend bool operator==(const RulePackFailed&, const RulePackFailed&) = default;
};
using RulePackFetch = std::variant<RulePackDownloaded, RulePackNotModified, RulePackFailed>;

// At most 256 bytes, each visible ASCII (32 to 126) or a tab.
bool entity_tag_usable(std::string_view tag) noexcept;

// One download of the pack, sending the tag in If-None-Match when given.
Task<RulePackFetch> rule_pack_fetch_future(RulePackClient client,
                                           std::optional<std::string> entity_tag);

}  // namespace vantrel::net
