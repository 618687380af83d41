/*
 * Fetches the newest rule pack, installs it and saves it, first after a staggered delay and then
 * once per interval. check_rule_updates runs the loop and holds the host only weakly between
 * rounds; each round hands a strong reference to rule_update_check. That check asks the host for a
 * fetcher, sends the last entity tag, gathers the body in chunks, installs it on a blocking
 * thread, and saves it only after the install succeeded. The entity tag is state shared through
 * the host, guarded by its mutex.
 */
#include "vantrel/scan/rules/rule_updates.hpp"

#include <utility>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/net/scanning/threat_intel.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/time.hpp"

namespace vantrel::scan::rules {
namespace {

constexpr std::string_view kUpdatesTarget = "vantrel::scan";
// Ties the limit checked here to the client's own, so neither can be changed alone.
static_assert(kMaxRulePackBody == net::kRulePackMax);

void check_failed(proto::ErrorKind kind) {
  VANTREL_EVENT(rt::log::Level::Warn, kUpdatesTarget, "scan_rules_check_failed",
                rt::log::code(kind));
}

// The rule-pack client's one download, handed out as a response and a single body chunk.
class ClientFetcher final : public RulePackFetcher {
 public:
  explicit ClientFetcher(net::RulePackClient client) : client_(std::move(client)) {}

  // Maps the client's three outcomes onto the fetcher interface: a failure becomes nullopt, "not
  // modified" becomes a bare 304, and a download becomes a 200 whose body is parked in body_ for
  // next_chunk.
  rt::awaitable<std::optional<RulePackResponse>> get(
      std::optional<std::string> if_none_match) override {
    auto fetch = net::rule_pack_fetch_future(client_, std::move(if_none_match));
    auto got = co_await std::move(fetch);
    // The client has already refused a declared or read body over the limit.
    if (std::holds_alternative<net::RulePackFailed>(got)) co_return std::nullopt;
    if (std::holds_alternative<net::RulePackNotModified>(got)) {
      co_return RulePackResponse{304, std::nullopt, std::nullopt};
    }
    auto& downloaded = std::get<net::RulePackDownloaded>(got);
    body_ = std::move(downloaded.body);
    RulePackResponse response;
    response.status = 200;
    response.entity_tag = std::move(downloaded.entity_tag);
    response.declared_length = body_.size();
    co_return response;
  }

  // The first call after a download returns the whole body and leaves body_ empty; the next
  // returns an empty chunk, which the reading loop takes as the end. It never returns nullopt,
  // because a failed download has already been reported by get.
  rt::awaitable<std::optional<proto::Bytes>> next_chunk() override {
    co_return std::exchange(body_, {});
  }

 private:
  net::RulePackClient client_;
  proto::Bytes body_;
};

}  // namespace

const config::Deployment* RuleUpdateHost::deployment() const {
  return config::installed_deployment();
}

std::chrono::nanoseconds RuleUpdateHost::wall_time() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
}

std::optional<std::string> RuleUpdateHost::entity_tag() const {
  std::lock_guard lock(tag_mutex_);
  return tag_;
}

void RuleUpdateHost::set_entity_tag(std::optional<std::string> tag) {
  // Declared before the lock so that it is destroyed after it: the previous string is freed once
  // the mutex is released.
  std::optional<std::string> old;
  std::lock_guard lock(tag_mutex_);
  old = std::exchange(tag_, std::move(tag));
}

// Spreads first checks over an hour by using the clock's sub-second part as jitter. The result
// lies between 120 and 3719 seconds: 5,000 ns past a full second gives 5000 % 3600 = 1400, so 1520
// seconds. A time before the epoch gets the plain base, as its remainder could be negative and
// would wrap in the unsigned cast.
std::chrono::seconds first_rule_check_delay(std::chrono::nanoseconds wall) noexcept {
  constexpr std::chrono::seconds base{120};
  if (wall.count() < 0) return base;
  const auto sub_second = static_cast<std::uint64_t>(wall.count() % 1'000'000'000);
  return base + std::chrono::seconds(sub_second % 3'600);
}

std::vector<proto::HybridPublicKey> trusted_rule_pack_keys(const config::Deployment* deployment) {
  std::vector<proto::HybridPublicKey> keys;
  if (!deployment) return keys;
  for (const auto& key : deployment->trust.rule_pack_keys) {
    // A key that does not parse is skipped, so one bad entry does not disable the others. If none
    // is left, rule_update_check stops before any download.
    if (auto parsed = crypto::hybrid_public_key_from_bytes(key.bytes)) keys.push_back(*parsed);
  }
  return keys;
}

std::unique_ptr<RulePackFetcher> rule_pack_client_fetcher(std::string_view url,
                                                          const config::Deployment* deployment) {
  net::ServiceClientOptions options;
  options.deployment = deployment;
  auto client = net::rule_pack_client_new(url, std::move(options));
  if (!client) return nullptr;
  return std::make_unique<ClientFetcher>(std::move(*client));
}

// Takes the shared pointer by value so the host outlives every suspension below. Without a URL or
// a usable key it ends silently; later failures are logged by check_failed and end this round
// only.
rt::awaitable<void> rule_update_check(std::shared_ptr<RuleUpdateHost> host) {
  const config::Deployment* deployment = host->deployment();
  const auto url = net::rule_pack_url(deployment);
  if (!url) co_return;
  auto keys = trusted_rule_pack_keys(deployment);
  if (keys.empty()) co_return;
  auto fetcher = host->rule_pack_fetcher(*url);
  if (!fetcher) {
    check_failed(proto::ErrorKind::ServerUnreachable);
    co_return;
  }

  auto request = fetcher->get(host->entity_tag());
  const auto response = co_await std::move(request);
  if (!response) {
    check_failed(proto::ErrorKind::ServerUnreachable);
    co_return;
  }
  if (response->status == 304) co_return;
  // An absent declared length counts as 0 and passes here; the chunk loop below enforces the limit
  // on what really arrives.
  if (response->status < 200 || response->status > 299 ||
      response->declared_length.value_or(0) > kMaxRulePackBody) {
    check_failed(proto::ErrorKind::ServerUnreachable);
    co_return;
  }
  std::optional<std::string> tag;
  if (response->entity_tag && net::entity_tag_usable(*response->entity_tag)) {
    tag = response->entity_tag;
  }

  // Shared with the install job, which reads it on another thread, and still needed here
  // afterwards for saving.
  auto body = std::make_shared<proto::Bytes>();
  for (;;) {
    auto read = fetcher->next_chunk();
    auto chunk = co_await std::move(read);
    // The body never exceeds the limit, so the subtraction cannot wrap. Comparing against the room
    // left also avoids adding two sizes.
    if (!chunk || chunk->size() > kMaxRulePackBody - body->size()) {
      check_failed(proto::ErrorKind::ServerUnreachable);
      co_return;
    }
    if (chunk->empty()) break;
    body->insert(body->end(), chunk->begin(), chunk->end());
  }
  fetcher.reset();

  // Decoding, verifying and compiling take long for a large pack: off the runtime's workers.
  auto install = [host, body, keys = std::move(keys)] {
    return install_rule_pack_any_key(host->rule_state(), *body, keys);
  };
  const auto installed = co_await rt::spawn_blocking(std::move(install));
  // Stored before the result is looked at, so a pack that was refused is not downloaded again
  // while the server still answers 304 for its tag. A response without a usable tag clears the old
  // one, making the next request unconditional.
  host->set_entity_tag(std::move(tag));
  if (!installed) {
    if (installed.error() != proto::ErrorKind::AlreadyInitialized) check_failed(installed.error());
    co_return;
  }

  // Starts as an error so that an exception swallowed below is still reported as a failed save.
  std::expected<void, proto::ErrorKind> saved = std::unexpected(proto::ErrorKind::Internal);
  try {
    auto save = host->save_rule_pack(std::move(*body));
    saved = co_await std::move(save);
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (...) {
    // The job did not run to its end.
  }
  if (!saved) {
    check_failed(saved.error());
    co_return;
  }
  VANTREL_EVENT(rt::log::Level::Info, kUpdatesTarget, "scan_rules_updated",
                rt::log::Field("version", *installed));
}

rt::awaitable<void> check_rule_updates(std::weak_ptr<RuleUpdateHost> host) {
  std::chrono::seconds delay{120};
  if (auto session = host.lock()) {
    delay = first_rule_check_delay(session->wall_time());
  } else {
    co_return;
  }
  co_await rt::sleep(delay);
  for (;;) {
    {
      auto session = host.lock();
      if (!session) co_return;
      co_await rule_update_check(std::move(session));
    }
    co_await rt::sleep(kRuleCheckInterval);
  }
}

}  // namespace vantrel::scan::rules
