/*
 * Builds billing clients and carries out their HTTP exchanges, sorting each outcome into bytes or
 * one BillingError. A process-wide table remembers when each base URL last answered; billing_call
 * consults it to decide whether to send a probe ahead of the real request, and updates it after an
 * answer. Construction trims the base URL, so table keys and request URLs are built from the same
 * text. The other request functions are thin layers that end in the main billing_call.
 */
#include "vantrel/net/billing_client.hpp"

#include <map>
#include <mutex>

#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/proto/deployment/endpoint_admission.hpp"
#include "vantrel/proto/deployment/endpoint_resolution.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace vantrel::net {
namespace {

using Instant = std::chrono::steady_clock::time_point;

// The mutex guards the map, which is reached from every client in the process. The transparent
// comparator lets a string_view be looked up without building a string.
struct ReadinessTable {
  std::mutex mutex;
  std::map<std::string, Instant, std::less<>> ready;
};
// A function-local static is initialised once, even when several threads arrive together, and all
// clients share it.
ReadinessTable& readiness() {
  static ReadinessTable table;
  return table;
}

BillingError error_of(BillingError::Kind kind) { return BillingError{kind, 0, 0}; }

}  // namespace

std::expected<BillingClient, BillingError> billing_client_new(std::string_view base_url,
                                                              ServiceClientOptions options) {
  // With trailing slashes gone, appending "/readyz" gives a single slash, and bases that differ
  // only in those slashes share one readiness entry.
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The deployment is read here, before options is moved into the HTTP client below. A refused
  // base looks to the caller like a service that cannot be reached; an empty base skips the check.
  if (options.deployment != nullptr && !base.empty() &&
      config::endpoint_refused(options.deployment, base)) {
    return std::unexpected(error_of(BillingError::Kind::Unreachable));
  }
  // An answer larger than kBillingAnswerCap comes back as TooLarge, which billing_call reports as
  // Invalid.
  auto http = service_http_client(
      std::move(options), ServiceLimits{std::nullopt, kBillingTimeout, kBillingAnswerCap, 10});
  if (!http) return std::unexpected(error_of(BillingError::Kind::Unreachable));
  return BillingClient{std::move(base), std::move(*http)};
}

std::expected<BillingClient, BillingError> billing_client_from_env(ServiceClientOptions options) {
  // The URL must be resolved first, since the next statement moves options away.
  const std::string url = config::resolve_service_url(
      options.deployment, config::ServiceKind::Billing, config::kBillingDefault.variable,
      config::kBillingDefault.local_default);
  return billing_client_new(url, std::move(options));
}

// None gives no value at all, so billing_call adds no header instead of an empty one.
std::optional<std::string> billing_auth_header(BillingAuthKind kind, const crypto::Key32& token) {
  std::string value;
  switch (kind) {
    case BillingAuthKind::None:
      return std::nullopt;
    case BillingAuthKind::Bearer:
      value = "Bearer ";
      break;
    case BillingAuthKind::Seat:
      value = "Seat ";
      break;
  }
  proto::base64url_encode_into(value, token.view());
  return value;
}

// A base URL that has never answered counts as not ready. The time is a parameter, so the limit
// can be exercised without waiting.
bool billing_ready_recently_at(std::string_view base_url, Instant now) {
  auto& table = readiness();
  std::lock_guard lock(table.mutex);
  auto it = table.ready.find(base_url);
  if (it == table.ready.end()) return false;
  // Whole seconds: 119.9 s after the answer is still recent, 120 s is not.
  return std::chrono::floor<std::chrono::seconds>(now - it->second) < kBillingReadyFor;
}

void billing_mark_ready_at(std::string_view base_url, Instant now) {
  auto& table = readiness();
  std::lock_guard lock(table.mutex);
  // An existing entry must be overwritten: a plain insert would keep the first time, and the
  // service would seem stale although it had just answered.
  table.ready.insert_or_assign(std::string(base_url), now);
}

// The steady clock is used for marking and asking alike, so a change of the wall clock cannot
// stretch or shorten the period.
bool billing_ready_recently(std::string_view base_url) {
  return billing_ready_recently_at(base_url, std::chrono::steady_clock::now());
}

void billing_mark_ready(std::string_view base_url) {
  billing_mark_ready_at(base_url, std::chrono::steady_clock::now());
}

// Sends at most two requests, the probe and the call itself, and repeats neither. Parameters are
// values because the coroutine outlives the caller's expressions while it is suspended.
Task<std::expected<proto::Bytes, BillingError>> billing_call(BillingClient client,
                                                             std::string method, std::string path,
                                                             std::optional<proto::Bytes> body,
                                                             BillingAuthKind kind,
                                                             crypto::Key32 token) {
  using R = std::expected<proto::Bytes, BillingError>;
  // 1. A service that has not answered lately is woken under the longer time-out first.
  if (!billing_ready_recently(client.base_url)) {
    HttpRequest probe;
    probe.method = "GET";
    probe.url = client.base_url + "/readyz";
    probe.timeout = kBillingProbeTimeout;
    auto answer = co_await client.http.send(std::move(probe));
    // A failed probe is not an error: the real request goes out regardless and decides the
    // outcome. Only a 2xx probe marks the service ready, whereas any complete answer to the real
    // request does.
    if (answer && answer->status >= 200 && answer->status <= 299) {
      billing_mark_ready(client.base_url);
    }
  }
  // 2. The request.
  HttpRequest request;
  request.method = std::move(method);
  request.url = client.base_url + path;
  if (body) {
    request.body = std::move(*body);
    request.content_type = std::string(kBillingMediaType);
  }
  if (auto header = billing_auth_header(kind, token)) {
    request.headers.push_back(HttpHeader{"Authorization", std::move(*header)});
  }
  // The header has been built from the token by now, so the key is wiped before the coroutine
  // suspends for the answer.
  token.clear();
  auto answer = co_await client.http.send(std::move(request));
  // 3, 4. No answer, or a body over the cap.
  if (!answer) {
    // Too large a body means that something did answer, hence Invalid and not Unreachable. This
    // path returns before the service is marked ready.
    if (answer.error().kind == HttpErrorKind::TooLarge) {
      co_return R(std::unexpected(error_of(BillingError::Kind::Invalid)));
    }
    co_return R(std::unexpected(error_of(BillingError::Kind::Unreachable)));
  }
  // 5. A complete answer, whatever its status.
  billing_mark_ready(client.base_url);
  // 6.
  if (answer->status >= 200 && answer->status <= 299) co_return R(std::move(answer->body));
  // 7.
  if (auto refused =
          proto::decode_versioned<proto::BillingReply<proto::BillingErrorReply>>(answer->body)) {
    // A readable billing error replaces the status with its reason. Otherwise, a 404 with a plain
    // text body becomes Status with 404, which is what plan_prices_call looks for.
    co_return R(std::unexpected(BillingError{BillingError::Kind::Rejected,
                                             static_cast<std::uint8_t>(refused->body.reason), 0}));
  }
  co_return R(std::unexpected(BillingError{BillingError::Kind::Status, 0, answer->status}));
}

Task<std::expected<proto::Bytes, BillingError>> billing_call(BillingClient client,
                                                             std::string method, std::string path,
                                                             std::optional<proto::Bytes> body,
                                                             BillingAuth auth) {
  return billing_call(std::move(client), std::move(method), std::move(path), std::move(body),
                      auth.kind, std::move(auth.secret));
}

Task<std::expected<proto::Bytes, BillingError>> billing_post(BillingClient client, std::string path,
                                                             std::optional<proto::Bytes> body,
                                                             BillingAuthKind kind,
                                                             crypto::Key32 token) {
  return billing_call(std::move(client), "POST", std::move(path), std::move(body), kind,
                      std::move(token));
}

Task<std::expected<proto::HybridPublicKey, BillingError>> billing_sponsor_key(
    BillingClient client) {
  using R = std::expected<proto::HybridPublicKey, BillingError>;
  // The empty key only fills the parameter: with kind None, billing_auth_header returns before
  // reading it.
  auto body = co_await billing_call(std::move(client), "GET", std::string(kSponsorKeyPath),
                                    std::nullopt, BillingAuthKind::None, crypto::Key32{});
  if (!body) co_return R(std::unexpected(body.error()));
  auto key = proto::decode_sponsor_key_reply(*body);
  if (!key) co_return R(std::unexpected(error_of(BillingError::Kind::Invalid)));
  co_return R(std::move(*key));
}

}  // namespace vantrel::net
