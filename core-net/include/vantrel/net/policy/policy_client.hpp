#pragma once
// The client of the organisation policy service: the only way the organisation layers reach it.
// Member requests carry the signed request header plus the device key and the organisation's
// policy-access value; publications and the receipt listing carry an administrator statement in
// their body and go unsigned. Answers are bounded at 590,080 bytes, except the receipt listing's,
// which is bounded by its 20,000 entries; every failure is one PolicyError. The client holds no
// organisation state and never changes once built.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/net/directory.hpp"
#include "vantrel/net/http.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/proto/device/device.hpp"
#include "vantrel/proto/org/policy_service.hpp"
#include "vantrel/runtime/asio.hpp"

namespace vantrel::net {

inline constexpr std::size_t kPolicyAnswerMax = 590080;
// The receipt listing holds one entry per reporting device, up to 20,000 (the record's bound; a
// longer list is BadAnswer). Its answer is bounded by the longest such list: the version byte, the
// 3-byte entry count and 20,000 entries of at most 3,409 bytes each (device id, two 10-byte
// varints, the signature), 68,180,004 bytes.
inline constexpr std::size_t kReceiptListEntries = proto::kPolicyReceiptEntriesMax;
inline constexpr std::size_t kReceiptEntryMax = 16 + 10 + proto::kHybridSignatureLen + 10;
inline constexpr std::size_t kReceiptListAnswerMax = 1 + 3 + kReceiptListEntries * kReceiptEntryMax;
inline constexpr Millis kPolicyConnectTimeout{15'000};
inline constexpr Millis kPolicyCallTimeout{20'000};
inline constexpr std::uint32_t kPolicyWaitMax = 30;  // seconds the service may hold a long poll
inline constexpr unsigned kPolicyRedirects = 10;
inline constexpr std::string_view kPolicyMediaType = "application/x-vantrel+postcard";
inline constexpr std::string_view kDeviceKeyHeader = "vantrel-device-key";
inline constexpr std::string_view kPolicyAccessHeader = "vantrel-policy-access";

// The one error of every policy call: a plain value.
struct PolicyError {
  enum class Kind : std::uint8_t {
    Transport = 0,  // not sent or not read to its end: URL, connect, TLS, time-outs, redirects
    Server = 1,     // a non-2xx answer carrying the service's error record (code 0 to 6)
    Status = 2,     // a non-2xx answer without a readable error record
    BadAnswer = 3,  // over the call's bound, or a 2xx body that is not the expected record
    Encode = 4,     // the body or the signed header could not be made; nothing was sent
  };
  Kind kind = Kind::Transport;
  std::uint8_t code = 0;     // Server
  std::uint16_t status = 0;  // Status

  static PolicyError of(Kind k) { return PolicyError{k, 0, 0}; }
  static PolicyError server(std::uint8_t code) { return PolicyError{Kind::Server, code, 0}; }
  static PolicyError http_status(std::uint16_t status) {
    return PolicyError{Kind::Status, 0, status};
  }
  // The 16-bit form the session layer maps: low byte the variant, high byte the service code.
  std::uint16_t code16() const noexcept {
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(kind) |
                                      (kind == Kind::Server ? code << 8 : 0));
  }
  friend bool operator==(const PolicyError&, const PolicyError&) = default;
};

std::string_view policy_error_name(PolicyError::Kind kind) noexcept;
// Transport -> server_unreachable; Server 2 -> not_found, 5 -> rate_limited, other codes,
// Status and BadAnswer -> server_rejected; Encode -> internal.
proto::ErrorKind policy_service_error_code(const PolicyError& error) noexcept;
// The same for the organisation directory calls, where Server 3 is sync_stale.
proto::ErrorKind org_directory_error_code(const PolicyError& error) noexcept;

// What a member request is signed with, for one call.
struct PolicyCredential {
  std::shared_ptr<const crypto::IdentityKey> identity;
  proto::DeviceId device_id{};
  std::array<std::uint8_t, 32> policy_access{};
};

using PolicyClientOptions = ServiceClientOptions;

class PolicyClient {
 public:
  const std::string& base() const noexcept { return base_; }
  const HttpClient& http() const noexcept { return http_; }
  // The receipt listing's client: the same settings with the listing's answer bound.
  const HttpClient& listing_http() const noexcept { return listing_http_; }
  const proto::Clock& clock() const noexcept { return *clock_; }

 private:
  friend std::optional<PolicyClient> policy_client_with(std::string_view,
                                                        std::shared_ptr<const proto::Clock>,
                                                        PolicyClientOptions);
  PolicyClient(std::string base, HttpClient http, HttpClient listing_http,
               std::shared_ptr<const proto::Clock> clock)
      : base_(std::move(base)),
        http_(std::move(http)),
        listing_http_(std::move(listing_http)),
        clock_(std::move(clock)) {}

  std::string base_;
  HttpClient http_;
  HttpClient listing_http_;
  std::shared_ptr<const proto::Clock> clock_;
};

// None when the deployment refuses the base URL or the HTTP client cannot be built.
std::optional<PolicyClient> policy_client_with(std::string_view base_url,
                                               std::shared_ptr<const proto::Clock> clock,
                                               PolicyClientOptions options = {});
std::optional<PolicyClient> policy_client_new(std::string_view base_url);

// One signed member request: `path` begins with "/" and carries its query; it is appended to the
// base unchanged and signed exactly as sent. An empty body sends no body and no Content-Type.
std::expected<HttpRequest, PolicyError> policy_request(const PolicyClient& client,
                                                       std::string_view method,
                                                       std::string_view path, ByteView body,
                                                       const PolicyCredential& credential);

// Sends a built request (signed or not) under the whole-request limit and classifies the answer:
// a 2xx answer gives its body, possibly empty. An error answer is read as the service's record
// only within 590,080 bytes.
Task<std::expected<Bytes, PolicyError>> policy_call(PolicyClient client, HttpRequest request,
                                                    Millis timeout);

// The query of a bundle fetch: "since=" since, then "&wait=" w unless w is 0, with w the wait
// capped at 30 s. The second value is the call's limit, w + 20 s.
std::pair<std::string, Millis> policy_bundle_query(std::uint64_t since, std::uint32_t wait);

// Member calls (signed).
Task<std::expected<proto::PolicyFetchReply, PolicyError>> fetch_policy_bundle(
    PolicyClient client, proto::Digest32 org, std::uint64_t since, std::uint32_t wait,
    PolicyCredential credential);
Task<std::expected<void, PolicyError>> send_policy_receipt(PolicyClient client, proto::Digest32 org,
                                                           proto::PolicyReceiptUpload receipt,
                                                           PolicyCredential credential);
Task<std::expected<proto::AnchorRecord, PolicyError>> fetch_policy_anchor(
    PolicyClient client, proto::Digest32 org, PolicyCredential credential);
Task<std::expected<proto::OrgDirectoryRecord, PolicyError>> fetch_org_directory(
    PolicyClient client, proto::Digest32 org, PolicyCredential credential);
Task<std::expected<proto::RotationReply, PolicyError>> fetch_rekey(PolicyClient client,
                                                                   proto::Digest32 org,
                                                                   proto::Id16 rotation_id,
                                                                   PolicyCredential credential);

// Administrator calls (unsigned; the path comes from the organisation id of the statement).
Task<std::expected<void, PolicyError>> publish_policy_bundle(PolicyClient client,
                                                             proto::PolicyPublication record);
Task<std::expected<void, PolicyError>> publish_policy_anchor(PolicyClient client,
                                                             proto::PolicyPublication record);
Task<std::expected<void, PolicyError>> publish_org_directory(PolicyClient client,
                                                             proto::PolicyPublication record);
Task<std::expected<void, PolicyError>> publish_rekey(PolicyClient client,
                                                     proto::RotationPublication record);
Task<std::expected<proto::PolicyReceiptList, PolicyError>> list_policy_receipts(
    PolicyClient client, proto::ReceiptsListRequest query);

}  // namespace vantrel::net
