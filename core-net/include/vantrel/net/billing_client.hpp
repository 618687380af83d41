#pragma once
// The billing service's client: one call over the service HTTP client (POST for the account's
// operations, GET for the sponsor service key), its two authorisation forms, the readiness probe
// before a service that has not answered lately, and the one error every failure becomes. A
// client is built afresh for each operation that needs one; only the readiness table outlives it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/net/directory.hpp"
#include "vantrel/net/http.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::net {

inline constexpr std::size_t kBillingAnswerCap = 524'288;
inline constexpr Millis kBillingTimeout{30'000};
inline constexpr Millis kBillingProbeTimeout{120'000};
inline constexpr std::chrono::seconds kBillingReadyFor{120};
inline constexpr std::string_view kBillingMediaType = "application/x-vantrel+postcard";
inline constexpr std::string_view kSponsorKeyPath = "/v1/sponsor/key";

struct BillingError {
  enum class Kind : std::uint8_t { Unreachable = 0, Rejected = 1, Status = 2, Invalid = 3 };
  Kind kind = Kind::Unreachable;
  std::uint8_t reason = 0;   // Rejected
  std::uint16_t status = 0;  // Status
  // Low byte the kind, high byte the reason: what the session's service_error_code reads.
  std::uint16_t packed() const noexcept {
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(kind) | (reason << 8));
  }
  friend bool operator==(const BillingError&, const BillingError&) = default;
};

enum class BillingAuthKind : std::uint8_t { None = 0, Bearer = 1, Seat = 2 };

// What a call presents as its Authorization: nothing, or a 32-byte secret the service knows the
// payer (Bearer: the plan billing secret, a family id, an organisation key) or a member's seat
// (Seat) by. The secret wipes itself when dropped.
struct BillingAuth {
  BillingAuthKind kind = BillingAuthKind::None;
  crypto::Key32 secret;

  static BillingAuth none() { return BillingAuth{}; }
  static BillingAuth bearer(const crypto::Key32& secret) {
    return BillingAuth{BillingAuthKind::Bearer, secret};
  }
  static BillingAuth seat(const crypto::Key32& secret) {
    return BillingAuth{BillingAuthKind::Seat, secret};
  }
};

struct BillingClient {
  std::string base_url;  // trailing '/' removed
  HttpClient http;
};

// Unreachable when the deployment refuses the URL or the HTTP client cannot be built.
std::expected<BillingClient, BillingError> billing_client_new(
    std::string_view base_url, ServiceClientOptions options = ServiceClientOptions{});

// The client the commands use: the installed deployment's billing URL, else (unless the
// deployment is sovereign) VANTREL_BILLING_URL, else the loopback development default.
std::expected<BillingClient, BillingError> billing_client_from_env(
    ServiceClientOptions options = ServiceClientOptions{});

// "Bearer " or "Seat " and the 32 bytes in URL-safe base64 without padding; none for None.
std::optional<std::string> billing_auth_header(BillingAuthKind kind, const crypto::Key32& token);
inline std::optional<std::string> billing_auth_header(const BillingAuth& auth) {
  return billing_auth_header(auth.kind, auth.secret);
}

// The process-wide readiness table: whether the service at `base_url` gave a complete answer
// less than 120 s ago, and the record of one now.
bool billing_ready_recently(std::string_view base_url);
void billing_mark_ready(std::string_view base_url);
// The same at a given monotonic instant (what the two above pass as now).
bool billing_ready_recently_at(std::string_view base_url,
                               std::chrono::steady_clock::time_point now);
void billing_mark_ready_at(std::string_view base_url, std::chrono::steady_clock::time_point now);

// `method` base_url + path: the body (when given) as "application/x-vantrel+postcard", the
// Authorization of `kind` and `token`. The complete body of a 2xx answer; a non-2xx answer whose
// body is the billing error record is Rejected with its reason, any other non-2xx Status; a body
// over 524,288 bytes Invalid; no answer Unreachable.
Task<std::expected<proto::Bytes, BillingError>> billing_call(BillingClient client,
                                                             std::string method, std::string path,
                                                             std::optional<proto::Bytes> body,
                                                             BillingAuthKind kind,
                                                             crypto::Key32 token);
Task<std::expected<proto::Bytes, BillingError>> billing_call(BillingClient client,
                                                             std::string method, std::string path,
                                                             std::optional<proto::Bytes> body,
                                                             BillingAuth auth);
// The same with POST.
Task<std::expected<proto::Bytes, BillingError>> billing_post(BillingClient client, std::string path,
                                                             std::optional<proto::Bytes> body,
                                                             BillingAuthKind kind,
                                                             crypto::Key32 token);

// The sponsor service key: GET "/v1/sponsor/key" without a body or an Authorization; the call's
// failures, Invalid for a body that is not the billing reply of exactly one 1,984-byte key. The
// caller checks it against the deployment's pin.
Task<std::expected<proto::HybridPublicKey, BillingError>> billing_sponsor_key(BillingClient client);

}  // namespace vantrel::net
