#pragma once
// The destination for any storage service that speaks the S3 API: one PUT Object per item,
// signed with AWS Signature Version 4 (service "s3", a signed payload hash, no query).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/offsite/destination.hpp"
#include "vantrel/api/offsite/offsite_http.hpp"
#include "vantrel/proto/base/clock.hpp"

namespace vantrel::api::offsite {

// The access key id and the secret access key; both wiped when dropped.
struct S3Keys {
  std::string access_key_id;
  std::string secret_access_key;
  S3Keys() = default;
  S3Keys(std::string id, std::string secret)
      : access_key_id(std::move(id)), secret_access_key(std::move(secret)) {}
  S3Keys(S3Keys&&) noexcept = default;
  S3Keys& operator=(S3Keys&&) noexcept = default;
  ~S3Keys();
};

// What one Signature Version 4 request signs: the canonical request's lines as sent (the path
// already percent-encoded, the query in canonical form, empty for none) and its only signed
// headers host, x-amz-content-sha256 and x-amz-date.
struct SigV4Request {
  std::string_view method;
  std::string_view path;
  std::string_view query;
  std::string_view host;
  std::string_view payload_hash;  // lower-case hexadecimal SHA-256 of the body
  std::string_view amz_date;      // YYYYMMDDTHHMMSSZ
  std::string_view region;
};

struct SigV4Signed {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;      // lower-case hexadecimal
  std::string authorization;  // the header value
};

inline constexpr std::string_view kS3SignedHeaders = "host;x-amz-content-sha256;x-amz-date";

SigV4Signed sigv4_sign(const SigV4Request& request, const S3Keys& keys);
// YYYYMMDDTHHMMSSZ of a time in seconds since 1970, UTC.
std::string amz_date(std::uint64_t unix_secs);
// Lower-case hexadecimal SHA-256.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

class S3Destination final : public Destination {
 public:
  // One signed PUT of the body to the bucket's key prefix + path (path style: the bucket as the
  // first path segment; otherwise the bucket in front of the host). The "host" header carries
  // exactly the signed host, with the endpoint's port when it names one.
  rt::awaitable<PutResult> put(std::string path, std::vector<std::uint8_t> body) override;

  // The URL, headers and signature a put of this path and body would send now.
  struct Prepared {
    std::string url;
    std::string host;
    SigV4Signed signed_parts;
    std::string amz_date;
    std::string payload_hash;
  };
  Prepared prepare(std::string_view path, std::span<const std::uint8_t> body) const;

 private:
  friend std::expected<std::shared_ptr<S3Destination>, DestinationError> s3_destination_new(
      std::string_view, std::string_view, std::string_view, std::string_view, bool, S3Keys,
      std::shared_ptr<const proto::Clock>, const OffsiteNet&);
  S3Destination(std::string scheme, std::string host, std::string region, std::string bucket,
                std::string prefix, bool path_style, S3Keys keys,
                std::shared_ptr<const proto::Clock> clock, net::HttpClient client)
      : scheme_(std::move(scheme)),
        host_(std::move(host)),
        region_(std::move(region)),
        bucket_(std::move(bucket)),
        prefix_(std::move(prefix)),
        path_style_(path_style),
        keys_(std::move(keys)),
        clock_(std::move(clock)),
        client_(std::move(client)) {}

  std::string scheme_;
  std::string host_;  // the endpoint's host, ":" and its port when it names one
  std::string region_;
  std::string bucket_;
  std::string prefix_;
  bool path_style_;
  S3Keys keys_;
  std::shared_ptr<const proto::Clock> clock_;
  net::HttpClient client_;
};

// Rejected when the endpoint does not parse as http or https or has no host (only its scheme,
// host and port are used); Unreachable when the client cannot be built.
std::expected<std::shared_ptr<S3Destination>, DestinationError> s3_destination_new(
    std::string_view endpoint, std::string_view region, std::string_view bucket,
    std::string_view prefix, bool path_style, S3Keys keys,
    std::shared_ptr<const proto::Clock> clock, const OffsiteNet& net = {});

}  // namespace vantrel::api::offsite
