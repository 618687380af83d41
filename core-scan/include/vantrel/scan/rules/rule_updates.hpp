#pragma once
// The daily rule-pack update of a running session: fetch the pack (conditionally on the entity
// tag of the last download), install it with the deployment's trusted keys and save it for the
// next session start. Events: scan_rules_updated, scan_rules_check_failed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/deployment/deployment.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/scan/rules/rule_state.hpp"

namespace vantrel::scan::rules {

inline constexpr std::uint64_t kMaxRulePackBody = 16'842'752;  // 16 MiB and 64 KiB
inline constexpr std::chrono::seconds kRuleCheckInterval{86'400};

// The answer to a GET of the pack's URL, before its body.
struct RulePackResponse {
  std::uint16_t status = 0;
  std::optional<std::string> entity_tag;         // the ETag header as received
  std::optional<std::uint64_t> declared_length;  // Content-Length, when given
};

// One download of the pack: the GET, then its body in chunks. `rule_pack_client_fetcher` serves
// it over the rule-pack service's HTTP client.
class RulePackFetcher {
 public:
  virtual ~RulePackFetcher() = default;
  // Sends If-None-Match when a tag is given; none on a transport failure.
  virtual rt::awaitable<std::optional<RulePackResponse>> get(
      std::optional<std::string> if_none_match) = 0;
  // The next piece of the body: empty at its end, none when the read failed.
  virtual rt::awaitable<std::optional<proto::Bytes>> next_chunk() = 0;
};

// What the update task needs of the session. The remembered tag is kept here under a lock of
// its own, held only to copy.
class RuleUpdateHost {
 public:
  virtual ~RuleUpdateHost() = default;
  virtual RuleState& rule_state() = 0;
  // The deployment whose endpoint and keys are used: the installed one by default.
  virtual const config::Deployment* deployment() const;
  // Time since 1970 on the wall clock (negative before it).
  virtual std::chrono::nanoseconds wall_time() const;
  // A fetcher for the URL; none when its client cannot be built.
  virtual std::unique_ptr<RulePackFetcher> rule_pack_fetcher(std::string_view url) = 0;
  // Saves the envelope for the next session start (the store job); the error kind of a failure.
  virtual rt::awaitable<std::expected<void, proto::ErrorKind>> save_rule_pack(
      proto::Bytes envelope) = 0;

  std::optional<std::string> entity_tag() const;
  void set_entity_tag(std::optional<std::string> tag);

 private:
  mutable std::mutex tag_mutex_;
  std::optional<std::string> tag_;
};

// 120 s plus the sub-second part of the wall clock in nanoseconds modulo 3,600, in seconds;
// 120 s before 1970.
std::chrono::seconds first_rule_check_delay(std::chrono::nanoseconds wall) noexcept;
// The deployment's rule-pack keys that parse as hybrid public keys, in order.
std::vector<proto::HybridPublicKey> trusted_rule_pack_keys(const config::Deployment* deployment);

// A fetcher over the rule-pack client of `url`; none when the client cannot be built.
std::unique_ptr<RulePackFetcher> rule_pack_client_fetcher(std::string_view url,
                                                          const config::Deployment* deployment);

// One check; its outcome is only logged.
rt::awaitable<void> rule_update_check(std::shared_ptr<RuleUpdateHost> host);
// The task: the first check after its delay, then one a day, until the host is gone.
rt::awaitable<void> check_rule_updates(std::weak_ptr<RuleUpdateHost> host);

}  // namespace vantrel::scan::rules
